// Where the records a get copies out with the ring mutex held go: straight
// into new bytes objects (ObjectSink, with the interpreter lock held), or
// into one growing block turned into bytes afterwards (BlockSink, without
// it). ObjectList holds the new references a get collects.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "queue/queue_ops.h"

namespace veskline::native {

// New references collected by one get: the first few inline, so a single
// get allocates nothing but its result.
class ObjectList {
 public:
  ObjectList() = default;
  ObjectList(const ObjectList&) = delete;
  ObjectList& operator=(const ObjectList&) = delete;
  ~ObjectList() { release(); }
  void push(PyObject* object) {
    if (size_ < kInline) {
      inline_[size_] = object;
    } else {
      more_.push_back(object);
    }
    ++size_;
  }
  size_t size() const { return size_; }
  PyObject* at(size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  // Hands the references over (the list forgets them).
  void forget() {
    size_ = 0;
    more_.clear();
  }
  void release() {
    for (size_t i = 0; i < size_; ++i) Py_XDECREF(at(i));
    forget();
  }
  void take_from(ObjectList& other) {
    for (size_t i = 0; i < other.size(); ++i) push(other.at(i));
    other.forget();
  }
  // A new list taking the references; nullptr with an exception set.
  PyObject* to_list() {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(size_));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < size_; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), at(i));
    forget();
    return list;
  }

 private:
  static constexpr size_t kInline = 4;
  PyObject* inline_[kInline] = {};
  std::vector<PyObject*> more_;
  size_t size_ = 0;
};

// Copies records straight into new bytes objects; used with the interpreter
// lock held.
class ObjectSink final : public vesk::RecordSink {
 public:
  std::byte* reserve(uint32_t length) override {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
    if (bytes == nullptr) {
      PyErr_Clear();  // reported as OutOfMemory
      return nullptr;
    }
    objects.push(bytes);
    return reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes));
  }
  void discard() override { objects.release(); }
  ObjectList objects;
};

// Copies records into one growing block; used without the interpreter lock.
class BlockSink final : public vesk::RecordSink {
 public:
  ~BlockSink() { std::free(block_); }
  std::byte* reserve(uint32_t length) override {
    if (used_ + length > size_) {
      const uint64_t wanted = std::max<uint64_t>(size_ * 2, used_ + length + 4096);
      void* grown = std::realloc(block_, wanted);
      if (grown == nullptr) return nullptr;
      block_ = static_cast<std::byte*>(grown);
      size_ = wanted;
    }
    std::byte* at = block_ + used_;
    used_ += length;
    lengths.push_back(length);
    return at;
  }
  void discard() override {
    used_ = 0;
    lengths.clear();
  }
  // Moves the records into `objects` as bytes; false with an exception set.
  bool to_objects(ObjectList* objects) const {
    uint64_t at = 0;
    for (uint32_t length : lengths) {
      PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(block_ + at),
                                                  static_cast<Py_ssize_t>(length));
      if (bytes == nullptr) return false;
      objects->push(bytes);
      at += length;
    }
    return true;
  }
  std::vector<uint32_t> lengths;

 private:
  std::byte* block_ = nullptr;
  uint64_t used_ = 0;
  uint64_t size_ = 0;
};

// Takes nothing: with a copy limit of 0 only empty records are copied, and
// an empty record has nothing to keep.
class NoSink final : public vesk::RecordSink {
 public:
  std::byte* reserve(uint32_t) override { return nullptr; }
  void discard() override {}
};

}  // namespace veskline::native
