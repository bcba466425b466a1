// _native.TaskBoard: one 64-bit word per task slot in a shared mapping, for
// the process pools (_taskboard.py). A word is (task id << 32) | state, the
// state being 0 (queued), 1 (cancelled) or the pid of the worker running it.
// A worker runs a task only if it moves the word from queued to its pid, and
// the parent cancels only by moving it from queued to cancelled, so exactly
// one of them wins; the id in the high half makes a stale copy of a task (a
// slot since reused) fail both moves.
//
// A process killed at any step leaves a whole word: queued (the parent takes
// the task back and sends it again), or its pid (the task was started).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "gil.h"
#include "parts.h"

namespace veskline::native {
namespace {

constexpr uint64_t kQueued = 0;
constexpr uint64_t kCancelled = 1;

struct TaskBoard {
  PyObject_HEAD Py_buffer view;
  bool has_view;
  Py_ssize_t slots;
};

PyObject* board_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"buffer", nullptr};
  PyObject* buffer = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:TaskBoard", const_cast<char**>(keywords),
                                   &buffer))
    return nullptr;
  auto* self = reinterpret_cast<TaskBoard*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  if (PyObject_GetBuffer(buffer, &self->view, PyBUF_WRITABLE) < 0) {
    Py_DECREF(self);
    return nullptr;
  }
  self->has_view = true;
  if (reinterpret_cast<uintptr_t>(self->view.buf) % alignof(uint64_t) != 0) {
    Py_DECREF(self);
    PyErr_SetString(PyExc_ValueError, "the board's buffer must be 8-byte aligned");
    return nullptr;
  }
  self->slots = self->view.len / static_cast<Py_ssize_t>(sizeof(uint64_t));
  return reinterpret_cast<PyObject*>(self);
}

void board_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<TaskBoard*>(object);
  PyTypeObject* type = Py_TYPE(object);
  if (self->has_view) PyBuffer_Release(&self->view);
  type->tp_free(object);
  Py_DECREF(type);
}

// Binds (slot, values...): the slot's word and the values; false with an
// exception set.
bool bind(TaskBoard* self, PyObject* const* args, Py_ssize_t nargs, Py_ssize_t want,
          const char* usage, uint64_t** word, uint64_t values[]) {
  if (nargs != want) {
    PyErr_SetString(PyExc_TypeError, usage);
    return false;
  }
  const Py_ssize_t slot = PyLong_AsSsize_t(args[0]);
  if (slot == -1 && PyErr_Occurred()) return false;
  if (slot < 0 || slot >= self->slots) {
    PyErr_Format(PyExc_IndexError, "slot %zd out of range (%zd slots)", slot, self->slots);
    return false;
  }
  *word = static_cast<uint64_t*>(self->view.buf) + slot;
  for (Py_ssize_t i = 1; i < want; ++i) {
    values[i - 1] = PyLong_AsUnsignedLongLongMask(args[i]);
    if (values[i - 1] == static_cast<uint64_t>(-1) && PyErr_Occurred()) return false;
  }
  return true;
}

uint64_t tag(uint64_t task_id) {
  return (task_id & 0xffffffffu) << 32;
}

bool move(uint64_t* word, uint64_t from, uint64_t to) {
  return std::atomic_ref<uint64_t>(*word).compare_exchange_strong(from, to,
                                                                  std::memory_order_acq_rel);
}

// queue(slot, task_id): the slot now holds this task, queued.
PyObject* board_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  uint64_t* word;
  uint64_t v[1];
  if (!bind(reinterpret_cast<TaskBoard*>(self), args, nargs, 2, "queue(slot, task_id)", &word, v))
    return nullptr;
  std::atomic_ref<uint64_t>(*word).store(tag(v[0]) | kQueued, std::memory_order_release);
  Py_RETURN_NONE;
}

// start(slot, task_id, pid) -> bool: True if the task was queued and is now
// this worker's to run.
PyObject* board_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  uint64_t* word;
  uint64_t v[2];
  if (!bind(reinterpret_cast<TaskBoard*>(self), args, nargs, 3, "start(slot, task_id, pid)", &word,
            v))
    return nullptr;
  if (v[1] <= kCancelled || v[1] > 0xffffffffu) {
    PyErr_SetString(PyExc_ValueError, "pid out of range");
    return nullptr;
  }
  return PyBool_FromLong(move(word, tag(v[0]) | kQueued, tag(v[0]) | v[1]));
}

// cancel(slot, task_id) -> bool: True if the task was queued and no worker
// will start it now.
PyObject* board_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  uint64_t* word;
  uint64_t v[1];
  if (!bind(reinterpret_cast<TaskBoard*>(self), args, nargs, 2, "cancel(slot, task_id)", &word, v))
    return nullptr;
  return PyBool_FromLong(move(word, tag(v[0]) | kQueued, tag(v[0]) | kCancelled));
}

// state(slot, task_id) -> int: 0 queued, 1 cancelled, else the pid running
// it; -1 when the slot holds another task.
PyObject* board_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  uint64_t* word;
  uint64_t v[1];
  if (!bind(reinterpret_cast<TaskBoard*>(self), args, nargs, 2, "state(slot, task_id)", &word, v))
    return nullptr;
  const uint64_t now = std::atomic_ref<uint64_t>(*word).load(std::memory_order_acquire);
  if ((now & ~uint64_t{0xffffffffu}) != tag(v[0])) return PyLong_FromLong(-1);
  return PyLong_FromUnsignedLongLong(now & 0xffffffffu);
}

PyObject* board_release(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<TaskBoard*>(object);
  if (self->has_view) {
    self->has_view = false;
    self->slots = 0;
    PyBuffer_Release(&self->view);
  }
  Py_RETURN_NONE;
}

PyObject* board_slots(PyObject* object, void*) {
  return PyLong_FromSsize_t(reinterpret_cast<TaskBoard*>(object)->slots);
}

PyMethodDef board_methods[] = {
    {"queue", vesk::py::as_cfunction(board_queue), METH_FASTCALL,
     "queue($self, slot, task_id, /)\n--\n\nThe slot holds this task, queued."},
    {"start", vesk::py::as_cfunction(board_start), METH_FASTCALL,
     "start($self, slot, task_id, pid, /)\n--\n\nTrue if the queued task is now this pid's."},
    {"cancel", vesk::py::as_cfunction(board_cancel), METH_FASTCALL,
     "cancel($self, slot, task_id, /)\n--\n\nTrue if the queued task will never start."},
    {"state", vesk::py::as_cfunction(board_state), METH_FASTCALL,
     "state($self, slot, task_id, /)\n--\n\n0 queued, 1 cancelled, the pid running it, or -1."},
    {"release", board_release, METH_NOARGS,
     "release($self, /)\n--\n\nLets go of the buffer; every later call raises IndexError."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef board_getset[] = {
    {"slots", board_slots, nullptr, "The number of slots.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot board_slots_spec[] = {
    {Py_tp_new, reinterpret_cast<void*>(board_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(board_dealloc)},
    {Py_tp_methods, board_methods},
    {Py_tp_getset, board_getset},
    {Py_tp_doc, const_cast<char*>("TaskBoard(buffer)\n--\n\n"
                                  "Task state words over a writable shared buffer.")},
    {0, nullptr},
};

PyType_Spec board_spec = {
    "veskline._native.TaskBoard",
    static_cast<int>(sizeof(TaskBoard)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    board_slots_spec,
};

}  // namespace

int add_task_board(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &board_spec, nullptr);
  if (type == nullptr) return -1;
  const int added = PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type));
  Py_DECREF(type);
  return added;
}

}  // namespace veskline::native
