// The memory a record is written from: Python objects exporting the buffer
// protocol, and raw bytes (a header, padding), laid end to end. Every export
// is held for as long as the copy may run (the interpreter lock may be
// released meanwhile) and released on every path.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "queue/queue_ops.h"

namespace veskline::native {

class Buffers {
 public:
  Buffers() = default;
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  ~Buffers();

  // False with an exception set when `object` is no contiguous buffer
  // (C-contiguous, or either order with `any_order`).
  bool add(PyObject* object, bool any_order = false);
  // Bytes that outlive the copy (static, or kept by the caller).
  void add_raw(const void* data, uint64_t size);
  // Part pointers are taken once every export is in place (views_ may move).
  const vesk::Part* parts();
  size_t count() const { return parts_.size(); }
  uint64_t total() const { return total_; }
  void reserve(size_t n);

 private:
  std::vector<Py_buffer> views_;
  std::vector<vesk::Part> parts_;
  std::vector<ptrdiff_t> view_of_;  // per part: its index in views_, or -1 for raw bytes
  uint64_t total_ = 0;
};

// One record from a buffer or from a tuple or list of buffers laid end to
// end; false with an exception set.
bool collect_record(PyObject* data, Buffers* buffers);

}  // namespace veskline::native
