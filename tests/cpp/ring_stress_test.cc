// Many processes through one small ring: every message arrives exactly once,
// intact and, per producer, in order, while the ring wraps thousands of times.
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "base/mapping.h"
#include "ring/ring_ops.h"
#include "test_support.h"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using test::Child;
using test::ExitedCleanly;
using test::TestRing;
using test::Watchdog;

// At 65,536 bytes, the big messages from size_of reach 8 + 16,383 = 16,391 bytes, and the final
// wrap check compares write_pos with 1000 of these ring lengths.
constexpr uint64_t kRingSize = 64 * 1024;
constexpr uint32_t kTagSize = 8;  // producer and sequence, then the checksum
constexpr uint32_t kPill = 0xff;  // producer id of the message that stops a consumer

// A deterministic 64-bit scramble: the same input gives the same output in every process, so
// producers, consumers and the parent can each recompute a message's size and bytes from
// (producer, seq) alone.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

// Sizes from 0 to a quarter of the ring, mostly small; fixed per message so
// the consumer can check them. Sizes 1 to 7 cannot carry the tag.
uint32_t size_of(uint32_t producer, uint32_t seq) {
  // The key holds the producer in the high 32 bits and seq in the low 32, so no two messages share
  // a hash; producer 1, seq 5 hashes 0x0000000100000005.
  const uint64_t h = mix(uint64_t{producer} << 32 | seq);
  // About one hash in 50 gives an empty message, which carries no tag; consumers count these only
  // in empties, and the parent expects seen to stay 0 for them.
  if (h % 50 == 0) return 0;
  // About one in eight of the rest is large, at 8 to 16,391 bytes; every non-empty size includes
  // the 8 tag bytes, so sizes 1 to 7 never occur.
  if ((h >> 8) % 8 == 0) return kTagSize + static_cast<uint32_t>((h >> 16) % (kRingSize / 4));
  // The common case is 8 to 127 bytes.
  return kTagSize + static_cast<uint32_t>((h >> 16) % 120);
}

// Each byte is XORed in and the hash is then multiplied by a fixed constant; an empty range
// returns the start value unchanged.
uint32_t checksum(const std::byte* bytes, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<uint8_t>(bytes[i])) * 16777619u;
  return hash;
}

// Writes message (producer, seq) into `out` (resized to its size).
void build_message(uint32_t producer, uint32_t seq, std::vector<std::byte>& out) {
  out.resize(size_of(producer, seq));
  if (out.empty()) return;
  // Setting bit 63 (never set in size_of's key for these small producer ids) gives the payload its
  // own stream, separate from the hash that chose the size.
  uint64_t state = mix(uint64_t{producer} << 32 | seq | uint64_t{1} << 63);
  // The payload is filled 8 bytes per step after the tag, and min cuts the last chunk short: for
  // size 13 the only step copies 5 bytes at offset 8.
  for (size_t i = kTagSize; i < out.size(); i += 8) {
    state = mix(state);
    std::memcpy(out.data() + i, &state, std::min<size_t>(8, out.size() - i));
  }
  // The producer goes in the top 8 bits and seq in the low 24, so seq must stay below 16,777,216;
  // 70,000 fits.
  const uint32_t tag = producer << 24 | seq;
  // XORing the tag into the payload checksum makes a message with an altered tag fail, even if its
  // payload is intact.
  const uint32_t sum = checksum(out.data() + kTagSize, out.size() - kTagSize) ^ tag;
  std::memcpy(out.data(), &tag, 4);
  std::memcpy(out.data() + 4, &sum, 4);
}

// A default Decoded is invalid, so every early return from decode reports a rejected message.
struct Decoded {
  bool valid = false;
  uint32_t producer = 0;
  uint32_t seq = 0;
};

Decoded decode(const std::byte* bytes, uint64_t size) {
  Decoded out;
  if (size < kTagSize) return out;
  uint32_t tag = 0;
  uint32_t sum = 0;
  std::memcpy(&tag, bytes, 4);
  std::memcpy(&sum, bytes + 4, 4);
  out.producer = tag >> 24;
  out.seq = tag & 0xffffff;
  // A pill passes on its producer id alone, because its checksum word is 0. Any other message must
  // have exactly size_of's length, so a truncated or padded message fails here.
  out.valid = out.producer == kPill || (size == size_of(out.producer, out.seq) &&
                                        sum == (checksum(bytes + kTagSize, size - kTagSize) ^ tag));
  return out;
}

// Counters the consumers fill in, in a mapping shared with the parent.
template <uint32_t kProducers, uint32_t kPerProducer>
struct Tally {
  // These live in MAP_SHARED memory, so increments made by the consumer processes are visible to
  // the parent. seen holds one byte counter per message, 3 × 70,000 here.
  std::atomic<uint32_t> empties;
  std::atomic<uint32_t> corrupt;
  std::atomic<uint32_t> out_of_order;
  std::atomic<uint8_t> seen[kProducers][kPerProducer];
};

// Maps anonymous shared memory sized for T and constructs T in it. If mmap fails, object_ stays
// null, which the test asserts against.
template <class T>
class SharedObject {
 public:
  SharedObject() {
    void* base =
        ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    mapping_ = Mapping(base, sizeof(T));
    // T{} value-initialises, so every counter in the tally starts at zero.
    object_ = new (base) T{};
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }

 private:
  Mapping mapping_;
  T* object_ = nullptr;
};

TEST(RingStress, ManyProducersAndConsumersDeliverEveryMessageOnceInOrder) {
  constexpr uint32_t kProducers = 3;
  constexpr uint32_t kConsumers = 3;
  constexpr uint32_t kPerProducer = 70'000;
  using Counts = Tally<kProducers, kPerProducer>;
  Watchdog watchdog(110);
  TestRing ring(kRingSize);
  ASSERT_TRUE(ring.ok());
  SharedObject<Counts> tally;
  ASSERT_NE(tally.get(), nullptr);
  const RingHandle handle = ring.handle();
  Counts* counts = tally.get();

  std::vector<Child> consumers;
  for (uint32_t c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      // Starting at -1 lets seq 0 pass the order check; int64_t holds -1 and every uint32_t seq.
      int64_t last[kProducers];
      std::fill(std::begin(last), std::end(last), -1);
      for (;;) {
        auto got = ring_get(handle);
        // A failed get ends the consumer with exit code 1, which ExitedCleanly then reports.
        if (!got) return 1;
        if (got->size == 0) {
          counts->empties.fetch_add(1);
          continue;
        }
        const Decoded message = decode(got->data.get(), got->size);
        // Each pill stops one consumer, which is why the parent puts exactly kConsumers of them.
        if (message.valid && message.producer == kPill) return 0;
        // The range check comes before any indexing of last or seen.
        if (!message.valid || message.producer >= kProducers || message.seq >= kPerProducer) {
          counts->corrupt.fetch_add(1);
          continue;
        }
        // The ring is FIFO, so one consumer sees each producer's messages in
        // the order they were put.
        if (message.seq <= last[message.producer]) counts->out_of_order.fetch_add(1);
        last[message.producer] = message.seq;
        // A message delivered twice to different consumers shows up as a seen count above 1, which
        // the per-consumer order check cannot catch.
        counts->seen[message.producer][message.seq].fetch_add(1);
      }
    });
  }
  std::vector<Child> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    // p is captured by value because the loop variable changes before the producer runs.
    producers.emplace_back([&, p] {
      std::vector<std::byte> message;
      for (uint32_t seq = 0; seq < kPerProducer; ++seq) {
        build_message(p, seq, message);
        if (!ring_put(handle, message.data(), message.size()).ok()) return 1;
      }
      return 0;
    });
  }

  // Waiting for all producers first puts every pill behind every data message in the FIFO, so no
  // consumer stops while data remains.
  for (auto& producer : producers) {
    ASSERT_TRUE(ExitedCleanly(producer.wait_for(milliseconds(90'000))));
  }
  // A pill is 8 bytes: producer 0xff in the top byte of the tag, seq 0, and a checksum word of 0
  // that decode never checks.
  const uint32_t pill = kPill << 24;
  const uint32_t pill_message[2] = {pill, 0};
  for (uint32_t c = 0; c < kConsumers; ++c) {
    ASSERT_TRUE(ring_put(handle, pill_message, sizeof pill_message).ok());
  }
  for (auto& consumer : consumers) {
    ASSERT_TRUE(ExitedCleanly(consumer.wait_for(milliseconds(10'000))));
  }

  EXPECT_EQ(counts->corrupt.load(), 0u);
  EXPECT_EQ(counts->out_of_order.load(), 0u);
  uint32_t expected_empties = 0;
  uint32_t wrong = 0;
  for (uint32_t p = 0; p < kProducers; ++p) {
    for (uint32_t seq = 0; seq < kPerProducer; ++seq) {
      const bool empty = size_of(p, seq) == 0;
      expected_empties += empty ? 1 : 0;
      // wrong counts every mismatch, but only the first five get their own failure message.
      if (counts->seen[p][seq].load() != (empty ? 0 : 1) && wrong++ < 5) {
        ADD_FAILURE() << "producer " << p << " message " << seq << " arrived "
                      << int{counts->seen[p][seq].load()} << " times";
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(counts->empties.load(), expected_empties);
  // Equal positions mean every byte put was also taken.
  EXPECT_EQ(handle.header->read_pos.load(), handle.header->write_pos.load());
  // With 210,000 messages through a 64 KiB ring, write_pos must pass 65,536,000 to show the ring
  // wrapped many times.
  EXPECT_GT(handle.header->write_pos.load(), 1000 * kRingSize) << "the ring barely wrapped";
}

TEST(RingStress, ViewsReadWrappingMessagesInPlace) {
  constexpr uint32_t kMessages = 30'000;
  Watchdog watchdog(60);
  TestRing ring(kRingSize);
  ASSERT_TRUE(ring.ok());
  const RingHandle handle = ring.handle();

  Child producer([&] {
    std::vector<std::byte> message;
    for (uint32_t seq = 0; seq < kMessages; ++seq) {
      build_message(0, seq, message);
      if (!ring_put(handle, message.data(), message.size()).ok()) return 1;
    }
    return 0;
  });

  std::vector<std::byte> expected;
  for (uint32_t seq = 0; seq < kMessages; ++seq) {
    // A view points into the ring itself, so a message that crosses the ring's end must still
    // compare equal byte for byte.
    auto view = ring_get_view(handle);
    ASSERT_TRUE(view.ok()) << view.error().error.text();
    build_message(0, seq, expected);
    ASSERT_EQ(view->length, expected.size()) << "message " << seq;
    // An empty message has nothing to compare, so only its length is checked.
    if (!expected.empty()) {
      ASSERT_EQ(std::memcmp(view->data, expected.data(), expected.size()), 0) << "message " << seq;
    }
    // Committing next_pos releases the message; the final read_pos == write_pos check depends on
    // every view being committed.
    ASSERT_TRUE(ring_commit(handle, view->next_pos).ok());
  }
  EXPECT_TRUE(ExitedCleanly(producer.wait_for(milliseconds(5000))));
  EXPECT_EQ(handle.header->read_pos.load(), handle.header->write_pos.load());
}

}  // namespace
}  // namespace vesk
