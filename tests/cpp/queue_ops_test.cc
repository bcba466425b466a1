// The object queue's operations: item counts and maxsize, batches that can
// never fit, get_many limits, plain ring producers and consumers on the same
// ring, shutdown and join across processes, and no call waiting for ever on
// a mutex holder that does not run.
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "os/robust_mutex.h"
#include "queue/queue_ops.h"
#include "queue_test_support.h"
#include "ring/ring_ops.h"
#include "test_support.h"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using test::Child;
using test::ExitedCleanly;
using test::put;
using test::Strings;
using test::TestRing;
using test::Watchdog;

constexpr uint64_t kSize = 4096;

// Collects copied records as strings.
struct Q {
  explicit Q(uint64_t size = kSize, uint64_t maxsize = 0) : ring(size) {
    q = queue_ref(ring.handle());
    auto opened = queue_open(q, maxsize);
    EXPECT_TRUE(opened.ok());
  }
  TestRing ring;
  QueueRef q;
};

std::vector<std::string> get(const QueueRef& q, GetLimits limits = {},
                             Deadline deadline = Deadline::never(), bool task = false) {
  Strings sink;
  auto got = queue_get(q, limits, sink, Mode{task, false}, deadline, never_stop());
  if (!got) return {"<" + got.error().text() + ">"};
  return sink.items;
}

uint64_t size_of(const QueueRef& q) {
  auto stats = queue_stats(q);
  return stats ? stats->size : ~0ull;
}

TEST(QueueOps, CountsItemsAndMaxsizeBlocksPutsUntilAGet) {
  Watchdog watchdog(20);
  Q t(kSize, 2);
  ASSERT_TRUE(put(t.q, "a").ok());
  ASSERT_TRUE(put(t.q, "b").ok());
  EXPECT_EQ(size_of(t.q), 2u);
  // Bytes to spare, but two items already: a third waits out its deadline.
  auto full = put(t.q, "c", false, Deadline::after(20'000'000));
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().is(RingError::Kind::TimedOut));
  EXPECT_EQ(get(t.q), std::vector<std::string>{"a"});
  EXPECT_TRUE(put(t.q, "c").ok());
  EXPECT_EQ(get(t.q, GetLimits{10}), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(size_of(t.q), 0u);
  auto empty = get(t.q, {}, Deadline::after(0));
  EXPECT_EQ(empty, std::vector<std::string>{"<" + RingError::timed_out().text() + ">"});
}

TEST(QueueOps, BatchesThatCanNeverFitFailAtOnceAndPutManyIsAllOrNothing) {
  Watchdog watchdog(20);
  Q t(kSize, 3);
  std::string big(kSize - 3, 'x');  // 4 + size > capacity
  auto too_big = put(t.q, big);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind(), QueueError::Kind::TooLarge);

  std::vector<std::string> texts = {"1", "2", "3", "4"};
  std::vector<Part> parts;
  for (auto& s : texts) parts.push_back(Part{s.data(), s.size()});
  // Four items against a maxsize of 3: never, so at once.
  auto four = queue_put_many(t.q, parts.data(), 4, Mode{}, Deadline::never(), never_stop());
  ASSERT_FALSE(four.ok());
  EXPECT_EQ(four.error().kind(), QueueError::Kind::TooLarge);
  ASSERT_TRUE(put(t.q, "0").ok());
  // Three would fit in bytes but not in items next to the one queued: none go in.
  auto three =
      queue_put_many(t.q, parts.data(), 3, Mode{}, Deadline::after(10'000'000), never_stop());
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(size_of(t.q), 1u);
  ASSERT_TRUE(queue_put_many(t.q, parts.data(), 2, Mode{}, Deadline::never(), never_stop()).ok());
  EXPECT_EQ(get(t.q, GetLimits{10}), (std::vector<std::string>{"0", "1", "2"}));
}

TEST(QueueOps, GetManyHonoursMaxRecordsAndMaxBytesAndTakesAtLeastOne) {
  Watchdog watchdog(20);
  Q t(kSize);
  for (const char* s : {"aaaa", "bbbb", "cccc", "dddd", "eeee"}) ASSERT_TRUE(put(t.q, s).ok());
  EXPECT_EQ(get(t.q, GetLimits{2}), (std::vector<std::string>{"aaaa", "bbbb"}));
  EXPECT_EQ(get(t.q, GetLimits{10, 9}), (std::vector<std::string>{"cccc", "dddd"}));
  EXPECT_EQ(get(t.q, GetLimits{10, 1}), (std::vector<std::string>{"eeee"}));
}

TEST(QueueOps, ATaggedRecordIsClaimedAloneAndStaysQueuedUntilFinished) {
  Watchdog watchdog(20);
  Q t(kSize);
  for (const char* s : {"a", "b", "Sside", "c"}) ASSERT_TRUE(put(t.q, s).ok());
  const GetLimits tagged{10, UINT64_MAX, 1024, 'S'};
  // The batch stops before the tagged record, short as it is.
  EXPECT_EQ(get(t.q, tagged), (std::vector<std::string>{"a", "b"}));
  Strings sink;
  auto claimed = queue_get(t.q, tagged, sink, Mode{}, Deadline::never(), never_stop());
  ASSERT_TRUE(claimed.ok());
  ASSERT_TRUE(claimed->claimed);
  EXPECT_TRUE(sink.items.empty());
  EXPECT_EQ(claimed->claim.records, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(claimed->claim.data) + 4, 5), "Sside");
  EXPECT_EQ(size_of(t.q), 2u);  // still queued while claimed
  // Given back, it is the next get's, again claimed alone; finished, it is gone.
  ASSERT_TRUE(queue_give_back(t.q, claimed->claim).ok());
  auto again = queue_get(t.q, tagged, sink, Mode{}, Deadline::never(), never_stop());
  ASSERT_TRUE(again.ok() && again->claimed);
  EXPECT_EQ(again->claim.records, 1u);
  auto finished = queue_finish(t.q, again->claim, false);
  ASSERT_TRUE(finished.ok());
  EXPECT_TRUE(*finished);
  EXPECT_EQ(size_of(t.q), 1u);
  // Without a tag it is an ordinary short record.
  ASSERT_TRUE(put(t.q, "Sx").ok());
  EXPECT_EQ(get(t.q, GetLimits{10}), (std::vector<std::string>{"c", "Sx"}));
}

TEST(QueueOps, RecordsRunAcrossTheEndOfTheRingIntact) {
  Watchdog watchdog(20);
  Q t(kSize);
  std::string chunk(1000, 'q');
  for (int round = 0; round < 40; ++round) {
    chunk[0] = static_cast<char>('a' + round % 26);
    ASSERT_TRUE(put(t.q, chunk).ok());
    ASSERT_TRUE(put(t.q, "tail").ok());
    EXPECT_EQ(get(t.q, GetLimits{2}), (std::vector<std::string>{chunk, "tail"}));
  }
}

TEST(QueueOps, PlainRingProducersAreCountedAndPlainConsumersRepairTheCount) {
  Watchdog watchdog(20);
  Q t(kSize);
  ASSERT_TRUE(put(t.q, "ours").ok());
  ASSERT_TRUE(ring_put(t.ring.handle(), "raw1", 4).ok());
  ASSERT_TRUE(ring_put(t.ring.handle(), "raw2", 4).ok());
  EXPECT_EQ(size_of(t.q), 3u);
  auto raw = ring_get(t.ring.handle());
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw->data.get()), raw->size), "ours");
  EXPECT_EQ(size_of(t.q), 2u);
  EXPECT_EQ(get(t.q, GetLimits{5}), (std::vector<std::string>{"raw1", "raw2"}));
}

TEST(QueueOps, ShutdownWakesABlockedGetterInAnotherProcessAndDrainsFirst) {
  Watchdog watchdog(20);
  Q t(kSize);
  ASSERT_TRUE(put(t.q, "left").ok());
  Child getter([&] {
    // Takes what is queued, then blocks until the shutdown makes it fail.
    if (get(t.q) != std::vector<std::string>{"left"}) return 1;
    Strings sink;
    auto got = queue_get(t.q, {}, sink, Mode{}, Deadline::never(), never_stop());
    return !got && got.error().kind() == QueueError::Kind::ShutDown ? 0 : 2;
  });
  ASSERT_TRUE(test::eventually([&] { return t.ring.handle().data_available->waiting.load() == 1; },
                               milliseconds(2000)));
  ASSERT_TRUE(queue_shutdown(t.q, false, nullptr).ok());
  EXPECT_TRUE(ExitedCleanly(getter.wait_for(milliseconds(2000))));
  auto late = put(t.q, "late");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), QueueError::Kind::ShutDown);
}

TEST(QueueOps, ImmediateShutdownDrainsAndFinishesTheDrainedTasks) {
  Watchdog watchdog(20);
  Q t(kSize);
  ASSERT_TRUE(put(t.q, "x", true).ok());
  ASSERT_TRUE(put(t.q, "y", true).ok());
  Strings drained;
  auto taken = queue_shutdown(t.q, true, &drained);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, 2u);
  EXPECT_EQ(drained.items, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(queue_stats(t.q)->unfinished, 0u);
  EXPECT_TRUE(queue_join(t.q, Deadline::after(1'000'000'000), never_stop()).ok());
}

TEST(QueueOps, TaskDoneAndJoinAcrossProcesses) {
  Watchdog watchdog(20);
  Q t(kSize);
  ASSERT_TRUE(put(t.q, "job1", true).ok());
  ASSERT_TRUE(put(t.q, "job2", true).ok());
  auto early = queue_join(t.q, Deadline::after(20'000'000), never_stop());
  ASSERT_FALSE(early.ok());
  Child worker([&] {
    for (int i = 0; i < 2; ++i) {
      if (get(t.q, {}, Deadline::never(), true).size() != 1) return 1;
      if (!queue_task_done(t.q).ok()) return 2;
    }
    return 0;
  });
  EXPECT_TRUE(queue_join(t.q, Deadline::after(5'000'000'000), never_stop()).ok());
  EXPECT_TRUE(ExitedCleanly(worker.wait_for(milliseconds(2000))));
  auto extra = queue_task_done(t.q);
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().kind(), QueueError::Kind::TooManyTaskDone);
}

TEST(QueueOps, JoinCountsTheTasksOfAKilledWorkerAsDone) {
  Watchdog watchdog(20);
  Q t(kSize);
  ASSERT_TRUE(put(t.q, "job", true).ok());
  test::Pipe took;
  Child worker([&] {
    if (get(t.q, {}, Deadline::never(), true).size() != 1) return 1;
    took.signal();
    for (;;) ::pause();  // never calls task_done
  });
  ASSERT_TRUE(took.wait_signal(milliseconds(2000)));
  worker.kill_and_reap();
  EXPECT_TRUE(queue_join(t.q, Deadline::after(5'000'000'000), never_stop()).ok());
  EXPECT_EQ(queue_stats(t.q)->unfinished, 0u);
}

// A prefix read again with the mutex free may have been rewritten since the
// claim was made: it is believed only within the claim.
TEST(QueueOps, AClaimedRecordIsReadOnlyWithinItsClaim) {
  Watchdog watchdog(20);
  Q t(kSize);
  ASSERT_TRUE(put(t.q, "abcdef").ok());
  Strings sink;
  auto got =
      queue_get(t.q, GetLimits{1, UINT64_MAX, 0}, sink, Mode{}, Deadline::never(), never_stop());
  ASSERT_TRUE(got.ok() && got->claimed);
  const Claim& claim = got->claim;
  ClaimedRecord record;
  ASSERT_TRUE(claimed_record(claim, 0, &record));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(record.payload), record.length),
            "abcdef");
  EXPECT_FALSE(claimed_record(claim, record.next, &record));
  const uint32_t rewritten = 1u << 30;
  std::memcpy(const_cast<std::byte*>(claim.data), &rewritten, sizeof rewritten);
  EXPECT_FALSE(claimed_record(claim, 0, &record));
}

// Says stop on its nth question.
class StopAfter final : public StopQuery {
 public:
  explicit StopAfter(int n) : left_(n) {}
  bool should_stop() override { return --left_ <= 0; }

 private:
  int left_;
};

// Every call on a queue whose mutex a process keeps without running: those
// that may not wait answer (TimedOut for a get, put or reserve that may not
// block, Busy for the rest) instead of waiting with it; a blocking get ends
// when its stop query says so.
void expect_no_call_waits(const QueueRef& q) {
  const auto started = std::chrono::steady_clock::now();
  Strings sink;
  auto got = queue_get(q, GetLimits{}, sink, Mode{}, Deadline::after(0), never_stop());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(RingError::Kind::TimedOut)) << got.error().text();
  Part part{"x", 1};
  auto put_now = queue_put(q, &part, 1, Mode{}, Deadline::after(0), never_stop());
  ASSERT_FALSE(put_now.ok());
  EXPECT_TRUE(put_now.error().is(RingError::Kind::TimedOut)) << put_now.error().text();
  auto reserved = queue_reserve(q, 8, Mode{}, Deadline::after(0), never_stop());
  ASSERT_FALSE(reserved.ok());
  EXPECT_TRUE(reserved.error().is(RingError::Kind::TimedOut)) << reserved.error().text();
  EXPECT_EQ(queue_stats(q).error().kind(), QueueError::Kind::Busy);
  EXPECT_EQ(queue_task_done(q).error().kind(), QueueError::Kind::Busy);
  EXPECT_EQ(queue_shutdown(q, false, nullptr).error().kind(), QueueError::Kind::Busy);
  EXPECT_EQ(queue_set_maxsize(q, 3).error().kind(), QueueError::Kind::Busy);
  EXPECT_EQ(queue_open(q, 0).error().kind(), QueueError::Kind::Busy);
  StopAfter stop(3);
  auto blocking = queue_get(q, GetLimits{}, sink, Mode{}, Deadline::never(), stop);
  ASSERT_FALSE(blocking.ok());
  EXPECT_TRUE(blocking.error().is(RingError::Kind::Stopped)) << blocking.error().text();
  // Generous for a loaded machine; a wait with the holder would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(QueueOps, NoCallWaitsForEverOnAMutexHolderThatDoesNotRun) {
  Watchdog watchdog(60);
  Q t(kSize);
  ASSERT_TRUE(put(t.q, "queued").ok());
  {
    // Stopped while holding the mutex (Ctrl-Z, a debugger).
    test::Pipe locked;
    Child holder([&] {
      if (!lock_robust(t.q.ring.mutex).ok()) return 1;
      locked.signal();
      ::raise(SIGSTOP);
      return 0;
    });
    ASSERT_TRUE(locked.wait_signal(milliseconds(5000)));
    int raw = 0;
    ASSERT_EQ(::waitpid(holder.pid(), &raw, WUNTRACED), holder.pid());
    ASSERT_TRUE(WIFSTOPPED(raw));
    expect_no_call_waits(t.q);
  }  // killed: the mutex goes to the next locker
  {
    // The mutex word names a live process that does not hold it.
    Child sleeper([] {
      ::pause();
      return 0;
    });
    auto* word = reinterpret_cast<uint32_t*>(&t.q.ring.mutex->__data.__lock);
    __atomic_store_n(word, static_cast<uint32_t>(sleeper.pid()), __ATOMIC_RELEASE);
    expect_no_call_waits(t.q);
    __atomic_store_n(word, 0u, __ATOMIC_RELEASE);
  }
  // A holder that runs is waited for, however long it keeps the mutex.
  test::Pipe locked;
  Child busy([&] {
    if (!lock_robust(t.q.ring.mutex).ok()) return 1;
    locked.signal();
    const auto until = std::chrono::steady_clock::now() + milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
    }
    return unlock_robust(t.q.ring.mutex).ok() ? 0 : 2;
  });
  ASSERT_TRUE(locked.wait_signal(milliseconds(5000)));
  EXPECT_EQ(get(t.q, {}, Deadline::after(0)), std::vector<std::string>{"queued"});
  EXPECT_TRUE(ExitedCleanly(busy.wait_for(milliseconds(5000))));
}

}  // namespace
}  // namespace vesk
