// import_attr: a module's attribute, looked up by name at the call.
//
// For the few objects of the standard library the bindings reach rarely
// (an exception type to raise, pickle's Pickler), where caching buys nothing.
#pragma once

#include <Python.h>

#include "py_ref.h"

namespace vesk::py {

// A new reference to `module_name.attr`, or an empty Ref with the error set.
inline Ref import_attr(const char* module_name, const char* attr) {
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  if (!module) return Ref();
  return Ref::steal(PyObject_GetAttrString(module.get(), attr));
}

}  // namespace vesk::py
