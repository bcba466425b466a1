// Locks on a record's robust mutex, plain and recursive, with the checks that
// need the caller's thread id made without a system call.
//
// A recursive lock keeps its depth in the record (`depth`), written only by
// the thread that holds the mutex; a holder killed at any depth leaves the
// mutex owner-dead, and the next acquirer takes it over with depth 1.
#pragma once

#include <linux/futex.h>
#include <pthread.h>

#include <cstdint>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "os/robust_mutex.h"
#include "os/wait.h"
#include "sync/sync_record.h"

namespace vesk::sync {

inline uint32_t mutex_word(const pthread_mutex_t* mutex) {
  return static_cast<uint32_t>(__atomic_load_n(&mutex->__data.__lock, __ATOMIC_ACQUIRE));
}
// Whether the calling thread holds it (a dead holder's word carries
// FUTEX_OWNER_DIED, and the kernel clears its id).
inline bool held_by_me(const pthread_mutex_t* mutex) {
  const uint32_t word = mutex_word(mutex);
  return (word & FUTEX_OWNER_DIED) == 0 && (word & FUTEX_TID_MASK) == self_tid();
}
inline bool held_by_anyone(const pthread_mutex_t* mutex) {
  const uint32_t word = mutex_word(mutex);
  return (word & FUTEX_TID_MASK) != 0 && (word & FUTEX_OWNER_DIED) == 0;
}

// Recursive acquire: Clean or OwnerDied as lock_robust_until, re-entry counts
// as Clean. Errors as lock_robust_until (EBUSY for a passed deadline).
Result<Locked, LockError> rlock_acquire(SyncRecord* record, Deadline deadline, StopQuery& stop,
                                        bool block);
// EPERM when the calling thread does not hold it.
Result<void, LockError> rlock_release(SyncRecord* record);
// Releases every level at once and says how many there were (for a
// condition's wait); EPERM when not held.
Result<uint32_t, LockError> rlock_release_all(SyncRecord* record);
// Takes it back at `depth` after rlock_release_all; never gives up.
Result<Locked, LockError> rlock_restore(SyncRecord* record, uint32_t depth);

}  // namespace vesk::sync
