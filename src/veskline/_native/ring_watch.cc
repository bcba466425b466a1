// veskline._native.RingWatch and WaitToken: waiting for a queue's state to
// change without taking anything, for the awaitable calls (veskline/_aio.py).
//
// An awaitable get reads a wake word's sequence, tries a non-blocking get in
// the event loop's thread and, if that found nothing, has a helper thread
// wait here until the sequence moves from the value read (the protocol is
// the native layer's, queue/queue_watch.h). Because the wait takes nothing,
// cancelling the await loses nothing: the token ends the wait and the thread
// goes back to its pool.
//
// The watch uses the queue's own mapping (it holds its RingQueue mapped), so
// an attached handle's awaits work exactly as long as its gets do.
#include <Python.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "gil.h"
#include "os/wait.h"
#include "parts.h"
#include "queue/queue_ops.h"
#include "queue/queue_state.h"
#include "queue/queue_watch.h"
#include "ring/ring_layout.h"
#include "ring_queue.h"

namespace veskline::native {
namespace {

using vesk::Deadline;
using vesk::WaitEnd;
using vesk::WakeWord;

// --- WaitToken ----------------------------------------------------------------

struct TokenObject {
  PyObject_HEAD std::atomic<int> cancelled;
  std::atomic<uint32_t*> word;  // the futex being slept on, while a wait runs
};

TokenObject* as_token(PyObject* self) {
  return reinterpret_cast<TokenObject*>(self);
}

PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!PyArg_ParseTuple(args, ":WaitToken") || (kwargs != nullptr && PyDict_Size(kwargs) > 0)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "WaitToken() takes no arguments");
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&as_token(self)->cancelled) std::atomic<int>(0);
  new (&as_token(self)->word) std::atomic<uint32_t*>(nullptr);
  return self;
}

void token_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Ends the wait using this token, now or when it starts. A wake-up that
// lands just before the waiter's sleep is missed; the waiter then ends at the
// end of its slice (wait.h), having taken nothing either way.
PyObject* token_cancel(PyObject* self, PyObject*) {
  auto* token = as_token(self);
  token->cancelled.store(1, std::memory_order_seq_cst);
  uint32_t* word = token->word.load(std::memory_order_seq_cst);
  if (word != nullptr) ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  Py_RETURN_NONE;
}

PyObject* token_get_cancelled(PyObject* self, void*) {
  return PyBool_FromLong(as_token(self)->cancelled.load(std::memory_order_seq_cst));
}

PyMethodDef token_methods[] = {
    {"cancel", token_cancel, METH_NOARGS, "cancel(): end the wait that uses this token."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef token_getset[] = {
    {"cancelled", token_get_cancelled, nullptr, "whether cancel() was called", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot token_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(token_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(token_dealloc)},
    {Py_tp_methods, token_methods},
    {Py_tp_getset, token_getset},
    {Py_tp_doc, const_cast<char*>("Ends one RingWatch.wait from another thread.")},
    {0, nullptr},
};

PyType_Spec token_spec = {
    "veskline._native.WaitToken",
    sizeof(TokenObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    token_slots,
};

// --- RingWatch ----------------------------------------------------------------

// Which word: 0 data_available (puts), 1 space_available (gets), 2 the
// queue's tasks_done (join).
constexpr int kWords = 3;

struct WatchObject {
  PyObject_HEAD PyObject* ring;  // the RingQueue, held mapped while the watch lives
  vesk::QueueRef queue;          // into its mapping
  WakeWord* words[kWords];
  PyTypeObject* token_type;  // borrowed from the module, which outlives us
};

WatchObject* as_watch(PyObject* self) {
  return reinterpret_cast<WatchObject*>(self);
}

WakeWord* word_arg(WatchObject* self, PyObject* arg) {
  const long which = PyLong_AsLong(arg);
  if (which == -1 && PyErr_Occurred()) return nullptr;
  if (which < 0 || which >= kWords) {
    PyErr_SetString(PyExc_ValueError, "which must be 0 (data), 1 (space) or 2 (tasks)");
    return nullptr;
  }
  return self->words[which];
}

// sequence(which) -> int: read it before trying the operation.
PyObject* watch_sequence(PyObject* self, PyObject* arg) {
  WakeWord* word = word_arg(as_watch(self), arg);
  if (word == nullptr) return nullptr;
  return PyLong_FromUnsignedLong(word->sequence.load(std::memory_order_seq_cst));
}

// Stops a wait whose token was cancelled.
class TokenStop final : public vesk::StopQuery {
 public:
  explicit TokenStop(TokenObject* token) : token_(token) {}
  bool should_stop() override { return token_->cancelled.load(std::memory_order_seq_cst) != 0; }

 private:
  TokenObject* token_;
};

// wait(which, seen, timeout, token) -> 0 the sequence moved from `seen`,
// 1 the timeout passed, 2 the token was cancelled. timeout None: no limit.
PyObject* watch_wait(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = as_watch(self_obj);
  if (nargs != 4) {
    PyErr_SetString(PyExc_TypeError, "wait() takes 4 positional arguments");
    return nullptr;
  }
  WakeWord* word = word_arg(self, args[0]);
  if (word == nullptr) return nullptr;
  const unsigned long seen_long = PyLong_AsUnsignedLong(args[1]);
  if (seen_long == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  const auto seen = static_cast<uint32_t>(seen_long);
  Deadline deadline = Deadline::never();
  if (args[2] != Py_None) {
    const double seconds = PyFloat_AsDouble(args[2]);
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    if (std::isnan(seconds) || seconds < 0) {
      PyErr_SetString(PyExc_ValueError, "'timeout' must be a non-negative number");
      return nullptr;
    }
    const double ns = std::ceil(seconds * 1e9);
    deadline = ns >= 9.2e18 ? Deadline::never() : Deadline::after(static_cast<int64_t>(ns));
  }
  if (!PyObject_TypeCheck(args[3], self->token_type)) {
    PyErr_SetString(PyExc_TypeError, "wait() needs a WaitToken");
    return nullptr;
  }
  auto* token = as_token(args[3]);
  // Both stay alive for the call: the caller holds references to them.
  auto* futex = reinterpret_cast<uint32_t*>(&word->sequence);
  vesk::WatchEnd end;
  {
    vesk::py::GilRelease release;
    TokenStop stop(token);
    token->word.store(futex, std::memory_order_seq_cst);
    end = vesk::watch_word(self->queue, word, seen, deadline, stop);
    token->word.store(nullptr, std::memory_order_seq_cst);
  }
  const long outcome = end == vesk::WatchEnd::Moved ? 0 : end == vesk::WatchEnd::TimedOut ? 1 : 2;
  return PyLong_FromLong(outcome);
}

// RingWatch(ring_queue, token_type)
PyObject* watch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* ring = nullptr;
  PyObject* token_type = nullptr;
  static const char* kwlist[] = {"ring", "token_type", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO!", const_cast<char**>(kwlist), &ring,
                                   &PyType_Type, &token_type))
    return nullptr;
  if (!is_ring_queue(ring)) {
    PyErr_SetString(PyExc_TypeError, "RingWatch() needs a RingQueue");
    return nullptr;
  }
  const vesk::QueueRef* q = ring_queue_ref(ring);
  if (q == nullptr) return nullptr;
  PyObject* self_obj = type->tp_alloc(type, 0);
  if (self_obj == nullptr) return nullptr;
  auto* self = as_watch(self_obj);
  self->ring = Py_NewRef(ring);
  ring_queue_hold(ring, 1);
  self->queue = *q;
  self->words[0] = q->ring.data_available;
  self->words[1] = q->ring.space_available;
  self->words[2] = &vesk::queue_state_of(q->ring.header)->tasks_done;
  self->token_type = reinterpret_cast<PyTypeObject*>(token_type);
  return self_obj;
}

void watch_dealloc(PyObject* self_obj) {
  auto* self = as_watch(self_obj);
  PyTypeObject* type = Py_TYPE(self_obj);
  ring_queue_hold(self->ring, -1);
  Py_CLEAR(self->ring);
  type->tp_free(self_obj);
  Py_DECREF(type);
}

PyMethodDef watch_methods[] = {
    {"sequence", watch_sequence, METH_O, "sequence(which) -> int"},
    {"wait", vesk::py::as_cfunction(watch_wait), METH_FASTCALL,
     "wait(which, seen, timeout, token) -> 0 moved, 1 timed out, 2 cancelled; takes nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot watch_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(watch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(watch_dealloc)},
    {Py_tp_methods, watch_methods},
    {Py_tp_doc, const_cast<char*>("A queue's wake words, in its own mapping, to wait on.")},
    {0, nullptr},
};

PyType_Spec watch_spec = {
    "veskline._native.RingWatch",
    sizeof(WatchObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    watch_slots,
};

}  // namespace

int add_ring_watch(PyObject* module) {
  for (PyType_Spec* spec : {&token_spec, &watch_spec}) {
    PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
    if (type == nullptr) return -1;
    const char* dot = std::strrchr(spec->name, '.');
    const int added = PyModule_AddObjectRef(module, dot + 1, type);
    Py_DECREF(type);
    if (added < 0) return -1;
  }
  return 0;
}

}  // namespace veskline::native
