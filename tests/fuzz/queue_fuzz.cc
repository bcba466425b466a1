// Fuzzes the object queue's operations over damaged queue state: claim slots,
// reservation slots, the journal, task entries, the counts and the dirty
// flag, with the ring's positions and length prefixes damaged as well.
//
// The ring is real: a memfd mapped with the ring's layout (header region, then
// the data region twice), with inaccessible guard pages directly before and
// after, so any access outside the mapping faults at once. Each input first
// builds a plausible queue (records put, some taken, some claimed, some
// reserved, tasks taken), then overwrites bytes of the queue state the input
// chooses, then runs a sequence of the production get, finish, give back,
// reserve, publish, abandon, put, task_done, stats and reap paths, with more
// damage between them. Every operation must return a value or an error: no
// crash, no access outside the mapping, no wait (every deadline has passed),
// and a claim, a reservation or a copied record must lie inside the mapping
// and within the ring's capacity.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "queue/queue_ops.h"
#include "queue/queue_state.h"
#include "ring/ring_layout.h"

namespace {

using vesk::kHeaderRegionSize;

constexpr uint64_t kData = 16384;
constexpr uint64_t kGuard = 4096;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "queue_fuzz: %s\n", what);
  std::abort();
}

// One mapping for the whole run: guard | header | data | data (mirror) | guard.
vesk::RingHandle& ring() {
  static vesk::RingHandle handle = [] {
    const int fd = ::memfd_create("vk_queue_fuzz", 0);
    if (fd < 0 || ::ftruncate(fd, kHeaderRegionSize + kData) != 0) fail("memfd");
    const uint64_t total = kGuard + kHeaderRegionSize + 2 * kData + kGuard;
    auto* reserved = static_cast<std::byte*>(
        ::mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (reserved == MAP_FAILED) fail("reserve");
    std::byte* base = reserved + kGuard;
    auto map_at = [fd](std::byte* at, uint64_t length, uint64_t offset) {
      if (::mmap(at, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                 static_cast<off_t>(offset)) == MAP_FAILED)
        fail("map");
    };
    map_at(base, kHeaderRegionSize, 0);
    map_at(base + kHeaderRegionSize, kData, kHeaderRegionSize);
    map_at(base + kHeaderRegionSize + kData, kData, kHeaderRegionSize);
    ::close(fd);
    auto made = vesk::init_ring_header(base, kHeaderRegionSize + 2 * kData);
    if (!made.ok()) fail("init");
    return made.value();
  }();
  return handle;
}

// Records copied out: each must fit the ring.
class Sink final : public vesk::RecordSink {
 public:
  std::byte* reserve(uint32_t length) override {
    if (length > kData) fail("a copied record is longer than the ring");
    buffer_.resize(length + 1);
    return buffer_.data();
  }
  void discard() override {}

 private:
  std::vector<std::byte> buffer_;
};

// [data, data + size) must lie inside the data region and its mirror.
void check_span(const std::byte* data, uint64_t size) {
  const std::byte* begin = ring().data;
  const std::byte* end = begin + 2 * kData;
  if (size > kData) fail("a span longer than the ring");
  if (data < begin || data > end || size > static_cast<uint64_t>(end - data))
    fail("a span outside the mapping");
  volatile uint8_t sum = 0;
  for (uint64_t i = 0; i < size; ++i) sum = sum + static_cast<uint8_t>(data[i]);
}

// Where damage lands: the parts of the queue state a repair must survive.
struct Region {
  size_t offset;
  size_t size;
};
constexpr Region kRegions[] = {
    {0, 128},                                                              // counts, dirty, journal
    {offsetof(vesk::QueueState, slots), sizeof(vesk::QueueState::slots)},  // claim slots
    {offsetof(vesk::QueueState, tasks), 8 * sizeof(vesk::TaskEntry)},      // task entries
    {offsetof(vesk::QueueState, reservations), sizeof(vesk::ReserveTable)},
};

void damage_state(FuzzedDataProvider& in, vesk::QueueState* state) {
  const Region& region = kRegions[in.ConsumeIntegralInRange<size_t>(0, std::size(kRegions) - 1)];
  const size_t at = in.ConsumeIntegralInRange<size_t>(0, region.size - 1);
  const auto bytes = in.ConsumeBytes<uint8_t>(
      in.ConsumeIntegralInRange<size_t>(1, std::min<size_t>(64, region.size - at)));
  if (!bytes.empty())
    std::memcpy(reinterpret_cast<std::byte*>(state) + region.offset + at, bytes.data(),
                bytes.size());
  // A task entry naming a process: this one, or one that never ran.
  if (in.ConsumeBool()) {
    vesk::TaskEntry& entry = state->tasks[in.ConsumeIntegralInRange<uint32_t>(0, 7)];
    entry.pid = in.ConsumeBool() ? static_cast<uint32_t>(::getpid()) : 0x3fffff00u;
    entry.pending = in.ConsumeIntegralInRange<uint64_t>(0, 3);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  vesk::RingHandle& r = ring();
  vesk::RingHeader& h = *r.header;
  const vesk::QueueRef q = vesk::queue_ref(r);
  FuzzedDataProvider in(bytes, size);
  const vesk::Deadline now = vesk::Deadline::at(0);
  static const std::vector<uint8_t> payload(kData, 0x5a);

  // A fresh queue at a position the input picks (wrap-around included).
  std::memset(q.state, 0, sizeof(vesk::QueueState));
  const uint64_t start = in.ConsumeIntegralInRange<uint64_t>(0, 4 * kData);
  h.read_pos.store(start);
  h.write_pos.store(start);
  if (!vesk::queue_open(q, in.ConsumeIntegralInRange<uint64_t>(0, 8)).ok()) fail("open");

  // A plausible queue first.
  std::vector<vesk::Claim> claims;
  std::vector<vesk::Reservation> reservations;
  for (int i = in.ConsumeIntegralInRange<int>(0, 12); i > 0; --i) {
    const vesk::Part part{payload.data(), in.ConsumeIntegralInRange<uint64_t>(0, 3000)};
    (void)vesk::queue_put(q, &part, 1, vesk::Mode{in.ConsumeBool(), false}, now,
                          vesk::never_stop());
  }
  Sink sink;
  auto step_get = [&] {
    const vesk::GetLimits limits{in.ConsumeIntegralInRange<uint64_t>(1, 4), UINT64_MAX,
                                 in.ConsumeIntegralInRange<uint64_t>(0, 2000),
                                 in.ConsumeBool() ? 0x5a : -1};
    auto got = vesk::queue_get(q, limits, sink, vesk::Mode{in.ConsumeBool(), false}, now,
                               vesk::never_stop());
    if (got.ok() && got->claimed) {
      check_span(got->claim.data, got->claim.end - got->claim.begin);
      claims.push_back(got->claim);
    }
    // The claimed records as a binding reads them, with the mutex free.
    if (!claims.empty()) {
      const vesk::Claim& claim = claims[in.ConsumeIntegralInRange<size_t>(0, claims.size() - 1)];
      vesk::ClaimedRecord record;
      for (uint64_t at = 0; vesk::claimed_record(claim, at, &record); at = record.next)
        check_span(record.payload, record.length);
    }
  };
  auto step_reserve = [&] {
    auto reserved = vesk::queue_reserve(q, in.ConsumeIntegralInRange<uint64_t>(0, 3000),
                                        vesk::Mode{}, now, vesk::never_stop());
    if (reserved.ok()) {
      check_span(reserved->data, reserved->size);
      std::memset(reserved->data, 0x5a, reserved->size);
      reservations.push_back(reserved.value());
    }
  };
  for (int i = in.ConsumeIntegralInRange<int>(0, 4); i > 0; --i) step_get();
  for (int i = in.ConsumeIntegralInRange<int>(0, 2); i > 0; --i) step_reserve();

  // The damage, then the operations.
  for (int i = in.ConsumeIntegralInRange<int>(1, 4); i > 0 && in.remaining_bytes() > 0; --i)
    damage_state(in, q.state);
  for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 11)) {
      case 0:
      case 1:
        step_get();
        break;
      case 2:  // finish a claim, possibly stale or damaged
        if (!claims.empty()) {
          vesk::Claim claim = claims[in.ConsumeIntegralInRange<size_t>(0, claims.size() - 1)];
          if (in.ConsumeBool()) claim.slot = in.ConsumeIntegral<uint32_t>();
          (void)vesk::queue_finish(q, claim, in.ConsumeBool());
        }
        break;
      case 3:
        if (!claims.empty())
          (void)vesk::queue_give_back(
              q, claims[in.ConsumeIntegralInRange<size_t>(0, claims.size() - 1)]);
        break;
      case 4:
        step_reserve();
        break;
      case 5:  // publish or abandon a reservation, possibly stale or damaged
        if (!reservations.empty()) {
          vesk::Reservation res =
              reservations[in.ConsumeIntegralInRange<size_t>(0, reservations.size() - 1)];
          if (in.ConsumeBool()) res.slot = in.ConsumeIntegral<uint32_t>();
          if (in.ConsumeBool())
            (void)vesk::queue_publish(q, res, in.ConsumeBool());
          else
            (void)vesk::queue_abandon(q, res);
        }
        break;
      case 6: {
        const vesk::Part part{payload.data(), in.ConsumeIntegralInRange<uint64_t>(0, 3000)};
        (void)vesk::queue_put(q, &part, 1, vesk::Mode{in.ConsumeBool(), false}, now,
                              vesk::never_stop());
        break;
      }
      case 7:
        (void)vesk::queue_task_done(q);
        break;
      case 8: {
        auto stats = vesk::queue_stats(q);
        if (stats.ok() && stats->free_bytes > kData) fail("more free bytes than the ring holds");
        (void)vesk::queue_reap(q, vesk::never_stop());
        (void)vesk::queue_join(q, now, vesk::never_stop());
        break;
      }
      case 9:
        damage_state(in, q.state);
        break;
      case 10: {  // a position or a length prefix, as a plain ring user could leave them
        const uint64_t r0 = h.read_pos.load();
        const uint32_t value = in.ConsumeIntegral<uint32_t>();
        if (in.ConsumeBool())
          std::memcpy(r.data + (r0 + in.ConsumeIntegralInRange<uint64_t>(0, kData)) % kData, &value,
                      sizeof value);
        else if (in.ConsumeBool())
          h.read_pos.store(r0 + in.ConsumeIntegralInRange<uint64_t>(0, 64));
        else
          h.write_pos.store(r0 + in.ConsumeIntegralInRange<uint64_t>(0, kData + 64));
        break;
      }
      default:
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
          (void)vesk::queue_shutdown(q, in.ConsumeBool(), &sink);
        break;
    }
  }
  // Whatever happened, the mutex is free again.
  if (::pthread_mutex_trylock(r.mutex) != 0) fail("the mutex was left held");
  ::pthread_mutex_unlock(r.mutex);
  return 0;
}
