// Condition variables that survive killed waiters: each waiter takes a slot
// in the record, and notify(n) marks the n oldest live waiters notified.
//
// Fields (sync_record.h): a = the next ticket, slots = waiters {pid,
// ticket << 2 | state, start}, state 1 waiting or 2 notified. The user's lock
// is not here: the caller releases it after enlisting and takes it back after
// the wait (veskline.Condition does). A waiter that dies leaves a slot that
// notify skips (and frees) once it finds the process dead, so notify(n)
// still reaches n live waiters; a slot of the caller's own process is never
// checked. A waiter interrupted after it was notified passes its
// notification on to the oldest other waiter.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "os/wait.h"
#include "sync/sync_record.h"

namespace vesk::sync {

// A waiter's place; ENOSPC when every slot holds a live waiter.
Result<uint32_t, LockError> condition_enlist(SyncRecord* record);

enum class Woken { Notified, TimedOut, Stopped };

// Waits until the waiter in `slot` is notified, then frees the slot.
Result<Woken, LockError> condition_wait(SyncRecord* record, uint32_t slot, Deadline deadline,
                                        StopQuery& stop);

// Marks up to n waiters notified and wakes them; returns how many.
uint32_t condition_notify(SyncRecord* record, uint32_t n);

}  // namespace vesk::sync
