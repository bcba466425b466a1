// What the in-place types share (reservation.cc, in_place.cc): making an
// instance of one of the module's types, releasing the memoryview a block
// handed out, and adding a type to the module.
#pragma once

#include <Python.h>

namespace veskline::native {

// A new, uninitialised instance of the module's type `type_name`.
inline PyObject* new_object(PyObject* ring_queue, const char* type_name) {
  PyObject* module = PyType_GetModule(Py_TYPE(ring_queue));
  if (module == nullptr) return nullptr;
  PyObject* type = PyObject_GetAttrString(module, type_name);
  if (type == nullptr) return nullptr;
  PyObject* object = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
  Py_DECREF(type);
  return object;
}

// Releases the memoryview handed out by __enter__ (its `release()`): a
// memoryview with buffers exported from it cannot be released, which the
// caller sees in the exporter's count.
inline void release_view(PyObject** view) {
  if (*view == nullptr) return;
  PyObject* done = PyObject_CallMethod(*view, "release", nullptr);
  if (done == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(done);
  }
  Py_CLEAR(*view);
}

inline int add_type(PyObject* module, PyType_Spec* spec, const char* name) {
  PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
  if (type == nullptr) return -1;
  const int added = PyModule_AddObjectRef(module, name, type);
  Py_DECREF(type);
  return added;
}

}  // namespace veskline::native
