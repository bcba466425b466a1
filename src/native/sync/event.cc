/*
 * Waiters read the wake word, then the flag, and sleep only if it is still clear, so a set in
 * between is never missed.
 */
#include "sync/event.h"

namespace vesk::sync {

void event_set(SyncRecord* record) {
  // Already set: skipping avoids a needless wake.
  if (record->a.load(std::memory_order_acquire) != 0) return;
  record->a.store(1, std::memory_order_seq_cst);
  wake_all(record->wake);
}

void event_clear(SyncRecord* record) {
  record->a.store(0, std::memory_order_seq_cst);
}

bool event_wait(SyncRecord* record, Deadline deadline, StopQuery& stop, bool* stopped) {
  *stopped = false;
  bool spin = true;
  for (;;) {
    const uint32_t seen = wake_seen(record->wake);
    if (record->a.load(std::memory_order_seq_cst) != 0) return true;
    switch (sleep_on(record->wake, seen, deadline, stop, spin)) {
      case WaitEnd::Again:
        break;
      case WaitEnd::TimedOut:
        // The flag may have been set right at the deadline, so it is checked once more.
        return record->a.load(std::memory_order_seq_cst) != 0;
      case WaitEnd::Stopped:
        *stopped = true;
        return false;
    }
    spin = false;
  }
}

}  // namespace vesk::sync
