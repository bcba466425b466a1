// Barriers: parties arrive, the last one trips the barrier; a party that dies
// while the others wait breaks it.
//
// Fields (sync_record.h): param = parties, a = parties arrived in this
// generation, b = state (filling, tripping: the last party runs the action,
// broken), c = generation, slots[0, 232) = the arrived parties {pid,
// generation, start}, slots[232, 248) = how the last 16 generations ended
// {generation, tripped or broken}.
//
// Waiting parties sleep on the wake word in short slices and, at each, look
// at the other arrived parties (and the one running the action): one found
// dead breaks the barrier, so the others learn of it within milliseconds.
// A party killed under the guard breaks the barrier too (the guard repair).
// A generation ends by tripping or breaking, never otherwise; its outcome is
// written before the generation moves on, so a waiter that wakes late reads
// how its own generation ended.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "os/wait.h"
#include "sync/sync_record.h"

namespace vesk::sync {

inline constexpr uint32_t kTrackedParties = kSlotCount - 16;
// How often a waiting party looks for dead ones.
inline constexpr int64_t kBarrierWatchNs = 2'000'000;

struct Arrival {
  enum Outcome { Passed, RunAction, Broken, TimedOut, Stopped } outcome;
  uint32_t index = 0;       // arrival order, 0 first; the last party has parties - 1
  uint32_t generation = 0;  // for finish_action
};

// Waits at the barrier. With `has_action`, the last party gets RunAction
// instead of tripping: it runs the action, then calls finish_action. A
// deadline that passes breaks the barrier (TimedOut); Stopped leaves it as
// if this party had never arrived.
Result<Arrival, LockError> barrier_wait(SyncRecord* record, bool has_action, Deadline deadline,
                                        StopQuery& stop);
// Trips the barrier (ok) or breaks it (the action failed).
void finish_action(SyncRecord* record, uint32_t generation, bool ok);

void barrier_reset(SyncRecord* record);
void barrier_abort(SyncRecord* record);
uint32_t barrier_waiting(const SyncRecord* record);
bool barrier_broken(const SyncRecord* record);

void repair_barrier(SyncRecord* record);

}  // namespace vesk::sync
