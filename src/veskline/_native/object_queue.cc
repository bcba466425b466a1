// veskline._native.ObjectQueue: the native base of veskline.Queue, whose
// put, get, put_many and get_many are its methods, so each is one native
// call with no Python frame: encoding, the ring operation and decoding all
// happen inside it (codec.cc). The Python class binds the ring (_bind_ring)
// and names one-off segments (_side_begin, _side_end).
//
// Also the codec's functions for the Python side: encode_record (the
// executor), decode_in_place (get_view), side_segment (shutdown).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "arguments.h"
#include "gil.h"
#include "parts.h"
#include "ring_queue.h"

namespace veskline::native {
namespace {

struct ObjectQueueObject {
  PyObject_HEAD PyObject* ring;  // a RingQueue, or null until bound
  bool task;                     // puts add tasks, gets take them on (JoinableQueue)
};

ObjectQueueObject* as_object_queue(PyObject* self) {
  return reinterpret_cast<ObjectQueueObject*>(self);
}

// The bound ring if open, with a reference for the call (a close() meanwhile
// must not free it under us); else ValueError as multiprocessing words it.
PyObject* open_ring(PyObject* self) {
  PyObject* ring = as_object_queue(self)->ring;
  if (ring == nullptr) {
    PyErr_SetString(PyExc_ValueError, "the queue is not open");
    return nullptr;
  }
  if (ring_queue_closed(ring)) {
    PyErr_Format(PyExc_ValueError, "Queue %R is closed", self);
    return nullptr;
  }
  return Py_NewRef(ring);
}

// What the three put methods share: (first, block=True, timeout=None), and
// the queue's ring. False with an exception set.
struct PutCall {
  PyObject* first = nullptr;
  vesk::Deadline deadline = vesk::Deadline::never();
  vesk::py::Ref ring;
};

bool parse_put(PyObject* self, const char* function, const char* first, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PutCall* call) {
  const char* const names[] = {first, "block", "timeout"};
  PyObject* bound[3];
  if (!bind(function, names, 3, args, nargs, kwnames, bound)) return false;
  if (bound[0] == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos 1)", function, first);
    return false;
  }
  call->first = bound[0];
  if (!parse_deadline(bound[1], bound[2], &call->deadline)) return false;
  call->ring = vesk::py::Ref::steal(open_ring(self));
  return static_cast<bool>(call->ring);
}

PyObject* oq_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PutCall call;
  if (!parse_put(self, "put", "obj", args, nargs, kwnames, &call)) return nullptr;
  return put_object(as_queue(call.ring.get()), self, call.first, call.deadline,
                    as_object_queue(self)->task);
}

PyObject* oq_put_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PutCall call;
  if (!parse_put(self, "put_many", "objects", args, nargs, kwnames, &call)) return nullptr;
  return put_objects(as_queue(call.ring.get()), call.first, call.deadline,
                     as_object_queue(self)->task);
}

PyObject* oq_put_each(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PutCall call;
  if (!parse_put(self, "_put_each", "objects", args, nargs, kwnames, &call)) return nullptr;
  return put_each(as_queue(call.ring.get()), self, call.first, call.deadline,
                  as_object_queue(self)->task);
}

PyObject* oq_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"block", "timeout"};
  PyObject* bound[2];
  if (!bind("get", kNames, 2, args, nargs, kwnames, bound)) return nullptr;
  vesk::Deadline deadline = vesk::Deadline::never();
  if (!parse_deadline(bound[0], bound[1], &deadline)) return nullptr;
  vesk::py::Ref ring = vesk::py::Ref::steal(open_ring(self));
  if (!ring) return nullptr;
  ObjectList objects;
  if (!get_records(as_queue(ring.get()), vesk::GetLimits{1, UINT64_MAX, kCopyLimit, kSideTag},
                   deadline, as_object_queue(self)->task, Make::Objects, &objects))
    return nullptr;
  PyObject* result = objects.at(0);
  objects.forget();
  return result;
}

PyObject* oq_get_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kNames[] = {"block", "timeout", "max_messages", "max_bytes"};
  PyObject* bound[4];
  if (!bind("get_many", kNames, 4, args, nargs, kwnames, bound)) return nullptr;
  vesk::Deadline deadline = vesk::Deadline::never();
  vesk::GetLimits limits{UINT64_MAX, UINT64_MAX, kBatchCopyLimit, kSideTag};
  if (!parse_deadline(bound[0], bound[1], &deadline)) return nullptr;
  if (!parse_limit(bound[2], "max_messages", &limits.max_records)) return nullptr;
  if (!parse_limit(bound[3], "max_bytes", &limits.max_bytes)) return nullptr;
  vesk::py::Ref ring = vesk::py::Ref::steal(open_ring(self));
  if (!ring) return nullptr;
  ObjectList objects;
  if (!get_records(as_queue(ring.get()), limits, deadline, as_object_queue(self)->task,
                   Make::Objects, &objects))
    return nullptr;
  return objects.to_list();
}

// _bind_ring(ring, task)
PyObject* oq_bind_ring(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !is_ring_queue(args[0])) {
    PyErr_SetString(PyExc_TypeError, "_bind_ring() takes a RingQueue and a flag");
    return nullptr;
  }
  const int task = PyObject_IsTrue(args[1]);
  if (task < 0) return nullptr;
  auto* queue = as_object_queue(self);
  Py_INCREF(args[0]);
  Py_XSETREF(queue->ring, args[0]);
  queue->task = task != 0;
  Py_RETURN_NONE;
}

void oq_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(as_object_queue(self)->ring);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef oq_methods[] = {
    {"put", vesk::py::as_cfunction(oq_put), METH_FASTCALL | METH_KEYWORDS,
     "put($self, /, obj, block=True, timeout=None)\n--\n\n"
     "Puts obj, pickled; waits for room while block is true, up to timeout seconds "
     "(queue.Full after). When it returns, the object is in the queue."},
    {"get", vesk::py::as_cfunction(oq_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, /, block=True, timeout=None)\n--\n\n"
     "Removes and returns the next object; waits while block is true, up to timeout "
     "seconds (queue.Empty after)."},
    {"put_many", vesk::py::as_cfunction(oq_put_many), METH_FASTCALL | METH_KEYWORDS,
     "put_many($self, /, objects, block=True, timeout=None)\n--\n\n"
     "Puts every object or none, with one wake-up; ValueError at once when the batch could "
     "never fit."},
    {"_put_each", vesk::py::as_cfunction(oq_put_each), METH_FASTCALL | METH_KEYWORDS,
     "_put_each($self, /, objects, block=True, timeout=None)\n--\n\n"
     "Puts the objects in order, each as put() does (large buffers are copied once, straight "
     "into the ring), until one cannot be put; returns how many were. Raises only when none "
     "was. For the process pools, which send what fits and keep the rest."},
    {"get_many", vesk::py::as_cfunction(oq_get_many), METH_FASTCALL | METH_KEYWORDS,
     "get_many($self, /, block=True, timeout=None, max_messages=None, max_bytes=None)\n--\n\n"
     "Takes up to max_messages (and about max_bytes of records) at once, waiting like get() "
     "for the first; never an empty list."},
    {"_bind_ring", vesk::py::as_cfunction(oq_bind_ring), METH_FASTCALL,
     "_bind_ring(ring, task): the ring put and get use."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot oq_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(oq_dealloc)},
    {Py_tp_methods, oq_methods},
    {Py_tp_doc, const_cast<char*>("The native put and get of veskline.Queue.")},
    {0, nullptr},
};

PyType_Spec oq_spec = {
    "veskline._native.ObjectQueue",
    sizeof(ObjectQueueObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    oq_slots,
};

// encode_record(obj) -> bytes: the record put() would write for obj.
PyObject* encode_record(PyObject*, PyObject* obj) {
  EncoderCache cache;
  Encoded record;
  const bool encoded = encode(&cache, obj, &record);
  cache.clear();
  return encoded ? record.joined() : nullptr;
}

// decode_in_place(view) -> (obj, side): the object of the record `view` (a
// read-only memoryview into the ring); its out-of-band buffers are slices of
// the view. A record naming a one-off segment gives a copy of its object and
// side = (segment, device, inode) to remove once the message is finished;
// else side is None.
PyObject* decode_in_place(PyObject*, PyObject* view) {
  Py_buffer buffer;
  if (PyObject_GetBuffer(view, &buffer, PyBUF_SIMPLE) < 0) return nullptr;
  const auto* data = static_cast<const std::byte*>(buffer.buf);
  const auto length = static_cast<uint64_t>(buffer.len);
  vesk::py::Ref loads = vesk::py::Ref::steal(pickle_loads());
  PyObject* result = nullptr;
  if (loads) {
    const std::string_view segment = side_segment_of(data, length);
    if (segment.empty()) {
      PyObject* object = decode(loads.get(), data, length, view);
      if (object != nullptr) result = Py_BuildValue("(NO)", object, Py_None);
    } else {
      SideRead read = read_side(loads.get(), segment);
      if (read.outcome == SideRead::Outcome::Object)
        result = Py_BuildValue("(N(s#KK))", read.object, segment.data(),
                               static_cast<Py_ssize_t>(segment.size()),
                               static_cast<unsigned long long>(read.device),
                               static_cast<unsigned long long>(read.inode));
    }
  }
  PyBuffer_Release(&buffer);
  return result;
}

// remove_side(side): removes the segment decode_in_place read, if its name
// still names it.
PyObject* remove_side_segment(PyObject*, PyObject* side) {
  const char* name = nullptr;
  Py_ssize_t length = 0;
  unsigned long long device = 0, inode = 0;
  if (!PyArg_ParseTuple(side, "s#KK", &name, &length, &device, &inode)) return nullptr;
  remove_side(std::string_view(name, static_cast<size_t>(length)), static_cast<dev_t>(device),
              static_cast<ino_t>(inode));
  Py_RETURN_NONE;
}

// side_segment(record) -> str or None: the one-off segment a record names.
PyObject* side_segment(PyObject*, PyObject* record) {
  Py_buffer buffer;
  if (PyObject_GetBuffer(record, &buffer, PyBUF_SIMPLE) < 0) return nullptr;
  const std::string_view segment =
      side_segment_of(static_cast<const std::byte*>(buffer.buf), static_cast<uint64_t>(buffer.len));
  PyObject* result = segment.empty() ? Py_NewRef(Py_None)
                                     : PyUnicode_DecodeUTF8(segment.data(),
                                                            static_cast<Py_ssize_t>(segment.size()),
                                                            "surrogateescape");
  PyBuffer_Release(&buffer);
  return result;
}

PyMethodDef codec_functions[] = {
    {"encode_record", encode_record, METH_O,
     "encode_record(obj) -> bytes: the record veskline.Queue.put writes for obj."},
    {"decode_in_place", decode_in_place, METH_O,
     "decode_in_place(view) -> (obj, side): the object of a record read in place."},
    {"remove_side", remove_side_segment, METH_O,
     "remove_side(side): removes the one-off segment decode_in_place read."},
    {"side_segment", side_segment, METH_O,
     "side_segment(record) -> str or None: the one-off segment a record names."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_object_queue(PyObject* module) {
  if (PyModule_AddFunctions(module, codec_functions) < 0) return -1;
  PyObject* type = PyType_FromModuleAndSpec(module, &oq_spec, nullptr);
  if (type == nullptr) return -1;
  const int added = PyModule_AddObjectRef(module, "ObjectQueue", type);
  Py_DECREF(type);
  return added;
}

}  // namespace veskline::native
