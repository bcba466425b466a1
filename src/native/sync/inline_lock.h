// The uncontended take and release of a record's robust mutex, inline: what
// glibc's pthread_mutex_trylock and pthread_mutex_unlock do for a free mutex
// and for one held with nobody asleep on it, without their dispatch over
// every mutex kind (two thirds of an uncontended Lock acquire and release).
//
// Both keep glibc's protocol to the letter, so either side may release what
// the other took, in this thread or another process: the word (holder's
// thread id, FUTEX_WAITERS, FUTEX_OWNER_DIED), __owner, __nusers, __count,
// and the thread's robust list, which the kernel walks when the thread dies.
// That list is glibc's, registered with set_robust_list: a ring of entries
// linked through each mutex's __list, every pointer aimed at an entry's
// __list.__next, the head itself one entry, and list_op_pending naming the
// mutex mid-change. So a thread killed between any two steps below leaves
// the mutex either free or marked owner-dead by the kernel, as with glibc.
//
// Each process checks once, on mutexes of its own, that glibc keeps its list
// this way; where it does not (another C library, a thread sanitizer that
// must see every lock), both return Ask and the caller asks the C library.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sync/sync_record.h"

namespace vesk::sync {

enum class Inline { Done, Busy, Ask };

// The functions below are always inlined: the wheels' compiler (clang)
// otherwise keeps them as calls of their own, the cost they exist to save.

namespace detail {
// Set once at load: glibc's robust list has the shape described above.
extern bool inline_locks;

inline constexpr uintptr_t kEntryBit = 1;  // marks a priority-inheriting entry
inline constexpr int kNotRecoverable = 0x7ffffffe;

inline uintptr_t entry_of(pthread_mutex_t* mutex) {
  return reinterpret_cast<uintptr_t>(&mutex->__data.__list.__next);
}
// An entry's __prev, which sits just before the __next its pointers aim at
// (for the head, the slot glibc keeps before it).
inline uintptr_t& prev_of(uintptr_t entry) {
  return *reinterpret_cast<uintptr_t*>((entry & ~kEntryBit) - sizeof(void*));
}
inline uintptr_t& next_of(uintptr_t entry) {
  return *reinterpret_cast<uintptr_t*>(entry & ~kEntryBit);
}

[[gnu::always_inline]] inline Inline try_lock(pthread_mutex_t* mutex, uint32_t me,
                                              robust_list_head* head) {
  int* word = &mutex->__data.__lock;
  const int seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  if (seen != 0) {
    // Held, and its holder alive: glibc would say EBUSY too.
    if ((seen & FUTEX_TID_MASK) != 0 && (seen & FUTEX_OWNER_DIED) == 0) return Inline::Busy;
    return Inline::Ask;
  }
  const uintptr_t entry = entry_of(mutex);
  head->list_op_pending = reinterpret_cast<robust_list*>(entry);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  int expected = 0;
  if (!__atomic_compare_exchange_n(word, &expected, static_cast<int>(me), false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED)) {
    head->list_op_pending = nullptr;
    return Inline::Ask;
  }
  if (mutex->__data.__owner == kNotRecoverable) [[unlikely]] {
    // Never made so by us; give it back untouched and let glibc report it.
    if ((__atomic_exchange_n(word, 0, __ATOMIC_RELEASE) & FUTEX_WAITERS) != 0)
      ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    head->list_op_pending = nullptr;
    return Inline::Ask;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const uintptr_t first = reinterpret_cast<uintptr_t>(head->list.next);
  prev_of(first) = entry;
  mutex->__data.__list.__next = reinterpret_cast<__pthread_list_t*>(first);
  mutex->__data.__list.__prev = reinterpret_cast<__pthread_list_t*>(head);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  head->list.next = reinterpret_cast<robust_list*>(entry);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  head->list_op_pending = nullptr;
  mutex->__data.__owner = static_cast<int>(me);
  ++mutex->__data.__nusers;
  mutex->__data.__count = 1;
  return Inline::Done;
}

[[gnu::always_inline]] inline Inline unlock(pthread_mutex_t* mutex, uint32_t me,
                                            robust_list_head* head) {
  int* word = &mutex->__data.__lock;
  // Held by this thread and consistent; anything else is for glibc (a
  // wrong caller, a takeover not yet marked consistent).
  const int seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  if ((seen & (FUTEX_TID_MASK | FUTEX_OWNER_DIED)) != static_cast<int>(me) ||
      mutex->__data.__owner != static_cast<int>(me))
    return Inline::Ask;
  const uintptr_t entry = entry_of(mutex);
  head->list_op_pending = reinterpret_cast<robust_list*>(entry);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const uintptr_t next = reinterpret_cast<uintptr_t>(mutex->__data.__list.__next);
  const uintptr_t prev = reinterpret_cast<uintptr_t>(mutex->__data.__list.__prev);
  prev_of(next) = prev;
  next_of(prev) = next;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  mutex->__data.__list.__prev = nullptr;
  mutex->__data.__list.__next = nullptr;
  mutex->__data.__owner = 0;
  --mutex->__data.__nusers;
  // Whoever marked the word sleeps: wake one, as glibc does.
  if ((__atomic_exchange_n(word, 0, __ATOMIC_RELEASE) & FUTEX_WAITERS) != 0)
    ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  head->list_op_pending = nullptr;
  return Inline::Done;
}
}  // namespace detail

// The calling thread's robust list head, with its id in `me`; null where
// the inline path is off (glibc's list unconfirmed, or no head known).
[[gnu::always_inline]] inline robust_list_head* inline_thread(uint32_t* me) {
  if (!detail::inline_locks) return nullptr;
  *me = self_tid();
  return detail::thread_head;
}

// Takes `mutex` if it is free: Done (held, as pthread_mutex_trylock's 0),
// Busy (a live holder has it: EBUSY), or Ask (anything else, for
// pthread_mutex_trylock to decide, owner-dead takeovers among them).
[[gnu::always_inline]] inline Inline try_lock_inline(pthread_mutex_t* mutex) {
  uint32_t me = 0;
  robust_list_head* head = inline_thread(&me);
  return head == nullptr ? Inline::Ask : detail::try_lock(mutex, me, head);
}

// Releases `mutex` if this thread holds it cleanly: Done, or Ask for
// pthread_mutex_unlock to decide (never Busy).
[[gnu::always_inline]] inline Inline unlock_inline(pthread_mutex_t* mutex) {
  uint32_t me = 0;
  robust_list_head* head = inline_thread(&me);
  return head == nullptr ? Inline::Ask : detail::unlock(mutex, me, head);
}

}  // namespace vesk::sync
