// Events: one flag word and the record's wake word; no guard, no owner.
//
// Fields (sync_record.h): a = the flag. set() stores the flag and bumps the
// wake word, making a system call only when somebody may be asleep and the
// flag was clear; is_set() is one load. A process killed anywhere leaves the
// flag either set or not, and at most a raised sleeper flag.
#pragma once

#include "base/clock.h"
#include "os/wait.h"
#include "sync/sync_record.h"

namespace vesk::sync {

inline bool event_is_set(const SyncRecord* record) {
  return record->a.load(std::memory_order_acquire) != 0;
}

void event_set(SyncRecord* record);
void event_clear(SyncRecord* record);

// True once the flag is set; false when the deadline passed first. Stopped
// comes back as `stopped` = true (and false).
bool event_wait(SyncRecord* record, Deadline deadline, StopQuery& stop, bool* stopped);

}  // namespace vesk::sync
