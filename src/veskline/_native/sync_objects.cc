// _native.Semaphore, _native.Event, _native.Barrier and _native.Condition:
// one process's handle on a named record of that kind (src/native/sync),
// with the hot calls (acquire, release, set, is_set, get_value) as native
// methods. veskline.synchronize subclasses them for names and ownership and
// for the parts that raise threading's exceptions or call back into Python.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <climits>
#include <new>
#include <optional>

#include "gil.h"
#include "parts.h"
#include "sync/barrier.h"
#include "sync/condition.h"
#include "sync/event.h"
#include "sync/owned_count.h"
#include "sync_common.h"

namespace veskline::native {
namespace {

namespace vs = vesk::sync;
using veskline::native::sync::deadline_of;
using veskline::native::sync::open_record;
using veskline::native::sync::parse_acquire;

// One Python object per open handle. The record pointer is cached from handle->record() at
// creation, so the hot calls skip the optional.
struct SyncObject {
  PyObject_HEAD vs::SyncRecord* record;
  // tp_alloc returns raw memory and runs no C++ constructors. The optional is therefore
  // placement-constructed in finish_new and destroyed by hand in sync_dealloc.
  std::optional<vs::SyncHandle> handle;
  PyObject* name;
  // Only the semaphore calls read or write this field; every other kind leaves it at the 0 that
  // finish_new stores.
  uint32_t hint;  // a semaphore's guess at this process's slot
};

SyncObject* as_sync(PyObject* object) {
  return reinterpret_cast<SyncObject*>(object);
}

// Wraps an opened handle in a new instance of type. An empty handle from open_record returns
// nullptr before anything is allocated.
PyObject* finish_new(PyTypeObject* type, PyObject* name, std::optional<vs::SyncHandle> handle) {
  if (!handle) return nullptr;
  auto* self = as_sync(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  // Placement new is needed here: assigning would call operator= on an optional that was never
  // constructed.
  new (&self->handle) std::optional<vs::SyncHandle>(std::move(*handle));
  self->record = self->handle->record();
  self->hint = 0;
  // The instance keeps its own reference to name, which sync_dealloc drops.
  Py_INCREF(name);
  self->name = name;
  return reinterpret_cast<PyObject*>(self);
}

// Undoes finish_new: it drops name, runs the optional's destructor (and with it SyncHandle's),
// then frees the memory.
void sync_dealloc(PyObject* object) {
  auto* self = as_sync(object);
  PyTypeObject* type = Py_TYPE(object);
  Py_CLEAR(self->name);
  self->handle.~optional();
  type->tp_free(object);
  // Instances of heap types hold a reference to their type. It is dropped last because tp_free was
  // read from that type.
  Py_DECREF(type);
}

// Any LockError that has no more specific mapping becomes OSError carrying the error's text.
PyObject* raise_failure(const vesk::LockError& error) {
  PyErr_Format(PyExc_OSError, "synchronization failure: %s", error.text().c_str());
  return nullptr;
}

PyMemberDef sync_members[] = {
    {"name", Py_T_OBJECT_EX, offsetof(SyncObject, name), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- Semaphore -------------------------------------------------------------

PyObject* semaphore_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", "attach", "value", "bounded", nullptr};
  PyObject* name = nullptr;
  int attach = 0;
  long long value = 1;
  int bounded = 0;
  // "U|pLp": name must be a str. attach and bounded take any object by its truth. value is read as
  // a long long, so an int too large for that already fails here.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|pLp", const_cast<char**>(keywords), &name,
                                   &attach, &value, &bounded))
    return nullptr;
  // The two range checks raise different errors: value -1 gives ValueError, and kMaxSemaphoreValue
  // + 1 gives OverflowError.
  if (value < 0) {
    PyErr_SetString(PyExc_ValueError, "semaphore initial value must be >= 0");
    return nullptr;
  }
  if (value > static_cast<long long>(vs::kMaxSemaphoreValue)) {
    PyErr_Format(PyExc_OverflowError, "semaphore initial value must be at most %llu",
                 static_cast<unsigned long long>(vs::kMaxSemaphoreValue));
    return nullptr;
  }
  // For a semaphore, the record's parameter is the initial count and its flags word carries
  // kBounded.
  return finish_new(
      type, name,
      open_record(name, attach != 0, vs::SyncKind::Semaphore, static_cast<uint64_t>(value),
                  bounded ? vs::kBounded : 0, "semaphore"));
}

// Tries three times, each costlier than the last. First take_now, then take_unit with a deadline
// already past, both under the GIL, and only then a real wait without it.
PyObject* semaphore_acquire(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  vs::SyncRecord* record = as_sync(object)->record;
  uint32_t* hint = &as_sync(object)->hint;
  bool block = true;
  long long ns = -1;
  // parse_acquire fills block and ns. Only ns is read below: it decides whether and how long to
  // wait.
  if (!parse_acquire(args, nargs, kwnames, "acquire", &block, &ns)) return nullptr;
  // Fast path: when take_now gets a unit, True comes back without any further call.
  if (vs::take_now(record, *hint)) Py_RETURN_TRUE;
  // Deadline::at(0) has already passed and never_stop cannot stop it, so this call either takes a
  // unit or reports TimedOut without sleeping.
  auto taken = vs::take_unit(record, vesk::Deadline::at(0), vesk::never_stop(), hint);
  // A blocking wait follows only a TimedOut result with ns nonzero. With ns 0 the TimedOut falls
  // to the switch and returns False.
  if (taken && taken.value() == vs::Take::TimedOut && ns != 0) {
    const vesk::Deadline deadline = deadline_of(ns);
    // The lambda runs without the GIL, so it writes a local copy that is stored back into the
    // object once the GIL is held again.
    uint32_t guess = *hint;  // not the object's own field: no interpreter lock held
    // The wait can be cut short when a signal needs handling, which take_unit reports as Stopped
    // through the stop query.
    taken = vesk::py::without_gil_until_signal(
        [&](vesk::StopQuery& stop) { return vs::take_unit(record, deadline, stop, &guess); });
    *hint = guess;
  }
  if (!taken) return raise_failure(taken.error());
  switch (taken.value()) {
    case vs::Take::Taken:
      Py_RETURN_TRUE;
    case vs::Take::TimedOut:
      Py_RETURN_FALSE;
    case vs::Take::Stopped:
      break;
  }
  return nullptr;
}

// Mirrors acquire without any wait: give_now first, then give_unit, which may update the object's
// slot hint.
PyObject* semaphore_release(PyObject* object, PyObject*) {
  if (vs::give_now(as_sync(object)->record, as_sync(object)->hint)) Py_RETURN_NONE;
  auto given = vs::give_unit(as_sync(object)->record, &as_sync(object)->hint);
  if (given) Py_RETURN_NONE;
  // EOVERFLOW from give_unit becomes ValueError, the exception threading raises for an
  // over-released bounded semaphore. Other errors go through raise_failure as OSError.
  if (given.error().code() == EOVERFLOW) {
    PyErr_SetString(PyExc_ValueError, "semaphore or lock released too many times");
    return nullptr;
  }
  return raise_failure(given.error());
}

// No arguments at all, so parse_acquire leaves block and ns at their defaults, and the with
// statement gets acquire's own result.
PyObject* semaphore_enter(PyObject* object, PyObject*) {
  return semaphore_acquire(object, nullptr, 0, nullptr);
}

// The exception details are ignored and one unit is released. The None result lets any exception
// propagate out of the with block.
PyObject* semaphore_exit(PyObject* object, PyObject* const*, Py_ssize_t) {
  return semaphore_release(object, nullptr);
}

// Reads the free count from the record without waiting or taking anything.
PyObject* semaphore_get_value(PyObject* object, PyObject*) {
  return PyLong_FromUnsignedLong(vs::units_free(as_sync(object)->record));
}

PyMethodDef semaphore_methods[] = {
    {"acquire", vesk::py::as_cfunction(semaphore_acquire), METH_FASTCALL | METH_KEYWORDS,
     "acquire($self, /, block=True, timeout=None)\n--\n\n"
     "Takes one unit; False if none came within `timeout` (or at once, block=False)."},
    {"release", semaphore_release, METH_NOARGS, "release($self, /)\n--\n\nGives one unit back."},
    {"get_value", semaphore_get_value, METH_NOARGS,
     "get_value($self, /)\n--\n\nUnits free now (a dead holder's units counted back)."},
    {"__enter__", semaphore_enter, METH_NOARGS, nullptr},
    {"__exit__", vesk::py::as_cfunction(semaphore_exit), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Event -----------------------------------------------------------------

PyObject* plain_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, vs::SyncKind kind,
                    const char* what) {
  // Shared by Event and Condition, which take only a name and attach. Both the record's parameter
  // and its flags are 0.
  static const char* keywords[] = {"name", "attach", nullptr};
  PyObject* name = nullptr;
  int attach = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|p", const_cast<char**>(keywords), &name,
                                   &attach))
    return nullptr;
  return finish_new(type, name, open_record(name, attach != 0, kind, 0, 0, what));
}

PyObject* event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return plain_new(type, args, kwargs, vs::SyncKind::Event, "event");
}

PyObject* event_is_set(PyObject* object, PyObject*) {
  return PyBool_FromLong(vs::event_is_set(as_sync(object)->record));
}

PyObject* event_set(PyObject* object, PyObject*) {
  vs::event_set(as_sync(object)->record);
  Py_RETURN_NONE;
}

PyObject* event_clear(PyObject* object, PyObject*) {
  vs::event_clear(as_sync(object)->record);
  Py_RETURN_NONE;
}

// The flag is checked under the GIL first, and the GIL is released only for a real wait.
PyObject* event_wait(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  vs::SyncRecord* record = as_sync(object)->record;
  PyObject* timeout = nullptr;
  long long ns = -1;
  if (!veskline::native::sync::parse_one(args, nargs, kwnames, "wait", "timeout", &timeout) ||
      !veskline::native::sync::timeout_ns(timeout, true, &ns))
    return nullptr;
  // An already set flag returns True even when timeout is 0.
  if (vs::event_is_set(record)) Py_RETURN_TRUE;
  // A zero timeout on a clear flag is answered at once, with no deadline made.
  if (ns == 0) Py_RETURN_FALSE;
  const vesk::Deadline deadline = deadline_of(ns);
  bool stopped = false;
  // event_wait sets stopped when signal handling cut the wait. Otherwise set is the flag as it is
  // at return, so a timeout gives False.
  const bool set = vesk::py::without_gil_until_signal(
      [&](vesk::StopQuery& stop) { return vs::event_wait(record, deadline, stop, &stopped); });
  // A stopped wait returns nullptr, leaving the exception from signal handling as the result.
  if (stopped) return nullptr;
  return PyBool_FromLong(set);
}

PyMethodDef event_methods[] = {
    {"is_set", event_is_set, METH_NOARGS, "is_set($self, /)\n--\n\nWhether the flag is set."},
    {"set", event_set, METH_NOARGS, "set($self, /)\n--\n\nSets the flag and wakes every waiter."},
    {"clear", event_clear, METH_NOARGS, "clear($self, /)\n--\n\nClears the flag."},
    {"wait", vesk::py::as_cfunction(event_wait), METH_FASTCALL | METH_KEYWORDS,
     "wait($self, /, timeout=None)\n--\n\n"
     "Waits until the flag is set; the flag as it is on return."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Barrier ---------------------------------------------------------------

PyObject* barrier_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", "attach", "parties", nullptr};
  PyObject* name = nullptr;
  int attach = 0;
  long long parties = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|pL", const_cast<char**>(keywords), &name,
                                   &attach, &parties))
    return nullptr;
  // The upper bound INT_MAX fails with the same ValueError as the lower one. parties 0 and parties
  // 2**31 both raise it.
  if (parties < 1 || parties > INT_MAX) {
    PyErr_SetString(PyExc_ValueError, "parties must be >= 1");
    return nullptr;
  }
  return finish_new(type, name,
                    open_record(name, attach != 0, vs::SyncKind::Barrier,
                                static_cast<uint64_t>(parties), 0, "barrier"));
}

// _wait(has_action, timeout_ns) -> (outcome, index, generation); outcome as
// vs::Arrival::Outcome. Stopped raises the signal handler's exception.
PyObject* barrier_wait(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  // The Python subclass calls this private entry. The whole wait, including any sleep, runs with
  // the GIL released until a signal needs handling.
  vs::SyncRecord* record = as_sync(object)->record;
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "_wait(has_action, timeout_ns)");
    return nullptr;
  }
  const int has_action = PyObject_IsTrue(args[0]);
  const long long ns = PyLong_AsLongLong(args[1]);
  // PyLong_AsLongLong returns -1 both as a real value and on error, so only -1 together with a
  // pending exception fails.
  if (has_action < 0 || (ns == -1 && PyErr_Occurred())) return nullptr;
  const vesk::Deadline deadline = deadline_of(ns);
  auto arrival = vesk::py::without_gil_until_signal([&](vesk::StopQuery& stop) {
    return vs::barrier_wait(record, has_action != 0, deadline, stop);
  });
  if (!arrival) return raise_failure(arrival.error());
  // When signal handling left no exception set, KeyboardInterrupt is raised, so nullptr never
  // returns without one.
  if (arrival->outcome == vs::Arrival::Stopped) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  // The outcome is packed as an int, and index and generation as unsigned ints, for the Python
  // caller to unpack.
  return Py_BuildValue("(iII)", static_cast<int>(arrival->outcome), arrival->index,
                       arrival->generation);
}

// _finish(generation, ok) hands finish_action the result of the action run for that generation.
PyObject* barrier_finish(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "_finish(generation, ok)");
    return nullptr;
  }
  const unsigned long generation = PyLong_AsUnsignedLong(args[0]);
  const int ok = PyObject_IsTrue(args[1]);
  // Both arguments are converted before either error is checked. ok below 0 means the truth test
  // itself raised.
  if ((generation == static_cast<unsigned long>(-1) && PyErr_Occurred()) || ok < 0) return nullptr;
  // The cast keeps the low 32 bits, the width _wait returned generation in.
  vs::finish_action(as_sync(object)->record, static_cast<uint32_t>(generation), ok != 0);
  Py_RETURN_NONE;
}

PyObject* barrier_reset(PyObject* object, PyObject*) {
  vs::barrier_reset(as_sync(object)->record);
  Py_RETURN_NONE;
}

PyObject* barrier_abort(PyObject* object, PyObject*) {
  vs::barrier_abort(as_sync(object)->record);
  Py_RETURN_NONE;
}

PyObject* barrier_parties(PyObject* object, void*) {
  // barrier_new stored parties as the record's parameter, so this reads it back unchanged.
  return PyLong_FromUnsignedLongLong(as_sync(object)->record->param);
}

PyObject* barrier_n_waiting(PyObject* object, void*) {
  return PyLong_FromUnsignedLong(vs::barrier_waiting(as_sync(object)->record));
}

PyObject* barrier_broken(PyObject* object, void*) {
  return PyBool_FromLong(vs::barrier_broken(as_sync(object)->record));
}

PyMethodDef barrier_methods[] = {
    {"_wait", vesk::py::as_cfunction(barrier_wait), METH_FASTCALL, nullptr},
    {"_finish", vesk::py::as_cfunction(barrier_finish), METH_FASTCALL, nullptr},
    {"reset", barrier_reset, METH_NOARGS,
     "reset($self, /)\n--\n\nBack to the initial state; parties waiting now get "
     "BrokenBarrierError."},
    {"abort", barrier_abort, METH_NOARGS,
     "abort($self, /)\n--\n\nBreaks the barrier until it is reset."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef barrier_getset[] = {
    {"parties", barrier_parties, nullptr, "Parties needed to trip the barrier.", nullptr},
    {"n_waiting", barrier_n_waiting, nullptr, "Parties waiting now.", nullptr},
    {"broken", barrier_broken, nullptr, "Whether the barrier is broken.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Condition (the waiters' record; the lock is the caller's) -------------

PyObject* condition_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return plain_new(type, args, kwargs, vs::SyncKind::Condition, "condition");
}

// Reserves a waiter slot in the record and returns its index, which _sleep later takes. ENOSPC
// means all kSlotCount slots are live, and it becomes RuntimeError naming the condition.
PyObject* condition_enlist(PyObject* object, PyObject*) {
  auto slot = vs::condition_enlist(as_sync(object)->record);
  if (slot) return PyLong_FromUnsignedLong(slot.value());
  if (slot.error().code() == ENOSPC) {
    PyErr_Format(PyExc_RuntimeError, "condition '%U' has %u live waiters already: no room for more",
                 as_sync(object)->name, vs::kSlotCount);
    return nullptr;
  }
  return raise_failure(slot.error());
}

// _sleep(slot, timeout_ns) -> notified (bool); frees the slot in every case.
PyObject* condition_sleep(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  vs::SyncRecord* record = as_sync(object)->record;
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "_sleep(slot, timeout_ns)");
    return nullptr;
  }
  const unsigned long slot = PyLong_AsUnsignedLong(args[0]);
  const long long ns = PyLong_AsLongLong(args[1]);
  // Either conversion failing leaves -1 with an exception pending. A real timeout of -1 passes,
  // because no exception is set then.
  if ((slot == static_cast<unsigned long>(-1) || (ns == -1)) && PyErr_Occurred()) return nullptr;
  // The slot is checked against kSlotCount before it reaches the record as an index.
  if (slot >= vs::kSlotCount) {
    PyErr_SetString(PyExc_ValueError, "no such waiter slot");
    return nullptr;
  }
  const vesk::Deadline deadline = deadline_of(ns);
  auto woken = vesk::py::without_gil_until_signal([&](vesk::StopQuery& stop) {
    return vs::condition_wait(record, static_cast<uint32_t>(slot), deadline, stop);
  });
  if (!woken) return raise_failure(woken.error());
  switch (woken.value()) {
    case vs::Woken::Notified:
      Py_RETURN_TRUE;
    case vs::Woken::TimedOut:
      Py_RETURN_FALSE;
    case vs::Woken::Stopped:
      break;
  }
  // A stopped sleep with no exception from signal handling still raises, as KeyboardInterrupt.
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  return nullptr;
}

// Returns the count that condition_notify reports. A count of 0 or below returns 0 without
// touching the record.
PyObject* condition_notify(PyObject* object, PyObject* arg) {
  const long long n = PyLong_AsLongLong(arg);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  if (n <= 0) return PyLong_FromLong(0);
  // Counts above INT_MAX are clamped. For example n = 2**40 asks for INT_MAX waiters, while n
  // beyond long long has already raised OverflowError above.
  const uint32_t count = n > INT_MAX ? static_cast<uint32_t>(INT_MAX) : static_cast<uint32_t>(n);
  return PyLong_FromUnsignedLong(vs::condition_notify(as_sync(object)->record, count));
}

PyMethodDef condition_methods[] = {
    {"_enlist", condition_enlist, METH_NOARGS, nullptr},
    {"_sleep", vesk::py::as_cfunction(condition_sleep), METH_FASTCALL, nullptr},
    {"_notify", condition_notify, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- types -----------------------------------------------------------------

#define VESK_SYNC_TYPE(id, pyname, doc, ...)                                                    \
  PyType_Slot id##_slots[] = {                                                                  \
      {Py_tp_new, reinterpret_cast<void*>(id##_new)},                                           \
      {Py_tp_dealloc, reinterpret_cast<void*>(sync_dealloc)},                                   \
      {Py_tp_members, sync_members},                                                            \
      {Py_tp_doc, const_cast<char*>(doc)},                                                      \
      __VA_ARGS__{0, nullptr},                                                                  \
  };                                                                                            \
  PyType_Spec id##_spec = {"veskline._native." pyname, static_cast<int>(sizeof(SyncObject)), 0, \
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, id##_slots};

// Each expansion builds a slot array with new, dealloc, the name member and doc, plus the extra
// slots, then the spec. Each extra list ends in a comma so the sentinel can follow, and BASETYPE
// lets veskline.synchronize subclass the types.
VESK_SYNC_TYPE(semaphore, "Semaphore", "A named semaphore whose units have owners.",
               {Py_tp_methods, semaphore_methods}, )
VESK_SYNC_TYPE(event, "Event", "A named event.", {Py_tp_methods, event_methods}, )
VESK_SYNC_TYPE(barrier, "Barrier", "A named barrier that a dead party breaks.",
               {Py_tp_methods, barrier_methods}, {Py_tp_getset, barrier_getset}, )
VESK_SYNC_TYPE(condition, "Condition", "The waiters of a named condition.",
               {Py_tp_methods, condition_methods}, )
#undef VESK_SYNC_TYPE

}  // namespace

// Adds the four types in order and stops at the first one that fails, returning -1.
int add_sync_objects(PyObject* module) {
  for (PyType_Spec* spec : {&semaphore_spec, &event_spec, &barrier_spec, &condition_spec}) {
    if (veskline::native::sync::add_type(module, spec) == nullptr) return -1;
  }
  return 0;
}

}  // namespace veskline::native
