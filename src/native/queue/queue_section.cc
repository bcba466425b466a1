// The steps every queue operation shares with the mutex held: taking the
// mutex, bringing the state up to date (first use, plain ring producers,
// repair after a kill, the journal), and moving read_pos over finished
// claims.
#include <algorithm>
#include <bit>
#include <utility>

#include "os/robust_mutex.h"
#include "queue/queue_section.h"

namespace vesk::queue_section {

static_assert(std::endian::native == std::endian::little);

Result<Held, QueueError> lock(const QueueRef& q, Mode mode, Deadline deadline, StopQuery& stop) {
  // Bytes never initialised as a mutex: the C library could abort on them.
  if (!robust_mutex_initialised(q.ring.mutex))
    return Err{ring_error(RingError::mutex(LockError::pthread(EINVAL)))};
  if (mode.try_lock) {
    auto locked = RingMutexGuard::try_take(q.ring.mutex);
    if (!locked) {
      if (locked.error().code() == EBUSY) return Err{of(QueueError::Kind::Busy)};
      return Err{ring_error(RingError::mutex(locked.error()))};
    }
    return Held(std::move(locked).value());
  }
  if (!deadline.passed(monotonic_ns())) {
    auto locked = RingMutexGuard::take(q.ring.mutex, deadline, stop);
    if (!locked) return Err{ring_error(ring_lock_error(locked.error()))};
    return Held(std::move(locked).value());
  }
  auto held = lock_briefly(q, stop);
  if (!held && held.error().kind() == QueueError::Kind::Busy)
    return Err{ring_error(RingError::timed_out())};
  return held;
}

Result<Held, QueueError> lock_briefly(const QueueRef& q, StopQuery& stop) {
  if (!robust_mutex_initialised(q.ring.mutex))
    return Err{ring_error(RingError::mutex(LockError::pthread(EINVAL)))};
  auto locked = RingMutexGuard::take_briefly(q.ring.mutex, kMutexGraceNs, stop);
  if (!locked) {
    if (locked.error().code() == kLockHeld) return Err{of(QueueError::Kind::Busy)};
    return Err{ring_error(ring_lock_error(locked.error()))};
  }
  return Held(std::move(locked).value());
}

// Initialises the queue state of a ring that has none.
void Section::init(uint64_t maxsize) {
  begin_section();
  st(s_.version, kQueueVersion);
  st(s_.flags, 0u);
  st(s_.maxsize, maxsize);
  st(s_.shutdown, static_cast<uint32_t>(Shutdown::Open));
  st(s_.next_ticket, 1u);
  st(s_.unfinished, 0u);
  st(s_.journal.commit, static_cast<uint32_t>(Commit::None));
  for (ClaimSlot& slot : s_.slots) {
    st(slot.state, static_cast<uint32_t>(SlotState::Free));
    st(slot.ticket, 0u);
  }
  for (TaskEntry& entry : s_.tasks) {
    st(entry.pid, 0u);
    st(entry.pending, 0u);
  }
  // `dirty` stays raised: the sync below computes count and claim_pos.
  st(s_.magic, kQueueMagic);
}

Result<void, QueueError> Section::sync() {
  if (cap_ < kPrefix) return Err{ring_error(RingError::buffer_too_small())};
  const uint64_t magic = ld(s_.magic);
  if (magic == 0) {
    init(0);
  } else if (magic != kQueueMagic || ld(s_.version) != kQueueVersion) {
    return Err{of(QueueError::Kind::Incompatible)};
  }
  const uint64_t r = rp(), w = wp();
  if (w < r || w - r > cap_) return Err{ring_error(RingError::buffer_too_small())};
  const uint64_t claim = claim_pos();
  if (ld(s_.dirty) != 0 || ld(s_.count_read) != r || ld(s_.count_write) > w || claim < r ||
      claim > w) {
    repair(r, w);
  } else if (const uint64_t counted = ld(s_.count_write); counted != w) {
    // Records from plain ring producers.
    uint64_t reached = 0;
    const uint64_t added = walk(counted, w, &reached);
    begin_section();
    st(s_.count, ld(s_.count) + added);
    st(s_.count_write, reached);
    end_section();
  }
  return {};
}

// Rebuilds every derived field and redoes or drops the journal; see
// queue_state.h.
void Section::repair(uint64_t r, uint64_t w) {
  begin_section();
  apply_journal(r, w);

  // Claim slots: keep those that tile [r, claim_pos) without gaps or
  // overlaps. Slots the read position passed are gone; a slot it entered
  // (a plain ring consumer took part of it) keeps the rest under a new
  // ticket, so its claimer's finish fails and nobody receives a record
  // twice from it.
  uint32_t order[kClaimSlots];
  uint32_t kept = 0;
  for (uint32_t i = 0; i < kClaimSlots; ++i) {
    ClaimSlot& slot = s_.slots[i];
    const uint32_t state = ld(slot.state);
    if (state == static_cast<uint32_t>(SlotState::Free)) continue;
    const uint64_t begin = ld(slot.begin), end = ld(slot.end);
    if (state > static_cast<uint32_t>(SlotState::Orphaned) || end <= r || begin >= end || end > w) {
      free_slot(slot);
      continue;
    }
    if (begin < r) {
      uint64_t reached = 0;
      const uint64_t records = walk(r, end, &reached);
      if (reached != end || records == 0) {
        free_slot(slot);
        continue;
      }
      st(slot.begin, r);
      st(slot.records, records);
      if (state == static_cast<uint32_t>(SlotState::Claimed)) {
        st(slot.ticket, new_ticket());
        st(slot.owner_pid, 0u);
        st(slot.state, static_cast<uint32_t>(SlotState::Orphaned));
      }
    }
    order[kept++] = i;
  }
  std::sort(order, order + kept, [&](uint32_t a, uint32_t b) {
    const uint64_t ba = ld(s_.slots[a].begin), bb = ld(s_.slots[b].begin);
    if (ba != bb) return ba < bb;
    return ld(s_.slots[a].end) > ld(s_.slots[b].end);  // the longest first
  });
  uint64_t cursor = r;
  uint32_t active = 0;
  for (uint32_t k = 0; k < kept; ++k) {
    ClaimSlot& slot = s_.slots[order[k]];
    if (ld(slot.begin) == cursor) {
      cursor = ld(slot.end);
      ++active;
    } else {
      free_slot(slot);  // an overlap, or beyond a gap
    }
  }
  st(s_.active_slots, active);
  st(s_.claim_pos, cursor);
  repair_reservations(cursor, w);

  uint64_t reached = 0;
  st(s_.count, walk(r, w, &reached));
  st(s_.count_read, r);
  st(s_.count_write, reached);
  for (TaskEntry& entry : s_.tasks) {
    if (ld(entry.pid) == 0 && ld(entry.pending) != 0) st(entry.pending, 0u);
  }
  advance_done();
  end_section();
}

void Section::apply_journal(uint64_t r, uint64_t w) {
  Journal& j = s_.journal;
  bool committed = false;
  switch (static_cast<Commit>(ld(j.commit))) {
    case Commit::None:
      return;
    case Commit::Always:
      committed = true;
      break;
    case Commit::WritePos:
      committed = w == ld(j.value);
      break;
    case Commit::ReadPos:
      committed = r >= ld(j.value);
      break;
    case Commit::Published: {
      committed = true;
      const uint64_t ticket = ld(j.ticket);
      for (const ReserveSlot& slot : s_.reservations.slots) {
        if (ld(slot.ticket) == ticket &&
            ld(slot.state) == static_cast<uint32_t>(ReserveState::Writing))
          committed = false;
      }
      break;
    }
    case Commit::SlotDone: {
      committed = r >= ld(j.value);
      const uint64_t ticket = ld(j.ticket);
      for (const ClaimSlot& slot : s_.slots) {
        if (ld(slot.ticket) == ticket && ld(slot.state) == static_cast<uint32_t>(SlotState::Done))
          committed = true;
      }
      break;
    }
  }
  if (committed) apply_counters();
  st(j.commit, static_cast<uint32_t>(Commit::None));
}

void Section::apply_counters() {
  Journal& j = s_.journal;
  st(s_.unfinished, ld(j.unfinished_after));
  const uint32_t entry = ld(j.task_entry);
  if (entry < kTaskEntries) st(s_.tasks[entry].pending, ld(j.pending_after));
}

// Writes the journal of a section about to commit.
void Section::journal(Commit commit, uint64_t value, uint64_t ticket, uint64_t unfinished_after,
                      uint32_t entry, uint64_t pending_after) {
  Journal& j = s_.journal;
  st(j.value, value);
  st(j.ticket, ticket);
  st(j.unfinished_after, unfinished_after);
  st(j.task_entry, entry);
  st(j.pending_after, pending_after);
  st(j.commit, static_cast<uint32_t>(commit));
}

void Section::settle_journal() {
  if (ld(s_.journal.commit) == static_cast<uint32_t>(Commit::None)) return;
  apply_counters();
  st(s_.journal.commit, static_cast<uint32_t>(Commit::None));
}

uint64_t Section::new_ticket() {
  const uint64_t ticket = ld(s_.next_ticket);
  st(s_.next_ticket, ticket + 1);
  return ticket;
}

void Section::free_slot(ClaimSlot& slot) {
  st(slot.state, static_cast<uint32_t>(SlotState::Free));
  st(slot.ticket, 0u);
  st(slot.owner_pid, 0u);
}

int Section::free_slot_index() const {
  for (uint32_t i = 0; i < kClaimSlots; ++i) {
    if (ld(s_.slots[i].state) == static_cast<uint32_t>(SlotState::Free)) return static_cast<int>(i);
  }
  return -1;
}

// Moves read_pos over finished claims at its front; true if it moved.
bool Section::advance_done() {
  if (ld(s_.active_slots) == 0) return false;
  bool moved = false;
  for (;;) {
    const uint64_t r = rp();
    ClaimSlot* next = nullptr;
    for (ClaimSlot& slot : s_.slots) {
      if (ld(slot.state) == static_cast<uint32_t>(SlotState::Done) && ld(slot.begin) == r) {
        next = &slot;
        break;
      }
    }
    if (next == nullptr) break;
    const uint64_t end = ld(next->end);
    store_pos(h_.read_pos, end);
    st(s_.count, ld(s_.count) - std::min(ld(s_.count), ld(next->records)));
    st(s_.count_read, end);
    free_slot(*next);
    st(s_.active_slots, ld(s_.active_slots) - 1);
    moved = true;
  }
  if (ld(s_.active_slots) != 0 && ld(s_.claim_pos) < rp()) st(s_.claim_pos, rp());
  return moved;
}

// Records queued and not yet delivered.
uint64_t Section::size() const {
  uint64_t n = ld(s_.count);
  if (ld(s_.active_slots) == 0) return n;
  for (const ClaimSlot& slot : s_.slots) {
    if (ld(slot.state) == static_cast<uint32_t>(SlotState::Done))
      n -= std::min(n, ld(slot.records));
  }
  return n;
}

// Reaps dead claimers and dead reservers; true if either changed anything.
bool reap_dead(Section& l) {
  const bool claims = l.reap_dead_claims();
  const bool reservations = l.reap_dead_reservations();
  return claims || reservations;
}

}  // namespace vesk::queue_section
