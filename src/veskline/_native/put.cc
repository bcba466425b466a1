// Records in: one record from parts (bytes queues), or an object encoded by
// the codec (object queues). A record up to the held-copy limit is put with
// the interpreter lock held and the ring mutex only tried; a longer one is
// written into a reservation with both free while the copy runs; an object
// larger than the ring goes to a one-off segment, and its record names it.
// A batch is put all or none (put_many, its records joined and copied with
// the mutex held), or one after another until one does not fit (put_each,
// each written as put writes it, so large buffers are copied once).
#include <Python.h>

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "gil.h"
#include "ring/ring_copy.h"
#include "ring_queue.h"

namespace veskline::native {
namespace {

using vesk::Deadline;
using vesk::QueueError;
using vesk::StopQuery;

// Records at most this long go through the fast path with the interpreter
// lock held; a longer copy would keep other threads waiting.
constexpr uint64_t kHeldCopyLimit = 64 * 1024;

// One record from `parts`, copied into a reservation with the ring mutex
// and the interpreter lock free.
PyObject* put_reserved(RingQueueObject* self, const vesk::Part* parts, size_t count, uint64_t total,
                       Deadline deadline, bool task) {
  Use use(self);
  auto reserved = vesk::py::without_gil_until_signal([&](StopQuery& stop) {
    return vesk::queue_reserve(self->q, total, vesk::Mode{false, false}, deadline, stop);
  });
  if (!reserved) return raise_error(reserved.error(), Op::Put, self, total + 4, 1);
  const vesk::Reservation res = reserved.value();
  auto published = vesk::py::without_gil_until_signal([&](StopQuery&) {
    std::byte* to = res.data;
    for (size_t i = 0; i < count; ++i) {
      vesk::copy_to_ring(to, static_cast<const std::byte*>(parts[i].data), parts[i].size,
                         self->q.ring.data_size);
      to += parts[i].size;
    }
    return vesk::queue_publish(self->q, res, task);
  });
  if (!published) return raise_error(published.error(), Op::Put, self, total + 4, 1);
  if (!published.value()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the message was read by a plain ring consumer before it was published: "
                    "nothing was published");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// A fresh name for a one-off segment of this queue, from the owner.
PyObject* side_begin(PyObject* owner) {
  PyObject* name = PyObject_CallMethod(owner, "_side_begin", nullptr);
  if (name != nullptr && !PyUnicode_Check(name)) {
    Py_DECREF(name);
    PyErr_SetString(PyExc_TypeError, "_side_begin() must return a str");
    return nullptr;
  }
  return name;
}

bool side_end(PyObject* owner, PyObject* name) {
  PyObject* done = PyObject_CallMethod(owner, "_side_end", "O", name);
  Py_XDECREF(done);
  return done != nullptr;
}

PyObject* put_side(RingQueueObject* self, PyObject* owner, Encoded& record, Deadline deadline,
                   bool task) {
  vesk::py::Ref name = vesk::py::Ref::steal(side_begin(owner));
  if (!name) return nullptr;
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &length);
  if (text == nullptr) return nullptr;
  const std::string segment(text, static_cast<size_t>(length));
  std::string system_name(segment.size() + 1, '/');
  segment.copy(system_name.data() + 1, segment.size());
  if (!write_side(segment, record)) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (!side_end(owner, name.get())) PyErr_Clear();
    PyErr_Restore(type, value, trace);
    return nullptr;
  }
  // Given up before the record is put: once it is queued, this process's
  // exit must not take the segment with it. Killed in between, the segment
  // stays until the queue's owner removes its side storage.
  if (!side_end(owner, name.get()) || !check_open(self)) {
    ::shm_unlink(system_name.c_str());
    return nullptr;
  }
  const std::string side = side_record(segment);
  const vesk::Part part{side.data(), side.size()};
  PyObject* put = put_parts(self, &part, 1, side.size(), false, deadline, task);
  if (put == nullptr) ::shm_unlink(system_name.c_str());
  return put;
}

}  // namespace

PyObject* put_parts(RingQueueObject* self, const vesk::Part* parts, size_t count, uint64_t total,
                    bool many, Deadline deadline, bool task) {
  const uint64_t items = many ? count : 1;
  const uint64_t need = total + 4 * items;
  auto call = [&](vesk::Mode mode, StopQuery& stop) {
    return many ? vesk::queue_put_many(self->q, parts, count, mode, deadline, stop)
                : vesk::queue_put(self->q, parts, count, mode, deadline, stop);
  };
  Use use(self);
  if (need <= kHeldCopyLimit) {
    auto put = call(vesk::Mode{task, true}, vesk::never_stop());
    if (put) Py_RETURN_NONE;
    if (put.error().kind() != QueueError::Kind::Busy)
      return raise_error(put.error(), Op::Put, self, need, items);
  }
  auto put = vesk::py::without_gil_until_signal(
      [&](StopQuery& stop) { return call(vesk::Mode{task, false}, stop); });
  if (!put) return raise_error(put.error(), Op::Put, self, need, items);
  Py_RETURN_NONE;
}

namespace {

// Puts one encoded record the way its length asks for.
PyObject* put_encoded(RingQueueObject* self, PyObject* owner, Encoded& record, Deadline deadline,
                      bool task) {
  // Closed by another thread while pickling ran Python code.
  if (!check_open(self)) return nullptr;
  Buffers& buffers = record.buffers();
  const uint64_t length = record.length();
  if (length + 4 > self->q.ring.data_size) return put_side(self, owner, record, deadline, task);
  if (length + 4 > kHeldCopyLimit)
    return put_reserved(self, buffers.parts(), buffers.count(), length, deadline, task);
  return put_parts(self, buffers.parts(), buffers.count(), length, false, deadline, task);
}

// Short records that follow each other in a put_each, joined and put
// together under one hold of the mutex.
class ShortRun {
 public:
  bool empty() const { return records_.size() == 0; }
  size_t size() const { return records_.size(); }
  uint64_t need() const { return buffers_ ? buffers_->total() + 4 * records_.size() : 0; }
  bool add(Encoded& record) {
    PyObject* joined = record.joined();
    if (joined == nullptr) return false;
    records_.push(joined);
    if (!buffers_) buffers_.emplace();
    return buffers_->add(joined);
  }
  // All or none; None, or nullptr with an exception set. Empty afterwards.
  PyObject* put(RingQueueObject* self, Deadline deadline, bool task) {
    PyObject* put = put_parts(self, buffers_->parts(), buffers_->count(), buffers_->total(), true,
                              deadline, task);
    buffers_.reset();
    records_.release();
    return put;
  }

 private:
  ObjectList records_;
  std::optional<Buffers> buffers_;
};

}  // namespace

PyObject* put_object(RingQueueObject* self, PyObject* owner, PyObject* obj, Deadline deadline,
                     bool task) {
  if (!check_open(self)) return nullptr;
  Encoded record;
  if (!encode(&self->encoder, obj, &record)) return nullptr;
  return put_encoded(self, owner, record, deadline, task);
}

PyObject* put_each(RingQueueObject* self, PyObject* owner, PyObject* objects, Deadline deadline,
                   bool task) {
  if (!check_open(self)) return nullptr;
  vesk::py::Ref fast =
      vesk::py::Ref::steal(PySequence_Fast(objects, "_put_each() needs an iterable"));
  if (!fast) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  // A run of short records is bounded so that it always fits an empty ring.
  const uint64_t run_limit = self->q.ring.data_size / 2;
  Py_ssize_t queued = 0;
  ShortRun run;
  // Puts the run gathered so far; false with an exception set.
  auto flush = [&]() {
    if (run.empty()) return true;
    const auto size = static_cast<Py_ssize_t>(run.size());
    PyObject* put = run.put(self, deadline, task);
    if (put == nullptr) return false;
    Py_DECREF(put);
    queued += size;
    return true;
  };
  bool failed = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Encoded record;
    if (!encode(&self->encoder, PySequence_Fast_GET_ITEM(fast.get(), i), &record)) {
      // The ones before it go in first, so that the count says where it is.
      PyObject *type, *value, *trace;
      PyErr_Fetch(&type, &value, &trace);
      if (flush()) {
        PyErr_Restore(type, value, trace);
      } else {  // the first of them failed: its error is the one to raise
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
      }
      failed = true;
      break;
    }
    const uint64_t need = record.length() + 4;
    if ((need > kHeldCopyLimit || run.need() + need > run_limit) && !flush()) {
      failed = true;
      break;
    }
    if (need <= kHeldCopyLimit) {
      if (!run.add(record)) {
        failed = true;
        break;
      }
      continue;
    }
    PyObject* put = put_encoded(self, owner, record, deadline, task);
    if (put == nullptr) {
      failed = true;
      break;
    }
    Py_DECREF(put);
    ++queued;
  }
  if (!failed && !flush()) failed = true;
  if (failed) {
    if (queued == 0) return nullptr;
    // Some objects are in the queue: the caller must learn how many. The
    // error of the one that failed comes again when it is put again; an
    // interrupt is raised again as soon as this call returns.
    const bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    PyErr_Clear();
    if (interrupt) PyErr_SetInterruptEx(SIGINT);
  }
  return PyLong_FromSsize_t(queued);
}

PyObject* put_objects(RingQueueObject* self, PyObject* objects, Deadline deadline, bool task) {
  if (!check_open(self)) return nullptr;
  vesk::py::Ref fast =
      vesk::py::Ref::steal(PySequence_Fast(objects, "put_many() needs an iterable"));
  if (!fast) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  // Each record whole: a batch is put as one part per record.
  ObjectList records;
  Buffers buffers;
  buffers.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Encoded record;
    if (!encode(&self->encoder, PySequence_Fast_GET_ITEM(fast.get(), i), &record)) return nullptr;
    PyObject* joined = record.joined();
    if (joined == nullptr) return nullptr;
    records.push(joined);
    if (!buffers.add(joined)) return nullptr;
  }
  if (!check_open(self)) return nullptr;
  return put_parts(self, buffers.parts(), buffers.count(), buffers.total(), true, deadline, task);
}

}  // namespace veskline::native
