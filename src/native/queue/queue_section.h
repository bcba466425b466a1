// The inside of the queue's operations (queue_ops.h): what every operation
// does with the ring's mutex held, over the queue state (queue_state.h).
// Not for the bindings.
//
// One Section per operation, made once the mutex is held: it reads the ring
// through the checks of ring_access.h, brings the queue state up to date
// (sync: first use, plain ring producers, repair after a kill), and holds the
// steps every operation shares. Its members live by concept:
//   queue_section.cc    sync, repair and the journal; claim slots and read_pos
//   queue_claims.cc     where a get takes from, taking, finishing claims
//   queue_reserve.cc    reservation slots
//   queue_tasks.cc      task entries
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "os/process_identity.h"
#include "os/wait.h"
#include "queue/queue_ops.h"
#include "queue/queue_state.h"
#include "ring/ring_access.h"

namespace vesk::queue_section {

inline constexpr uint64_t kPrefix = kPrefixSize;
// Records copied with the mutex held in one get, at most (a first record is
// always taken); past it the mutex would be held long enough to matter.
inline constexpr uint64_t kBatchCopyLimit = 256 * 1024;
// How long a call that may not wait on another process waits for a holder
// of the mutex that does not run.
inline constexpr int64_t kMutexGraceNs = 20'000'000;
// How often a waiter looks for dead claimers or task holders: reading
// /proc costs microseconds, and a dead process's leftovers can wait this long.
inline constexpr int64_t kReapIntervalNs = 20'000'000;

// Every shared field is written with a release store, so the stores of a
// section become visible in program order and a killed process leaves a
// prefix of them; loads are made with the mutex held.
template <class T>
T ld(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <class T, class V>
void st(T& field, V value) {
  __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELEASE);
}

inline QueueError ring_error(RingError e) {
  return QueueError(e);
}
inline QueueError of(QueueError::Kind kind) {
  return QueueError::of(kind);
}

// The ring mutex (ring_access.h), its errors as the queue reports them.
class Held {
 public:
  explicit Held(RingMutexGuard guard) : guard_(std::move(guard)) {}
  // One wait on `word`; on failure the mutex is no longer held.
  Result<void, QueueError> wait(WakeWord* word, Deadline deadline, StopQuery& stop) {
    if (auto waited = guard_.wait(word, deadline, stop); !waited) return Err{waited.error()};
    return {};
  }
  Result<void, QueueError> release() {
    if (auto released = guard_.release(); !released) return Err{released.error()};
    return {};
  }

 private:
  RingMutexGuard guard_;
};

// The mutex for an operation that waits until `deadline` (or `stop`). One
// whose deadline already passed still waits while the holder runs, since a
// running holder keeps it for microseconds: "nothing queued" must not be
// answered because another process happened to hold the lock. A holder that
// does not run (stopped, frozen) ends that wait after a grace period, as a
// timeout: Empty or Full. try_lock: Busy at once when taken.
Result<Held, QueueError> lock(const QueueRef& q, Mode mode, Deadline deadline, StopQuery& stop);

// The mutex for a call that never waits for the queue's state (a query, a
// task_done, a shutdown, an open): Busy, a clear error, when a holder that
// does not run keeps it.
Result<Held, QueueError> lock_briefly(const QueueRef& q, StopQuery& stop);

inline Result<void, QueueError> broadcast(WakeWord* word) {
  if (auto woke = wake_all(word); !woke) return Err{woke.error()};
  return {};
}

// Moves every slot in state `held` whose owner is dead (neither this
// process nor alive) to state `released`; true if any.
template <class Slots, class State>
bool release_dead_owners(Slots& slots, State held, State released) {
  const ProcessIdentity me = current_process();
  bool any = false;
  for (auto& slot : slots) {
    if (ld(slot.state) != static_cast<uint32_t>(held)) continue;
    const ProcessIdentity owner{ld(slot.owner_pid), ld(slot.owner_start)};
    if (owner.pid == me.pid && owner.start == me.start) continue;
    if (process_alive(owner)) continue;
    st(slot.state, static_cast<uint32_t>(released));
    st(slot.owner_pid, 0u);
    any = true;
  }
  return any;
}

// All work done with the mutex held: one instance per operation.
class Section {
 public:
  Section(const QueueRef& q)  // NOLINT
      : q_(q), s_(*q.state), h_(*q.ring.header), cap_(checked_capacity(q.ring)) {}

  uint64_t cap() const { return cap_; }
  QueueState& s() { return s_; }
  uint64_t rp() const { return load_pos(h_.read_pos); }
  uint64_t wp() const { return load_pos(h_.write_pos); }

  uint32_t prefix(uint64_t pos) const { return read_prefix(q_.ring.data, pos, cap_); }
  // The end of the record at `pos` if it is whole within [pos, limit), else 0.
  uint64_t record_end(uint64_t pos, uint64_t limit) const {
    if (limit <= pos || limit - pos < kPrefix) return 0;
    const uint64_t length = prefix(pos);
    if (length > cap_ || kPrefix + length > limit - pos) return 0;
    return pos + kPrefix + length;
  }
  // Whole records in [from, to); `*reached` is where the walk stopped (short
  // of `to` only on a damaged ring).
  uint64_t walk(uint64_t from, uint64_t to, uint64_t* reached) const {
    uint64_t n = 0;
    while (from < to) {
      const uint64_t next = record_end(from, to);
      if (next == 0) break;
      from = next;
      ++n;
    }
    *reached = from;
    return n;
  }

  // While no slot is active every record from read_pos on is unclaimed, and
  // the stored claim_pos is not kept up to date (one store less per get).
  uint64_t claim_pos() const { return ld(s_.active_slots) == 0 ? rp() : ld(s_.claim_pos); }

  void begin_section() { st(s_.dirty, 1u); }
  void end_section() { st(s_.dirty, 0u); }

  // --- sync, repair and the journal (queue_section.cc) ---
  void init(uint64_t maxsize);
  Result<void, QueueError> sync();
  void repair(uint64_t r, uint64_t w);
  void apply_journal(uint64_t r, uint64_t w);
  void apply_counters();
  void journal(Commit commit, uint64_t value, uint64_t ticket, uint64_t unfinished_after,
               uint32_t entry, uint64_t pending_after);
  void settle_journal();
  uint64_t new_ticket();

  // --- claim slots and read_pos (queue_section.cc, reaping: queue_claims.cc) ---
  void free_slot(ClaimSlot& slot);
  int free_slot_index() const;
  bool advance_done();
  uint64_t size() const;
  bool reap_dead_claims();

  // --- reservations (queue_reserve.cc) ---
  ReserveTable& res() { return s_.reservations; }
  uint32_t reservations_active() const { return ld(s_.reservations.active); }
  void repair_reservations(uint64_t claim, uint64_t w);
  void free_reservation(ReserveSlot& slot);
  ReserveSlot* first_reservation(uint64_t from);
  bool reap_dead_reservations();

  // --- tasks (queue_tasks.cc) ---
  bool reap_dead_tasks();
  uint32_t own_entry();

 private:
  const QueueRef& q_;
  QueueState& s_;
  RingHeader& h_;
  uint64_t cap_;
};

// Rate limit of the /proc look-ups of one waiting call.
struct ReapClock {
  int64_t next = 0;
  bool due() {
    const int64_t now = monotonic_ns();
    if (now < next) return false;
    next = now + kReapIntervalNs;
    return true;
  }
};

// Reaps dead claimers and dead reservers; true if either changed anything.
bool reap_dead(Section& l);

// Where a get takes its records from: the oldest orphaned claim, else the
// unclaimed records at claim_pos.
struct Source {
  bool found = false;
  int orphan = -1;  // slot index, or -1 for the unclaimed region
  uint64_t begin = 0;
  uint64_t limit = 0;
};
Source find_source(Section& l);

struct TakeOptions {
  GetLimits limits;
  bool drain = false;  // immediate shutdown: everything, copied, counted as finished tasks
};

// One take from `src` with the mutex held. Fills `out`; Busy-free.
Result<void, QueueError> take(const QueueRef& q, Section& l, const Source& src,
                              const TakeOptions& options, RecordSink* sink, Mode mode,
                              GetResult* out, bool* need_slot);

// Consumes the Void records at the readable front (abandoned reservations),
// delivering nothing; true if any.
Result<bool, QueueError> skip_void(const QueueRef& q, Section& l);

}  // namespace vesk::queue_section
