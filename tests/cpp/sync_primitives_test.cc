// The synchronization records: what a process killed in the middle of an
// update leaves (the guard's repair), recursive locks killed at depth, and
// exclusion, wake-ups and notify counts across threads.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sync/barrier.h"
#include "sync/condition.h"
#include "sync/event.h"
#include "sync/owned_count.h"
#include "sync/recursive_lock.h"
#include "sync/sync_open.h"
#include "test_support.h"

namespace vesk::sync {
namespace {

using std::chrono::milliseconds;
using test::Child;
using test::Pipe;
using test::ShmName;
using test::Watchdog;

SyncHandle open_kind(const ShmName& name, SyncKind kind, uint64_t param, uint32_t flags = 0) {
  auto opened = open_sync(name.str(), kind, param, flags);
  // Reports the error text as a non-fatal failure so its cause appears in the test log.
  if (!opened) ADD_FAILURE() << opened.error().text();
  return std::move(opened).value();
}

Deadline soon() {
  // One fixed, distant deadline, shared by the waits that are expected to succeed.
  return Deadline::after(10'000'000'000);
}

// What a process killed between changing the value and recording the unit
// in its slot leaves: the state names the slot update still to be made.
void change_value_only(SyncRecord* record, uint32_t index, SlotUpdate what, int delta) {
  const uint64_t state = record->state.load();
  // The slot's counts word, upper 32 bits plus one, gives the number stored in the pending marker.
  const uint64_t counts = count_slots(record)[index].counts.load();
  const uint32_t number = static_cast<uint32_t>(counts >> 32) + 1;
  // Only the value and the pending marker change; the slot's counts stay as before, as if the
  // process died between the two steps.
  record->state.store(state_of(value_of(state) + delta, pending_of(index, what, number)));
}

TEST(OwnedCount, HoldersKilledMidUpdateLeaveTheCountWhole) {
  Watchdog watchdog(30);
  ShmName name;
  // kBounded makes a give beyond the initial 5 units fail, which the EOVERFLOW check at the end
  // relies on.
  SyncHandle sem = open_kind(name, SyncKind::Semaphore, 5, kBounded);
  // One holder killed after taking its second unit's value, one after giving
  // one of its two back: the first's update is completed by the second's
  // next take, the second's by whoever comes next.
  const auto holder = [&](int takes, SlotUpdate half, int delta) {
    Pipe ready;
    Child child([&] {
      SyncHandle mine = open_kind(name, SyncKind::Semaphore, 5);
      uint32_t hint = 0;
      for (int i = 0; i < takes; ++i) {
        // hint receives the index of the slot the child recorded its units in, and
        // change_value_only then works on that slot.
        auto taken = take_unit(mine.record(), Deadline::at(0), never_stop(), &hint);
        if (!taken || taken.value() != Take::Taken) return 1;
      }
      // The first holder takes 1 unit and marks a second take (value - 1); the second takes 2 and
      // marks one give (value + 1).
      change_value_only(mine.record(), hint, half, delta);
      ready.signal();
      ::pause();
      return 0;
    });
    ASSERT_TRUE(ready.wait_signal(milliseconds(10'000)));
    child.kill_and_reap();
  };
  holder(1, SlotUpdate::Take, -1);
  holder(2, SlotUpdate::Give, +1);
  // Both dead: 2 + 1 units come back, never 1 + 2 + 2.
  EXPECT_EQ(units_free(sem.record()), 5u);
  uint32_t hint = 0;
  // All five units can be taken right after the repairs, and a sixth take then times out.
  for (int i = 0; i < 5; ++i) {
    auto taken = take_unit(sem.record(), Deadline::at(0), never_stop(), &hint);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken.value(), Take::Taken);
  }
  auto none = take_unit(sem.record(), Deadline::at(0), never_stop(), &hint);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), Take::TimedOut);
  // Five gives restore the bound, so the sixth returns EOVERFLOW.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(give_unit(sem.record(), &hint).ok());
  auto over = give_unit(sem.record(), &hint);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), EOVERFLOW);
}

TEST(OwnedCount, ThreadsNeverHoldMoreUnitsThanThereAre) {
  Watchdog watchdog(60);
  ShmName name;
  SyncHandle sem = open_kind(name, SyncKind::Semaphore, 2, kBounded);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      uint32_t hint = 0;
      for (int i = 0; i < 2000; ++i) {
        auto taken = take_unit(sem.record(), soon(), never_stop(), &hint);
        if (!taken || taken.value() != Take::Taken) {
          ADD_FAILURE() << "take failed";
          return;
        }
        // inside counts threads holding a unit right now, and most keeps the largest count ever
        // seen.
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        // On failure compare_exchange_weak reloads seen, so the loop ends when now is stored or
        // another thread has stored something at least as large.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        inside.fetch_sub(1);
        if (!give_unit(sem.record(), &hint)) ADD_FAILURE() << "give failed";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), 2);
  // All 8,000 takes were given back, so both units are free again.
  EXPECT_EQ(units_free(sem.record()), 2u);
}

TEST(RecursiveLock, HolderKilledAtDepthHandsOverAtDepthOne) {
  Watchdog watchdog(30);
  ShmName name;
  SyncHandle lock = open_kind(name, SyncKind::RLock, 0);
  Pipe ready;
  Child holder([&] {
    SyncHandle mine = open_kind(name, SyncKind::RLock, 0);
    for (int i = 0; i < 3; ++i) {
      if (!rlock_acquire(mine.record(), Deadline::never(), never_stop(), true)) return 1;
    }
    ready.signal();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(ready.wait_signal(milliseconds(10'000)));
  // The child's depth of 3 can be read through the parent's own mapping.
  EXPECT_EQ(lock.record()->depth.load(), 3u);
  holder.kill_and_reap();
  auto taken = rlock_acquire(lock.record(), soon(), never_stop(), true);
  ASSERT_TRUE(taken.ok());
  // The new holder gets OwnerDied and depth 1, not the dead holder's 3, so a single release frees
  // the lock.
  EXPECT_EQ(taken.value(), Locked::OwnerDied);
  EXPECT_EQ(lock.record()->depth.load(), 1u);
  ASSERT_TRUE(rlock_release(lock.record()).ok());
  EXPECT_FALSE(held_by_anyone(&lock.record()->mutex));
  auto again = rlock_release(lock.record());
  ASSERT_FALSE(again.ok());
  // Releasing a lock nobody holds gives EPERM.
  EXPECT_EQ(again.error().code(), EPERM);
}

TEST(Barrier, PartyKilledUnderTheGuardBreaksIt) {
  Watchdog watchdog(30);
  ShmName name;
  SyncHandle barrier = open_kind(name, SyncKind::Barrier, 3);
  Pipe ready;
  Child party([&] {
    SyncHandle mine = open_kind(name, SyncKind::Barrier, 3);
    // Arrives by hand, then is killed holding the guard.
    if (!lock_robust(&mine.record()->mutex)) return 1;
    mine.record()->a.store(1);
    ready.signal();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(ready.wait_signal(milliseconds(10'000)));
  party.kill_and_reap();
  // The next arrival finds the guard left by a dead owner and gets Broken instead of waiting for a
  // third party.
  auto arrival = barrier_wait(barrier.record(), false, soon(), never_stop());
  ASSERT_TRUE(arrival.ok());
  EXPECT_EQ(arrival->outcome, Arrival::Broken);
  EXPECT_TRUE(barrier_broken(barrier.record()));
  // Reset clears the broken state, and no arrivals remain counted.
  barrier_reset(barrier.record());
  EXPECT_FALSE(barrier_broken(barrier.record()));
  EXPECT_EQ(barrier_waiting(barrier.record()), 0u);
}

TEST(Barrier, ThreadsTripItGenerationAfterGeneration) {
  Watchdog watchdog(60);
  ShmName name;
  SyncHandle barrier = open_kind(name, SyncKind::Barrier, 3);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        auto arrival = barrier_wait(barrier.record(), false, soon(), never_stop());
        if (!arrival || arrival->outcome != Arrival::Passed) {
          ADD_FAILURE() << "round " << round;
          return;
        }
        passed.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 3 threads × 200 rounds give 600 passes, with no round broken.
  EXPECT_EQ(passed.load(), 600);
  EXPECT_FALSE(barrier_broken(barrier.record()));
}

TEST(Condition, NotifyWakesExactlyNWaitersOldestFirst) {
  Watchdog watchdog(60);
  ShmName name;
  SyncHandle cond = open_kind(name, SyncKind::Condition, 0);
  std::atomic<int> woken{0};
  std::vector<uint32_t> slots;
  for (int i = 0; i < 4; ++i) {
    // Slots are enlisted before any thread starts, so notify order follows enlist order, not which
    // thread reaches its wait first.
    auto slot = condition_enlist(cond.record());
    ASSERT_TRUE(slot.ok());
    slots.push_back(slot.value());
  }
  std::vector<std::thread> threads;
  std::vector<int> outcome(4, -1);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto end =
          condition_wait(cond.record(), slots[i], Deadline::after(1'500'000'000), never_stop());
      // -2 marks a wait that returned an error rather than an outcome.
      outcome[i] = end ? static_cast<int>(end.value()) : -2;
      if (end && end.value() == Woken::Notified) woken.fetch_add(1);
    });
  }
  // notify returns how many slots it woke: 2 of the 4.
  EXPECT_EQ(condition_notify(cond.record(), 2), 2u);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(woken.load(), 2);
  // The first two to enlist were notified, the others timed out.
  EXPECT_EQ(outcome[0], static_cast<int>(Woken::Notified));
  EXPECT_EQ(outcome[1], static_cast<int>(Woken::Notified));
  EXPECT_EQ(outcome[2], static_cast<int>(Woken::TimedOut));
  EXPECT_EQ(outcome[3], static_cast<int>(Woken::TimedOut));
  EXPECT_EQ(condition_notify(cond.record(), 5), 0u);  // every slot was given up
}

TEST(Event, SetWakesEveryWaitingThread) {
  Watchdog watchdog(30);
  ShmName name;
  SyncHandle event = open_kind(name, SyncKind::Event, 0);
  std::atomic<int> set_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      bool stopped = false;
      if (event_wait(event.record(), soon(), never_stop(), &stopped)) set_seen.fetch_add(1);
    });
  }
  // The pause lets the threads reach their waits before the event is set.
  std::this_thread::sleep_for(milliseconds(50));
  event_set(event.record());
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(set_seen.load(), 3);
  EXPECT_TRUE(event_is_set(event.record()));
  event_clear(event.record());
  bool stopped = false;
  // After clear, a wait with a short deadline returns false.
  EXPECT_FALSE(event_wait(event.record(), Deadline::after(10'000'000), never_stop(), &stopped));
}

TEST(SyncRecord, ANameOfAnotherKindIsRefused) {
  ShmName name;
  SyncHandle event = open_kind(name, SyncKind::Event, 0);
  auto other = open_sync(name.str(), SyncKind::Semaphore, 1);
  ASSERT_FALSE(other.ok());
  // Opening an existing name as another kind fails, and wrong_kind is set.
  EXPECT_TRUE(other.error().wrong_kind);
}

}  // namespace
}  // namespace vesk::sync
