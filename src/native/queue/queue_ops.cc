// Opening the queue state, puts, queries, the maxsize, reaping and shutdown.
// The other operations of queue_ops.h live by concept: queue_claims.cc
// (get, finish, give back), queue_reserve.cc (writing in place),
// queue_tasks.cc (task_done, join); what they share is queue_section.h.
#include "queue/queue_ops.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/check.h"
#include "queue/queue_section.h"
#include "ring/ring_copy.h"

namespace vesk {

using namespace queue_section;

std::string QueueError::text() const {
  switch (kind_) {
    case Kind::Ring:
      return ring_.text();
    case Kind::TooLarge:
      return "the message can never fit in the queue";
    case Kind::ShutDown:
      return "the queue was shut down";
    case Kind::Busy:
      return "the queue's lock is held by a process that does not run (stopped or frozen)";
    case Kind::Incompatible:
      return "the ring holds queue state of another version";
    case Kind::TooManyTaskDone:
      return "task_done() called too many times";
  }
  // This string is returned for a kind value outside the enum.
  return "unknown queue error";
}

namespace {

// Sizes are checked before the mutex is taken. one_record joins all parts into one record;
// otherwise each part becomes its own record. Example: parts of 10, 20 and 0 bytes need 4 + 30 =
// 34 bytes as one record, or 12 + 30 = 42 bytes as three.
Result<void, QueueError> put_records(const QueueRef& q, const Part* parts, size_t count,
                                     bool one_record, Mode mode, Deadline deadline,
                                     StopQuery& stop) {
  const uint64_t cap = q.ring.data_size;
  const uint64_t records = one_record ? 1 : count;
  uint64_t need = 0;
  if (one_record) {
    uint64_t length = 0;
    for (size_t i = 0; i < count; ++i) length += parts[i].size;
    // The 32-bit length prefix cannot describe a longer payload.
    if (length > std::numeric_limits<uint32_t>::max()) return Err{of(QueueError::Kind::TooLarge)};
    need = kPrefix + length;
  } else {
    for (size_t i = 0; i < count; ++i) {
      if (parts[i].size > std::numeric_limits<uint32_t>::max())
        return Err{of(QueueError::Kind::TooLarge)};
      need += kPrefix + parts[i].size;
    }
  }
  // A batch larger than the whole ring could never fit, so TooLarge is returned without waiting.
  if (need > cap) return Err{of(QueueError::Kind::TooLarge)};
  // An empty batch returns after the size checks, without locking.
  if (records == 0) return {};

  auto held = lock(q, mode, deadline, stop);
  if (!held) return Err{held.error()};
  Section l(q);
  // The ring's size as seen through the section must match the size used above, or the byte counts
  // would not hold.
  if (l.cap() != cap) return Err{ring_error(RingError::buffer_too_small())};
  ReapClock reap;
  uint64_t w = 0;
  for (;;) {
    if (auto synced = l.sync(); !synced) return synced;
    if (ld(l.s().shutdown) != static_cast<uint32_t>(Shutdown::Open))
      return Err{of(QueueError::Kind::ShutDown)};
    const uint64_t maxsize = ld(l.s().maxsize);
    // A batch with more records than maxsize could never fit, so waiting would not help.
    if (maxsize != 0 && records > maxsize) return Err{of(QueueError::Kind::TooLarge)};
    const uint64_t r = l.rp();
    w = l.wp();
    // Both bytes and items must have room. Example: cap 1024, write_pos 900 and read_pos 200 leave
    // 324 free bytes.
    const bool room = cap - (w - r) >= need && (maxsize == 0 || l.size() + records <= maxsize);
    if (room) break;
    if (deadline.passed(monotonic_ns())) return Err{ring_error(RingError::timed_out())};
    if (mode.try_lock) return Err{of(QueueError::Kind::Busy)};
    // A dead consumer's claim holds read_pos back: hand its records on; a
    // dead producer's reservation holds it back too: turned Void, skipped.
    if (reap.due() && reap_dead(l)) {
      // Records handed on by reaping may now be gettable, so waiting gets are woken.
      if (auto woke = broadcast(q.ring.data_available); !woke) return woke;
    }
    if (auto waited = held->wait(q.ring.space_available, deadline, stop); !waited) return waited;
  }

  // The copy; nothing is visible until write_pos moves.
  VESK_CHECK(need <= cap && cap == l.cap());
  std::byte* data = q.ring.data;
  uint64_t at = w;
  auto put_prefix = [&](uint64_t length) {
    const auto prefix = static_cast<uint32_t>(length);
    std::memcpy(data + at % cap, &prefix, kPrefix);
    at += kPrefix;
  };
  auto put_bytes = [&](const Part& part) {
    copy_to_ring(data + at % cap, static_cast<const std::byte*>(part.data), part.size, cap);
    at += part.size;
  };
  if (one_record) {
    put_prefix(need - kPrefix);
    for (size_t i = 0; i < count; ++i) put_bytes(parts[i]);
  } else {
    for (size_t i = 0; i < count; ++i) {
      put_prefix(parts[i].size);
      put_bytes(parts[i]);
    }
  }

  QueueState& s = l.s();
  l.begin_section();
  if (mode.task) {
    // In task mode the journal records the new unfinished count, raised by the number of records.
    l.journal(Commit::WritePos, at, 0, ld(s.unfinished) + records, kNoEntry, 0);
  }
  // write_pos moves only after every byte is copied, which makes the whole batch readable at once.
  store_pos(q.ring.header->write_pos, at);
  st(s.count, ld(s.count) + records);
  st(s.count_write, at);
  l.settle_journal();
  l.end_section();
  if (auto woke = broadcast(q.ring.data_available); !woke) return woke;
  return held->release();
}

}  // namespace

QueueRef queue_ref(const RingHandle& ring) {
  return QueueRef{ring, queue_state_of(ring.header)};
}

Result<uint64_t, QueueError> queue_open(const QueueRef& q, uint64_t maxsize, StopQuery& stop) {
  auto held = lock_briefly(q, stop);
  if (!held) return Err{held.error()};
  Section l(q);
  // A zero magic means no user has set up the state yet, so this caller's maxsize becomes the
  // queue's.
  if (ld(q.state->magic) == 0) l.init(maxsize);
  if (auto synced = l.sync(); !synced) return Err{synced.error()};
  const uint64_t in_effect = ld(q.state->maxsize);
  if (auto released = held->release(); !released) return Err{released.error()};
  return in_effect;
}

Result<void, QueueError> queue_put(const QueueRef& q, const Part* parts, size_t count, Mode mode,
                                   Deadline deadline, StopQuery& stop) {
  return put_records(q, parts, count, true, mode, deadline, stop);
}

Result<void, QueueError> queue_put_many(const QueueRef& q, const Part* parts, size_t count,
                                        Mode mode, Deadline deadline, StopQuery& stop) {
  return put_records(q, parts, count, false, mode, deadline, stop);
}

Result<QueueStats, QueueError> queue_stats(const QueueRef& q, StopQuery& stop) {
  auto held = lock_briefly(q, stop);
  if (!held) return Err{held.error()};
  Section l(q);
  if (auto synced = l.sync(); !synced) return Err{synced.error()};
  QueueStats stats;
  // Reserved records are not messages yet.
  stats.size = l.size() - std::min<uint64_t>(l.size(), l.reservations_active());
  stats.maxsize = ld(q.state->maxsize);
  stats.unfinished = ld(q.state->unfinished);
  // Free bytes are the ring size minus the bytes between read_pos and write_pos.
  stats.free_bytes = l.cap() - (l.wp() - l.rp());
  stats.shutdown = static_cast<Shutdown>(ld(q.state->shutdown));
  if (auto released = held->release(); !released) return Err{released.error()};
  return stats;
}

Result<void, QueueError> queue_set_maxsize(const QueueRef& q, uint64_t maxsize, StopQuery& stop) {
  auto held = lock_briefly(q, stop);
  if (!held) return Err{held.error()};
  Section l(q);
  if (auto synced = l.sync(); !synced) return synced;
  // One aligned store: a process killed around it leaves the old or the new
  // limit, both consistent.
  st(l.s().maxsize, maxsize);
  if (auto woke = broadcast(q.ring.space_available); !woke) return woke;
  return held->release();
}

Result<bool, QueueError> queue_reap(const QueueRef& q, StopQuery& stop) {
  auto held = lock(q, Mode{}, Deadline::never(), stop);
  if (!held) return Err{held.error()};
  Section l(q);
  if (auto synced = l.sync(); !synced) return Err{synced.error()};
  const bool records = reap_dead(l);
  // The count is read before reaping tasks, so tasks_done is broadcast only when reaping brings
  // unfinished to zero.
  const bool had_tasks = ld(q.state->unfinished) != 0;
  const bool tasks = l.reap_dead_tasks();
  if (records) {
    for (WakeWord* word : {q.ring.data_available, q.ring.space_available}) {
      if (auto woke = broadcast(word); !woke) return Err{woke.error()};
    }
  }
  if (had_tasks && ld(q.state->unfinished) == 0) {
    if (auto woke = broadcast(&q.state->tasks_done); !woke) return Err{woke.error()};
  }
  if (auto released = held->release(); !released) return Err{released.error()};
  return records || tasks;
}

Result<uint64_t, QueueError> queue_shutdown(const QueueRef& q, bool immediate, RecordSink* drained,
                                            StopQuery& stop) {
  auto held = lock_briefly(q, stop);
  if (!held) return Err{held.error()};
  Section l(q);
  if (auto synced = l.sync(); !synced) return Err{synced.error()};
  QueueState& s = l.s();
  const auto wanted = static_cast<uint32_t>(immediate ? Shutdown::Immediate : Shutdown::Draining);
  // The shutdown level is only ever raised by its numeric value, never lowered.
  if (ld(s.shutdown) < wanted) st(s.shutdown, wanted);
  uint64_t taken = 0;
  if (immediate) {
    // No limits and drain mode: records are copied regardless of tags or size, and each one counts
    // as a finished task.
    TakeOptions options{GetLimits{UINT64_MAX, UINT64_MAX, UINT64_MAX}, true};
    for (;;) {
      const Source src = find_source(l);
      if (!src.found) break;
      GetResult out;
      bool need_slot = false;
      if (auto got = take(q, l, src, options, drained, Mode{}, &out, &need_slot); !got)
        return Err{got.error()};
      // With no free slot the drain stops, and the remaining records stay queued.
      if (need_slot) break;
      taken += out.copied;
    }
  }
  // All three words are broadcast so every kind of waiter wakes and sees the shutdown.
  for (WakeWord* word : {q.ring.data_available, q.ring.space_available, &s.tasks_done}) {
    if (auto woke = broadcast(word); !woke) return Err{woke.error()};
  }
  if (auto released = held->release(); !released) return Err{released.error()};
  return taken;
}

}  // namespace vesk
