// veskline._native.examine(name, max_sizes=8): what one object in /dev/shm
// holds, as a dict, for the operator's command; the reading itself is the
// native layer's (report/examine_named.h): never blocking, never following a
// link, never taking a mutex.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

#include "gil.h"
#include "parts.h"
#include "py_ref.h"
#include "report/examine_named.h"

namespace veskline::native {

namespace {

using vesk::report::MutexReport;
using vesk::report::ObjectFormat;
using vesk::report::RingReport;

// Sets `key` to `value`, which is stolen; false with an exception set.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // A null value means the call that built it failed and already set the exception, so the dict is
  // left as it was. Otherwise the dict holds its own reference, which is why the value is released
  // whether or not the store worked.
  if (value == nullptr) return false;
  const int code = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return code == 0;
}

PyObject* unsigned_value(uint64_t value) {
  return PyLong_FromUnsignedLongLong(value);
}
PyObject* bool_value(bool value) {
  return PyBool_FromLong(value ? 1 : 0);
}

// The && chain stops at the first failed store. Keys already stored stay, but report_dict then
// drops the whole dict.
bool put_mutex(PyObject* dict, const MutexReport& mutex) {
  return put(dict, "mutex_word", unsigned_value(mutex.word)) &&
         put(dict, "mutex_kind", PyLong_FromLong(mutex.kind)) &&
         put(dict, "holder_tid", unsigned_value(mutex.holder_tid)) &&
         put(dict, "owner_died", bool_value(mutex.owner_died)) &&
         put(dict, "mutex_waiters", bool_value(mutex.waiters));
}

bool put_ring(PyObject* dict, const RingReport& ring) {
  // The list is built before any ring key is stored, and Ref frees it on an early return. Sizes
  // already appended go with it.
  vesk::py::Ref sizes = vesk::py::Ref::steal(PyList_New(0));
  if (!sizes) return false;
  for (uint32_t size : ring.first_sizes) {
    vesk::py::Ref item = vesk::py::Ref::steal(unsigned_value(size));
    if (!item || PyList_Append(sizes.get(), item.get()) < 0) return false;
  }
  // sizes.release() hands the list's reference to put, which steals it. That leaves nothing for
  // Ref to release afterwards.
  return put(dict, "data_size", unsigned_value(ring.data_size)) &&
         put(dict, "capacity", unsigned_value(ring.capacity)) &&
         put(dict, "initialized", unsigned_value(ring.initialized)) &&
         put(dict, "read_pos", unsigned_value(ring.read_pos)) &&
         put(dict, "write_pos", unsigned_value(ring.write_pos)) &&
         put(dict, "data_sequence", unsigned_value(ring.data_sequence)) &&
         put(dict, "data_waiting", bool_value(ring.data_waiting)) &&
         put(dict, "space_sequence", unsigned_value(ring.space_sequence)) &&
         put(dict, "space_waiting", bool_value(ring.space_waiting)) &&
         put(dict, "queued_bytes", unsigned_value(ring.queued_bytes)) &&
         put(dict, "messages", unsigned_value(ring.messages)) &&
         put(dict, "messages_counted", bool_value(ring.messages_counted)) &&
         put(dict, "first_sizes", sizes.release());
}

// Where a sleeper's futex word sits in the object, by what it waits for:
// "lock" (the mutex), "get" (a message), "put" (room).
bool put_words(PyObject* dict, ObjectFormat format) {
  // Every format that reaches here gets "lock". Only a ring also has the "get" and "put" words.
  const vesk::report::WordOffsets offsets = vesk::report::word_offsets();
  vesk::py::Ref words = vesk::py::Ref::steal(PyDict_New());
  if (!words || !put(words.get(), "lock", unsigned_value(offsets.mutex))) return false;
  if (format == ObjectFormat::Ring &&
      !(put(words.get(), "get", unsigned_value(offsets.data_available)) &&
        put(words.get(), "put", unsigned_value(offsets.space_available))))
    return false;
  return put(dict, "words", words.release());
}

PyObject* report_dict(const vesk::report::NamedReport& named) {
  const struct stat& info = named.info;
  const vesk::report::ObjectReport& report = named.report;
  vesk::py::Ref dict = vesk::py::Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // A foreign object's state and problem mean nothing here, so both become None. An empty problem
  // string of one of ours is also None.
  const bool ours = report.format != ObjectFormat::Foreign;
  PyObject* state =
      ours ? PyUnicode_FromString(vesk::report::state_name(report.state)) : Py_NewRef(Py_None);
  PyObject* problem =
      ours && !report.problem.empty()
          ? PyUnicode_FromStringAndSize(report.problem.data(),
                                        static_cast<Py_ssize_t>(report.problem.size()))
          : Py_NewRef(Py_None);
  const bool ok =
      put(dict.get(), "format", PyUnicode_FromString(vesk::report::format_name(report.format))) &&
      put(dict.get(), "state", state) && put(dict.get(), "problem", problem) &&
      put(dict.get(), "regular", bool_value(named.regular)) &&
      put(dict.get(), "size", unsigned_value(static_cast<uint64_t>(info.st_size))) &&
      put(dict.get(), "mode", PyLong_FromLong(static_cast<long>(info.st_mode & 07777))) &&
      put(dict.get(), "uid", unsigned_value(info.st_uid)) &&
      put(dict.get(), "mtime",
          PyFloat_FromDouble(static_cast<double>(info.st_mtim.tv_sec) +
                             static_cast<double>(info.st_mtim.tv_nsec) * 1e-9)) &&
      put(dict.get(), "device", unsigned_value(info.st_dev)) &&
      put(dict.get(), "inode", unsigned_value(info.st_ino));
  if (!ok) return nullptr;
  // Both locks and rings carry a mutex and its futex words. Only a ring adds its positions,
  // counters and first record sizes below.
  if (report.format == ObjectFormat::Lock || report.format == ObjectFormat::Ring) {
    if (!put_mutex(dict.get(), report.mutex) || !put_words(dict.get(), report.format))
      return nullptr;
  }
  if (report.format == ObjectFormat::Ring && !put_ring(dict.get(), report.ring)) return nullptr;
  return dict.release();
}

// Sets the OSError (with the path) or ValueError for a name that could not
// be examined; returns nullptr.
PyObject* raise_examine_error(const vesk::SegmentError& error, std::string_view name) {
  // An embedded null cannot name any object, so it is a ValueError with no path.
  if (error.kind() == vesk::SegmentError::Kind::NulInName) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return nullptr;
  }
  // Leading slashes are stripped so the path shows one separator: "//q" becomes "/dev/shm/q". When
  // the name is all slashes, find_first_not_of gives npos, which min clamps to the length, so the
  // name becomes empty.
  name.remove_prefix(std::min(name.find_first_not_of('/'), name.size()));
  const std::string path = "/dev/shm/" + std::string(name);
  // PyErr_SetFromErrnoWithFilename reads errno, so the error's own code must be put there first.
  errno = error.err();
  return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
}

PyObject* examine(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", "max_sizes", "walk", nullptr};
  const char* name = nullptr;
  Py_ssize_t name_length = 0;
  Py_ssize_t max_sizes = 8;
  int walk = 1;
  // "s#" takes the name with its length, so an embedded null reaches examine_named rather than
  // cutting the name short. "n" is max_sizes as Py_ssize_t, and "p" takes walk by truth value.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s#|np:examine", const_cast<char**>(keywords),
                                   &name, &name_length, &max_sizes, &walk))
    return nullptr;
  // This must be checked before the cast to size_t below, which would turn -1 into a huge bound.
  if (max_sizes < 0) {
    PyErr_SetString(PyExc_ValueError, "max_sizes must not be negative");
    return nullptr;
  }
  const std::string_view view(name, static_cast<size_t>(name_length));
  auto examined = vesk::report::examine_named(view, static_cast<size_t>(max_sizes), walk != 0);
  if (!examined) return raise_examine_error(examined.error(), view);
  return report_dict(examined.value());
}

// examine_format(name) -> (format, regular, size): what examine says the
// object is, without its fields or records; for the checks made before a
// name is attached to, which run at every unpickling of a handle.
PyObject* examine_format(PyObject*, PyObject* arg) {
  Py_ssize_t length = 0;
  // The argument must be a str. Its UTF-8 buffer belongs to the str object and is not freed here.
  const char* name = PyUnicode_AsUTF8AndSize(arg, &length);
  if (name == nullptr) return nullptr;
  const std::string_view view(name, static_cast<size_t>(length));
  // A max_sizes of 0 and no walk, so only the format, regular flag and stat come back. That keeps
  // this check cheap.
  auto examined = vesk::report::examine_named(view, 0, false);
  if (!examined) return raise_examine_error(examined.error(), view);
  const vesk::report::NamedReport& named = examined.value();
  // "O" takes a new reference to Py_True or Py_False, so passing them borrowed is fine. "K"
  // carries st_size as unsigned long long.
  return Py_BuildValue("(sOK)", vesk::report::format_name(named.report.format),
                       named.regular ? Py_True : Py_False,
                       static_cast<unsigned long long>(named.info.st_size));
}

PyMethodDef methods[] = {
    {"examine", vesk::py::as_cfunction(examine), METH_VARARGS | METH_KEYWORDS,
     "examine(name, max_sizes=8, walk=True)\n--\n\n"
     "What the object `name` in /dev/shm holds, read without taking its mutex or blocking.\n"
     "walk=False leaves a ring's records uncounted."},
    {"examine_format", examine_format, METH_O,
     "examine_format(name)\n--\n\n"
     "(format, regular, size) of the object `name` in /dev/shm, as examine gives them."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds examine and examine_format to the module. It returns -1 with the exception set when either
// cannot be added.
int add_inspect(PyObject* module) {
  return PyModule_AddFunctions(module, methods);
}

}  // namespace veskline::native
