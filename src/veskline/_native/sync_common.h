// What the native types of veskline.synchronize share: argument binding for
// (block, timeout) and timeouts, opening a record by name (an attach that
// never creates), and the interruptible sleep of a thread that waits out a
// timeout on a lock it holds itself.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "sync/sync_open.h"

namespace veskline::native::sync {

// A timeout as nanoseconds: -1 for None (for ever). A negative number raises
// ValueError, or counts as 0 with `negative_is_zero` (as threading's waits).
// Rounded up: a wait never ends before the time asked for.
bool timeout_ns(PyObject* timeout, bool negative_is_zero, long long* ns);

inline vesk::Deadline deadline_of(long long ns) {
  return ns < 0 ? vesk::Deadline::never() : vesk::Deadline::after(ns);
}

// acquire(block=True, timeout=None) arguments.
bool parse_acquire_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             const char* function, bool* block, long long* ns);
// The same; a call with none (the hot path of every lock) is answered inline.
inline bool parse_acquire(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          const char* function, bool* block, long long* ns) {
  if (nargs == 0 && kwnames == nullptr) {
    *block = true;
    *ns = -1;
    return true;
  }
  return parse_acquire_arguments(args, nargs, kwnames, function, block, ns);
}
// One optional argument `name` (positional or keyword): wait(timeout=None).
bool parse_one(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* function,
               const char* name, PyObject** value);

// Opens `name` as `kind`; with `attach`, FileNotFoundError when the name does
// not exist (it is never created). Sets an exception and returns nothing on
// failure.
std::optional<vesk::sync::SyncHandle> open_record(PyObject* name, bool attach,
                                                  vesk::sync::SyncKind kind, uint64_t param,
                                                  uint32_t flags, const char* what);

// Sleeps `ns` (negative: for ever) without the interpreter lock; false with
// the exception set when a signal handler raised.
bool sleep_interruptibly(long long ns);

// Adds the type made from `spec` to the module; the new type, borrowed, or
// null.
PyTypeObject* add_type(PyObject* module, PyType_Spec* spec);

}  // namespace veskline::native::sync
