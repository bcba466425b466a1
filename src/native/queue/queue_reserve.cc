// Writing a message in place: reservation slots, reserving, publishing and
// abandoning (queue_state.h says what a kill at each step leaves).
#include <cstring>
#include <limits>

#include "base/check.h"
#include "queue/queue_section.h"

namespace vesk {
namespace queue_section {

// Keeps the reservations that are whole records in [claim, w); frees the
// rest (a kill inside reserve or abandon, a plain consumer that read past).
void Section::repair_reservations(uint64_t claim, uint64_t w) {
  uint32_t active = 0;
  for (ReserveSlot& slot : s_.reservations.slots) {
    const uint32_t state = ld(slot.state);
    if (state == static_cast<uint32_t>(ReserveState::Free)) continue;
    const uint64_t begin = ld(slot.begin), end = ld(slot.end);
    if (state > static_cast<uint32_t>(ReserveState::Void) || begin < claim || end > w ||
        record_end(begin, w) != end) {
      free_reservation(slot);
      continue;
    }
    ++active;
  }
  st(s_.reservations.active, active);
}

void Section::free_reservation(ReserveSlot& slot) {
  st(slot.state, static_cast<uint32_t>(ReserveState::Free));
  st(slot.owner_pid, 0u);
}

// The first reservation at or after `from`, or nullptr. Reservations below
// `from` are leftovers of a process killed after consuming a Void record
// and before freeing its slot: freed here.
ReserveSlot* Section::first_reservation(uint64_t from) {
  if (ld(s_.reservations.active) == 0) return nullptr;
  ReserveSlot* first = nullptr;
  for (ReserveSlot& slot : s_.reservations.slots) {
    if (ld(slot.state) == static_cast<uint32_t>(ReserveState::Free)) continue;
    if (ld(slot.begin) < from) {
      begin_section();
      free_reservation(slot);
      st(s_.reservations.active, ld(s_.reservations.active) - 1);
      end_section();
      continue;
    }
    if (first == nullptr || ld(slot.begin) < ld(first->begin)) first = &slot;
  }
  return first;
}

// Turns the reservations of dead producers Void; true if any.
bool Section::reap_dead_reservations() {
  if (ld(s_.reservations.active) == 0) return false;
  return release_dead_owners(s_.reservations.slots, ReserveState::Writing, ReserveState::Void);
}

}  // namespace queue_section

using namespace queue_section;

Result<Reservation, QueueError> queue_reserve(const QueueRef& q, uint64_t size, Mode mode,
                                              Deadline deadline, StopQuery& stop) {
  const uint64_t cap = q.ring.data_size;
  if (size > std::numeric_limits<uint32_t>::max() || kPrefix + size > cap)
    return Err{of(QueueError::Kind::TooLarge)};
  const uint64_t need = kPrefix + size;
  auto held = lock(q, mode, deadline, stop);
  if (!held) return Err{held.error()};
  Section l(q);
  if (l.cap() != cap) return Err{ring_error(RingError::buffer_too_small())};
  ReapClock reap;
  QueueState& s = l.s();
  ReserveSlot* slot = nullptr;
  uint64_t w = 0;
  for (;;) {
    if (auto synced = l.sync(); !synced) return Err{synced.error()};
    if (ld(s.shutdown) != static_cast<uint32_t>(Shutdown::Open))
      return Err{of(QueueError::Kind::ShutDown)};
    const uint64_t maxsize = ld(s.maxsize);
    const uint64_t r = l.rp();
    w = l.wp();
    slot = nullptr;
    for (ReserveSlot& candidate : l.res().slots) {
      if (ld(candidate.state) == static_cast<uint32_t>(ReserveState::Free)) {
        slot = &candidate;
        break;
      }
    }
    const bool room =
        slot != nullptr && cap - (w - r) >= need && (maxsize == 0 || l.size() + 1 <= maxsize);
    if (room) break;
    if (deadline.passed(monotonic_ns())) return Err{ring_error(RingError::timed_out())};
    if (mode.try_lock) return Err{of(QueueError::Kind::Busy)};
    if (reap.due() && reap_dead(l)) {
      if (auto woke = broadcast(q.ring.data_available); !woke) return Err{woke.error()};
    }
    if (auto waited = held->wait(q.ring.space_available, deadline, stop); !waited)
      return Err{waited.error()};
  }

  // The prefix first: nothing reads past write_pos. Then the slot, then
  // write_pos: killed before write_pos moved, the slot ends past it and
  // repair frees it; after, the slot is Writing with a dead owner.
  VESK_CHECK(need <= cap && cap == l.cap());
  const auto prefix = static_cast<uint32_t>(size);
  std::memcpy(q.ring.data + w % cap, &prefix, kPrefix);
  const uint64_t end = w + need;
  const ProcessIdentity me = current_process();
  l.begin_section();
  const uint64_t ticket = l.new_ticket();
  st(slot->owner_pid, me.pid);
  st(slot->owner_start, me.start);
  st(slot->ticket, ticket);
  st(slot->begin, w);
  st(slot->end, end);
  st(slot->state, static_cast<uint32_t>(ReserveState::Writing));
  st(l.res().active, l.reservations_active() + 1);
  store_pos(q.ring.header->write_pos, end);
  st(s.count, ld(s.count) + 1);
  st(s.count_write, end);
  l.end_section();
  if (auto released = held->release(); !released) return Err{released.error()};
  return Reservation{static_cast<uint32_t>(slot - l.res().slots), ticket, w, end,
                     q.ring.data + (w + kPrefix) % cap,           size};
}

namespace {

// The slot of a reservation this process still holds, or nullptr.
ReserveSlot* held_reservation(Section& l, const Reservation& reservation) {
  if (reservation.slot >= kReserveSlots) return nullptr;
  ReserveSlot& slot = l.res().slots[reservation.slot];
  if (ld(slot.ticket) != reservation.ticket ||
      ld(slot.state) != static_cast<uint32_t>(ReserveState::Writing))
    return nullptr;
  return &slot;
}

}  // namespace

Result<bool, QueueError> queue_publish(const QueueRef& q, const Reservation& reservation,
                                       bool task) {
  auto held = lock(q, Mode{}, Deadline::never(), never_stop());
  if (!held) return Err{held.error()};
  Section l(q);
  if (auto synced = l.sync(); !synced) return Err{synced.error()};
  ReserveSlot* slot = held_reservation(l, reservation);
  if (slot == nullptr) return false;
  QueueState& s = l.s();
  if (ld(s.shutdown) != static_cast<uint32_t>(Shutdown::Open)) {
    st(slot->state, static_cast<uint32_t>(ReserveState::Void));
    st(slot->owner_pid, 0u);
    if (auto woke = broadcast(q.ring.data_available); !woke) return Err{woke.error()};
    return Err{of(QueueError::Kind::ShutDown)};
  }
  const bool table_was_full = l.reservations_active() == kReserveSlots;
  l.begin_section();
  if (task) l.journal(Commit::Published, 0, reservation.ticket, ld(s.unfinished) + 1, kNoEntry, 0);
  l.free_reservation(*slot);
  st(l.res().active, l.reservations_active() - 1);
  l.settle_journal();
  l.end_section();
  if (auto woke = broadcast(q.ring.data_available); !woke) return Err{woke.error()};
  if (table_was_full) {
    if (auto woke = broadcast(q.ring.space_available); !woke) return Err{woke.error()};
  }
  if (auto released = held->release(); !released) return Err{released.error()};
  return true;
}

Result<void, QueueError> queue_abandon(const QueueRef& q, const Reservation& reservation) {
  auto held = lock(q, Mode{}, Deadline::never(), never_stop());
  if (!held) return Err{held.error()};
  Section l(q);
  if (auto synced = l.sync(); !synced) return synced;
  ReserveSlot* slot = held_reservation(l, reservation);
  if (slot == nullptr) return held->release();
  // Void first, in one store: a kill after it leaves a record the next get
  // skips. Then, when nothing follows it and nobody read it, take it back.
  st(slot->state, static_cast<uint32_t>(ReserveState::Void));
  st(slot->owner_pid, 0u);
  QueueState& s = l.s();
  if (l.wp() == reservation.end && l.rp() <= reservation.begin &&
      ld(s.count_write) == reservation.end) {
    l.begin_section();
    store_pos(q.ring.header->write_pos, reservation.begin);
    st(s.count, ld(s.count) - std::min<uint64_t>(ld(s.count), 1));
    st(s.count_write, reservation.begin);
    l.free_reservation(*slot);
    st(l.res().active, l.reservations_active() - 1);
    l.end_section();
  }
  for (WakeWord* word : {q.ring.data_available, q.ring.space_available}) {
    if (auto woke = broadcast(word); !woke) return woke;
  }
  return held->release();
}

}  // namespace vesk
