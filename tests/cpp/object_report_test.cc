// The report of an object as any local user may leave it: a ring that is cut
// short while its records are walked (a SIGBUS for a reader that maps it), a
// FIFO under a ring's name (a reader that opens it waits for a writer for
// ever), and names that point out of /dev/shm.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "report/examine_named.h"
#include "report/object_report.h"
#include "ring/ring_ops.h"
#include "test_support.h"

namespace vesk::report {
namespace {

// A snapshot whose bytes past `readable` are gone by the time they are read.
class ShrunkBytes final : public ObjectBytes {
 public:
  ShrunkBytes(const std::vector<std::byte>& bytes, uint64_t readable)
      : bytes_(bytes), readable_(readable) {}
  uint64_t length() const override { return bytes_.size(); }
  bool read(uint64_t offset, void* out, size_t count) const override {
    if (offset + count > readable_) return false;
    std::memcpy(out, bytes_.data() + offset, count);
    return true;
  }

 private:
  const std::vector<std::byte>& bytes_;
  uint64_t readable_;
};

TEST(ObjectReport, RingCutShortWhileWalkedIsDamagedNotACrash) {
  test::Watchdog watchdog(30);
  test::ShmName name;
  auto ring = create_ring(name.str(), 4096);
  ASSERT_TRUE(ring);
  const std::byte message[100] = {};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring_put(ring->ring, message, sizeof message));
  std::vector<std::byte> copy(kHeaderRegionSize + 4096);
  std::memcpy(copy.data(), ring->segment.base(), copy.size());

  const ObjectReport whole = examine_object(MemoryBytes(copy.data(), copy.size()), 4096, 8);
  EXPECT_EQ(whole.state, ObjectState::Ready) << whole.problem;
  EXPECT_EQ(whole.ring.messages, 3u);

  const ObjectReport cut = examine_object(ShrunkBytes(copy, kHeaderRegionSize), 4096, 8);
  EXPECT_EQ(cut.format, ObjectFormat::Ring);
  EXPECT_EQ(cut.state, ObjectState::Damaged);
  EXPECT_EQ(cut.problem, "the object shrank while it was read");
  // Not even the header left: nothing is claimed about it.
  EXPECT_EQ(examine_object(ShrunkBytes(copy, 100), 4096, 8).format, ObjectFormat::Foreign);
}

TEST(ExamineNamed, FifoIsReportedWithoutWaitingAndNamesStayInDevShm) {
  test::Watchdog watchdog(30);
  test::ShmName name;
  const std::string path = "/dev/shm" + name.str();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  auto fifo = examine_named(name.str(), 8);  // a blocking open would never return
  ASSERT_TRUE(fifo);
  EXPECT_FALSE(fifo->regular);
  EXPECT_TRUE(S_ISFIFO(fifo->info.st_mode));
  EXPECT_EQ(fifo->report.format, ObjectFormat::Foreign);

  for (const char* bad : {"../shm/x", "a/b", "/", ".", "..", "//..", ""}) {
    auto refused = examine_named(bad, 8);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().err(), EINVAL) << bad;
  }
}

}  // namespace
}  // namespace vesk::report
