// veskline._native.RingQueue: one mapped ring with its queue state, and the
// calls the Python queues make on it: one native call per put, get or batch.
//
// Arguments are positional only (the Python classes pass them), so a call
// costs no keyword parsing. Every call first tries the operation with the
// interpreter lock held and the ring mutex only tried, which completes the
// common case without releasing the lock; whenever it would have to wait it
// is repeated with the interpreter lock released and Ctrl-C able to end the
// wait (see gil.h). How records go in and come out is in put.cc and
// delivery.cc; the object queue's record format in codec.cc.
#include <Python.h>

#include <new>
#include <string>
#include <utility>

#include "arguments.h"
#include "buffers.h"
#include "gil.h"
#include "import_attr.h"
#include "open_error.h"
#include "parts.h"
#include "queue/queue_ops.h"
#include "ring/ring_layout.h"
#include "ring_queue.h"

namespace veskline::native {
namespace {

using vesk::Deadline;
using vesk::QueueError;
using vesk::StopQuery;

// Looks up the exception class by module and attribute name at raise time. If the lookup yields
// nothing, it returns without setting anything further. With a null text, the exception is raised
// with no message.
void raise_from(const char* module_name, const char* attr, const char* text) {
  vesk::py::Ref type = vesk::py::import_attr(module_name, attr);
  if (!type) return;
  if (text == nullptr) {
    PyErr_SetNone(type.get());
  } else {
    PyErr_SetString(type.get(), text);
  }
}

}  // namespace

// Queue-level kinds are handled in the first switch. A Ring kind falls through to the second
// switch, which chooses by the ring error's own kind. need and items are read only for TooLarge.
PyObject* raise_error(const QueueError& error, Op op, RingQueueObject* self, uint64_t need,
                      uint64_t items) {
  using Kind = QueueError::Kind;
  switch (error.kind()) {
    case Kind::TooLarge: {
      std::string text;
      // need above the ring's data bytes means even one record could never fit. Otherwise the
      // bytes would fit but the item count exceeds the cached maxsize.
      if (need > self->q.ring.data_size) {
        // Reports need less 4 bytes per item, counting a single put (items 0) as one item. For
        // example, need 1028 with items 0 reads as a message of 1024 bytes.
        text = "a message of " + std::to_string(need - 4 * (items == 0 ? 1 : items)) +
               " bytes can never fit in this queue's ring of " +
               std::to_string(self->q.ring.data_size) + " bytes";
      } else {
        // Reached when need fits the ring, so the batch fails only on its item count against
        // self->maxsize. rq_get_maxsize and rq_set_maxsize keep that field current.
        text = "a batch of " + std::to_string(items) +
               " items can never fit in a queue of maxsize " + std::to_string(self->maxsize);
      }
      PyErr_SetString(PyExc_ValueError, text.c_str());
      return nullptr;
    }
    case Kind::ShutDown:
      raise_from("veskline._errors", "ShutDown", nullptr);
      return nullptr;
    case Kind::TooManyTaskDone:
      PyErr_SetString(PyExc_ValueError, "task_done() called too many times");
      return nullptr;
    case Kind::Incompatible:
    case Kind::Busy:
      PyErr_SetString(PyExc_RuntimeError, error.text().c_str());
      return nullptr;
    // Leaves the first switch so the second can look inside the ring error.
    case Kind::Ring:
      break;
  }
  // A timeout maps to the exception the standard queue module uses for the operation: queue.Full
  // for a put, queue.Empty for a get. Any other call gets a plain TimeoutError.
  switch (error.ring().kind()) {
    case vesk::RingError::Kind::TimedOut:
      if (op == Op::Put)
        raise_from("queue", "Full", nullptr);
      else if (op == Op::Get)
        raise_from("queue", "Empty", nullptr);
      else
        PyErr_SetString(PyExc_TimeoutError, "timed out");
      return nullptr;
    case vesk::RingError::Kind::Stopped:
      // A signal handler raised; its exception is the answer.
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    case vesk::RingError::Kind::OutOfMemory:
      return PyErr_NoMemory();
    // Every remaining ring error becomes an OSError carrying the error's text.
    default:
      PyErr_SetString(PyExc_OSError, error.text().c_str());
      return nullptr;
  }
}

// Every call that touches the mapping runs this first. The capacity and closed getters and close()
// skip it and keep working after close.
bool check_open(RingQueueObject* self) {
  if (self->closed) {
    PyErr_SetString(PyExc_ValueError, "the queue is closed");
    return false;
  }
  return true;
}

// Looked up once and cached on the object, which keeps the reference until dealloc clears it. If
// the lookup returns nullptr, the field stays null and the next call tries again.
PyObject* queue_loads(RingQueueObject* self) {
  if (self->loads == nullptr) self->loads = pickle_loads();
  return self->loads;
}

namespace {

// The arguments after the data that put and put_many share: (block=True,
// timeout=None, task=False). False with an exception set.
bool bind_put(RingQueueObject* self, const char* count_error, PyObject* const* args,
              Py_ssize_t nargs, Deadline* deadline, bool* task) {
  // The data argument is required, and block, timeout and task are optional, giving one to four in
  // all.
  if (nargs < 1 || nargs > 4) {
    PyErr_SetString(PyExc_TypeError, count_error);
    return false;
  }
  // Checked after the count, so a wrong argument count reports TypeError even on a closed queue.
  if (!check_open(self)) return false;
  *deadline = Deadline::never();
  *task = false;
  // The defaults are set before parsing so that they stand where parsing leaves them. The parse
  // stops at the first argument that fails.
  return parse_deadline(arg(args, nargs, 1), arg(args, nargs, 2), deadline) &&
         flag(args, nargs, 3, task);
}

// put(data, block=True, timeout=None, task=False)
PyObject* rq_put(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) {
  // args[0] may be one buffer or a tuple of buffers. collect_record gathers them, and many=false
  // lays them end to end as a single record.
  auto* self = as_queue(self_obj);
  Deadline deadline = Deadline::never();
  bool task = false;
  if (!bind_put(self, "put() takes 1 to 4 positional arguments", args, nargs, &deadline, &task))
    return nullptr;
  Buffers buffers;
  if (!collect_record(args[0], &buffers)) return nullptr;
  return put_parts(self, buffers.parts(), buffers.count(), buffers.total(), false, deadline, task);
}

// put_many(items, block=True, timeout=None, task=False)
PyObject* rq_put_many(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = as_queue(self_obj);
  Deadline deadline = Deadline::never();
  bool task = false;
  if (!bind_put(self, "put_many() takes 1 to 4 positional arguments", args, nargs, &deadline,
                &task))
    return nullptr;
  // PySequence_Fast turns any iterable into a list or tuple, so the count is fixed while the
  // buffers are gathered. Ref::steal takes over the new reference.
  vesk::py::Ref fast =
      vesk::py::Ref::steal(PySequence_Fast(args[0], "put_many() needs an iterable of buffers"));
  if (!fast) return nullptr;
  Buffers buffers;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  // Sized up front because every item becomes one part.
  buffers.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!buffers.add(PySequence_Fast_GET_ITEM(fast.get(), i))) return nullptr;
  // many=true makes each part its own record rather than joining them.
  return put_parts(self, buffers.parts(), buffers.count(), buffers.total(), true, deadline, task);
}

// get(block=True, timeout=None, task=False) -> bytes
PyObject* rq_get(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = as_queue(self_obj);
  // get takes only the optional block, timeout and task, so three at most.
  if (nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "get() takes at most 3 positional arguments");
    return nullptr;
  }
  if (!check_open(self)) return nullptr;
  Deadline deadline = Deadline::never();
  bool task = false;
  if (!parse_deadline(arg(args, nargs, 0), arg(args, nargs, 1), &deadline)) return nullptr;
  if (!flag(args, nargs, 2, &task)) return nullptr;
  ObjectList objects;
  // The limits ask for exactly one record with no byte limit. Records up to kCopyLimit are copied
  // with the ring mutex held.
  if (!get_records(self, vesk::GetLimits{1, UINT64_MAX, kCopyLimit}, deadline, task, Make::Bytes,
                   &objects))
    return nullptr;
  // A successful get of one record leaves it at index 0. forget() is called before returning so
  // the list does not also answer for the returned object.
  PyObject* result = objects.at(0);
  objects.forget();
  return result;
}

// get_many(block=True, timeout=None, max_messages=None, max_bytes=None, task=False) -> list
PyObject* rq_get_many(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = as_queue(self_obj);
  if (nargs > 5) {
    PyErr_SetString(PyExc_TypeError, "get_many() takes at most 5 positional arguments");
    return nullptr;
  }
  if (!check_open(self)) return nullptr;
  Deadline deadline = Deadline::never();
  // With max_messages and max_bytes left as None, both limits stay at UINT64_MAX, meaning no
  // limit.
  vesk::GetLimits limits{UINT64_MAX, UINT64_MAX, kCopyLimit};
  bool task = false;
  if (!parse_deadline(arg(args, nargs, 0), arg(args, nargs, 1), &deadline)) return nullptr;
  if (!parse_limit(arg(args, nargs, 2), "max_messages", &limits.max_records)) return nullptr;
  if (!parse_limit(arg(args, nargs, 3), "max_bytes", &limits.max_bytes)) return nullptr;
  if (!flag(args, nargs, 4, &task)) return nullptr;
  ObjectList objects;
  if (!get_records(self, limits, deadline, task, Make::Bytes, &objects)) return nullptr;
  return objects.to_list();
}

// --- the rest ---------------------------------------------------------------

PyObject* rq_stats(PyObject* self_obj, PyObject*) {
  auto* self = as_queue(self_obj);
  if (!check_open(self)) return nullptr;
  // The hold spans the lock-free section, so a close() from another thread cannot unmap the ring
  // under queue_stats.
  Use use(self);
  auto stats = vesk::py::without_gil_until_signal(
      [&](StopQuery& stop) { return vesk::queue_stats(self->q, stop); });
  if (!stats) return raise_error(stats.error(), Op::Other, self);
  // K packs each 64-bit count as an unsigned long long. The shutdown flag goes in as an int
  // through i.
  return Py_BuildValue("(KKKKi)", static_cast<unsigned long long>(stats->size),
                       static_cast<unsigned long long>(stats->maxsize),
                       static_cast<unsigned long long>(stats->unfinished),
                       static_cast<unsigned long long>(stats->free_bytes),
                       static_cast<int>(stats->shutdown));
}

PyObject* rq_qsize(PyObject* self_obj, PyObject*) {
  auto* self = as_queue(self_obj);
  if (!check_open(self)) return nullptr;
  Use use(self);
  auto stats = vesk::py::without_gil_until_signal(
      [&](StopQuery& stop) { return vesk::queue_stats(self->q, stop); });
  // The same state read as stats(), returning only the size.
  if (!stats) return raise_error(stats.error(), Op::Other, self);
  return PyLong_FromUnsignedLongLong(stats->size);
}

PyObject* rq_task_done(PyObject* self_obj, PyObject*) {
  auto* self = as_queue(self_obj);
  if (!check_open(self)) return nullptr;
  // task_done is checked in shared state; one call too many surfaces as ValueError through
  // raise_error.
  Use use(self);
  auto done = vesk::py::without_gil_until_signal(
      [&](StopQuery& stop) { return vesk::queue_task_done(self->q, stop); });
  if (!done) return raise_error(done.error(), Op::Other, self);
  Py_RETURN_NONE;
}

// join(timeout=None) -> bool: False when the timeout passed first.
PyObject* rq_join(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = as_queue(self_obj);
  if (!check_open(self)) return nullptr;
  Deadline deadline = Deadline::never();
  // No block argument is passed, so only the timeout shapes the deadline.
  if (!parse_deadline(nullptr, arg(args, nargs, 0), &deadline)) return nullptr;
  Use use(self);
  auto joined = vesk::py::without_gil_until_signal(
      [&](StopQuery& stop) { return vesk::queue_join(self->q, deadline, stop); });
  if (!joined) {
    // For join a timeout is an answer, not an error: it returns False instead of raising.
    if (joined.error().is(vesk::RingError::Kind::TimedOut)) Py_RETURN_FALSE;
    return raise_error(joined.error(), Op::Other, self);
  }
  Py_RETURN_TRUE;
}

// shutdown(immediate=False) -> list of the records an immediate shutdown took out
PyObject* rq_shutdown(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = as_queue(self_obj);
  if (!check_open(self)) return nullptr;
  bool immediate = false;
  if (!flag(args, nargs, 0, &immediate)) return nullptr;
  Use use(self);
  // Collects the records an immediate shutdown removes while the interpreter lock is released.
  // They become Python objects only after it is held again.
  BlockSink drained;
  auto done = vesk::py::without_gil_until_signal(
      [&](StopQuery& stop) { return vesk::queue_shutdown(self->q, immediate, &drained, stop); });
  if (!done) return raise_error(done.error(), Op::Other, self);
  ObjectList objects;
  // Conversion failure returns nullptr with its exception. The queue is already shut down at this
  // point.
  if (!drained.to_objects(&objects)) return nullptr;
  return objects.to_list();
}

PyObject* rq_close(PyObject* self_obj, PyObject*) {
  auto* self = as_queue(self_obj);
  // A second close() does nothing and still returns None.
  if (!self->closed) {
    self->closed = true;
    self->view_area.reset();  // records read in place keep their own reference
    // Replacing the segment with an empty one drops the mapping now only when no call or object
    // holds it. Otherwise the last Use destructor or ring_queue_hold(-1) does it.
    if (self->in_use == 0) self->segment = vesk::MirroredSegment();
  }
  Py_RETURN_NONE;
}

// Reads the size kept in q, with no check_open, so it still answers after close().
PyObject* rq_get_capacity(PyObject* self_obj, void*) {
  return PyLong_FromUnsignedLongLong(as_queue(self_obj)->q.ring.data_size);
}
// The limit in effect for every user of the queue, which any of them may
// change.
PyObject* rq_get_maxsize(PyObject* self_obj, void*) {
  auto* self = as_queue(self_obj);
  if (!check_open(self)) return nullptr;
  Use use(self);
  auto stats = vesk::py::without_gil_until_signal(
      [&](StopQuery& stop) { return vesk::queue_stats(self->q, stop); });
  if (!stats) return raise_error(stats.error(), Op::Other, self);
  // Refreshes the cached copy, because any user of the queue may have changed the shared limit
  // since this object last read it.
  self->maxsize = stats->maxsize;
  return PyLong_FromUnsignedLongLong(stats->maxsize);
}
int rq_set_maxsize(PyObject* self_obj, PyObject* value, void*) {
  auto* self = as_queue(self_obj);
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "maxsize cannot be deleted");
    return -1;
  }
  // As multiprocessing and queue.Queue read it: 0 or less is no limit.
  const long long requested = PyLong_AsLongLong(value);
  // -1 with an exception pending means the value was not an int or did not fit a long long.
  if (requested == -1 && PyErr_Occurred()) return -1;
  // A bad value is reported before a closed queue is.
  if (!check_open(self)) return -1;
  Use use(self);
  // For example, -5 and 0 both become 0, meaning no limit.
  const uint64_t maxsize = requested > 0 ? static_cast<uint64_t>(requested) : 0;
  auto set = vesk::py::without_gil_until_signal(
      [&](StopQuery& stop) { return vesk::queue_set_maxsize(self->q, maxsize, stop); });
  if (!set) {
    raise_error(set.error(), Op::Other, self);
    return -1;
  }
  // The cache changes only after the shared limit was set, so a failed set leaves both untouched.
  self->maxsize = maxsize;
  return 0;
}
PyObject* rq_get_closed(PyObject* self_obj, void*) {
  return PyBool_FromLong(as_queue(self_obj)->closed);
}

// RingQueue(name, capacity, maxsize, how): how 0 = attach only (capacity
// ignored), 1 = create, failing if the name exists, 2 = create or attach.
PyObject* rq_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* name_obj = nullptr;
  unsigned long long capacity = 0, maxsize = 0;
  int how = 0;
  static const char* kwlist[] = {"name", "capacity", "maxsize", "how", nullptr};
  // U requires a str name, K reads capacity and maxsize as unsigned long long, and i reads how.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UKKi", const_cast<char**>(kwlist), &name_obj,
                                   &capacity, &maxsize, &how))
    return nullptr;
  Py_ssize_t length = 0;
  const char* name = PyUnicode_AsUTF8AndSize(name_obj, &length);
  if (name == nullptr) return nullptr;
  const std::string_view view(name, static_cast<size_t>(length));

  vesk::AttachedRing attached;
  // how 2 reports any failure as OSError with the name. The other modes go through
  // raise_open_error, which picks the exception from the error.
  if (how == 2) {
    auto made = vesk::attach_ring(view, capacity);
    if (!made) {
      PyErr_Format(PyExc_OSError, "cannot open the queue %R: %s", name_obj,
                   made.error().text().c_str());
      return nullptr;
    }
    attached = std::move(made).value();
  } else {
    // Any how other than 1 or 2, not just 0, only opens an existing ring.
    auto made = how == 1 ? vesk::create_ring(view, capacity) : vesk::open_ring(view);
    if (!made) return raise_open_error(made.error(), name_obj);
    attached = std::move(made).value();
  }
  const vesk::QueueRef q = vesk::queue_ref(attached.ring);
  auto opened = vesk::py::without_gil_until_signal(
      [&](StopQuery& stop) { return vesk::queue_open(q, maxsize, stop); });
  if (!opened) {
    // Interrupted: the signal handler's exception is the answer.
    if (opened.error().is(vesk::RingError::Kind::Stopped) && PyErr_Occurred()) return nullptr;
    PyErr_Format(PyExc_OSError, "cannot open the queue %R: %s", name_obj,
                 opened.error().text().c_str());
    return nullptr;
  }
  PyObject* self_obj = type->tp_alloc(type, 0);
  if (self_obj == nullptr) return nullptr;
  auto* self = as_queue(self_obj);
  // tp_alloc returns raw memory, so each C++ member is built in place. rq_dealloc destroys them
  // explicitly in turn.
  new (&self->segment) vesk::MirroredSegment(std::move(attached.segment));
  self->q = q;
  new (&self->view_area) std::shared_ptr<vesk::ViewArea>();
  // Taken from queue_open rather than the maxsize argument, so an attaching handle sees the limit
  // in effect.
  self->maxsize = opened.value();
  self->in_use = 0;
  self->closed = false;
  new (&self->encoder) EncoderCache();
  self->loads = nullptr;
  self->held_back = nullptr;
  self->held_back_kind = Make::Bytes;
  return self_obj;
}

// Members built with placement new in rq_new are destroyed by hand here before the memory goes
// back through tp_free.
void rq_dealloc(PyObject* self_obj) {
  auto* self = as_queue(self_obj);
  PyTypeObject* type = Py_TYPE(self_obj);
  self->view_area.~shared_ptr();
  self->segment.~MirroredSegment();
  self->encoder.clear();
  Py_CLEAR(self->loads);
  Py_CLEAR(self->held_back);
  type->tp_free(self_obj);
  // Instances of a heap type own a reference to it, which is released last.
  Py_DECREF(type);
}

// reserve and view are declared in ring_queue.h and live with the in-place types. Each
// METH_FASTCALL entry goes through as_cfunction to fit the table's function type.
PyMethodDef rq_methods[] = {
    {"put", vesk::py::as_cfunction(rq_put), METH_FASTCALL,
     "put(data, block=True, timeout=None, task=False): one record from a buffer or a tuple of "
     "buffers."},
    {"put_many", vesk::py::as_cfunction(rq_put_many), METH_FASTCALL,
     "put_many(buffers, block=True, timeout=None, task=False): all or none."},
    {"get", vesk::py::as_cfunction(rq_get), METH_FASTCALL,
     "get(block=True, timeout=None, task=False) -> bytes"},
    {"get_many", vesk::py::as_cfunction(rq_get_many), METH_FASTCALL,
     "get_many(block=True, timeout=None, max_messages=None, max_bytes=None, task=False) -> "
     "list"},
    {"stats", rq_stats, METH_NOARGS,
     "stats() -> (size, maxsize, unfinished_tasks, free_bytes, shutdown)"},
    {"qsize", rq_qsize, METH_NOARGS, "qsize() -> int"},
    {"task_done", rq_task_done, METH_NOARGS, "task_done()"},
    {"join", vesk::py::as_cfunction(rq_join), METH_FASTCALL, "join(timeout=None) -> bool"},
    {"shutdown", vesk::py::as_cfunction(rq_shutdown), METH_FASTCALL,
     "shutdown(immediate=False) -> list of drained records"},
    {"close", rq_close, METH_NOARGS, "close(): unmap (once no call is running)."},
    {"reserve", vesk::py::as_cfunction(rq_reserve), METH_FASTCALL,
     "reserve(nbytes, block=True, timeout=None, task=False) -> a context manager giving a "
     "writable buffer inside the ring; leaving it publishes the record."},
    {"view", vesk::py::as_cfunction(rq_view), METH_FASTCALL,
     "view(block=True, timeout=None, task=False) -> a context manager giving the next record "
     "in place, read-only."},
    {nullptr, nullptr, 0, nullptr},
};

// maxsize is the only writable attribute. capacity and closed are read-only.
PyGetSetDef rq_getset[] = {
    {"capacity", rq_get_capacity, nullptr, "data bytes of the ring", nullptr},
    {"maxsize", rq_get_maxsize, rq_set_maxsize, "items, 0 for none", nullptr},
    {"closed", rq_get_closed, nullptr, "whether close() was called", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot rq_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(rq_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(rq_dealloc)},
    {Py_tp_methods, rq_methods},
    {Py_tp_getset, rq_getset},
    {Py_tp_doc, const_cast<char*>("A mapped ring with its queue state.")},
    {0, nullptr},
};

// The type is immutable and made per module from this spec by add_ring_queue.
PyType_Spec rq_spec = {
    "veskline._native.RingQueue",
    sizeof(RingQueueObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    rq_slots,
};

}  // namespace

bool is_ring_queue(PyObject* object) {
  // Only types made from rq_spec use rq_dealloc, so testing the slot needs no stored type object.
  return Py_TYPE(object)->tp_dealloc == rq_dealloc;
}

bool ring_queue_closed(PyObject* ring) {
  return as_queue(ring)->closed;
}

// The pointer points into the object, so it stays valid only while the caller keeps the RingQueue
// alive.
const vesk::QueueRef* ring_queue_ref(PyObject* ring_queue) {
  RingQueueObject* self = as_queue(ring_queue);
  return check_open(self) ? &self->q : nullptr;
}

std::shared_ptr<vesk::ViewArea> ring_queue_view_area(PyObject* ring_queue) {
  RingQueueObject* self = as_queue(ring_queue);
  // The area is mapped again when none is kept or a freeze retired the old one.
  if (self->view_area == nullptr || self->view_area->retired()) {
    // Called with a hold on the mapping; a closed queue keeps no area.
    auto mapped = vesk::ViewArea::map(self->q.ring.data, self->q.ring.data_size);
    // A failed map yields nullptr and drops the error, so readers fall back to the ring itself.
    std::shared_ptr<vesk::ViewArea> area = mapped ? std::move(mapped).value() : nullptr;
    // A closed queue hands out the fresh area without storing it, so close()'s reset stays in
    // effect.
    if (self->closed) return area;
    self->view_area = std::move(area);
  }
  return self->view_area;
}

void ring_queue_hold(PyObject* ring_queue, int delta) {
  RingQueueObject* self = as_queue(ring_queue);
  self->in_use += delta;
  // Mirrors Use's destructor, so objects outside a call can hold the mapping past close().
  if (self->in_use == 0 && self->closed) self->segment = vesk::MirroredSegment();
}

int add_ring_queue(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &rq_spec, nullptr);
  if (type == nullptr) return -1;
  // PyModule_AddObjectRef takes its own reference, so the local one is dropped whether adding
  // succeeded or not.
  const int added = PyModule_AddObjectRef(module, "RingQueue", type);
  Py_DECREF(type);
  return added;
}

}  // namespace veskline::native
