// Binding the arguments of the queue calls: positional flags and limits,
// block/timeout into a deadline, and keyword binding worded as Python's.
// Each returns false with an exception set when an argument is refused.
#pragma once

#include <Python.h>

#include <cstdint>

#include "base/clock.h"

namespace veskline::native {

// block and timeout as put() and get() take them (either may be null: True,
// None). timeout None: never; a number of seconds, rounded up to whole
// nanoseconds so a wait never ends early. block false ignores the timeout.
bool parse_deadline(PyObject* block, PyObject* timeout, vesk::Deadline* deadline);

// args[index] as a truth value, left as it was when not given.
bool flag(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t index, bool* out);

// args[index], or nullptr when not given.
inline PyObject* arg(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t index) {
  return nargs > index ? args[index] : nullptr;
}

// None (or absent): left as it was; else an int of at least 1.
bool parse_limit(PyObject* value, const char* what, uint64_t* out);

// Binds args and keywords to `count` parameters named `names` into `out`
// (null where not given), as a vectorcall receives them.
bool bind(const char* function, const char* const* names, Py_ssize_t count, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

}  // namespace veskline::native
