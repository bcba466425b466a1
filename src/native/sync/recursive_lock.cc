/*
 * Recursive locking on a record's robust mutex, with the nesting depth kept in the record. Acquire
 * tries the mutex without waiting first; on EBUSY, a mutex already held by this thread counts as
 * re-entry, otherwise it waits if `block` allows. Release lowers the depth and unlocks at the last
 * level, while release_all and restore drop and retake every level at once around a wait.
 */
#include "sync/recursive_lock.h"

#include <cerrno>

namespace vesk::sync {

Result<Locked, LockError> rlock_acquire(SyncRecord* record, Deadline deadline, StopQuery& stop,
                                        bool block) {
  auto locked = trylock_robust(&record->mutex);
  if (!locked && locked.error().code() == EBUSY) {
    if (held_by_me(&record->mutex)) {
      // Only the holder writes depth, so relaxed order suffices here.
      record->depth.store(record->depth.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
      return Locked::Clean;
    }
    if (!block) return locked;
    locked = lock_robust_until(&record->mutex, deadline, stop);
  }
  // Both a fresh take and an owner-dead takeover start at depth 1.
  if (locked) record->depth.store(1, std::memory_order_relaxed);
  return locked;
}

Result<void, LockError> rlock_release(SyncRecord* record) {
  if (!held_by_me(&record->mutex)) return Err{LockError::pthread(EPERM)};
  const uint32_t depth = record->depth.load(std::memory_order_relaxed);
  if (depth > 1) {
    record->depth.store(depth - 1, std::memory_order_relaxed);
    return {};
  }
  record->depth.store(0, std::memory_order_relaxed);
  return unlock_robust(&record->mutex);
}

Result<uint32_t, LockError> rlock_release_all(SyncRecord* record) {
  if (!held_by_me(&record->mutex)) return Err{LockError::pthread(EPERM)};
  const uint32_t depth = record->depth.load(std::memory_order_relaxed);
  record->depth.store(0, std::memory_order_relaxed);
  if (auto unlocked = unlock_robust(&record->mutex); !unlocked) return Err{unlocked.error()};
  // Reports at least one level, so rlock_restore never stores 0.
  return depth == 0 ? 1u : depth;
}

Result<Locked, LockError> rlock_restore(SyncRecord* record, uint32_t depth) {
  auto locked = lock_robust(&record->mutex);
  if (locked) record->depth.store(depth == 0 ? 1 : depth, std::memory_order_relaxed);
  return locked;
}

}  // namespace vesk::sync
