// Claim delivery: how a get hands records over. With the interpreter lock
// held and the ring mutex only tried, small records are copied out and leave
// the ring in one step. Everything else, and everything after a wait, is
// claimed: the objects are made from the claimed bytes where they lie, and
// the claim is finished only once they exist and the pending signal
// handlers have run without raising. A consumer killed before the finish
// leaves the records to the next get; one whose handler raised gives them
// back itself.
#include <Python.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "gil.h"
#include "ring_queue.h"

namespace veskline::native {
namespace {

using vesk::Claim;
using vesk::QueueError;
using vesk::StopQuery;

// Returns the claim to the queue, keeping the exception set.
void give_back(RingQueueObject* self, const Claim& claim) {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  auto given = vesk::py::without_gil_until_signal(
      [&](StopQuery&) { return vesk::queue_give_back(self->q, claim); });
  (void)given;  // a failed mutex leaves the claim to the dead-claimer path
  PyErr_Restore(type, value, trace);
}

// 1: finished; 0: the claim was taken from this process meanwhile (get
// again); -1: exception set.
int finish(RingQueueObject* self, const Claim& claim, bool task) {
  auto finished = vesk::py::without_gil_until_signal(
      [&](StopQuery&) { return vesk::queue_finish(self->q, claim, task); });
  if (!finished) {
    raise_error(finished.error(), Op::Get, self);
    return -1;
  }
  return *finished ? 1 : 0;
}

// An exception that says "stop" (KeyboardInterrupt, SystemExit) rather than
// "this record cannot be decoded": the record must stay queued.
bool interrupted() {
  return PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception);
}

// A claimed record naming a one-off segment. 1, 0, -1 as deliver().
int deliver_side(RingQueueObject* self, const Claim& claim, std::string_view segment, bool task,
                 ObjectList* out) {
  PyObject* loads = queue_loads(self);
  if (loads == nullptr) {
    give_back(self, claim);
    return -1;
  }
  SideRead read = read_side(loads, segment);
  if (read.outcome != SideRead::Outcome::Object) {
    if (read.outcome == SideRead::Outcome::Failed && interrupted()) {
      give_back(self, claim);
      return -1;
    }
    // Gone, refused or unreadable for good: the record goes, the exception
    // says why; a file that is not ours stays where it is.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    const int finished = finish(self, claim, task);
    if (finished < 0) {
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(trace);
      return -1;
    }
    PyErr_Restore(type, value, trace);
    return -1;
  }
  vesk::py::Ref object = vesk::py::Ref::steal(read.object);
  if (PyErr_CheckSignals() < 0) {
    give_back(self, claim);
    return -1;
  }
  const std::string name(segment);  // the claim's bytes may be reused after the finish
  const int finished = finish(self, claim, task);
  if (finished <= 0) return finished;
  remove_side(name, read.device, read.inode);
  out->push(object.release());
  return 1;
}

// Makes the claimed records' objects and finishes the claim. 1: delivered,
// 0: the claim was taken away meanwhile (get again), -1: exception set, the
// records left queued unless they can never be decoded.
int deliver(RingQueueObject* self, const Claim& claim, Make make, bool task, ObjectList* out) {
  std::vector<std::pair<const std::byte*, uint32_t>> records;
  uint64_t at = 0;
  for (uint64_t i = 0; i < claim.records; ++i) {
    // Each prefix is believed only within the claim: another process may
    // have written it since the mutex was released.
    vesk::ClaimedRecord record;
    if (!vesk::claimed_record(claim, at, &record)) {
      give_back(self, claim);
      PyErr_SetString(PyExc_OSError, "a claimed record runs past its claim (ring damaged)");
      return -1;
    }
    records.emplace_back(record.payload, record.length);
    at = record.next;
  }
  if (make == Make::Objects && records.size() == 1) {
    const std::string_view segment = side_segment_of(records[0].first, records[0].second);
    if (!segment.empty()) return deliver_side(self, claim, segment, task, out);
  }
  ObjectList made;
  if (make == Make::Objects) {
    PyObject* loads = queue_loads(self);
    if (loads == nullptr) {
      give_back(self, claim);
      return -1;
    }
    for (const auto& record : records) {
      PyObject* object = decode(loads, record.first, record.second, nullptr);
      if (object == nullptr) {
        if (interrupted()) {
          give_back(self, claim);
        } else if (finish(self, claim, task) < 0) {  // never decodable: it goes
          return -1;
        }
        return -1;
      }
      made.push(object);
    }
  } else {
    for (const auto& record : records) {
      PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(record.second));
      if (object == nullptr) {
        give_back(self, claim);
        return -1;
      }
      made.push(object);
    }
    std::vector<char*> targets;
    for (size_t i = 0; i < made.size(); ++i) targets.push_back(PyBytes_AS_STRING(made.at(i)));
    vesk::py::GilRelease release;
    for (size_t i = 0; i < records.size(); ++i)
      if (records[i].second > 0) std::memcpy(targets[i], records[i].first, records[i].second);
  }
  // The last check: a handler that raises from here on gives the records back.
  if (PyErr_CheckSignals() < 0) {
    give_back(self, claim);
    return -1;
  }
  const int finished = finish(self, claim, task);
  if (finished > 0) out->take_from(made);
  return finished;
}

// Records copied out with the mutex held become objects; they have left the
// queue already.
bool make_copied(RingQueueObject* self, ObjectList& copied, Make make, ObjectList* out) {
  if (make == Make::Bytes) {
    out->take_from(copied);
    return true;
  }
  PyObject* loads = queue_loads(self);
  if (loads == nullptr) return false;
  for (size_t i = 0; i < copied.size(); ++i) {
    PyObject* object = decode_bytes(loads, copied.at(i));
    if (object == nullptr) return false;
    out->push(object);
  }
  return true;
}

// Hands out what an earlier get of this kind held back; false when there is
// nothing to hand out.
bool hand_out_held_back(RingQueueObject* self, const vesk::GetLimits& limits, Make make,
                        ObjectList* out) {
  PyObject* held = self->held_back;
  if (held == nullptr || self->held_back_kind != make || PyList_GET_SIZE(held) == 0) return false;
  const Py_ssize_t n = std::min<Py_ssize_t>(
      PyList_GET_SIZE(held),
      static_cast<Py_ssize_t>(std::min<uint64_t>(limits.max_records, PY_SSIZE_T_MAX)));
  for (Py_ssize_t i = 0; i < n; ++i) out->push(Py_NewRef(PyList_GET_ITEM(held, i)));
  if (PyList_SetSlice(held, 0, n, nullptr) < 0) PyErr_Clear();  // cannot fail on a list
  return true;
}

// The last word on a get whose messages have left the ring: a signal handler
// that raises now would otherwise drop them on the way back to the caller
// (the interpreter runs pending handlers as the call returns), so they are
// held back for the next get of this handle. False with the exception set.
bool run_handlers_keeping(RingQueueObject* self, Make make, ObjectList* out) {
  if (PyErr_CheckSignals() == 0) return true;
  if (self->held_back == nullptr || self->held_back_kind != make) {
    PyObject* fresh = PyList_New(0);
    if (fresh == nullptr) return false;  // out's references drop with it
    Py_XSETREF(self->held_back, fresh);
    self->held_back_kind = make;
  }
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  for (size_t i = 0; i < out->size(); ++i) {
    if (PyList_Append(self->held_back, out->at(i)) < 0) PyErr_Clear();
  }
  out->release();
  PyErr_Restore(type, value, trace);
  return false;
}

}  // namespace

bool get_records(RingQueueObject* self, vesk::GetLimits limits, vesk::Deadline deadline, bool task,
                 Make make, ObjectList* out) {
  Use use(self);
  // Handlers pending from before the call run before anything is taken.
  if (PyErr_CheckSignals() < 0) return false;
  if (hand_out_held_back(self, limits, make, out)) return true;
  for (;;) {
    vesk::GetResult got;
    ObjectList copied;
    {
      ObjectSink held_sink;
      auto fast = vesk::queue_get(self->q, limits, held_sink, vesk::Mode{task, true}, deadline,
                                  vesk::never_stop());
      if (fast) {
        got = fast.value();
        copied.take_from(held_sink.objects);
      } else if (fast.error().kind() != QueueError::Kind::Busy) {
        raise_error(fast.error(), Op::Get, self);
        return false;
      } else {
        // After a wait everything is claimed (a copy limit of 0: only empty
        // records are copied), so that a handler raising at the end of the
        // call can still give the records back.
        vesk::GetLimits claim_all = limits;
        claim_all.copy_limit = 0;
        NoSink none;
        auto slow = vesk::py::without_gil_until_signal([&](StopQuery& stop) {
          return get_handing_on_held(self->q, claim_all, none, task, deadline, stop);
        });
        if (!slow) {
          raise_error(slow.error(), Op::Get, self);
          return false;
        }
        got = slow.value();
        for (uint64_t i = 0; i < got.copied; ++i) {
          PyObject* empty = PyBytes_FromStringAndSize(nullptr, 0);
          if (empty == nullptr) return false;
          copied.push(empty);
        }
      }
    }
    if (!got.claimed) {
      return make_copied(self, copied, make, out) && run_handlers_keeping(self, make, out);
    }
    const int delivered = deliver(self, got.claim, make, task, out);
    if (delivered < 0) return false;
    if (delivered > 0) return run_handlers_keeping(self, make, out);
  }
}

}  // namespace veskline::native
