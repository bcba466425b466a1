// Create-or-attach: sharing one ring, size mismatches, racing creators,
// objects that are too short or never become ready, and create-path errors.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "os/segment.h"
#include "ring/ring_ops.h"
#include "test_support.h"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::Child;
using test::ExitedCleanly;
using test::ShmName;
using test::TestRing;
using test::Watchdog;

constexpr uint64_t kSize = 8192;

// Lines of /proc/self/maps that map the object `name`.
int mappings_of(const std::string& name) {
  // Counts every line that contains `name` anywhere, so it stays 0 when nothing maps the object or
  // the file cannot be read, since getline then fails at once.
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) ++count;
  }
  return count;
}

// Creates the object with shm_open + ftruncate only, as a creator that has
// not (or never will) initialise the header leaves it.
UniqueFd make_raw_object(const ShmName& name, off_t size) {
  // O_EXCL makes this fail on a name that already exists; if ftruncate fails the fd is reset, so
  // callers only need to check valid().
  UniqueFd fd(::shm_open(name.str().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  if (fd.valid() && ::ftruncate(fd.get(), size) != 0) fd.reset();
  return fd;
}

// A freshly created ring starts with both positions at zero, the requested capacity, the ready
// flag set, zeroed reserved bytes and no waiters on either condition.
TEST(RingAttach, FreshRingHasAClearHeader) {
  Watchdog watchdog(10);
  TestRing ring(kSize);
  ASSERT_TRUE(ring.ok());
  const RingHeader& header = ring.header();
  EXPECT_EQ(header.read_pos.load(), 0u);
  EXPECT_EQ(header.write_pos.load(), 0u);
  EXPECT_EQ(header.capacity, kSize);
  EXPECT_EQ(header.initialized.load(), 1u);
  // The data region is mapped twice after the header region, so for kSize 8192 the segment is
  // kHeaderRegionSize + 16384 bytes long.
  EXPECT_EQ(ring.ring.segment.length(), kHeaderRegionSize + 2 * kSize);
  const auto zero = [](const auto& bytes) {
    return std::all_of(std::begin(bytes), std::end(bytes),
                       [](std::byte b) { return b == std::byte{0}; });
  };
  EXPECT_TRUE(zero(header.reserved0) && zero(header.reserved1) && zero(header.reserved2) &&
              zero(header.reserved3));
  EXPECT_EQ(header.data_available.waiting.load(), 0u);
  EXPECT_EQ(header.space_available.waiting.load(), 0u);
}

TEST(RingAttach, SecondAttacherSharesTheRing) {
  Watchdog watchdog(20);
  TestRing ring(kSize);
  ASSERT_TRUE(ring.ok());
  const std::string name = ring.name.str();
  // The child attaches by name with the same size and puts "hi"; the parent reading it back shows
  // both processes see one ring. Each exit code marks a different failing step.
  Child other([&] {
    auto attached = attach_ring(name, kSize);
    if (!attached) return 1;
    if (attached->ring.header->capacity != kSize) return 2;
    return ring_put(attached->ring, "hi", 2).ok() ? 0 : 3;
  });
  ASSERT_TRUE(ExitedCleanly(other.wait_for(milliseconds(5000))));
  auto got = ring_get(ring.handle());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data.get()), got->size), "hi");
}

// The attacher's size on either side of the creator's.
class RingSizeMismatch : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RingSizeMismatch, FailsAtOnceWithBothSizesAndLeavesNothingMapped) {
  Watchdog watchdog(10);
  TestRing ring(kSize);
  ASSERT_TRUE(ring.ok());
  const int mapped_before = mappings_of(ring.name.str());
  ASSERT_GT(mapped_before, 0);

  const uint64_t mine = GetParam();
  // Timing the call catches an attach that waits, as it would for an unready header, instead of
  // failing straight away on the mismatch.
  const auto start = steady_clock::now();
  auto attached = attach_ring(ring.name.str(), mine);
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000)) << "waited instead of failing";
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error().stage, AttachStage::Opening);
  EXPECT_EQ(attached.error().ring.kind(), RingError::Kind::HeaderMismatch);
  // The message gives the attacher's size first and the creator's second, e.g. "(expected 4096,
  // got 8192)" for the smaller parameter.
  EXPECT_EQ(attached.error().text(), "Header corruption or size mismatch (expected " +
                                         std::to_string(mine) + ", got " + std::to_string(kSize) +
                                         ")");
  // An unchanged count shows the failed attach unmapped whatever it had mapped.
  EXPECT_EQ(mappings_of(ring.name.str()), mapped_before);
}

// Half and double the creator's 8192, so both directions of mismatch are checked.
INSTANTIATE_TEST_SUITE_P(SmallerAndLarger, RingSizeMismatch, ::testing::Values(4096, 16384));

TEST(RingAttach, ConcurrentCreatorsAllSucceed) {
  Watchdog watchdog(60);
  constexpr int kRounds = 5;
  constexpr int kProcesses = 8;
  for (int round = 0; round < kRounds; ++round) {
    ShmName name;
    test::Pipe start;
    std::vector<Child> children;
    for (int id = 0; id < kProcesses; ++id) {
      // Each child closes its inherited write end; read returns 0 only once every write end is
      // closed, including the parent's at the release below, so all eight start together. A byte
      // or an error gives exit code 9.
      children.emplace_back([&, id] {
        start.close_write();
        char c = 0;
        if (::read(start.read_end(), &c, 1) != 0) return 9;  // released by EOF
        auto attached = attach_ring(name.str(), kSize);
        // Adding the stage to 10 tells the parent whether creation or opening failed.
        if (!attached) return 10 + static_cast<int>(attached.error().stage);
        const auto tag = static_cast<char>('A' + id);
        // Distinct tags 'A' to 'H' let the parent check that each child's put landed in the same
        // ring.
        return ring_put(attached->ring, &tag, 1).ok() ? 0 : 20;
      });
    }
    start.close_write();  // all children start at once
    for (auto& child : children) {
      ASSERT_TRUE(ExitedCleanly(child.wait_for(milliseconds(15000)))) << "round " << round;
    }

    // Eight one-byte gets yielding eight distinct tags, followed by equal read and write
    // positions, mean no child's put was lost and nothing else was queued.
    auto attached = attach_ring(name.str(), kSize);
    ASSERT_TRUE(attached.ok());
    std::set<char> tags;
    for (int i = 0; i < kProcesses; ++i) {
      auto got = ring_get(attached->ring);
      ASSERT_TRUE(got.ok() && got->size == 1);
      tags.insert(static_cast<char>(got->data[0]));
    }
    EXPECT_EQ(tags.size(), static_cast<size_t>(kProcesses));
    EXPECT_EQ(attached->ring.header->read_pos.load(), attached->ring.header->write_pos.load());
  }
}

// The object has its full size but a header that is never initialised, so attach must give up on
// its own.
TEST(RingAttach, RingThatNeverBecomesReadyTimesOut) {
  Watchdog watchdog(30);
  ShmName name;
  UniqueFd fd = make_raw_object(name, static_cast<off_t>(kHeaderRegionSize + kSize));
  ASSERT_TRUE(fd.valid());

  const auto start = steady_clock::now();
  auto attached = attach_ring(name.str(), kSize);
  const auto waited = steady_clock::now() - start;
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error().stage, AttachStage::Opening);
  EXPECT_EQ(attached.error().text(), "Initialization timeout");
  // The wait must last at least 10 s and end before 15 s, and no mapping may remain afterwards.
  EXPECT_GE(waited, milliseconds(10000));
  EXPECT_LT(waited, milliseconds(15000));
  EXPECT_EQ(mappings_of(name.str()), 0);
}

// An object still shorter than the header region (its creator has not sized
// it yet) is waited for like an unready header, without touching it: the
// attacher would die of SIGBUS reading a header beyond the object's end.
class RingShortObject : public ::testing::TestWithParam<off_t> {};

TEST_P(RingShortObject, IsWaitedForUntilItsCreatorFinishes) {
  Watchdog watchdog(20);
  ShmName name;
  UniqueFd fd = make_raw_object(name, GetParam());
  ASSERT_TRUE(fd.valid());

  Child attacher([&] {
    auto attached = attach_ring(name.str(), kSize);
    if (!attached) return 1;
    return attached->ring.header->capacity == kSize ? 0 : 2;
  });
  // After 150 ms the child must still be running, which shows it is waiting rather than failing or
  // reading past the object's end.
  std::this_thread::sleep_for(milliseconds(150));
  ASSERT_TRUE(attacher.running()) << "attach did not wait for the short object";

  // Finish the creator's work: size the object and initialise its header.
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kHeaderRegionSize + kSize)), 0);
  // Mapping and initialising the header completes the creator's work; the waiting attacher must
  // then succeed within 2 s with the right capacity.
  auto segment = map_mirrored(fd.get(), kSize);
  ASSERT_TRUE(segment.ok());
  ASSERT_TRUE(init_ring_header(segment->base(), segment->length()).ok());
  EXPECT_TRUE(ExitedCleanly(attacher.wait_for(milliseconds(2000))));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RingShortObject, ::testing::Values(0, 100, 8192));

TEST(RingAttach, CreatePathErrorsKeepTheirSegmentError) {
  Watchdog watchdog(10);
  ShmName name;
  // 1000 is not page-aligned, so the create path rejects it and the error keeps the Creation stage
  // and the page size.
  auto unaligned = attach_ring(name.str(), 1000);
  ASSERT_FALSE(unaligned.ok());
  EXPECT_EQ(unaligned.error().stage, AttachStage::Creation);
  EXPECT_EQ(unaligned.error().text(), "Size must be page-aligned (got 1000, page size " +
                                          std::to_string(::sysconf(_SC_PAGESIZE)) + ")");

  // The open fails on the name first; the create's error is the one reported.
  auto nul = attach_ring(std::string("a\0b", 3), kSize);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().stage, AttachStage::Creation);
  EXPECT_EQ(nul.error().text(), "CString error: nul byte found in provided data at position: 2");
}

}  // namespace
}  // namespace vesk
