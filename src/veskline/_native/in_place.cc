// Reading a record in place: the context manager RingQueue.view() returns.
// __enter__ claims the next record (queue_get with a copy limit of 0: the
// record stays in the ring, claimed by this process, as a large get's does)
// and returns a read-only memoryview of it, seen through the queue's view
// area (view_area.h: a second mapping of the ring that the RingQueue keeps);
// __exit__ releases the memoryview and finishes the claim. A process killed
// meanwhile leaves the record to the next get, as with get(). Buffers
// derived from the memoryview and still alive at the end of the block
// (slices, NumPy arrays, an object's out-of-band buffers) never show bytes a
// producer wrote later: the record stays claimed while they live, and once
// this process would wait for another record (20 ms into the wait, in any
// get), their pages are replaced by a private copy and the claim ends, so
// leftover buffers never hold a ring back for a consumer that is waiting on
// it.
//
// It keeps its RingQueue mapped (ring_queue_hold) while it holds a record,
// and supports the garbage collector: the memoryview it hands out refers
// back to it.
#include <Python.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "arguments.h"
#include "gil.h"
#include "in_place_types.h"
#include "parts.h"
#include "queue/queue_ops.h"
#include "queue/view_area.h"
#include "ring_queue.h"

namespace veskline::native {
namespace {

using vesk::Deadline;
using vesk::QueueError;
using vesk::StopQuery;

// An in-place receive: New, Open inside the block, then Done, or Held (the
// block ended with buffers still exported: the record stays claimed) and
// Frozen (those buffers now show a private copy; the claim has ended) until
// the last buffer goes.
enum class InStage { New, Open, Held, Frozen, Done };

// --- InPlace ------------------------------------------------------------------

struct InPlaceObject {
  PyObject_HEAD PyObject* queue;  // the RingQueue
  PyObject* view;                 // the memoryview __enter__ returned, until __exit__
  vesk::QueueRef q;
  vesk::Claim claim;
  std::shared_ptr<vesk::ViewArea> area;  // what the buffers show the record through
  const std::byte* payload;
  uint64_t length;
  Deadline deadline;
  Py_ssize_t exports;
  InPlaceObject* prev;  // in the list of held records while Held
  InPlaceObject* next;
  pid_t pid;
  bool task;
  bool claimed;  // false for an empty record, which a get consumes at once
  InStage stage;
};

InPlaceObject* as_in_place(PyObject* self) {
  return reinterpret_cast<InPlaceObject*>(self);
}

// Records whose block ended while buffers of them were still exported: still
// claimed, in place. A process about to wait for a message first freezes
// them (a private copy under the same addresses) and ends their claims, so a
// consumer never waits for space that its own leftover buffers hold.
InPlaceObject* g_held = nullptr;

// Guards g_held. A fork() while another thread holds it (any wait for a
// message takes it, without the interpreter lock) would leave the child's
// copy locked for ever, and the child's first wait for a message with it:
// a pool worker forked from the parent's watcher thread while its reader
// waits for results would never take a task, nor the stop, and the pool's
// join() would wait for it for ever. So a fork waits for the holder.
std::mutex& held_mutex() {
  static std::mutex* const mutex = [] {
    auto* created = new std::mutex;
    pthread_atfork([] { held_mutex().lock(); }, [] { held_mutex().unlock(); },
                   [] { held_mutex().unlock(); });
    return created;
  }();
  return *mutex;
}

void link_held(InPlaceObject* self) {
  self->prev = nullptr;
  self->next = g_held;
  if (g_held != nullptr) g_held->prev = self;
  g_held = self;
}

void unlink_held(InPlaceObject* self) {
  if (self->prev != nullptr) self->prev->next = self->next;
  if (self->next != nullptr) self->next->prev = self->prev;
  if (g_held == self) g_held = self->next;
  self->prev = self->next = nullptr;
}

// Ends the claim; touches no Python object. A claim taken away meanwhile (a
// plain ring consumer read past it) went to another consumer: nothing to do.
void finish_claim(InPlaceObject* self, bool give_back) {
  if (!self->claimed || self->pid != getpid()) return;
  self->claimed = false;
  if (give_back) {
    (void)vesk::queue_give_back(self->q, self->claim);
  } else {
    (void)vesk::queue_finish(self->q, self->claim, self->task);
  }
}

// Freezes every held record and ends its claim; true if any. Touches no
// Python object: runs with the interpreter lock released.
bool freeze_held() {
  std::lock_guard<std::mutex> guard(held_mutex());
  bool any = false;
  for (InPlaceObject* at = g_held; at != nullptr;) {
    InPlaceObject* next = at->next;
    if (at->pid == getpid() && at->area != nullptr &&
        at->area->freeze(at->payload, at->length).ok()) {
      unlink_held(at);
      finish_claim(at, false);
      at->stage = InStage::Frozen;
      any = true;
    }
    at = next;
  }
  return any;
}

bool any_held() {
  std::lock_guard<std::mutex> guard(held_mutex());
  return g_held != nullptr;
}

// How long a receive waits before freezing this process's held records.
constexpr int64_t kHeldGraceNs = 20'000'000;

PyObject* in_place_enter(PyObject* self_obj, PyObject*) {
  auto* self = as_in_place(self_obj);
  if (self->stage != InStage::New) {
    PyErr_SetString(PyExc_RuntimeError, "an in-place receive can be entered only once");
    return nullptr;
  }
  const vesk::QueueRef* ref = ring_queue_ref(self->queue);
  if (ref == nullptr) return nullptr;
  const vesk::QueueRef q = *ref;
  ring_queue_hold(self->queue, 1);
  const vesk::GetLimits limits{1, UINT64_MAX, 0};
  const Deadline deadline = self->deadline;
  const bool task = self->task;
  NoSink sink;
  auto got = vesk::queue_get(q, limits, sink, vesk::Mode{task, true}, deadline, vesk::never_stop());
  if (!got && got.error().kind() == QueueError::Kind::Busy) {
    got = vesk::py::without_gil_until_signal([&](StopQuery& stop) {
      return get_handing_on_held(q, limits, sink, task, deadline, stop);
    });
  }
  if (!got) {
    ring_queue_hold(self->queue, -1);
    self->stage = InStage::Done;
    return raise_error(got.error(), Op::Get, as_queue(self->queue));
  }
  self->q = q;
  self->pid = getpid();
  self->stage = InStage::Open;
  self->claimed = got->claimed;
  if (got->claimed) {
    self->claim = got->claim;
    vesk::ClaimedRecord record;
    if (!vesk::claimed_record(self->claim, 0, &record)) record = {self->claim.data + 4, 0, 0};
    self->length = record.length;
    self->payload = record.payload;
    // Seen through the view area, so that buffers kept past the block can
    // be frozen; without one they are simply held until released. Asked for
    // after the claim: see ViewArea::retired().
    self->area = ring_queue_view_area(self->queue);
    if (self->area != nullptr) self->payload = self->area->at(self->payload);
  } else {
    static const std::byte kEmpty[1] = {};
    self->payload = kEmpty;
    self->length = 0;
  }
  self->view = PyMemoryView_FromObject(self_obj);
  if (self->view == nullptr) {
    finish_claim(self, true);
    self->area.reset();
    self->stage = InStage::Done;
    ring_queue_hold(self->queue, -1);
    return nullptr;
  }
  return Py_NewRef(self->view);
}

// give_back(): inside the block, the message goes back to the queue (for
// the next get) and the block is over; what was made of it must not be used.
PyObject* in_place_give_back(PyObject* self_obj, PyObject*) {
  auto* self = as_in_place(self_obj);
  if (self->stage != InStage::Open) {
    PyErr_SetString(PyExc_RuntimeError, "the in-place receive is not open");
    return nullptr;
  }
  release_view(&self->view);
  if (self->exports > 0) {
    // Slices of it live on (in a traceback, say): they must never show what
    // a producer writes there next, so they get a private copy first; when
    // that cannot be made, the message stays claimed until they go, as after
    // a block.
    std::lock_guard<std::mutex> guard(held_mutex());
    if (self->area == nullptr || !self->area->freeze(self->payload, self->length).ok()) {
      self->stage = InStage::Held;
      link_held(self);
      Py_RETURN_NONE;
    }
    self->stage = InStage::Frozen;
  }
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  vesk::py::without_gil_until_signal([&](StopQuery&) {
    finish_claim(self, true);
    return 0;
  });
  PyErr_Restore(type, value, trace);
  if (self->stage == InStage::Frozen) Py_RETURN_NONE;
  self->area.reset();
  self->stage = InStage::Done;
  ring_queue_hold(self->queue, -1);
  Py_RETURN_NONE;
}

PyObject* in_place_exit(PyObject* self_obj, PyObject* const*, Py_ssize_t) {
  auto* self = as_in_place(self_obj);
  if (self->stage != InStage::Open) {
    PyErr_SetString(PyExc_RuntimeError, "the in-place receive is not open");
    return nullptr;
  }
  release_view(&self->view);
  if (self->exports > 0) {
    std::lock_guard<std::mutex> guard(held_mutex());
    self->stage = InStage::Held;
    link_held(self);
    Py_RETURN_FALSE;
  }
  // Waits only for the ring mutex, which is held briefly.
  vesk::py::without_gil_until_signal([&](StopQuery&) {
    finish_claim(self, false);
    return 0;
  });
  self->area.reset();
  self->stage = InStage::Done;
  ring_queue_hold(self->queue, -1);
  Py_RETURN_FALSE;
}

int in_place_getbuffer(PyObject* self_obj, Py_buffer* view, int flags) {
  auto* self = as_in_place(self_obj);
  if (self->stage != InStage::Open) {
    PyErr_SetString(PyExc_BufferError, "the message is no longer held: its block has ended");
    return -1;
  }
  if (PyBuffer_FillInfo(view, self_obj, const_cast<std::byte*>(self->payload),
                        static_cast<Py_ssize_t>(self->length), 1, flags) < 0)
    return -1;
  ++self->exports;
  return 0;
}

void in_place_releasebuffer(PyObject* self_obj, Py_buffer*) {
  auto* self = as_in_place(self_obj);
  if (--self->exports > 0) return;
  InStage was;
  {
    std::lock_guard<std::mutex> guard(held_mutex());
    was = self->stage;
    if (was != InStage::Held && was != InStage::Frozen) return;
    if (was == InStage::Held) unlink_held(self);
    self->stage = InStage::Done;
  }
  if (was == InStage::Held) finish_claim(self, false);  // the ring mutex only
  self->area.reset();
  ring_queue_hold(self->queue, -1);
}

int in_place_traverse(PyObject* self_obj, visitproc visit, void* arg) {
  auto* self = as_in_place(self_obj);
  Py_VISIT(Py_TYPE(self_obj));
  Py_VISIT(self->view);
  Py_VISIT(self->queue);
  return 0;
}

int in_place_clear(PyObject* self_obj) {
  Py_CLEAR(as_in_place(self_obj)->view);
  return 0;
}

void in_place_dealloc(PyObject* self_obj) {
  auto* self = as_in_place(self_obj);
  PyObject_GC_UnTrack(self_obj);
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  Py_CLEAR(self->view);
  if (self->stage == InStage::Open) {
    // Entered and never left: the message goes back to the queue.
    finish_claim(self, true);
    ring_queue_hold(self->queue, -1);
  }
  self->stage = InStage::Done;
  self->area.~shared_ptr();
  PyErr_Restore(type, value, trace);
  Py_CLEAR(self->queue);
  PyTypeObject* tp = Py_TYPE(self_obj);
  tp->tp_free(self_obj);
  Py_DECREF(tp);
}

PyObject* in_place_get_held(PyObject* self_obj, void*) {
  const InStage stage = as_in_place(self_obj)->stage;
  return PyBool_FromLong(stage == InStage::Open || stage == InStage::Held);
}

PyObject* in_place_get_frozen(PyObject* self_obj, void*) {
  return PyBool_FromLong(as_in_place(self_obj)->stage == InStage::Frozen);
}

PyMethodDef in_place_methods[] = {
    {"__enter__", in_place_enter, METH_NOARGS,
     "Claims the next message; returns a read-only memoryview of it."},
    {"__exit__", vesk::py::as_cfunction(in_place_exit), METH_FASTCALL,
     "Releases the memoryview and finishes the message."},
    {"give_back", in_place_give_back, METH_NOARGS,
     "Returns the message to the queue instead of finishing it."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef in_place_getset[] = {
    {"held", in_place_get_held, nullptr,
     "whether the message is still claimed in the ring (inside the block, or after it while "
     "buffers of it are alive and not yet frozen)",
     nullptr},
    {"frozen", in_place_get_frozen, nullptr,
     "whether buffers kept past the block now show a private copy of the message", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot in_place_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(in_place_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(in_place_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(in_place_clear)},
    {Py_tp_methods, in_place_methods},
    {Py_tp_getset, in_place_getset},
    {Py_bf_getbuffer, reinterpret_cast<void*>(in_place_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(in_place_releasebuffer)},
    {Py_tp_doc, const_cast<char*>("A message read in place, claimed by this process.")},
    {0, nullptr},
};

PyType_Spec in_place_spec = {
    "veskline._native.InPlace",
    sizeof(InPlaceObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    in_place_slots,
};

}  // namespace

vesk::Result<vesk::GetResult, vesk::QueueError> get_handing_on_held(
    const vesk::QueueRef& q, const vesk::GetLimits& limits, vesk::RecordSink& sink, bool task,
    vesk::Deadline deadline, vesk::StopQuery& stop) {
  // Records this process still holds may be what keeps producers from
  // adding more: after a short wait, they are frozen and let go.
  if (any_held()) {
    const Deadline grace = Deadline::after(kHeldGraceNs);
    const Deadline first =
        deadline.remaining(vesk::monotonic_ns()) > kHeldGraceNs ? grace : deadline;
    auto early = vesk::queue_get(q, limits, sink, vesk::Mode{task, false}, first, stop);
    if (early || !early.error().is(vesk::RingError::Kind::TimedOut) ||
        deadline.passed(vesk::monotonic_ns()))
      return early;
    freeze_held();
  }
  return vesk::queue_get(q, limits, sink, vesk::Mode{task, false}, deadline, stop);
}

// view(block=True, timeout=None, task=False)
PyObject* rq_view(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "view() takes at most 3 positional arguments");
    return nullptr;
  }
  if (ring_queue_ref(self) == nullptr) return nullptr;
  Deadline deadline = Deadline::never();
  bool task = false;
  if (!parse_deadline(arg(args, nargs, 0), arg(args, nargs, 1), &deadline)) return nullptr;
  if (!flag(args, nargs, 2, &task)) return nullptr;
  PyObject* object = new_object(self, "InPlace");
  if (object == nullptr) return nullptr;
  auto* v = as_in_place(object);
  new (&v->area) std::shared_ptr<vesk::ViewArea>();
  v->q = vesk::QueueRef{};
  v->prev = v->next = nullptr;
  v->queue = Py_NewRef(self);
  v->view = nullptr;
  v->claim = vesk::Claim{};
  v->payload = nullptr;
  v->length = 0;
  v->deadline = deadline;
  v->exports = 0;
  v->pid = 0;
  v->task = task;
  v->claimed = false;
  v->stage = InStage::New;
  return object;
}

int add_in_place(PyObject* module) {
  return add_type(module, &in_place_spec, "InPlace");
}

}  // namespace veskline::native
