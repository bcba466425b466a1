/*
 * Converts the arguments of the queue's vectorcall methods into C values, each helper returning
 * false with a Python exception set when it refuses one. bind lays positional and keyword
 * arguments into a fixed array by parameter name; parse_deadline, flag and parse_limit then read
 * single entries, and they leave their output untouched when the entry is absent.
 */
#include "arguments.h"

#include "args.h"

#include <cmath>

namespace veskline::native {

bool parse_deadline(PyObject* block_arg, PyObject* timeout, vesk::Deadline* deadline) {
  int block = 1;
  if (block_arg != nullptr) {
    // Any object's truth value is accepted; -1 means its __bool__ raised.
    block = PyObject_IsTrue(block_arg);
    if (block < 0) return false;
  }
  // A non-blocking call gets an already-expired deadline before the timeout is looked at.
  if (!block) {
    *deadline = vesk::Deadline::after(0);
    return true;
  }
  if (timeout == nullptr || timeout == Py_None) {
    *deadline = vesk::Deadline::never();
    return true;
  }
  // PyFloat_AsDouble also takes ints and objects convertible to float; -1.0 is a valid result too,
  // so only -1.0 together with a pending error counts as failure.
  const double seconds = PyFloat_AsDouble(timeout);
  if (seconds == -1.0 && PyErr_Occurred())
    return vesk::py::name_type_error("timeout", "a number or None", timeout);
  // NaN compares false with everything, so it must be tested on its own.
  if (std::isnan(seconds) || seconds < 0) {
    PyErr_SetString(PyExc_ValueError, "'timeout' must be a non-negative number");
    return false;
  }
  // Rounded up, so 1e-10 s gives 1 ns rather than 0, and 0.5 s gives 500000000. Anything at or
  // above 9.2e18 ns (infinity included) becomes never, which keeps the cast below INT64_MAX.
  const double ns = std::ceil(seconds * 1e9);
  *deadline =
      ns >= 9.2e18 ? vesk::Deadline::never() : vesk::Deadline::after(static_cast<int64_t>(ns));
  return true;
}

bool flag(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t index, bool* out) {
  if (nargs <= index) return true;
  const int value = PyObject_IsTrue(args[index]);
  if (value < 0) return false;
  *out = value != 0;
  return true;
}

bool parse_limit(PyObject* value, const char* what, uint64_t* out) {
  if (value == nullptr || value == Py_None) return true;
  // Objects with __index__ are accepted as well; a value too large for long long raises
  // OverflowError, which name_type_error leaves as it is.
  const long long n = PyLong_AsLongLong(value);
  if (n == -1 && PyErr_Occurred())
    return vesk::py::name_type_error(what, "an integer or None", value);
  // Zero and negative values are refused.
  if (n < 1) {
    PyErr_Format(PyExc_ValueError, "'%s' must be at least 1", what);
    return false;
  }
  *out = static_cast<uint64_t>(n);
  return true;
}

bool bind(const char* function, const char* const* names, Py_ssize_t count, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // Every slot starts out null, so parameters that are not given read as absent, on error returns
  // as well.
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = nullptr;
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function, count,
                 nargs);
    return false;
  }
  // As vectorcall passes them, the positional values come first and the keyword values follow at
  // nargs + k, in the order of kwnames.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // The search is linear and exact, so a keyword matches only a name spelled as it is in
    // `names`.
    Py_ssize_t at = 0;
    while (at < count && PyUnicode_CompareWithASCIIString(key, names[at]) != 0) ++at;
    if (at == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
      return false;
    }
    // Catches a keyword that names a parameter already filled by a positional argument.
    if (out[at] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   names[at]);
      return false;
    }
    out[at] = args[nargs + k];
  }
  return true;
}

}  // namespace veskline::native
