// The named lock: recovery from dead holders, self-deadlock refusal, the guard
// against half-created records, and concurrent creation of one new name.

#include "lock/named_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "test_support.h"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using test::Child;
using test::ExitedCleanly;
using test::ShmName;
using test::Watchdog;

NamedLock open_lock(const ShmName& name) {
  auto opened = NamedLock::open(name.str());
  if (!opened) ADD_FAILURE() << opened.error().text();
  return std::move(opened).value();
}

TEST(NamedLock, KilledHolderHandsOverWithOwnerDied) {
  Watchdog watchdog(30);
  ShmName name;
  NamedLock lock = open_lock(name);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  Child holder([&] {
    auto mine = NamedLock::open(name.str());
    if (!mine || !mine->acquire()) return 1;
    char byte = 1;
    (void)::write(ready[1], &byte, 1);
    ::pause();
    return 0;
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto busy = lock.try_acquire();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code(), EBUSY);
  holder.kill_and_reap();
  auto taken = lock.acquire();
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken.value(), Locked::OwnerDied);
  ASSERT_TRUE(lock.release().ok());
  auto again = lock.try_acquire();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), Locked::Clean);
  ASSERT_TRUE(lock.release().ok());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(NamedLock, HolderNeverWaitsOnItself) {
#if defined(__SANITIZE_THREAD__)
  // Releasing through a second mapping of the lock, and from a thread that
  // does not hold it (to see EPERM), are both what the thread sanitizer
  // reports, by design: it keys mutexes by address and tracks their owners.
  GTEST_SKIP() << "releases the thread sanitizer rightly reports";
#endif
  Watchdog watchdog(30);
  ShmName name;
  NamedLock first = open_lock(name);
  NamedLock second = open_lock(name);
  ASSERT_TRUE(first.acquire().ok());
  for (const NamedLock* handle : {&first, &second}) {
    auto nested = handle->try_acquire();
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error().code(), EDEADLK);
    auto blocking = handle->acquire();
    ASSERT_FALSE(blocking.ok());
    EXPECT_EQ(blocking.error().code(), EDEADLK);
  }
  // Another thread is not the holder: it sees the lock busy.
  std::thread([&] {
    auto other = second.try_acquire();
    EXPECT_EQ(other.error().code(), EBUSY);
    auto release = second.release();
    EXPECT_EQ(release.error().code(), EPERM);
  }).join();
  ASSERT_TRUE(second.release().ok());
}

// A thread takes the lock through a handle it then destroys and ends: the
// mapping must outlive the handle so the kernel can mark the lock owner-dead.
TEST(NamedLock, HandleDestroyedByAHolderThatEnds) {
  Watchdog watchdog(30);
  ShmName name;
  std::thread([&] {
    NamedLock transient = open_lock(name);
    ASSERT_TRUE(transient.acquire().ok());
  }).join();
  NamedLock lock = open_lock(name);
  std::atomic<int> outcome{-1};
  std::thread waiter([&] {
    auto taken = lock.acquire();
    outcome = taken.ok() && taken.value() == Locked::OwnerDied ? 1 : 0;
    if (taken.ok()) (void)lock.release();
  });
  for (int i = 0; i < 500 && outcome < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (outcome < 0) {
    waiter.detach();  // stuck for good: the fault this test exists for
    FAIL() << "the lock never became owner-dead";
  }
  waiter.join();
  EXPECT_EQ(outcome, 1);
}

// Attachers must wait for a record that is short or whose mutex is not
// initialised yet, instead of using it.
TEST(NamedLock, AttacherWaitsForAHalfCreatedRecord) {
  Watchdog watchdog(30);
  ShmName name;
  const int fd = ::shm_open(name.str().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 100), 0);  // shorter than a record
  Child creator([&] {
    ::usleep(100'000);
    if (::ftruncate(fd, 4096) != 0) return 1;
    void* base = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return 1;
    ::usleep(100'000);
    return init_robust_mutex(static_cast<pthread_mutex_t*>(base)).ok() ? 0 : 1;
  });
  const auto start = std::chrono::steady_clock::now();
  NamedLock lock = open_lock(name);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_TRUE(ExitedCleanly(creator.wait_for(milliseconds(10'000))));
  ASSERT_TRUE(lock.acquire().ok());
  ASSERT_TRUE(lock.release().ok());
  ::close(fd);
}

TEST(NamedLock, ManyProcessesCreateOneNewNameAtOnce) {
  Watchdog watchdog(30);
  ShmName name;
  // A shared counter incremented non-atomically under the lock: any
  // exclusion failure or unusable record shows up as a wrong total.
  auto* counter = static_cast<long*>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counter, MAP_FAILED);
  *counter = 0;
  constexpr int kProcesses = 16;
  constexpr int kRounds = 200;
  std::vector<Child> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.emplace_back([&] {
      auto lock = NamedLock::open(name.str());
      if (!lock) return 2;
      for (int i = 0; i < kRounds; ++i) {
        if (!lock->acquire()) return 3;
        const long seen = *counter;
        std::this_thread::yield();
        *counter = seen + 1;
        if (!lock->release()) return 4;
      }
      return 0;
    });
  }
  for (Child& child : children) EXPECT_TRUE(ExitedCleanly(child.wait_for(milliseconds(60'000))));
  EXPECT_EQ(*counter, long{kProcesses} * kRounds);
  ::munmap(counter, 4096);
}

TEST(NamedLock, OpenErrors) {
  auto empty = NamedLock::open("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "Nix error: EINVAL: Invalid argument");
  auto nul = NamedLock::open(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text(), "CString error: nul byte found in provided data at position: 2");
}

}  // namespace
}  // namespace vesk
