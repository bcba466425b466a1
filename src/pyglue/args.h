// Argument errors that name their parameter, for both bindings.
//
// A C conversion (PyFloat_AsDouble, PyLong_AsLongLong) that fails on a value
// of the wrong type says only "must be real number, not str" or "'float'
// object cannot be interpreted as an integer"; a caller passing keywords
// cannot tell which argument was meant. Called right after such a failure.
#pragma once

#include <Python.h>

namespace vesk::py {

// Replaces a pending TypeError with "<name> must be <wanted>, not <type of
// value>"; any other exception (an OverflowError, say) is left as it is.
// Returns false, for `return name_type_error(...)` in a parser.
inline bool name_type_error(const char* name, const char* wanted, PyObject* value) {
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be %s, not %.200s", name, wanted,
                 Py_TYPE(value)->tp_name);
  }
  return false;
}

}  // namespace vesk::py
