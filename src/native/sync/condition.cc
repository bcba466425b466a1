/*
 * Waiters enlist under the guard in a free slot, or one whose process is dead, stamped with a
 * ticket from a so they are ordered by arrival. Each then polls its own slot's state between
 * sleeps on the wake word. Notify flips the oldest waiting slots to notified under the guard and
 * bumps the wake word only when it marked any. The waiter clears its own slot on each guarded
 * return.
 */
#include "sync/condition.h"

#include <cerrno>

#include "sync/sync_open.h"

namespace vesk::sync {

namespace {

constexpr uint32_t kWaiting = 1;
constexpr uint32_t kNotified = 2;
constexpr uint32_t kTicketMask = 0x3fff'ffff;

uint32_t state_of(const Slot& slot) {
  return __atomic_load_n(&slot.word, __ATOMIC_ACQUIRE) & 3;
}

// The caller holds the guard.
uint32_t notify_locked(SyncRecord* record, uint32_t n, uint32_t skip) {
  const uint32_t next = record->a.load(std::memory_order_relaxed);
  uint32_t done = 0;
  while (done < n) {
    Slot* oldest = nullptr;
    uint32_t oldest_age = 0;
    for (uint32_t i = 0; i < kSlotCount; ++i) {
      Slot& slot = record->slots[i];
      if (i == skip || slot.pid == 0 || state_of(slot) != kWaiting) continue;
      // Tickets wrap at 30 bits, so age is the masked distance back from the next ticket: with
      // next 2, ticket 0x3fffffff gives age 3 and is older than ticket 1 (age 1).
      const uint32_t age = (next - (slot.word >> 2)) & kTicketMask;
      if (oldest == nullptr || age > oldest_age) {
        oldest = &slot;
        oldest_age = age;
      }
    }
    if (oldest == nullptr) break;
    // A dead waiter's slot is freed and the search repeats without counting it, so n counts only
    // live waiters reached.
    if (!slot_alive(*oldest)) {
      *oldest = Slot{};
      continue;
    }
    __atomic_store_n(&oldest->word, (oldest->word & ~3u) | kNotified, __ATOMIC_RELEASE);
    ++done;
  }
  return done;
}

}  // namespace

Result<uint32_t, LockError> condition_enlist(SyncRecord* record) {
  Guard guard(record, nullptr);
  if (!guard.ok()) return Err{LockError::pthread(EINVAL)};
  Slot* free = nullptr;
  for (Slot& slot : record->slots) {
    if (slot.pid == 0) {
      free = &slot;
      break;
    }
  }
  if (free == nullptr) {
    for (Slot& slot : record->slots) {
      if (!slot_alive(slot)) {
        free = &slot;
        break;
      }
    }
  }
  if (free == nullptr) return Err{LockError::pthread(ENOSPC)};
  const uint32_t ticket = record->a.load(std::memory_order_relaxed);
  // The mask keeps the ticket within 30 bits, since it is shifted left by 2 beside the state bits.
  record->a.store((ticket + 1) & kTicketMask, std::memory_order_relaxed);
  const ProcessIdentity me = self();
  *free = Slot{me.pid, ticket << 2 | kWaiting, me.start};
  return static_cast<uint32_t>(free - record->slots);
}

Result<Woken, LockError> condition_wait(SyncRecord* record, uint32_t index, Deadline deadline,
                                        StopQuery& stop) {
  Slot& slot = record->slots[index];
  for (;;) {
    // Reading the wake word before checking the state means a notify landing between the check and
    // the sleep changes the word, and the sleep returns at once.
    const uint32_t seen = wake_seen(record->wake);
    if (state_of(slot) == kNotified) break;
    const WaitEnd end = sleep_on(record->wake, seen, deadline, stop, false);
    if (end == WaitEnd::Again) continue;
    Guard guard(record, nullptr);
    if (!guard.ok()) return Err{LockError::pthread(EINVAL)};
    const bool notified = state_of(slot) == kNotified;
    slot = Slot{};
    // A notification that arrived together with the timeout is still reported as Notified.
    if (end == WaitEnd::TimedOut) return notified ? Woken::Notified : Woken::TimedOut;
    // Stopped: a notification that reached us goes to somebody else.
    if (notified && notify_locked(record, 1, index) > 0) wake_all(record->wake);
    return Woken::Stopped;
  }
  Guard guard(record, nullptr);
  if (!guard.ok()) return Err{LockError::pthread(EINVAL)};
  slot = Slot{};
  return Woken::Notified;
}

uint32_t condition_notify(SyncRecord* record, uint32_t n) {
  uint32_t done = 0;
  {
    Guard guard(record, nullptr);
    if (!guard.ok()) return 0;
    done = notify_locked(record, n, kSlotCount);
  }
  if (done > 0) wake_all(record->wake);
  return done;
}

}  // namespace vesk::sync
