// How both ring protocols (ring_ops.cc, and the queue's operations over the
// same ring) touch a ring: the guard of its mutex, its positions, the
// capacity they may use and its length prefixes.
//
// Shared state is not trusted (see ring_ops.h): the capacity is the data
// size this process mapped, or 0 when the header disagrees; positions are
// reduced by it before any access; a prefix is four bytes at a position, and
// whoever reads one checks it against the range it reads before using it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "os/robust_mutex.h"
#include "os/wait.h"
#include "os/wake_word.h"
#include "ring/ring_layout.h"

namespace vesk {

// A record's length prefix: 32 bits, little-endian (the native order).
inline constexpr uint64_t kPrefixSize = sizeof(uint32_t);

// Positions are written only under the mutex; acquire keeps a reader that
// polls without it correct and costs nothing on x86-64.
inline uint64_t load_pos(const std::atomic<uint64_t>& pos) {
  return pos.load(std::memory_order_acquire);
}

// Seq_cst: a position is the commit point of a put or get, stored after the
// copy; a process killed before it leaves nothing visible.
inline void store_pos(std::atomic<uint64_t>& pos, uint64_t value) {
  pos.store(value, std::memory_order_seq_cst);
}

// The capacity an operation may use: the data size this process mapped, if
// the header (read once, here) agrees; any other value is damage and reads as
// 0, which every operation refuses as too small for a record.
inline uint64_t checked_capacity(const RingHandle& ring) {
  const uint64_t capacity = __atomic_load_n(&ring.header->capacity, __ATOMIC_RELAXED);
  return capacity == ring.data_size ? ring.data_size : 0;
}

// The prefix at `pos`; it may run past the end of the data region, where the
// mirror makes the four bytes contiguous. `capacity` is never 0 here.
inline uint32_t read_prefix(const std::byte* data, uint64_t pos, uint64_t capacity) {
  uint32_t length = 0;
  std::memcpy(&length, data + pos % capacity, kPrefixSize);
  return length;
}

// A failed lock as the ring reports it.
inline RingError ring_lock_error(LockError error) {
  if (error.code() == kLockTimedOut) return RingError::timed_out();
  if (error.code() == kLockStopped) return RingError::stopped();
  return RingError::mutex(error);
}

// The ring's mutex, held from a take until release() or destruction. The
// destructor's unlock covers every early return; release() is the one place
// whose unlock failure is reported. A dead holder's mutex is taken over
// silently: each protocol stores its commit points last, so what a killed
// holder left is consistent (the queue repairs its own state, queue_state.h).
class RingMutexGuard {
 public:
  // Waits until `deadline` or until `stop` says so.
  static Result<RingMutexGuard, LockError> take(pthread_mutex_t* mutex, Deadline deadline,
                                                StopQuery& stop) {
    if (auto locked = lock_robust_until(mutex, deadline, stop); !locked) return Err{locked.error()};
    return RingMutexGuard(mutex);
  }
  // Never waits: EBUSY when another thread holds it.
  static Result<RingMutexGuard, LockError> try_take(pthread_mutex_t* mutex) {
    if (auto locked = trylock_robust(mutex); !locked) return Err{locked.error()};
    return RingMutexGuard(mutex);
  }
  // Waits while its holder runs; kLockHeld once a holder that does not run
  // kept it for `grace_ns` (see lock_robust_briefly).
  static Result<RingMutexGuard, LockError> take_briefly(pthread_mutex_t* mutex, int64_t grace_ns,
                                                        StopQuery& stop) {
    if (auto locked = lock_robust_briefly(mutex, grace_ns, stop); !locked)
      return Err{locked.error()};
    return RingMutexGuard(mutex);
  }

  RingMutexGuard(RingMutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  RingMutexGuard& operator=(RingMutexGuard&&) = delete;
  RingMutexGuard(const RingMutexGuard&) = delete;
  RingMutexGuard& operator=(const RingMutexGuard&) = delete;
  ~RingMutexGuard() {
    if (mutex_ != nullptr) (void)unlock_robust(mutex_);
  }

  // Waits on `word` once (see wake_wait). On failure the mutex is no longer
  // held.
  Result<void, RingError> wait(WakeWord* word, Deadline deadline, StopQuery& stop) {
    auto waited = wake_wait(word, mutex_, deadline, stop);
    if (waited && waited.value() == WaitEnd::Again) return {};
    mutex_ = nullptr;
    if (!waited) return Err{RingError::mutex(waited.error())};
    return Err{waited.value() == WaitEnd::TimedOut ? RingError::timed_out() : RingError::stopped()};
  }

  Result<void, RingError> release() {
    if (auto unlocked = unlock_robust(std::exchange(mutex_, nullptr)); !unlocked)
      return Err{RingError::mutex(unlocked.error())};
    return {};
  }

 private:
  explicit RingMutexGuard(pthread_mutex_t* mutex) : mutex_(mutex) {}
  pthread_mutex_t* mutex_;
};

// Wakes every waiter on `word`.
inline Result<void, RingError> wake_all(WakeWord* word) {
  if (auto woke = wake_broadcast(word); !woke) return Err{RingError::cond(woke.error())};
  return {};
}

}  // namespace vesk
