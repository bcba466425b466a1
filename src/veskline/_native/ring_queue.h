// What the parts of veskline._native share of a RingQueue object (the type
// and its calls are in ring_queue.cc): its fields, the hold that keeps its
// mapping alive across a call that releases the interpreter lock, and the
// error conventions of its calls; the get and put paths of the object and
// bytes queues (delivery.cc, put.cc) and the in-place types (reservation.cc,
// in_place.cc).
#pragma once

#include <Python.h>

#include <memory>

#include "base/clock.h"
#include "codec.h"
#include "queue/queue_ops.h"
#include "queue/view_area.h"
#include "record_sinks.h"

namespace veskline::native {

// What a get makes of its records.
enum class Make { Bytes, Objects };

struct RingQueueObject {
  PyObject_HEAD vesk::MirroredSegment segment;
  vesk::QueueRef q;
  std::shared_ptr<vesk::ViewArea> view_area;  // see ring_queue_view_area()
  uint64_t maxsize;
  int in_use;   // calls running (they may have released the interpreter lock)
  bool closed;  // the mapping goes once in_use drops to 0
  EncoderCache encoder;
  PyObject* loads;  // pickle.loads, looked up on first use
  // Messages that had left the ring when a signal handler raised on the
  // way out of a get: handed out first by the next get of the same kind
  // (see get_records). A list, or nullptr.
  PyObject* held_back;
  Make held_back_kind;
};

inline RingQueueObject* as_queue(PyObject* self) {
  return reinterpret_cast<RingQueueObject*>(self);
}

// Keeps the mapping alive across a call that releases the interpreter lock;
// a close() meanwhile unmaps when the last call leaves.
class Use {
 public:
  explicit Use(RingQueueObject* self) : self_(self) { ++self_->in_use; }
  ~Use() {
    if (--self_->in_use == 0 && self_->closed) self_->segment = vesk::MirroredSegment();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  RingQueueObject* self_;
};

// ValueError when closed.
bool check_open(RingQueueObject* self);

// pickle.loads for this queue's gets; nullptr with an exception set.
PyObject* queue_loads(RingQueueObject* self);

enum class Op { Put, Get, Other };

// Sets the Python exception for a failed operation (queue.Full for a put
// that timed out, queue.Empty for a get, ...); always returns nullptr.
PyObject* raise_error(const vesk::QueueError& error, Op op, RingQueueObject* self,
                      uint64_t need = 0, uint64_t items = 0);

// The queue of an open RingQueue, or nullptr with ValueError when closed.
const vesk::QueueRef* ring_queue_ref(PyObject* ring_queue);

// +1/-1 on the calls and objects using the mapping; the mapping of a closed
// queue goes when the count drops to 0.
void ring_queue_hold(PyObject* ring_queue, int delta);

// The area this process reads the queue's records in place through, mapped
// on first use and again once a freeze retired it; nullptr when it cannot be
// mapped (records are then read in the ring itself and cannot be frozen).
std::shared_ptr<vesk::ViewArea> ring_queue_view_area(PyObject* ring_queue);

bool is_ring_queue(PyObject* object);
bool ring_queue_closed(PyObject* ring);

// --- in place (reservation.cc, in_place.cc) -----------------------------------

// RingQueue.reserve(nbytes, block=True, timeout=None, task=False) and
// RingQueue.view(block=True, timeout=None, task=False).
PyObject* rq_reserve(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* rq_view(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// A blocking get, without the interpreter lock, that first hands on this
// process's kept views (records whose block ended while buffers of them
// lived): after a short wait it freezes them and ends their claims, so a
// consumer never waits for room that its own leftovers hold.
vesk::Result<vesk::GetResult, vesk::QueueError> get_handing_on_held(
    const vesk::QueueRef& q, const vesk::GetLimits& limits, vesk::RecordSink& sink, bool task,
    vesk::Deadline deadline, vesk::StopQuery& stop);

// --- records out (delivery.cc) -------------------------------------------------

// A get copies a first record up to this long out with the ring mutex held;
// a longer one it claims and reads with the mutex free.
inline constexpr uint64_t kCopyLimit = 32 * 1024;
// A batch of objects is always claimed: a signal handler raising at the end
// of the call would otherwise lose every record of it, not one. (Batches of
// bytes are copied: claiming costs a tiny batch several times its copy.)
inline constexpr uint64_t kBatchCopyLimit = 0;

// What a get makes of each record: the bytes as they are, or the object
// the codec decodes from them.
// Gets up to `limits` records into `out`, each made as `make` says; false
// with an exception set, having taken nothing. A claimed record leaves the
// queue only once its object exists and no signal handler raised meanwhile;
// else it goes back to the queue. With Objects, a record naming a one-off
// segment comes alone.
bool get_records(RingQueueObject* self, vesk::GetLimits limits, vesk::Deadline deadline, bool task,
                 Make make, ObjectList* out);

// --- records in (put.cc) -------------------------------------------------------

// Puts one record of `count` parts laid end to end (or each part as one
// record, `many`); None, or nullptr with an exception set.
PyObject* put_parts(RingQueueObject* self, const vesk::Part* parts, size_t count, uint64_t total,
                    bool many, vesk::Deadline deadline, bool task);

// Encodes `obj` and puts it; an object larger than the ring goes to a
// one-off segment named by owner._side_begin() and given up with
// owner._side_end(name) just before its record is queued.
PyObject* put_object(RingQueueObject* self, PyObject* owner, PyObject* obj, vesk::Deadline deadline,
                     bool task);

// Encodes each object and puts them all or none.
PyObject* put_objects(RingQueueObject* self, PyObject* objects, vesk::Deadline deadline, bool task);

// Encodes and puts the objects one after another, each as put_object does
// (a long record is copied with the mutex free, never joined first), short
// ones that follow each other together; stops at the first that cannot be
// put. Returns how many are in the queue: the first ones, in order. Raises
// only when none is.
PyObject* put_each(RingQueueObject* self, PyObject* owner, PyObject* objects,
                   vesk::Deadline deadline, bool task);

}  // namespace veskline::native
