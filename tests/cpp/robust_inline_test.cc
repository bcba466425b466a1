// The inline take and release against glibc's own: one robust list both
// keep, held mutexes the kernel finds when the holder dies, sleepers woken.
// (Named outside the thread sanitizer's suite: there the inline path is off.)
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "os/robust_mutex.h"
#include "sync/inline_lock.h"
#include "test_support.h"

namespace vesk::sync {
namespace {

using std::chrono::milliseconds;
using test::Child;
using test::Pipe;
using test::Watchdog;

constexpr int kMutexes = 6;

// Robust mutexes in memory another process shares.
struct SharedMutexes {
  pthread_mutex_t* m = nullptr;
  SharedMutexes() {
    void* mapped = ::mmap(nullptr, sizeof(pthread_mutex_t) * kMutexes, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    m = static_cast<pthread_mutex_t*>(mapped);
    for (int i = 0; i < kMutexes; ++i) {
      if (!init_robust_mutex(&m[i]).ok()) m = nullptr;
    }
  }
  ~SharedMutexes() {
    if (m != nullptr) ::munmap(m, sizeof(pthread_mutex_t) * kMutexes);
  }
};

// The entries of the calling thread's robust list, walked as the kernel
// walks it, with every back pointer checked on the way.
std::set<uintptr_t> robust_entries(bool* sound) {
  robust_list_head* head = detail::thread_head;
  std::set<uintptr_t> entries;
  *sound = head != nullptr && head->list_op_pending == nullptr;
  uintptr_t prev = reinterpret_cast<uintptr_t>(head);
  uintptr_t entry = reinterpret_cast<uintptr_t>(head->list.next);
  for (int steps = 0; *sound && entry != reinterpret_cast<uintptr_t>(head); ++steps) {
    if (steps > 64 || detail::prev_of(entry) != prev) *sound = false;
    entries.insert(entry);
    prev = entry;
    entry = detail::next_of(entry);
  }
  if (detail::prev_of(reinterpret_cast<uintptr_t>(head)) != prev) *sound = false;
  return entries;
}

TEST(InlineLock, ShapeOfGlibcsRobustListIsConfirmed) {
  // Off only where the C library is not glibc or a thread sanitizer runs;
  // elsewhere an unconfirmed shape silently costs every Lock its speed.
  (void)self_tid();
  EXPECT_TRUE(detail::inline_locks);
}

TEST(InlineLock, TakesAndReleasesMixWithGlibcsInAnyOrder) {
  ASSERT_TRUE(detail::inline_locks);
  SharedMutexes shared;
  ASSERT_NE(shared.m, nullptr);
  bool sound = false;
  const std::set<uintptr_t> before = robust_entries(&sound);
  ASSERT_TRUE(sound);
  std::mt19937 rng(11);
  bool held[kMutexes] = {};
  for (int step = 0; step < 4000; ++step) {
    const int i = static_cast<int>(rng() % kMutexes);
    const bool use_inline = (rng() & 1) != 0;
    pthread_mutex_t* mutex = &shared.m[i];
    if (!held[i]) {
      if (use_inline) {
        ASSERT_EQ(try_lock_inline(mutex), Inline::Done) << step;
      } else {
        ASSERT_EQ(pthread_mutex_trylock(mutex), 0) << step;
      }
    } else {
      // Held: the other side sees it busy, then it is released.
      ASSERT_EQ(try_lock_inline(mutex), Inline::Busy) << step;
      if (use_inline) {
        ASSERT_EQ(unlock_inline(mutex), Inline::Done) << step;
      } else {
        ASSERT_EQ(pthread_mutex_unlock(mutex), 0) << step;
      }
    }
    held[i] = !held[i];
    std::set<uintptr_t> expected = before;
    for (int j = 0; j < kMutexes; ++j) {
      if (held[j]) expected.insert(detail::entry_of(&shared.m[j]));
    }
    ASSERT_EQ(robust_entries(&sound), expected) << step;
    ASSERT_TRUE(sound) << step;
  }
  for (int j = 0; j < kMutexes; ++j) {
    if (held[j]) {
      ASSERT_EQ(unlock_inline(&shared.m[j]), Inline::Done);
    }
    EXPECT_EQ(shared.m[j].__data.__nusers, 0u);
  }
  EXPECT_EQ(robust_entries(&sound), before);
  // Released: unlocking again is not for the inline path.
  EXPECT_EQ(unlock_inline(&shared.m[0]), Inline::Ask);
}

TEST(InlineLock, MutexesHeldByAKilledHolderAreFoundOwnerDead) {
  Watchdog watchdog(30);
  SharedMutexes shared;
  ASSERT_NE(shared.m, nullptr);
  Pipe ready;
  // Taken alternately inline and by glibc, then two released out of order:
  // the kernel must find exactly the four still held on the list.
  Child holder([&] {
    for (int i = 0; i < kMutexes; ++i) {
      const bool ok = i % 2 == 0 ? try_lock_inline(&shared.m[i]) == Inline::Done
                                 : pthread_mutex_trylock(&shared.m[i]) == 0;
      if (!ok) return 1;
    }
    if (unlock_inline(&shared.m[1]) != Inline::Done) return 2;
    if (unlock_inline(&shared.m[4]) != Inline::Done) return 3;
    ready.signal();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(ready.wait_signal(milliseconds(10'000)));
  holder.kill_and_reap();
  for (int i = 0; i < kMutexes; ++i) {
    const int code = pthread_mutex_trylock(&shared.m[i]);
    EXPECT_EQ(code, i == 1 || i == 4 ? 0 : EOWNERDEAD) << i;
    if (code == EOWNERDEAD) pthread_mutex_consistent(&shared.m[i]);
    if (code == 0 || code == EOWNERDEAD) {
      EXPECT_EQ(unlock_inline(&shared.m[i]), Inline::Done);
    }
  }
}

TEST(InlineLock, ReleaseWakesAGlibcSleeper) {
  Watchdog watchdog(30);
  SharedMutexes shared;
  ASSERT_NE(shared.m, nullptr);
  pthread_mutex_t* mutex = &shared.m[0];
  ASSERT_EQ(try_lock_inline(mutex), Inline::Done);
  Pipe taken;
  Child sleeper([&] {
    if (pthread_mutex_lock(mutex) != 0) return 1;
    taken.signal();
    return pthread_mutex_unlock(mutex) == 0 ? 0 : 2;
  });
  // Until the sleeper has marked the word, there is nobody to wake.
  ASSERT_TRUE(test::eventually(
      [&] {
        return (__atomic_load_n(&mutex->__data.__lock, __ATOMIC_ACQUIRE) & FUTEX_WAITERS) != 0;
      },
      milliseconds(10'000)));
  ASSERT_EQ(unlock_inline(mutex), Inline::Done);
  EXPECT_TRUE(taken.wait_signal(milliseconds(10'000)));
  EXPECT_TRUE(test::ExitedCleanly(sleeper.wait_for(milliseconds(10'000))));
}

}  // namespace
}  // namespace vesk::sync
