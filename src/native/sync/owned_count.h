// Owned counts: the semaphore, with the units each process holds recorded
// under its pid and start time, so a dead holder's units come back; taken
// and given without a lock, so a take or give makes no system call.
//
// Fields of the record (sync_record.h): state (below), param = initial value,
// flags = kBounded / kSignalling, slots = CountSlot[kCountSlots].
//
// state, one 64-bit word:  value (units free, low 32 bits) | pending << 32.
// pending names the one update of a slot that goes with the last change of
// the value: {slot index (8 bits), what it does (2 bits), the slot's update
// number after it (22 bits)}, or kNoPending. Every change of the value is one
// compare-and-swap of the state, made only once the pending update is in its
// slot (the slot's update number says whether it is), naming its own.
//   - Take and Give are the slot owner's own: the owner writes the slot right
//     after its change of the state (a plain store, so a take or give costs
//     one atomic operation, as an unowned semaphore's does). Another process
//     that finds one not yet written waits for the owner, or writes it by
//     compare-and-swap once the owner is dead.
//   - TakeOver (a bounded semaphore's release by a process holding no unit)
//     and Reclaim (a dead owner's units back) are written by compare-and-swap
//     by whoever finds them pending.
// So a process killed between changing the value and writing its slot
// leaves a state whose next user writes it, and value + the units held in
// all slots is always the initial value.
//
// A slot, 16 bytes: owner = pid | low 32 bits of the start time << 32 (0:
// free), counts = units held | update number << 32. A process claims a free
// slot once (by compare-and-swap) and keeps it; a dead owner's slot is freed
// by whoever gives its units back (after the pending update, so a slot is
// never reused with an update of its last owner still to come). The last
// slot has no owner: it counts units taken while every other slot was
// claimed, which no death gives back, like the units of a semaphore without
// owners.
//
// Who owns a unit:
//   - acquire records the unit under the calling process;
//   - release by a process that holds a unit gives that unit back;
//   - release by a process that holds none: a bounded semaphore takes the
//     unit from another holder (untracked units first) so that the sum stays
//     whole; an unbounded one becomes a signalling semaphore for the rest of
//     its life: slots are no longer read or written, since a unit posted by
//     one process and taken by another belongs to nobody.
// A holder found dead (when a taker finds no unit free, or get_value finds
// units out) has its units added back to the value.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "os/wait.h"
#include "sync/sync_record.h"

namespace vesk::sync {

inline constexpr uint32_t kBounded = 1;
inline constexpr uint32_t kSignalling = 2;

// The maximum value, as the state's 32-bit value allows.
inline constexpr uint64_t kMaxSemaphoreValue = 0x7fff'ffff;

struct CountSlot {
  std::atomic<uint64_t> owner;
  std::atomic<uint64_t> counts;
};
static_assert(sizeof(CountSlot) == 16);
inline constexpr uint32_t kCountSlots = (kRecordSize - kSlotsOffset) / sizeof(CountSlot);  // 248
inline constexpr uint32_t kUntrackedSlot = kCountSlots - 1;

inline CountSlot* count_slots(SyncRecord* record) {
  return reinterpret_cast<CountSlot*>(record->slots);
}

// The pending update named in the state.
enum class SlotUpdate : uint32_t { Take = 0, Give = 1, TakeOver = 2, Reclaim = 3 };
inline constexpr uint32_t kNoPending = 0xff00'0000;
inline constexpr uint32_t kUpdateMask = (1u << 22) - 1;

constexpr uint32_t pending_of(uint32_t slot, SlotUpdate what, uint32_t number) {
  return slot << 24 | static_cast<uint32_t>(what) << 22 | (number & kUpdateMask);
}
constexpr uint64_t state_of(uint32_t value, uint32_t pending) {
  return uint64_t{pending} << 32 | value;
}
constexpr uint32_t value_of(uint64_t state) {
  return static_cast<uint32_t>(state);
}
// The initial state of a semaphore of `value` units.
constexpr uint64_t initial_state(uint32_t value) {
  return state_of(value, kNoPending);
}

// A slot's owner word for a process.
constexpr uint64_t owner_of(ProcessIdentity who) {
  return uint64_t{static_cast<uint32_t>(who.start)} << 32 | who.pid;
}

// The step of a take or give by a slot's owner when nothing else is going
// on: the state names no update or this slot's last one, already written.
// Inline, so the uncontended call is one compare-and-swap and a store; false
// when anything else is the case (then take_unit/give_unit decide).
inline bool owner_step_now(SyncRecord* record, uint32_t hint, bool take) {
  uint64_t state = record->state.load(std::memory_order_seq_cst);
  const uint32_t value = value_of(state);
  if (hint >= kUntrackedSlot || (take ? value == 0 : value >= kMaxSemaphoreValue)) return false;
  if ((std::atomic_ref<uint32_t>(record->flags).load(std::memory_order_relaxed) & kSignalling) != 0)
    return false;
  CountSlot& slot = count_slots(record)[hint];
  if (slot.owner.load(std::memory_order_relaxed) != owner_of(self())) return false;
  const uint64_t counts = slot.counts.load(std::memory_order_acquire);
  const auto number = static_cast<uint32_t>(counts >> 32);
  const auto held = static_cast<uint32_t>(counts);
  if (!take && held == 0) return false;
  const auto pending = static_cast<uint32_t>(state >> 32);
  if (pending != kNoPending &&
      ((pending >> 24) != hint || (pending & kUpdateMask) != (number & kUpdateMask)))
    return false;
  const SlotUpdate what = take ? SlotUpdate::Take : SlotUpdate::Give;
  const uint64_t next = state_of(take ? value - 1 : value + 1, pending_of(hint, what, number + 1));
  if (!record->state.compare_exchange_strong(state, next, std::memory_order_seq_cst)) return false;
  slot.counts.store(uint64_t{number + 1} << 32 | (take ? held + 1 : held - 1),
                    std::memory_order_release);
  return true;
}

inline bool take_now(SyncRecord* record, uint32_t hint) {
  return owner_step_now(record, hint, true);
}
inline bool give_now(SyncRecord* record, uint32_t hint) {
  if (!owner_step_now(record, hint, false)) return false;
  wake_flagged(record->wake);
  return true;
}

enum class Take { Taken, TimedOut, Stopped };

// Takes one unit; with a passed deadline, does not wait. `hint` is the
// caller's guess at the index of its process's slot (any value will do; it
// is checked), updated when it was wrong.
Result<Take, LockError> take_unit(SyncRecord* record, Deadline deadline, StopQuery& stop,
                                  uint32_t* hint);

// Gives one unit back. EOVERFLOW: a bounded semaphore is full already.
Result<void, LockError> give_unit(SyncRecord* record, uint32_t* hint);

// Units free now, after dead holders' units are back (which reads /proc only
// while units are out).
uint32_t units_free(SyncRecord* record);

}  // namespace vesk::sync
