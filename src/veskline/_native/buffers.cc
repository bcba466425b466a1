/*
 * Gathers one record's memory as an array of parts. Each buffer export is held in views_ until
 * destruction, and view_of_ ties each part to its view or marks it as raw bytes, so parts() can
 * hand the copy contiguous pointers and sizes.
 */
#include "buffers.h"

namespace veskline::native {

Buffers::~Buffers() {
  for (Py_buffer& view : views_) PyBuffer_Release(&view);
}

bool Buffers::add(PyObject* object, bool any_order) {
  // The view is filled in place and popped on failure, so the destructor releases only the exports
  // that succeeded.
  views_.emplace_back();
  if (PyObject_GetBuffer(object, &views_.back(),
                         any_order ? PyBUF_ANY_CONTIGUOUS : PyBUF_C_CONTIGUOUS) < 0) {
    views_.pop_back();
    return false;
  }
  parts_.push_back(vesk::Part{views_.back().buf, static_cast<uint64_t>(views_.back().len)});
  view_of_.push_back(static_cast<ptrdiff_t>(views_.size() - 1));
  total_ += static_cast<uint64_t>(views_.back().len);
  return true;
}

void Buffers::add_raw(const void* data, uint64_t size) {
  parts_.push_back(vesk::Part{data, size});
  view_of_.push_back(-1);
  total_ += size;
}

const vesk::Part* Buffers::parts() {
  // Exported parts take their pointer from their view again; raw parts keep what add_raw got.
  for (size_t i = 0; i < parts_.size(); ++i)
    if (view_of_[i] >= 0) parts_[i].data = views_[static_cast<size_t>(view_of_[i])].buf;
  return parts_.data();
}

void Buffers::reserve(size_t n) {
  views_.reserve(n);
  parts_.reserve(n);
  view_of_.reserve(n);
}

bool collect_record(PyObject* data, Buffers* buffers) {
  // Only exact tuples and lists are split; a subclass counts as one buffer. After a failed item,
  // the exports already added are released by the Buffers destructor.
  if (PyTuple_CheckExact(data) || PyList_CheckExact(data)) {
    PyObject* fast = PySequence_Fast(data, "");
    if (fast == nullptr) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    buffers->reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!buffers->add(PySequence_Fast_GET_ITEM(fast, i))) {
        Py_DECREF(fast);
        return false;
      }
    }
    Py_DECREF(fast);
    return true;
  }
  return buffers->add(data);
}

}  // namespace veskline::native
