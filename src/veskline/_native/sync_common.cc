/*
 * Helpers the native lock types call from their Python entry points. bind fills named parameter
 * slots from a vectorcall argument array, which parse_acquire_arguments and parse_one build on;
 * timeout_ns turns a Python timeout into nanoseconds with -1 for no limit. open_record resolves a
 * name and, for an attach, compares the object's device and inode before and after opening.
 * sleep_interruptibly waits without the interpreter lock until the deadline or a signal.
 */
#include "sync_common.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "gil.h"
#include "os/segment.h"

namespace veskline::native::sync {

namespace {

// Longer than any real wait, short enough for a 64-bit count of nanoseconds.
constexpr double kForeverSeconds = 4.6e9;

// The object under `system_name` as (device, inode), or nothing (errno set).
std::optional<std::pair<dev_t, ino_t>> identity(const std::string& system_name) {
  // Opened read-only with no create flag, so a missing name fails with ENOENT instead of being
  // made.
  vesk::UniqueFd fd(::shm_open(system_name.c_str(), O_RDONLY, 0));
  if (!fd.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::nullopt;
  return std::pair{status.st_dev, status.st_ino};
}

// values must arrive all null; positionals fill the first slots, then each keyword, whose value
// follows the positionals in args. acquire(False, timeout=2) gives nargs 1 and kwnames
// ("timeout",), so values[0] is False and values[1] is args[1]. A keyword that also arrived
// positionally is refused as a duplicate.
bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* function,
          const char* const* names, Py_ssize_t count, PyObject** values) {
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function, count,
                 nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
  if (kwnames == nullptr) return true;
  const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t at = -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
      // No break: the last matching name wins, which matters only if names repeat.
      if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) at = i;
    }
    if (at < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
      return false;
    }
    if (values[at] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   names[at]);
      return false;
    }
    values[at] = args[nargs + k];
  }
  return true;
}

}  // namespace

bool timeout_ns(PyObject* timeout, bool negative_is_zero, long long* ns) {
  if (timeout == nullptr || timeout == Py_None) {
    *ns = -1;
    return true;
  }
  double seconds = PyFloat_AsDouble(timeout);
  // -1.0 is also a real value, so only a set exception means failure; a TypeError is reworded,
  // other exceptions pass through.
  if (seconds == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "timeout must be a number or None, not %.100s",
                   Py_TYPE(timeout)->tp_name);
    }
    return false;
  }
  // NaN is refused even when negatives count as zero.
  if (std::isnan(seconds) || (seconds < 0 && !negative_is_zero)) {
    PyErr_SetString(PyExc_ValueError, "'timeout' must be a non-negative number");
    return false;
  }
  // Rounded up to whole nanoseconds: 1.5e-9 s gives 2. At 4.6e9 s or more, infinity included, the
  // result is -1, as such values would near the limit of a signed 64-bit count.
  if (seconds < 0) seconds = 0;
  *ns = seconds >= kForeverSeconds ? -1 : static_cast<long long>(std::ceil(seconds * 1e9));
  return true;
}

bool parse_acquire_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             const char* function, bool* block, long long* ns) {
  static const char* const names[] = {"block", "timeout"};
  PyObject* values[2] = {nullptr, nullptr};
  if (!bind(args, nargs, kwnames, function, names, 2, values)) return false;
  *block = true;
  if (values[0] != nullptr) {
    const int truth = PyObject_IsTrue(values[0]);
    if (truth < 0) return false;
    *block = truth != 0;
  }
  // The timeout is not checked at all when block is false, so a negative one passes here.
  if (!*block) {
    *ns = 0;  // block=False ignores the timeout, as multiprocessing's does
    return true;
  }
  // negative_is_zero is false, so a negative timeout raises ValueError.
  return timeout_ns(values[1], false, ns);
}

bool parse_one(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* function,
               const char* name, PyObject** value) {
  const char* const names[] = {name};
  *value = nullptr;
  return bind(args, nargs, kwnames, function, names, 1, value);
}

std::optional<vesk::sync::SyncHandle> open_record(PyObject* name_object, bool attach,
                                                  vesk::sync::SyncKind kind, uint64_t param,
                                                  uint32_t flags, const char* what) {
  Py_ssize_t length = 0;
  const char* name = PyUnicode_AsUTF8AndSize(name_object, &length);
  if (name == nullptr) return std::nullopt;
  const std::string_view view(name, static_cast<size_t>(length));
  auto system_name = vesk::normalize_segment_name(view);
  if (!system_name) {
    PyErr_Format(PyExc_ValueError, "invalid %s name: %s", what, system_name.error().text().c_str());
    return std::nullopt;
  }
  // An attach must never create: opening creates a missing name, so check
  // first that it exists, and afterwards that it is still the same object.
  std::optional<std::pair<dev_t, ino_t>> before;
  // The identity is taken before opening because open_sync would create a missing name.
  if (attach) {
    before = identity(*system_name);
    if (!before) {
      if (errno == ENOENT) {
        PyErr_Format(PyExc_FileNotFoundError,
                     "no %s named '%s': it was removed (its owner closed it or ended)", what, name);
      } else {
        PyErr_SetFromErrno(PyExc_OSError);
      }
      return std::nullopt;
    }
  }
  auto opened = vesk::sync::open_sync(view, kind, param, flags);
  if (!opened) {
    // A record of the wrong kind is a ValueError, any other failure an OSError.
    PyErr_Format(opened.error().wrong_kind ? PyExc_ValueError : PyExc_OSError,
                 "cannot open %s '%s': %s", what, name, opened.error().text().c_str());
    return std::nullopt;
  }
  // Fails if the name vanished (no identity) or now names another object (different device or
  // inode); the opened handle is dropped on return.
  if (attach && identity(*system_name) != before) {
    PyErr_Format(PyExc_FileNotFoundError,
                 "no %s named '%s': it was removed (its owner closed it or ended)", what, name);
    return std::nullopt;
  }
  return std::move(opened).value();
}

// Waits on a local word that is always 0 against an expected 0, so no wake can come from another
// thread; Again loops, and only the deadline or a stop ends it. With a negative ns the deadline is
// never, so only a signal returns.
bool sleep_interruptibly(long long ns) {
  const vesk::Deadline deadline = deadline_of(ns);
  const bool stopped = vesk::py::without_gil_until_signal([&](vesk::StopQuery& stop) {
    const uint32_t never_moves = 0;
    for (;;) {
      switch (vesk::futex_sleep(&never_moves, 0, deadline, stop)) {
        case vesk::WaitEnd::Again:
          break;
        case vesk::WaitEnd::TimedOut:
          return false;
        case vesk::WaitEnd::Stopped:
          return true;
      }
    }
  });
  return !stopped;
}

PyTypeObject* add_type(PyObject* module, PyType_Spec* spec) {
  PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
  if (type == nullptr) return nullptr;
  const int added = PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type));
  // PyModule_AddType takes its own reference, so after this the module's reference keeps the
  // returned pointer alive.
  Py_DECREF(type);
  return added < 0 ? nullptr : reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace veskline::native::sync
