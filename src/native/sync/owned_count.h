// Owned counts: the semaphore, with the units each process holds recorded
// under its pid and start time, so a dead holder's units come back.
//
// Fields of the record (sync_record.h): a = value (units free), b = units
// taken while the table had no free slot (untracked), param = initial value,
// flags = kBounded / kSignalling, slots = {pid, units held, start}.
//
// Who owns a unit:
//   - acquire records the unit under the calling process;
//   - release by a process that holds a unit gives that unit back;
//   - release by a process that holds none: a bounded semaphore takes the
//     unit from another holder (untracked units first) so that value +
//     untracked + held units is always the initial value; an unbounded one
//     becomes a signalling semaphore for the rest of its life: its table is
//     cleared and nothing is recorded any more, since a unit posted by one
//     process and taken by another belongs to nobody.
// A holder found dead (when a taker finds no unit free, or get_value finds
// units out) has its units added back to the value.
//
// A process killed under the guard leaves value and table out of step; the
// next guard holder recomputes value = initial - untracked - held units (in
// a signalling semaphore the value is one word, always whole).
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "os/wait.h"
#include "sync/sync_record.h"

namespace vesk::sync {

inline constexpr uint32_t kBounded = 1;
inline constexpr uint32_t kSignalling = 2;

// The maximum value, as the record's 32-bit count allows.
inline constexpr uint64_t kMaxSemaphoreValue = 0x7fff'ffff;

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

// Guard repair (see Guard).
void repair_count(SyncRecord* record);

}  // namespace vesk::sync
