#include "sync/owned_count.h"

#include <sys/types.h>

#include <time.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "os/process_identity.h"
#include "os/spinner.h"

namespace vesk::sync {

namespace {

uint32_t flags_of(SyncRecord* record) {
  return std::atomic_ref<uint32_t>(record->flags).load(std::memory_order_acquire);
}

bool tracking(SyncRecord* record) {
  return (flags_of(record) & kSignalling) == 0;
}

uint32_t held_of(uint64_t counts) {
  return static_cast<uint32_t>(counts);
}

uint32_t number_of(uint64_t counts) {
  return static_cast<uint32_t>(counts >> 32);
}

// False only when the slot's owner is known to be gone or replaced. Owners
// found alive are believed for kAliveCacheNs, as process_alive does: a taker
// that finds no unit free looks at every holder each time it is woken.
bool owner_alive(uint64_t owner) {
  const uint64_t me = owner_of(self());
  if (owner == me) return true;
  struct Seen {
    uint64_t owner = 0;
    int64_t at = 0;
  };
  thread_local Seen seen[4];
  thread_local unsigned next = 0;
  const int64_t now_ns = monotonic_ns();
  for (const Seen& entry : seen) {
    if (entry.owner == owner && now_ns - entry.at < kAliveCacheNs) return true;
  }
  const ProcessIdentity now = process_identity(static_cast<pid_t>(static_cast<uint32_t>(owner)));
  if (now.pid == 0) return false;
  // Without /proc's start time the pid alone decides.
  if (now.start != 0 && owner_of(now) != owner) return false;
  seen[next++ % 4] = Seen{owner, now_ns};
  return true;
}

uint64_t counts_after(uint64_t counts, SlotUpdate what) {
  uint32_t held = held_of(counts);
  switch (what) {
    case SlotUpdate::Take:
      ++held;
      break;
    case SlotUpdate::Give:
    case SlotUpdate::TakeOver:
      if (held > 0) --held;
      break;
    case SlotUpdate::Reclaim:
      held = 0;
      break;
  }
  return uint64_t{number_of(counts) + 1} << 32 | held;
}

// True for the updates the slot's owner writes itself: its takes and gives.
// The untracked slot has no owner: every update of it is written by
// compare-and-swap.
bool owner_writes(uint32_t index, SlotUpdate what) {
  return index != kUntrackedSlot && (what == SlotUpdate::Take || what == SlotUpdate::Give);
}

// Waits a moment for another process's thread to write its own update.
class Patience {
 public:
  void wait() {
    if (spinner_.wait()) return;
    // Spun out: the writer is not running (preempted, or stopped).
    struct timespec pause = {0, 100'000};
    ::nanosleep(&pause, nullptr);
  }

 private:
  Spinner spinner_;
};

// Returns once the slot update that `state` names is in its slot, or the
// state holds it no longer (whoever moved the state had it written first).
[[gnu::noinline]] void complete(SyncRecord* record, uint64_t state) {
  const auto pending = static_cast<uint32_t>(state >> 32);
  const uint32_t index = pending >> 24;
  if (index >= kCountSlots) return;  // kNoPending
  const auto what = static_cast<SlotUpdate>((pending >> 22) & 3);
  const uint32_t number = pending & kUpdateMask;
  CountSlot& slot = count_slots(record)[index];
  const bool owners = owner_writes(index, what);
  std::optional<Patience> patience;
  uint64_t counts = slot.counts.load(std::memory_order_acquire);
  for (;;) {
    if (((number_of(counts) + 1) & kUpdateMask) != number) return;  // written
    if (record->state.load(std::memory_order_seq_cst) != state) return;
    if (owners) {
      // The owner writes its own (a plain store: nobody else may while it
      // lives); a dead owner's we write.
      const uint64_t owner = slot.owner.load(std::memory_order_acquire);
      if (owner_alive(owner)) {
        if (!patience) patience.emplace();
        patience->wait();
        counts = slot.counts.load(std::memory_order_acquire);
        continue;
      }
    }
    if (slot.counts.compare_exchange_weak(counts, counts_after(counts, what),
                                          std::memory_order_seq_cst))
      return;
  }
}

// The state, its pending update written. Most often the update is written
// already (the last one was this thread's): that is looked at here, inline.
uint64_t settled(SyncRecord* record) {
  const uint64_t state = record->state.load(std::memory_order_seq_cst);
  const auto pending = static_cast<uint32_t>(state >> 32);
  const uint32_t index = pending >> 24;
  if (index < kCountSlots) {
    const uint64_t counts = count_slots(record)[index].counts.load(std::memory_order_acquire);
    if (((number_of(counts) + 1) & kUpdateMask) == (pending & kUpdateMask)) complete(record, state);
  }
  return state;
}

// Moves the state from `seen` (settled) to `value`, naming `what` of slot
// `index` as the update that goes with it, and writes it. False when the
// state moved first.
bool change(SyncRecord* record, uint64_t seen, uint32_t value, uint32_t index, SlotUpdate what) {
  CountSlot& slot = count_slots(record)[index];
  // Current: any update of the slot goes through a change of the state, and
  // the compare-and-swap below fails if one came between.
  const uint64_t counts = slot.counts.load(std::memory_order_acquire);
  const uint64_t next = state_of(value, pending_of(index, what, number_of(counts) + 1));
  if (!record->state.compare_exchange_strong(seen, next, std::memory_order_seq_cst)) return false;
  if (owner_writes(index, what)) {
    slot.counts.store(counts_after(counts, what), std::memory_order_release);
  } else {
    complete(record, next);
  }
  return true;
}

// Moves the state from `seen` to `value` with no slot update (a signalling
// semaphore's).
bool change_plain(SyncRecord* record, uint64_t seen, uint32_t value) {
  return record->state.compare_exchange_strong(seen, state_of(value, kNoPending),
                                               std::memory_order_seq_cst);
}

// Gives the units of slot `index`, whose owner `owner` is dead, back to the
// value, then frees the slot. True if units came back.
bool reclaim_slot(SyncRecord* record, uint32_t index, uint64_t owner) {
  CountSlot& slot = count_slots(record)[index];
  bool gave = false;
  for (;;) {
    const uint64_t state = settled(record);
    if (slot.owner.load(std::memory_order_seq_cst) != owner) return gave;
    const uint32_t held = held_of(slot.counts.load(std::memory_order_seq_cst));
    if (held == 0) {
      // No update of this slot can be pending now: only a holder's units
      // are taken over or given back.
      uint64_t expected = owner;
      slot.owner.compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
      return gave;
    }
    if (change(record, state, value_of(state) + held, index, SlotUpdate::Reclaim)) gave = true;
  }
}

// Gives dead holders' units back and frees their slots; true if units came
// back.
bool reclaim_dead(SyncRecord* record) {
  bool any = false;
  CountSlot* slots = count_slots(record);
  for (uint32_t i = 0; i < kUntrackedSlot; ++i) {
    const uint64_t owner = slots[i].owner.load(std::memory_order_acquire);
    if (owner == 0 || owner_alive(owner)) continue;
    if (reclaim_slot(record, i, owner)) any = true;
  }
  return any;
}

// The index of the calling process's slot; with `claim`, a free slot is
// claimed when it has none (kUntrackedSlot when none is free even after dead
// owners' slots were freed); without, kCountSlots when it has none.
uint32_t own_slot(SyncRecord* record, uint32_t* hint, bool claim) {
  const uint64_t me = owner_of(self());
  CountSlot* slots = count_slots(record);
  if (*hint < kUntrackedSlot && slots[*hint].owner.load(std::memory_order_relaxed) == me)
    return *hint;
  for (uint32_t i = 0; i < kUntrackedSlot; ++i) {
    if (slots[i].owner.load(std::memory_order_relaxed) == me) return *hint = i;
  }
  if (!claim) return kCountSlots;
  for (int round = 0; round < 2; ++round) {
    for (uint32_t i = 0; i < kUntrackedSlot; ++i) {
      uint64_t free = 0;
      if (slots[i].owner.load(std::memory_order_relaxed) == 0 &&
          slots[i].owner.compare_exchange_strong(free, me, std::memory_order_seq_cst))
        return *hint = i;
    }
    if (round == 0) (void)reclaim_dead(record);
  }
  return kUntrackedSlot;
}

// Takes a unit if one is free.
bool try_take(SyncRecord* record, uint32_t* hint) {
  for (;;) {
    const uint64_t state = settled(record);
    const uint32_t value = value_of(state);
    if (value == 0) return false;
    if (!tracking(record)) {
      if (change_plain(record, state, value - 1)) return true;
      continue;
    }
    if (change(record, state, value - 1, own_slot(record, hint, true), SlotUpdate::Take))
      return true;
  }
}

// For a bounded semaphore released by a process that holds no unit: the
// slot whose unit comes back (untracked units first), or kCountSlots.
uint32_t other_holder(SyncRecord* record) {
  CountSlot* slots = count_slots(record);
  if (held_of(slots[kUntrackedSlot].counts.load(std::memory_order_seq_cst)) > 0)
    return kUntrackedSlot;
  for (uint32_t i = 0; i < kUntrackedSlot; ++i) {
    if (held_of(slots[i].counts.load(std::memory_order_seq_cst)) > 0) return i;
  }
  return kCountSlots;
}

}  // namespace

Result<Take, LockError> take_unit(SyncRecord* record, Deadline deadline, StopQuery& stop,
                                  uint32_t* hint) {
  bool spin = true;
  for (;;) {
    const uint32_t seen = wake_seen(record->wake);
    if (try_take(record, hint)) return Take::Taken;
    if (tracking(record) && reclaim_dead(record)) continue;
    if (deadline.passed(monotonic_ns())) return Take::TimedOut;
    if (std::exchange(spin, false)) {
      Spinner spinner;
      bool freed = false;
      while (!freed && spinner.wait()) {
        freed = value_of(record->state.load(std::memory_order_acquire)) != 0;
      }
      if (freed) continue;
    }
    // Givers wake only a raised flag: look again once it is up.
    if (!raise_flag(record->wake, seen)) continue;
    if (try_take(record, hint)) return Take::Taken;
    switch (sleep_on(record->wake, seen, deadline, stop, false)) {
      case WaitEnd::Again:
        break;
      case WaitEnd::TimedOut:
        return Take::TimedOut;
      case WaitEnd::Stopped:
        return Take::Stopped;
    }
  }
}

Result<void, LockError> give_unit(SyncRecord* record, uint32_t* hint) {
  for (;;) {
    const uint64_t state = settled(record);
    const uint32_t value = value_of(state);
    if (value >= kMaxSemaphoreValue) return Err{LockError::pthread(EOVERFLOW)};
    const uint32_t flags = flags_of(record);
    if ((flags & kSignalling) != 0) {
      if (change_plain(record, state, value + 1)) break;
      continue;
    }
    uint32_t index = own_slot(record, hint, false);
    if (index == kCountSlots ||
        held_of(count_slots(record)[index].counts.load(std::memory_order_seq_cst)) == 0) {
      if ((flags & kBounded) == 0) {
        std::atomic_ref<uint32_t>(record->flags).fetch_or(kSignalling, std::memory_order_seq_cst);
        continue;
      }
      // Somebody else's unit comes back, so the sum stays whole.
      index = other_holder(record);
      if (index == kCountSlots) return Err{LockError::pthread(EOVERFLOW)};
      if (change(record, state, value + 1, index, SlotUpdate::TakeOver)) break;
      continue;
    }
    if (change(record, state, value + 1, index, SlotUpdate::Give)) break;
  }
  wake_flagged(record->wake);
  return {};
}

uint32_t units_free(SyncRecord* record) {
  const uint32_t value = value_of(record->state.load(std::memory_order_acquire));
  if (!tracking(record) || value >= record->param || !reclaim_dead(record)) return value;
  // Units came back: somebody may be waiting for them.
  wake_all(record->wake);
  return value_of(record->state.load(std::memory_order_acquire));
}

}  // namespace vesk::sync
