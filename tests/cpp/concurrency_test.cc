// Threads of one process sharing one ring and one named lock: every message
// arrives exactly once and whole, per-producer order holds for each reader,
// and the lock excludes. These are the cases the thread sanitizer build runs
// (together with the ring's cross-process tests), so they use one mapping per
// object: the sanitizer keys its shadow state by address, and a second mapping
// of the same pages would look like unrelated memory to it.

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lock/named_lock.h"
#include "ring/ring_layout.h"
#include "ring/ring_ops.h"

namespace vesk {
namespace {

// A hang fails the test instead of blocking CI: SIGALRM's default action ends
// the process, which CTest reports as a failure.
class Deadline {
 public:
  explicit Deadline(unsigned seconds) { ::alarm(seconds); }
  ~Deadline() { ::alarm(0); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
};

// A unique name, removed however the test ends (short of a signal).
class UniqueName {
 public:
  explicit UniqueName(const char* kind) {
    static std::atomic<int> counter{0};
    name_ = std::string("vk_cc_") + kind + "_" + std::to_string(::getpid()) + "_" +
            std::to_string(counter++);
  }
  ~UniqueName() { ::shm_unlink(("/" + name_).c_str()); }
  UniqueName(const UniqueName&) = delete;
  UniqueName& operator=(const UniqueName&) = delete;
  const std::string& str() const { return name_; }

 private:
  std::string name_;
};

// Message: producer id (u32), sequence (u32), then filler derived from both,
// so a reader can tell a torn or misplaced record from a good one.
uint8_t filler(uint32_t producer, uint32_t seq, size_t i) {
  return static_cast<uint8_t>((producer * 131u + seq * 7u + i * 13u) & 0xffu);
}

std::vector<uint8_t> make_message(uint32_t producer, uint32_t seq, size_t size) {
  std::vector<uint8_t> out(size);
  std::memcpy(out.data(), &producer, 4);
  std::memcpy(out.data() + 4, &seq, 4);
  for (size_t i = 8; i < size; ++i) out[i] = filler(producer, seq, i);
  return out;
}

// Sizes from 8 bytes to about a fifth of a 64 KiB ring: records wrap often.
size_t message_size(uint32_t producer, uint32_t seq) {
  const uint32_t mix = (producer + 1) * 2654435761u ^ seq * 40503u;
  return 8 + (mix % 7 == 0 ? mix % 13000 : mix % 300);
}

struct Received {
  uint32_t producer = 0;
  uint32_t seq = 0;
  bool intact = false;
};

Received check_message(const std::byte* data, uint64_t size) {
  Received got;
  if (size < 8) return got;
  std::memcpy(&got.producer, data, 4);
  std::memcpy(&got.seq, data + 4, 4);
  got.intact = size == message_size(got.producer, got.seq);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  for (size_t i = 8; got.intact && i < size; ++i)
    got.intact = bytes[i] == filler(got.producer, got.seq, i);
  return got;
}

constexpr uint64_t kRingBytes = 64 * 1024;
constexpr uint32_t kStop = 0xffffffffu;

void put_stop(const RingHandle& ring) {
  const uint32_t stop[2] = {kStop, 0};
  ASSERT_TRUE(ring_put(ring, stop, sizeof stop).ok());
}

// Checks per-reader order and exactly-once delivery over all readers.
void check_delivery(const std::vector<std::vector<Received>>& per_reader, uint32_t producers,
                    uint32_t per_producer) {
  std::vector<std::vector<int>> seen(producers, std::vector<int>(per_producer, 0));
  for (const auto& reader : per_reader) {
    std::vector<int64_t> last(producers, -1);
    for (const Received& got : reader) {
      ASSERT_TRUE(got.intact) << "torn or misplaced message";
      ASSERT_LT(got.producer, producers);
      ASSERT_LT(got.seq, per_producer);
      EXPECT_GT(static_cast<int64_t>(got.seq), last[got.producer]) << "order broken";
      last[got.producer] = got.seq;
      ++seen[got.producer][got.seq];
    }
  }
  for (uint32_t p = 0; p < producers; ++p) {
    for (uint32_t s = 0; s < per_producer; ++s) {
      ASSERT_EQ(seen[p][s], 1) << "producer " << p << " message " << s;
    }
  }
}

TEST(RingThreads, ProducersAndCopyingReadersDeliverEveryMessageOnce) {
  Deadline deadline(60);
  UniqueName name("ring");
  auto attached = attach_ring(name.str(), kRingBytes);
  ASSERT_TRUE(attached.ok()) << attached.error().text();
  const RingHandle ring = attached->ring;

  constexpr uint32_t kProducers = 4, kReaders = 3, kPerProducer = 3000;
  std::vector<std::vector<Received>> per_reader(kReaders);
  std::vector<std::thread> threads;
  for (uint32_t r = 0; r < kReaders; ++r) {
    threads.emplace_back([&ring, &out = per_reader[r]] {
      for (;;) {
        auto got = ring_get(ring);
        ASSERT_TRUE(got.ok()) << got.error().text();
        uint32_t first = 0;
        if (got->size >= 4) std::memcpy(&first, got->data.get(), 4);
        if (first == kStop) return;
        out.push_back(check_message(got->data.get(), got->size));
      }
    });
  }
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ring, p] {
      for (uint32_t s = 0; s < kPerProducer; ++s) {
        const auto message = make_message(p, s, message_size(p, s));
        ASSERT_TRUE(ring_put(ring, message.data(), message.size()).ok());
      }
    });
  }
  for (auto& t : producers) t.join();
  for (uint32_t r = 0; r < kReaders; ++r) put_stop(ring);
  for (auto& t : threads) t.join();
  check_delivery(per_reader, kProducers, kPerProducer);
}

// The path large messages take in production: locate under the mutex, copy
// into a buffer allocated meanwhile, then take it if it is still the oldest.
// Readers race for the same located message; exactly one take wins.
TEST(RingThreads, LocatingReadersTakeEveryMessageOnce) {
  Deadline deadline(60);
  UniqueName name("locate");
  auto attached = attach_ring(name.str(), kRingBytes);
  ASSERT_TRUE(attached.ok()) << attached.error().text();
  const RingHandle ring = attached->ring;

  constexpr uint32_t kProducers = 3, kReaders = 3, kPerProducer = 2000;
  constexpr uint64_t kCopyLimit = 64;  // most messages are only located
  std::vector<std::vector<Received>> per_reader(kReaders);
  std::atomic<uint64_t> lost_races{0};
  std::vector<std::thread> threads;
  for (uint32_t r = 0; r < kReaders; ++r) {
    threads.emplace_back([&ring, &lost_races, &out = per_reader[r]] {
      for (;;) {
        auto got = ring_get_or_locate(ring, kCopyLimit);
        ASSERT_TRUE(got.ok()) << got.error().text();
        std::vector<std::byte> copy;
        if (got->located) {
          // Widen the window in which another reader takes it first.
          std::this_thread::yield();
          copy.resize(got->located->length);
          auto took = ring_take(ring, *got->located, copy.data());
          ASSERT_TRUE(took.ok()) << took.error().text();
          if (!*took) {
            ++lost_races;
            continue;
          }
        } else {
          copy.assign(got->bytes.data.get(), got->bytes.data.get() + got->bytes.size);
        }
        uint32_t first = 0;
        if (copy.size() >= 4) std::memcpy(&first, copy.data(), 4);
        if (first == kStop) return;
        out.push_back(check_message(copy.data(), copy.size()));
      }
    });
  }
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ring, p] {
      for (uint32_t s = 0; s < kPerProducer; ++s) {
        const auto message = make_message(p, s, message_size(p, s));
        ASSERT_TRUE(ring_put(ring, message.data(), message.size()).ok());
      }
    });
  }
  for (auto& t : producers) t.join();
  for (uint32_t r = 0; r < kReaders; ++r) put_stop(ring);
  for (auto& t : threads) t.join();
  // lost_races counts takes that found their message gone; how many depends
  // on scheduling, so it is not asserted (ring_ops_test covers the outcome).
  check_delivery(per_reader, kProducers, kPerProducer);
}

TEST(RingThreads, SingleViewReaderSeesEveryMessageOnceInPlace) {
  Deadline deadline(60);
  UniqueName name("view");
  auto attached = attach_ring(name.str(), kRingBytes);
  ASSERT_TRUE(attached.ok()) << attached.error().text();
  const RingHandle ring = attached->ring;

  constexpr uint32_t kProducers = 3, kPerProducer = 3000;
  std::vector<std::vector<Received>> per_reader(1);
  std::thread reader([&ring, &out = per_reader[0]] {
    for (;;) {
      auto view = ring_get_view(ring);
      ASSERT_TRUE(view.ok()) << view.error().error.text();
      uint32_t first = 0;
      if (view->length >= 4) std::memcpy(&first, view->data, 4);
      // The payload is read with the ring's mutex free, while producers write
      // elsewhere in the ring: that is what the view path promises.
      if (first != kStop) out.push_back(check_message(view->data, view->length));
      ASSERT_TRUE(ring_commit(ring, view->next_pos).ok());
      if (first == kStop) return;
    }
  });
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ring, p] {
      for (uint32_t s = 0; s < kPerProducer; ++s) {
        const auto message = make_message(p, s, message_size(p, s));
        ASSERT_TRUE(ring_put(ring, message.data(), message.size()).ok());
      }
    });
  }
  for (auto& t : producers) t.join();
  put_stop(ring);
  reader.join();
  check_delivery(per_reader, kProducers, kPerProducer);
  EXPECT_EQ(attached->ring.header->read_pos.load(), attached->ring.header->write_pos.load());
}

TEST(LockThreads, ThreadsOfOneProcessExcludeEachOther) {
  Deadline deadline(60);
  UniqueName name("lock");
  auto lock = NamedLock::open(name.str());
  ASSERT_TRUE(lock.ok()) << lock.error().text();

  constexpr int kThreads = 4, kRounds = 2000;
  int64_t counter = 0;  // guarded by the named lock only
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto held = lock->acquire();
        ASSERT_TRUE(held.ok()) << held.error().text();
        ASSERT_EQ(held.value(), Locked::Clean);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        const int64_t seen = counter;
        if (i % 97 == 0) std::this_thread::yield();
        counter = seen + 1;
        inside.fetch_sub(1);
        ASSERT_TRUE(lock->release().ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

TEST(LockThreads, HolderKilledWhileThreadsWaitIsRecoveredByExactlyOne) {
  Deadline deadline(60);
  UniqueName name("dead");
  auto lock = NamedLock::open(name.str());
  ASSERT_TRUE(lock.ok()) << lock.error().text();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(30);
    auto own = NamedLock::open(name.str());
    if (!own.ok() || !own->acquire().ok()) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();  // holds the lock until killed
    ::_exit(2);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  constexpr int kThreads = 3;
  std::atomic<int> recovered{0};
  std::atomic<int> clean{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto held = lock->acquire();
      ASSERT_TRUE(held.ok()) << held.error().text();
      (held.value() == Locked::OwnerDied ? recovered : clean).fetch_add(1);
      ASSERT_TRUE(lock->release().ok());
    });
  }
  // Let the threads block on the held lock before its holder dies.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (auto& t : threads) t.join();
  EXPECT_EQ(recovered.load(), 1);
  EXPECT_EQ(clean.load(), kThreads - 1);
}

}  // namespace
}  // namespace vesk
