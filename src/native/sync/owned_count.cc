#include "sync/owned_count.h"

#include <linux/futex.h>

#include <cerrno>

#include "sync/sync_open.h"

namespace vesk::sync {

namespace {

uint32_t load(const std::atomic<uint32_t>& field) {
  return field.load(std::memory_order_relaxed);
}

bool tracking(const SyncRecord* record) {
  return (record->flags & kSignalling) == 0;
}

// The caller holds the guard. Adds the units of dead holders back; true if
// any came back.
bool reclaim_dead(SyncRecord* record) {
  bool any = false;
  for (Slot& slot : record->slots) {
    if (slot.pid == 0 || slot.word == 0 || slot_alive(slot)) continue;
    record->a.store(load(record->a) + slot.word, std::memory_order_relaxed);
    slot = Slot{};
    any = true;
  }
  return any;
}

// A process keeps its slot while it holds no unit (so its next acquire finds
// it at once); a slot holding no unit is free for any process to take.
Slot* own_slot(SyncRecord* record, uint32_t* hint) {
  const ProcessIdentity me = self();
  const auto mine = [&](const Slot& slot) { return slot.pid == me.pid && slot.start == me.start; };
  if (*hint < kSlotCount && mine(record->slots[*hint])) return &record->slots[*hint];
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    if (mine(record->slots[i])) {
      *hint = i;
      return &record->slots[i];
    }
  }
  return nullptr;
}

void record_taken(SyncRecord* record, uint32_t* hint) {
  if (!tracking(record)) return;
  if (Slot* mine = own_slot(record, hint)) {
    ++mine->word;
    return;
  }
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    Slot& slot = record->slots[i];
    if (slot.word == 0) {
      const ProcessIdentity me = self();
      slot = Slot{me.pid, 1, me.start};
      *hint = i;
      return;
    }
  }
  record->b.store(load(record->b) + 1, std::memory_order_relaxed);
}

}  // namespace

void repair_count(SyncRecord* record) {
  if (!tracking(record)) return;
  uint64_t out = load(record->b);
  for (const Slot& slot : record->slots) {
    if (slot.pid != 0) out += slot.word;
  }
  const uint64_t initial = record->param;
  record->a.store(out >= initial ? 0 : static_cast<uint32_t>(initial - out),
                  std::memory_order_relaxed);
}

Result<Take, LockError> take_unit(SyncRecord* record, Deadline deadline, StopQuery& stop,
                                  uint32_t* hint) {
  bool first = true;
  for (;;) {
    const uint32_t seen = wake_seen(record->wake);
    {
      Guard guard(record, repair_count);
      if (!guard.ok()) return Err{LockError::pthread(EINVAL)};
      uint32_t value = load(record->a);
      if (value == 0 && tracking(record) && reclaim_dead(record)) value = load(record->a);
      if (value > 0) {
        record->a.store(value - 1, std::memory_order_relaxed);
        record_taken(record, hint);
        return Take::Taken;
      }
    }
    switch (sleep_on(record->wake, seen, deadline, stop, first)) {
      case WaitEnd::Again:
        break;
      case WaitEnd::TimedOut:
        return Take::TimedOut;
      case WaitEnd::Stopped:
        return Take::Stopped;
    }
    first = false;
  }
}

Result<void, LockError> give_unit(SyncRecord* record, uint32_t* hint) {
  {
    Guard guard(record, repair_count);
    if (!guard.ok()) return Err{LockError::pthread(EINVAL)};
    const uint32_t value = load(record->a);
    if (tracking(record)) {
      Slot* mine = own_slot(record, hint);
      if (mine != nullptr && mine->word > 0) {
        --mine->word;
      } else if ((record->flags & kBounded) != 0) {
        // Somebody else's unit comes back: untracked ones first, then any
        // holder's, so the sum stays whole.
        if (load(record->b) > 0) {
          record->b.store(load(record->b) - 1, std::memory_order_relaxed);
        } else {
          Slot* other = nullptr;
          for (Slot& slot : record->slots) {
            if (slot.pid != 0 && slot.word > 0) {
              other = &slot;
              break;
            }
          }
          if (other == nullptr) return Err{LockError::pthread(EOVERFLOW)};
          --other->word;
        }
      } else {
        record->flags |= kSignalling;
        record->b.store(0, std::memory_order_relaxed);
        for (Slot& slot : record->slots) slot = Slot{};
      }
    } else if ((record->flags & kBounded) != 0 && value >= record->param) {
      return Err{LockError::pthread(EOVERFLOW)};
    }
    if (value >= kMaxSemaphoreValue) return Err{LockError::pthread(EOVERFLOW)};
    record->a.store(value + 1, std::memory_order_relaxed);
  }
  wake_all(record->wake);
  return {};
}

uint32_t units_free(SyncRecord* record) {
  const uint32_t value = record->a.load(std::memory_order_acquire);
  // All units home and no guard left by a dead holder (whose update of the
  // value may be torn; the kernel marks the word at once): nothing to do.
  const auto word =
      static_cast<uint32_t>(__atomic_load_n(&record->mutex.__data.__lock, __ATOMIC_ACQUIRE));
  if (!tracking(record) || (value == record->param && (word & FUTEX_OWNER_DIED) == 0)) return value;
  Guard guard(record, repair_count);
  if (!guard.ok()) return value;
  if (reclaim_dead(record)) {
    // Units came back: somebody may be waiting for them.
    const uint32_t now = load(record->a);
    wake_all(record->wake);
    return now;
  }
  return load(record->a);
}

}  // namespace vesk::sync
