// _native.Lock and _native.RLock: locks over a record's robust mutex, as
// native types whose acquire and release never enter Python
// (veskline.synchronize and veskline.lock subclass them for names and
// ownership).
//
// A lock taken over from a holder that died reports it: `recovered` is set by
// every successful acquire (true only for the takeover), and `on_recovered`,
// when set, is called with the lock; if it raises, the lock is released
// again and the exception propagates.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <linux/futex.h>

#include <cerrno>
#include <new>
#include <optional>
#include <vector>

#include "gil.h"
#include "parts.h"
#include "sync/inline_lock.h"
#include "sync/recursive_lock.h"
#include "sync_common.h"

namespace veskline::native {
namespace {

using vesk::Locked;
using vesk::sync::SyncKind;
using vesk::sync::SyncRecord;

struct LockObject {
  PyObject_HEAD SyncRecord* record;
  std::optional<vesk::sync::SyncHandle> handle;
  PyObject* name;
  PyObject* on_recovered;
  // Acquisitions made through this object's mapping and not yet released:
  // while any is held, the mapping must outlive the object (the thread's
  // robust-list entry points into it, for the kernel to mark the lock
  // owner-dead if the thread dies).
  long held_through;
  // The mutex kind a sound record has (checked when opened; -1 if it was
  // not): a word that no longer matches is damage, refused before the C
  // library acts on it.
  int kind;
  bool recovered;
  bool recursive;
};

LockObject* as_lock(PyObject* object) {
  return reinterpret_cast<LockObject*>(object);
}

bool plausible(const LockObject* self) {
  return __atomic_load_n(&self->record->mutex.__data.__kind, __ATOMIC_RELAXED) == self->kind;
}

// trylock_robust and unlock_robust with the kind check made against the
// object's copy (the hot path of every Lock), done inline where it can be.
[[gnu::always_inline]] inline vesk::Result<Locked, vesk::LockError> try_lock(LockObject* self) {
  if (!plausible(self)) return vesk::Err{vesk::LockError::pthread(EINVAL)};
  switch (vesk::sync::try_lock_inline(&self->record->mutex)) {
    case vesk::sync::Inline::Done:
      return Locked::Clean;
    case vesk::sync::Inline::Busy:
      return vesk::Err{vesk::LockError::pthread(EBUSY)};
    case vesk::sync::Inline::Ask:
      break;
  }
  const int code = pthread_mutex_trylock(&self->record->mutex);
  if (code == 0) return Locked::Clean;
  if (code == EOWNERDEAD) {
    (void)pthread_mutex_consistent(&self->record->mutex);
    return Locked::OwnerDied;
  }
  return vesk::Err{vesk::LockError::pthread(code)};
}

[[gnu::always_inline]] inline vesk::Result<void, vesk::LockError> unlock(LockObject* self) {
  if (!plausible(self)) return vesk::Err{vesk::LockError::pthread(EINVAL)};
  if (vesk::sync::unlock_inline(&self->record->mutex) == vesk::sync::Inline::Done) return {};
  const int code = pthread_mutex_unlock(&self->record->mutex);
  if (code != 0) return vesk::Err{vesk::LockError::pthread(code)};
  return {};
}

PyObject* raise_lock_error(const vesk::LockError& error) {
  PyErr_Format(PyExc_OSError, "lock failure: %s", error.text().c_str());
  return nullptr;
}

// After a successful acquire: record it, report a takeover.
PyObject* acquired(LockObject* self, Locked how, bool fresh) {
  if (fresh) ++self->held_through;
  self->recovered = how == Locked::OwnerDied;
  if (self->recovered && self->on_recovered != nullptr && self->on_recovered != Py_None) {
    PyObject* callback = self->on_recovered;
    Py_INCREF(callback);
    PyObject* result = PyObject_CallOneArg(callback, reinterpret_cast<PyObject*>(self));
    Py_DECREF(callback);
    if (result == nullptr) {
      // Not left held by a caller that will never reach release().
      if (self->recursive) {
        (void)vesk::sync::rlock_release(self->record);
      } else {
        (void)vesk::unlock_robust(&self->record->mutex);
      }
      if (fresh) --self->held_through;
      return nullptr;
    }
    Py_DECREF(result);
  }
  Py_RETURN_TRUE;
}

// After a wait for the lock: taken, timed out (False) or stopped by a
// signal whose handler raised.
PyObject* waited(LockObject* self, const vesk::Result<Locked, vesk::LockError>& locked) {
  if (locked) return acquired(self, locked.value(), true);
  switch (locked.error().code()) {
    case vesk::kLockTimedOut:
      Py_RETURN_FALSE;
    case vesk::kLockStopped:
      return nullptr;
    default:
      return raise_lock_error(locked.error());
  }
}

PyObject* make_lock(PyTypeObject* type, PyObject* args, PyObject* kwargs, bool recursive) {
  static const char* keywords[] = {"name", "attach", nullptr};
  PyObject* name = nullptr;
  int attach = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|p", const_cast<char**>(keywords), &name,
                                   &attach))
    return nullptr;
  auto handle = veskline::native::sync::open_record(
      name, attach != 0, recursive ? SyncKind::RLock : SyncKind::Lock, 0, 0, "lock");
  if (!handle) return nullptr;
  auto* self = as_lock(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  new (&self->handle) std::optional<vesk::sync::SyncHandle>(std::move(*handle));
  self->record = self->handle->record();
  Py_INCREF(name);
  self->name = name;
  Py_INCREF(Py_None);
  self->on_recovered = Py_None;
  self->held_through = 0;
  self->kind = vesk::robust_mutex_plausible(&self->record->mutex)
                   ? __atomic_load_n(&self->record->mutex.__data.__kind, __ATOMIC_RELAXED)
                   : -1;
  self->recovered = false;
  self->recursive = recursive;
  return reinterpret_cast<PyObject*>(self);
}

PyObject* lock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return make_lock(type, args, kwargs, false);
}

PyObject* rlock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return make_lock(type, args, kwargs, true);
}

int lock_traverse(PyObject* object, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(object));
  Py_VISIT(as_lock(object)->on_recovered);
  return 0;
}

int lock_clear(PyObject* object) {
  Py_CLEAR(as_lock(object)->on_recovered);
  return 0;
}

void lock_dealloc(PyObject* object) {
  auto* self = as_lock(object);
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  (void)lock_clear(object);
  Py_CLEAR(self->name);
  if (self->handle && self->held_through > 0) {
    // Still held through this mapping: keep it mapped for good (see above),
    // reachable, so a leak checker does not count it.
    static auto* const kept = new std::vector<vesk::sync::SyncHandle>;
    kept->push_back(std::move(*self->handle));
  }
  self->handle.~optional();
  type->tp_free(object);
  Py_DECREF(type);
}

// ---- Lock ----------------------------------------------------------------

PyObject* lock_acquire(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  auto* self = as_lock(object);
  bool block = true;
  long long ns = -1;
  if (!veskline::native::sync::parse_acquire(args, nargs, kwnames, "acquire", &block, &ns))
    return nullptr;
  pthread_mutex_t* mutex = &self->record->mutex;
  // The uncontended case never lets go of the interpreter lock.
  auto locked = try_lock(self);
  if (locked) return acquired(self, locked.value(), true);
  if (locked.error().code() != EBUSY) return raise_lock_error(locked.error());
  if (!block) Py_RETURN_FALSE;
  if (vesk::sync::held_by_me(mutex)) {
    if (ns < 0) {
      PyErr_Format(PyExc_RuntimeError,
                   "the calling thread already holds lock '%U': waiting for it would never end",
                   self->name);
      return nullptr;
    }
    // Nobody else can release it for us: the wait can only time out.
    if (!veskline::native::sync::sleep_interruptibly(ns)) return nullptr;
    Py_RETURN_FALSE;
  }
  if (ns == 0) Py_RETURN_FALSE;
  const vesk::Deadline deadline = veskline::native::sync::deadline_of(ns);
  return waited(self, vesk::py::without_gil_until_signal([&](vesk::StopQuery& stop) {
                  return vesk::lock_robust_until(mutex, deadline, stop);
                }));
}

PyObject* lock_release(PyObject* object, PyObject*) {
  auto* self = as_lock(object);
  pthread_mutex_t* mutex = &self->record->mutex;
  auto released = unlock(self);
  if (released) {
    --self->held_through;
    Py_RETURN_NONE;
  }
  if (released.error().code() == EPERM) {
    if ((vesk::sync::mutex_word(mutex) & FUTEX_TID_MASK) == 0) {
      PyErr_SetString(PyExc_ValueError, "lock released too many times: it is not held");
    } else {
      PyErr_SetString(PyExc_RuntimeError,
                      "cannot release a lock that another thread or process holds");
    }
    return nullptr;
  }
  return raise_lock_error(released.error());
}

PyObject* lock_enter(PyObject* object, PyObject*) {
  return lock_acquire(object, nullptr, 0, nullptr);
}

PyObject* lock_exit(PyObject* object, PyObject* const*, Py_ssize_t) {
  return lock_release(object, nullptr);
}

PyObject* lock_locked(PyObject* object, PyObject*) {
  return PyBool_FromLong(vesk::sync::held_by_anyone(&as_lock(object)->record->mutex));
}

PyObject* lock_is_owned(PyObject* object, PyObject*) {
  return PyBool_FromLong(vesk::sync::held_by_me(&as_lock(object)->record->mutex));
}

// For a condition's wait: release (all levels), and take back as it was.
PyObject* lock_release_save(PyObject* object, PyObject*) {
  auto* self = as_lock(object);
  if (!self->recursive) {
    PyObject* released = lock_release(object, nullptr);
    if (released == nullptr) return nullptr;
    Py_DECREF(released);
    return PyLong_FromLong(1);
  }
  auto depth = vesk::sync::rlock_release_all(self->record);
  if (!depth) {
    if (depth.error().code() == EPERM) {
      PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
      return nullptr;
    }
    return raise_lock_error(depth.error());
  }
  --self->held_through;
  return PyLong_FromUnsignedLong(depth.value());
}

PyObject* lock_acquire_restore(PyObject* object, PyObject* arg) {
  auto* self = as_lock(object);
  const unsigned long depth = PyLong_AsUnsignedLong(arg);
  if (depth == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  SyncRecord* record = self->record;
  const bool recursive = self->recursive;
  // Not interruptible: the caller's lock is held again whatever happens, as
  // a with-block around the wait expects.
  auto locked = vesk::py::without_gil_until_signal([&](vesk::StopQuery&) {
    return recursive ? vesk::sync::rlock_restore(record, static_cast<uint32_t>(depth))
                     : vesk::lock_robust(&record->mutex);
  });
  if (!locked) return raise_lock_error(locked.error());
  ++self->held_through;
  self->recovered = locked.value() == Locked::OwnerDied;
  Py_RETURN_NONE;
}

// ---- RLock ---------------------------------------------------------------

PyObject* rlock_acquire(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  auto* self = as_lock(object);
  bool block = true;
  long long ns = -1;
  if (!veskline::native::sync::parse_acquire(args, nargs, kwnames, "acquire", &block, &ns))
    return nullptr;
  SyncRecord* record = self->record;
  // A re-entry first: a shared value's `+=` under get_lock() re-enters
  // twice for each first acquisition. It keeps the first one's report.
  if (vesk::sync::held_by_me(&record->mutex)) {
    record->depth.store(record->depth.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    Py_RETURN_TRUE;
  }
  auto locked = try_lock(self);
  if (locked) {
    record->depth.store(1, std::memory_order_relaxed);
    return acquired(self, locked.value(), true);
  }
  if (locked.error().code() != EBUSY) return raise_lock_error(locked.error());
  if (!block || ns == 0) Py_RETURN_FALSE;
  const vesk::Deadline deadline = veskline::native::sync::deadline_of(ns);
  return waited(self, vesk::py::without_gil_until_signal([&](vesk::StopQuery& stop) {
                  return vesk::sync::rlock_acquire(record, deadline, stop, true);
                }));
}

PyObject* rlock_release(PyObject* object, PyObject*) {
  auto* self = as_lock(object);
  SyncRecord* record = self->record;
  if (!vesk::sync::held_by_me(&record->mutex)) {
    PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
    return nullptr;
  }
  const uint32_t depth = record->depth.load(std::memory_order_relaxed);
  if (depth > 1) {
    record->depth.store(depth - 1, std::memory_order_relaxed);
    Py_RETURN_NONE;
  }
  record->depth.store(0, std::memory_order_relaxed);
  auto released = unlock(self);
  if (!released) return raise_lock_error(released.error());
  --self->held_through;
  Py_RETURN_NONE;
}

PyObject* rlock_enter(PyObject* object, PyObject*) {
  return rlock_acquire(object, nullptr, 0, nullptr);
}

PyObject* rlock_exit(PyObject* object, PyObject* const*, Py_ssize_t) {
  return rlock_release(object, nullptr);
}

// How many times the calling thread holds it (0: not at all).
PyObject* rlock_count(PyObject* object, PyObject*) {
  SyncRecord* record = as_lock(object)->record;
  if (!vesk::sync::held_by_me(&record->mutex)) return PyLong_FromLong(0);
  return PyLong_FromUnsignedLong(record->depth.load(std::memory_order_relaxed));
}

PyMethodDef lock_methods[] = {
    {"acquire", vesk::py::as_cfunction(lock_acquire), METH_FASTCALL | METH_KEYWORDS,
     "acquire($self, /, block=True, timeout=None)\n--\n\n"
     "Takes the lock; False if it could not within `timeout` (or at once, block=False)."},
    {"release", lock_release, METH_NOARGS,
     "release($self, /)\n--\n\nReleases the lock, which the calling thread must hold."},
    {"locked", lock_locked, METH_NOARGS,
     "locked($self, /)\n--\n\nWhether some thread of some process holds the lock now."},
    {"__enter__", lock_enter, METH_NOARGS, nullptr},
    {"__exit__", vesk::py::as_cfunction(lock_exit), METH_FASTCALL, nullptr},
    {"_is_owned", lock_is_owned, METH_NOARGS, nullptr},
    {"_release_save", lock_release_save, METH_NOARGS, nullptr},
    {"_acquire_restore", lock_acquire_restore, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef rlock_methods[] = {
    {"acquire", vesk::py::as_cfunction(rlock_acquire), METH_FASTCALL | METH_KEYWORDS,
     "acquire($self, /, block=True, timeout=None)\n--\n\n"
     "Takes the lock, or one more level of it; False if it could not within `timeout`."},
    {"release", rlock_release, METH_NOARGS,
     "release($self, /)\n--\n\nReleases one level; the calling thread must hold the lock."},
    {"locked", lock_locked, METH_NOARGS,
     "locked($self, /)\n--\n\nWhether some thread of some process holds the lock now."},
    {"__enter__", rlock_enter, METH_NOARGS, nullptr},
    {"__exit__", vesk::py::as_cfunction(rlock_exit), METH_FASTCALL, nullptr},
    {"_is_owned", lock_is_owned, METH_NOARGS, nullptr},
    {"_count", rlock_count, METH_NOARGS, nullptr},
    {"_release_save", lock_release_save, METH_NOARGS, nullptr},
    {"_acquire_restore", lock_acquire_restore, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef lock_members[] = {
    {"name", Py_T_OBJECT_EX, offsetof(LockObject, name), Py_READONLY, nullptr},
    {"recovered", Py_T_BOOL, offsetof(LockObject, recovered), 0,
     "Whether the current holder took the lock over from a holder that died."},
    {"on_recovered", Py_T_OBJECT_EX, offsetof(LockObject, on_recovered), 0,
     "Called with the lock by an acquire that took it over from a dead holder."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot lock_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(lock_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lock_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(lock_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(lock_clear)},
    {Py_tp_methods, lock_methods},
    {Py_tp_members, lock_members},
    {Py_tp_doc, const_cast<char*>("Lock(name, attach=False)\n--\n\n"
                                  "A named robust lock; attach=True never creates.")},
    {0, nullptr},
};

PyType_Slot rlock_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(rlock_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lock_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(lock_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(lock_clear)},
    {Py_tp_methods, rlock_methods},
    {Py_tp_members, lock_members},
    {Py_tp_doc, const_cast<char*>("RLock(name, attach=False)\n--\n\n"
                                  "A named robust recursive lock; attach=True never creates.")},
    {0, nullptr},
};

constexpr unsigned kLockFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

PyType_Spec lock_spec = {"veskline._native.Lock", static_cast<int>(sizeof(LockObject)), 0,
                         kLockFlags, lock_slots};
PyType_Spec rlock_spec = {"veskline._native.RLock", static_cast<int>(sizeof(LockObject)), 0,
                          kLockFlags, rlock_slots};

}  // namespace

int add_sync_locks(PyObject* module) {
  if (veskline::native::sync::add_type(module, &lock_spec) == nullptr) return -1;
  if (veskline::native::sync::add_type(module, &rlock_spec) == nullptr) return -1;
  return 0;
}

}  // namespace veskline::native
