// Writing a record in place: the context manager RingQueue.reserve()
// returns. __enter__ reserves a record (queue_reserve) and returns a
// writable memoryview of its payload inside the ring; __exit__ releases that
// memoryview and publishes the record, or abandons it when the block raised.
// A buffer of it still exported at the end of the block (a slice, a NumPy
// array made from it) could write into a published or reused record later,
// so the block then ends with BufferError and nothing is published.
//
// It keeps its RingQueue mapped (ring_queue_hold) while it holds a record,
// and supports the garbage collector: the memoryview it hands out refers
// back to it.
#include <Python.h>
#include <unistd.h>

#include "args.h"
#include "arguments.h"
#include "buffers.h"
#include "gil.h"
#include "in_place_types.h"
#include "parts.h"
#include "queue/queue_ops.h"
#include "ring/ring_copy.h"
#include "ring_queue.h"

namespace veskline::native {
namespace {

using vesk::Deadline;
using vesk::QueueError;
using vesk::StopQuery;

enum class Stage { New, Open, Done };

// --- Reservation --------------------------------------------------------------

struct ReservationObject {
  PyObject_HEAD PyObject* queue;  // the RingQueue
  PyObject* view;                 // the memoryview __enter__ returned, until __exit__
  vesk::Reservation res;
  Deadline deadline;
  uint64_t size;
  uint64_t ring_bytes;  // the ring's data size
  Py_ssize_t exports;
  pid_t pid;
  bool task;
  Stage stage;
};

ReservationObject* as_reservation(PyObject* self) {
  return reinterpret_cast<ReservationObject*>(self);
}

// Gives the record up; used on every path that does not publish.
void abandon(ReservationObject* self) {
  if (self->stage != Stage::Open) return;
  self->stage = Stage::Done;
  if (self->pid == getpid()) {
    const vesk::QueueRef* q = ring_queue_ref(self->queue);
    if (q == nullptr) {
      PyErr_Clear();
    } else {
      const vesk::Reservation res = self->res;
      auto dropped = vesk::py::without_gil_until_signal(
          [&](StopQuery&) { return vesk::queue_abandon(*q, res); });
      (void)dropped;  // a failed mutex leaves the record to the dead-reserver path
    }
  }
  ring_queue_hold(self->queue, -1);
}

PyObject* reservation_enter(PyObject* self_obj, PyObject*) {
  auto* self = as_reservation(self_obj);
  if (self->stage != Stage::New) {
    PyErr_SetString(PyExc_RuntimeError, "a reservation can be entered only once");
    return nullptr;
  }
  const vesk::QueueRef* q = ring_queue_ref(self->queue);
  if (q == nullptr) return nullptr;
  ring_queue_hold(self->queue, 1);
  const uint64_t size = self->size;
  const Deadline deadline = self->deadline;
  auto reserved =
      vesk::queue_reserve(*q, size, vesk::Mode{false, true}, deadline, vesk::never_stop());
  if (!reserved && reserved.error().kind() == QueueError::Kind::Busy) {
    reserved = vesk::py::without_gil_until_signal([&](StopQuery& stop) {
      return vesk::queue_reserve(*q, size, vesk::Mode{false, false}, deadline, stop);
    });
  }
  if (!reserved) {
    ring_queue_hold(self->queue, -1);
    self->stage = Stage::Done;
    return raise_error(reserved.error(), Op::Put, as_queue(self->queue), size + 4, 1);
  }
  self->res = reserved.value();
  self->pid = getpid();
  self->stage = Stage::Open;
  self->view = PyMemoryView_FromObject(self_obj);
  if (self->view == nullptr) {
    abandon(self);
    return nullptr;
  }
  return Py_NewRef(self->view);
}

PyObject* reservation_exit(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = as_reservation(self_obj);
  if (self->stage != Stage::Open) {
    PyErr_SetString(PyExc_RuntimeError, "the reservation is not open");
    return nullptr;
  }
  release_view(&self->view);
  const bool raised = nargs > 0 && args[0] != Py_None;
  if (raised) {
    abandon(self);
    Py_RETURN_FALSE;
  }
  if (self->exports > 0) {
    abandon(self);
    PyErr_SetString(PyExc_BufferError,
                    "a buffer of the reserved message is still in use at the end of the block "
                    "(a slice or an array made from it): nothing was published; release it "
                    "inside the block");
    return nullptr;
  }
  const vesk::QueueRef* q = ring_queue_ref(self->queue);
  if (q == nullptr) {
    abandon(self);
    return nullptr;
  }
  const vesk::Reservation res = self->res;
  const bool task = self->task;
  self->stage = Stage::Done;
  auto published = vesk::py::without_gil_until_signal(
      [&](StopQuery&) { return vesk::queue_publish(*q, res, task); });
  ring_queue_hold(self->queue, -1);
  if (!published)
    return raise_error(published.error(), Op::Put, as_queue(self->queue), res.size + 4, 1);
  if (!published.value()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the reserved message was read by a plain ring consumer before it was "
                    "published: nothing was published");
    return nullptr;
  }
  Py_RETURN_FALSE;
}

int reservation_getbuffer(PyObject* self_obj, Py_buffer* view, int flags) {
  auto* self = as_reservation(self_obj);
  if (self->stage != Stage::Open) {
    PyErr_SetString(PyExc_BufferError, "the reservation is not open");
    return -1;
  }
  if (PyBuffer_FillInfo(view, self_obj, self->res.data, static_cast<Py_ssize_t>(self->res.size), 0,
                        flags) < 0)
    return -1;
  ++self->exports;
  return 0;
}

void reservation_releasebuffer(PyObject* self_obj, Py_buffer*) {
  --as_reservation(self_obj)->exports;
}

int reservation_traverse(PyObject* self_obj, visitproc visit, void* arg) {
  auto* self = as_reservation(self_obj);
  Py_VISIT(Py_TYPE(self_obj));
  Py_VISIT(self->view);
  Py_VISIT(self->queue);
  return 0;
}

int reservation_clear(PyObject* self_obj) {
  Py_CLEAR(as_reservation(self_obj)->view);
  return 0;
}

void reservation_dealloc(PyObject* self_obj) {
  auto* self = as_reservation(self_obj);
  PyObject_GC_UnTrack(self_obj);
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  Py_CLEAR(self->view);
  abandon(self);
  PyErr_Restore(type, value, trace);
  Py_CLEAR(self->queue);
  PyTypeObject* tp = Py_TYPE(self_obj);
  tp->tp_free(self_obj);
  Py_DECREF(tp);
}

// fill(data): copies a record's bytes (a buffer, or a tuple or list of
// buffers laid end to end, as put() takes) into the reserved bytes from their
// start (copy_to_ring: streaming stores into a ring larger than the cache),
// with the interpreter lock released.
PyObject* reservation_fill(PyObject* self_obj, PyObject* data) {
  auto* self = as_reservation(self_obj);
  if (self->stage != Stage::Open) {
    PyErr_SetString(PyExc_RuntimeError, "the reservation is not open");
    return nullptr;
  }
  Buffers buffers;
  if (!collect_record(data, &buffers)) return nullptr;
  if (buffers.total() > self->size) {
    PyErr_SetString(PyExc_ValueError, "the data is larger than the reservation");
    return nullptr;
  }
  const vesk::Part* parts = buffers.parts();
  const size_t count = buffers.count();
  // The reservation's hold keeps the ring mapped while the lock is free.
  std::byte* to = self->res.data;
  const uint64_t ring_bytes = self->ring_bytes;
  {
    vesk::py::GilRelease release;
    for (size_t i = 0; i < count; ++i) {
      vesk::copy_to_ring(to, static_cast<const std::byte*>(parts[i].data), parts[i].size,
                         ring_bytes);
      to += parts[i].size;
    }
  }
  Py_RETURN_NONE;
}

PyObject* reservation_get_nbytes(PyObject* self_obj, void*) {
  return PyLong_FromUnsignedLongLong(as_reservation(self_obj)->size);
}

PyMethodDef reservation_methods[] = {
    {"__enter__", reservation_enter, METH_NOARGS, "Reserves; returns a writable memoryview."},
    {"__exit__", vesk::py::as_cfunction(reservation_exit), METH_FASTCALL,
     "Publishes, or abandons when the block raised."},
    {"fill", reservation_fill, METH_O,
     "fill(data): copies a buffer, or a tuple or list of them end to end, into the reserved "
     "bytes."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reservation_getset[] = {
    {"nbytes", reservation_get_nbytes, nullptr, "payload bytes reserved", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot reservation_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(reservation_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(reservation_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(reservation_clear)},
    {Py_tp_methods, reservation_methods},
    {Py_tp_getset, reservation_getset},
    {Py_bf_getbuffer, reinterpret_cast<void*>(reservation_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(reservation_releasebuffer)},
    {Py_tp_doc, const_cast<char*>("A record reserved in a ring, written in place.")},
    {0, nullptr},
};

PyType_Spec reservation_spec = {
    "veskline._native.Reservation",
    sizeof(ReservationObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    reservation_slots,
};

}  // namespace

// reserve(nbytes, block=True, timeout=None, task=False)
PyObject* rq_reserve(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 4) {
    PyErr_SetString(PyExc_TypeError, "reserve() takes 1 to 4 positional arguments");
    return nullptr;
  }
  if (ring_queue_ref(self) == nullptr) return nullptr;
  const long long nbytes = PyLong_AsLongLong(args[0]);
  if (nbytes == -1 && PyErr_Occurred()) {
    vesk::py::name_type_error("nbytes", "an integer", args[0]);
    return nullptr;
  }
  if (nbytes < 0) {
    PyErr_SetString(PyExc_ValueError, "'nbytes' must not be negative");
    return nullptr;
  }
  Deadline deadline = Deadline::never();
  bool task = false;
  if (!parse_deadline(arg(args, nargs, 1), arg(args, nargs, 2), &deadline)) return nullptr;
  if (!flag(args, nargs, 3, &task)) return nullptr;
  PyObject* object = new_object(self, "Reservation");
  if (object == nullptr) return nullptr;
  auto* r = as_reservation(object);
  r->queue = Py_NewRef(self);
  r->view = nullptr;
  r->res = vesk::Reservation{};
  r->deadline = deadline;
  r->size = static_cast<uint64_t>(nbytes);
  r->ring_bytes = ring_queue_ref(self)->ring.data_size;
  r->exports = 0;
  r->pid = 0;
  r->task = task;
  r->stage = Stage::New;
  return object;
}

int add_reservation(PyObject* module) {
  return add_type(module, &reservation_spec, "Reservation");
}

}  // namespace veskline::native
