// Named shared-memory segments: name normalisation, exclusive creation, sizes,
// the mirrored mapping (also between processes), descriptor hygiene and
// unlinking.

#include "os/segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vesk {
namespace {

// A unique name per test that is removed again however the test ends.
class TestName {
 public:
  // The pid plus a per-process counter keeps names distinct across test processes running at once
  // and between tests in one process.
  TestName() : name_("vk_segtest_" + std::to_string(::getpid()) + "_" + std::to_string(next_++)) {}
  // Errors are ignored, so a test that already unlinked its object still tears down without
  // trouble.
  ~TestName() { ::shm_unlink(system().c_str()); }
  TestName(const TestName&) = delete;
  TestName& operator=(const TestName&) = delete;

  const std::string& name() const { return name_; }
  // Adds the leading slash that normalize_segment_name also adds, giving the name shm_open sees.
  std::string system() const { return "/" + name_; }

 private:
  static inline int next_ = 0;
  std::string name_;
};

uint64_t page_size() {
  return static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Size of the object behind a system name, or -1 if it cannot be opened.
off_t object_size(const std::string& system_name) {
  // The object is opened read-only and never created, so -1 shows that nothing exists under the
  // name.
  const int fd = ::shm_open(system_name.c_str(), O_RDONLY, 0);
  if (fd < 0) return -1;
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  return rc == 0 ? st.st_size : -1;
}

size_t open_fd_count() {
  size_t count = 0;
  // The directory iterator's own descriptor is counted too, but the same way in every call, so
  // counts taken before and after compare fairly.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Whether any mapping of this process is backed by the named object.
bool mapped_in_process(const TestName& name) {
  // Each line of /proc/self/maps lists the backing file of a mapping, and that path includes the
  // object's name.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name.name()) != std::string::npos) return true;
  }
  return false;
}

// Runs `body` in a forked child bounded by an alarm; returns its exit status
// (0 when every check in the child passed).
template <class Body>
int run_in_child(Body body) {
  // The child's alarm(10) kills a hung body with SIGALRM. _exit skips destructors and atexit
  // handlers, so the child runs no test teardown and unlinks no TestName.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    ::_exit(body());
  }
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A signal death is reported as 128 plus the signal number, so SIGALRM (14) gives 142 and is
  // never confused with the small codes a body returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void expect_errno(const SegmentError& error, int value) {
  EXPECT_EQ(error.kind(), SegmentError::Kind::Errno);
  EXPECT_EQ(error.err(), value) << error.text();
}

// Data starts kHeaderRegionSize bytes after base, and the mirror follows data_size bytes later, so
// mirror_of(s)[i] aliases data_of(s)[i].
std::byte* data_of(const MirroredSegment& s) {
  return s.base() + kHeaderRegionSize;
}
std::byte* mirror_of(const MirroredSegment& s) {
  return data_of(s) + s.data_size();
}

class MirroredSegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One alarm bounds the whole test, and TearDown cancels it so it cannot fire during a later
    // test.
    alarm(60);
    // The checks below assume the header region is at least one page.
    if (page_size() > kHeaderRegionSize) GTEST_SKIP() << "page size above the header region";
  }
  void TearDown() override { alarm(0); }
};

TEST(SegmentName, Normalisation) {
  // A slash is added only when missing. The empty name becomes "/", and inner or doubled slashes
  // are kept.
  EXPECT_EQ(normalize_segment_name("jobs").value(), "/jobs");
  EXPECT_EQ(normalize_segment_name("/jobs").value(), "/jobs");
  EXPECT_EQ(normalize_segment_name("").value(), "/");
  EXPECT_EQ(normalize_segment_name("//a/b").value(), "//a/b");

  const auto no_slash = normalize_segment_name(std::string_view("ab\0c", 4));
  ASSERT_FALSE(no_slash.ok());
  EXPECT_EQ(no_slash.error().kind(), SegmentError::Kind::NulInName);
  // Positions count in the normalised name: "ab\0c" becomes "/ab\0c" with its nul at index 3, and
  // "\0" becomes "/\0" at index 1. The first nul counts, so "a\0b\0" gives 2.
  EXPECT_EQ(no_slash.error().position(), 3u);
  EXPECT_EQ(no_slash.error().text(),
            "CString error: nul byte found in provided data at position: 3");

  EXPECT_EQ(normalize_segment_name(std::string_view("/a\0b", 4)).error().position(), 2u);
  EXPECT_EQ(normalize_segment_name(std::string_view("\0", 1)).error().position(), 1u);
  EXPECT_EQ(normalize_segment_name(std::string_view("a\0b\0", 4)).error().position(), 2u);
}

TEST(SegmentName, WithAndWithoutSlashNameTheSameObject) {
  TestName name;
  auto created = open_plain_segment(name.name(), true);
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto opened = open_plain_segment(name.system(), false);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // Different addresses show two separate mappings, so the write at offset 100 can only show
  // through if both names reach the same object.
  ASSERT_NE(created->address(), opened->address());
  created->address()[100] = std::byte{0x5A};
  EXPECT_EQ(opened->address()[100], std::byte{0x5A});

  auto again = open_plain_segment(name.system(), true);
  ASSERT_FALSE(again.ok());
  // Exclusive creation fails whichever spelling of the name is used.
  expect_errno(again.error(), EEXIST);
}

TEST(SegmentName, EmptyNameIsRefusedBySystem) {
  auto plain = open_plain_segment("", true);
  ASSERT_FALSE(plain.ok());
  // "" normalises to "/", which shm_open rejects with EINVAL.
  expect_errno(plain.error(), EINVAL);
  EXPECT_EQ(plain.error().text(), "Nix error: EINVAL: Invalid argument");

  auto mirrored = open_mirrored_segment("", page_size(), false);
  ASSERT_FALSE(mirrored.ok());
  expect_errno(mirrored.error(), EINVAL);
}

TEST(SegmentName, NulIsRefusedBeforeAnythingIsCreated) {
  TestName name;
  const std::string with_nul = name.name() + std::string(1, '\0') + "x";
  auto plain = open_plain_segment(with_nul, true);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind(), SegmentError::Kind::NulInName);
  // The added slash moves the nul one place right, to name size + 1, and object_size then shows
  // that no object was created.
  EXPECT_EQ(plain.error().position(), name.name().size() + 1);
  EXPECT_EQ(object_size(name.system()), -1);

  auto unlinked = unlink_segment(with_nul);
  ASSERT_FALSE(unlinked.ok());
  EXPECT_EQ(unlinked.error().kind(), SegmentError::Kind::NulInName);
}

TEST(PlainSegment, CreateSizesZeroesAndExcludes) {
  TestName name;
  auto missing = open_plain_segment(name.name(), false);
  ASSERT_FALSE(missing.ok());
  expect_errno(missing.error(), ENOENT);
  EXPECT_EQ(missing.error().text(), "Nix error: ENOENT: No such file or directory");

  auto created = open_plain_segment(name.name(), true);
  ASSERT_TRUE(created.ok()) << created.error().text();
  // The object itself is 4096 bytes, and all of it reads back as zero after creation.
  EXPECT_EQ(created->length(), kPlainSegmentSize);
  EXPECT_EQ(object_size(name.system()), 4096);
  for (uint64_t i = 0; i < kPlainSegmentSize; ++i) ASSERT_EQ(created->address()[i], std::byte{0});

  struct stat st {};
  const int fd = ::shm_open(name.system().c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = open_plain_segment(name.name(), true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "Nix error: EEXIST: File exists");
}

TEST_F(MirroredSegmentTest, SizesOfObjectAndMapping) {
  TestName name;
  auto created = open_mirrored_segment(name.name(), 1048576, true);
  ASSERT_TRUE(created.ok()) << created.error().text();
  // Worked sizes: data 1,048,576, object 1,064,960 = data + 16,384 of header, and mapping
  // 2,113,536 = 16,384 + 2 × 1,048,576, the header plus data plus mirror.
  EXPECT_EQ(created->length(), 2113536u);
  EXPECT_EQ(created->data_size(), 1048576u);
  EXPECT_EQ(object_size(name.system()), 1064960);
  EXPECT_TRUE(mapped_in_process(name));

  auto opened = open_mirrored_segment(name.name(), 1048576, false);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->length(), 2113536u);
  EXPECT_EQ(object_size(name.system()), 1064960);  // opening never resizes
}

TEST_F(MirroredSegmentTest, ExclusiveCreateAndMissingOpen) {
  TestName name;
  auto missing = open_mirrored_segment(name.name(), page_size(), false);
  ASSERT_FALSE(missing.ok());
  expect_errno(missing.error(), ENOENT);

  auto created = open_mirrored_segment(name.name(), page_size(), true);
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto again = open_mirrored_segment(name.name(), page_size(), true);
  ASSERT_FALSE(again.ok());
  expect_errno(again.error(), EEXIST);
}

TEST_F(MirroredSegmentTest, ZeroDataSizeFailsAndRemovesTheObject) {
  TestName name;
  const size_t fds = open_fd_count();
  // Size zero fails after the object was opened, so this checks that the failure path closes the
  // descriptor, unmaps the header and unlinks the object.
  auto created = open_mirrored_segment(name.name(), 0, true);
  ASSERT_FALSE(created.ok());
  expect_errno(created.error(), EINVAL);
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_FALSE(mapped_in_process(name)) << "the header mapping outlived the failure";
  EXPECT_EQ(object_size(name.system()), -1) << "the failed create left its object";

  // An object somebody else made under the name is theirs: a failing create
  // reports EEXIST and leaves it, and so does a failing open.
  const int fd = ::shm_open(name.system().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 16384), 0);
  ::close(fd);
  // With a 16,384-byte object already there, create fails with EEXIST before size zero is looked
  // at, and open fails with EINVAL. An unchanged size shows neither call truncated or removed the
  // object.
  auto again = open_mirrored_segment(name.name(), 0, true);
  ASSERT_FALSE(again.ok());
  expect_errno(again.error(), EEXIST);
  auto opened = open_mirrored_segment(name.name(), 0, false);
  ASSERT_FALSE(opened.ok());
  expect_errno(opened.error(), EINVAL);
  EXPECT_EQ(object_size(name.system()), 16384);
}

TEST_F(MirroredSegmentTest, UnalignedDataSizeIsCheckedFirst) {
  TestName name;
  const uint64_t page = page_size();
  // page + 1 is refused before any object exists, and the message reports both numbers.
  auto created = open_mirrored_segment(name.name(), page + 1, true);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind(), SegmentError::Kind::Unaligned);
  EXPECT_EQ(created.error().text(), "Size must be page-aligned (got " + std::to_string(page + 1) +
                                        ", page size " + std::to_string(page) + ")");
  EXPECT_EQ(object_size(name.system()), -1);

  // The size check comes before the name check.
  auto bad_name = open_mirrored_segment(std::string_view("a\0", 2), page / 2, true);
  // page / 2 is unaligned, and the name also holds a nul at position 2, yet the size error is the
  // one reported.
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error().kind(), SegmentError::Kind::Unaligned);
}

TEST_F(MirroredSegmentTest, MirrorAliasesDataBothWays) {
  TestName name;
  const uint64_t size = 4 * page_size();
  auto seg = open_mirrored_segment(name.name(), size, true);
  ASSERT_TRUE(seg.ok()) << seg.error().text();
  std::byte* data = data_of(*seg);
  std::byte* mirror = mirror_of(*seg);

  // Each pattern is reduced to a byte by the cast, so it repeats every 256 bytes, while 7 and 13
  // still vary the bytes that repeat.
  for (uint64_t i = 0; i < size; ++i) data[i] = static_cast<std::byte>(i * 7 + 1);
  for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(mirror[i], static_cast<std::byte>(i * 7 + 1)) << i;
  for (uint64_t i = 0; i < size; ++i) mirror[i] = static_cast<std::byte>(i * 13 + 5);
  for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(data[i], static_cast<std::byte>(i * 13 + 5)) << i;

  // One contiguous copy across the end of the data region lands at its start.
  const char message[] = "wraps around the end";
  // sizeof message is 21: 5 bytes land at the end of data and the other 16 go into the mirror,
  // which is the start of data.
  std::memcpy(data + size - 5, message, sizeof message);
  EXPECT_EQ(std::memcmp(data, message + 5, sizeof message - 5), 0);
  EXPECT_EQ(std::memcmp(data + size - 5, message, 5), 0);

  // The header region is separate from the data.
  seg->base()[0] = std::byte{0xEE};
  EXPECT_NE(data[0], std::byte{0xEE});
}

TEST_F(MirroredSegmentTest, MirrorAliasesDataAcrossProcesses) {
  TestName name;
  const uint64_t size = 2 * page_size();
  auto seg = open_mirrored_segment(name.name(), size, true);
  ASSERT_TRUE(seg.ok()) << seg.error().text();

  // The child maps the object on its own, by name.
  const int child_writes = run_in_child([&]() -> int {
    auto own = open_mirrored_segment(name.name(), size, false);
    if (!own.ok()) return 2;
    // The child writes at mirror offset 10 and at data offset size - 20; the parent must see them
    // at data offset 10 and at mirror offset size - 20.
    std::memcpy(mirror_of(*own) + 10, "via mirror", 10);
    std::memcpy(data_of(*own) + size - 20, "via data", 8);
    return 0;
  });
  // Return code 2 means the child's open failed, and 128 plus a signal number means it was killed.
  ASSERT_EQ(child_writes, 0);
  EXPECT_EQ(std::memcmp(data_of(*seg) + 10, "via mirror", 10), 0);
  EXPECT_EQ(std::memcmp(mirror_of(*seg) + size - 20, "via data", 8), 0);

  std::memcpy(mirror_of(*seg) + 100, "parent mirror", 13);
  std::memcpy(data_of(*seg) + 200, "parent data", 11);
  // The second child checks the opposite direction: parent writes through one view, and the child
  // reads them through the other.
  const int child_reads = run_in_child([&]() -> int {
    auto own = open_mirrored_segment(name.name(), size, false);
    if (!own.ok()) return 2;
    if (std::memcmp(data_of(*own) + 100, "parent mirror", 13) != 0) return 3;
    if (std::memcmp(mirror_of(*own) + 200, "parent data", 11) != 0) return 4;
    return 0;
  });
  EXPECT_EQ(child_reads, 0);
}

TEST_F(MirroredSegmentTest, MapMirroredLeavesTheDescriptorToTheCaller) {
  TestName name;
  const uint64_t size = page_size();
  auto created = open_mirrored_segment(name.name(), size, true);
  ASSERT_TRUE(created.ok()) << created.error().text();

  const int fd = ::shm_open(name.system().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  auto mapped = map_mirrored(fd, size);
  // fcntl(F_GETFD) returns -1 on a closed descriptor, so this detects map_mirrored closing it.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "map_mirrored closed the caller's descriptor";
  auto failed = map_mirrored(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  ::close(fd);

  // The mapping is checked only after close, showing it does not depend on the descriptor staying
  // open.
  ASSERT_TRUE(mapped.ok()) << mapped.error().text();
  data_of(*created)[3] = std::byte{0x42};
  EXPECT_EQ(mirror_of(*mapped)[3], std::byte{0x42});
  ASSERT_FALSE(failed.ok());
  expect_errno(failed.error(), EINVAL);
}

TEST_F(MirroredSegmentTest, NoDescriptorLeftOpen) {
  TestName plain_name;
  TestName mirrored_name;
  TestName missing_name;
  const size_t before = open_fd_count();
  {
    auto plain = open_plain_segment(plain_name.name(), true);
    ASSERT_TRUE(plain.ok());
    auto plain_again = open_plain_segment(plain_name.name(), false);
    ASSERT_TRUE(plain_again.ok());
    auto mirrored = open_mirrored_segment(mirrored_name.name(), page_size(), true);
    ASSERT_TRUE(mirrored.ok());
    // Three live segments add no descriptors, so each keeps only its mapping.
    EXPECT_EQ(open_fd_count(), before) << "a live segment keeps only its mapping";

    EXPECT_FALSE(open_plain_segment(plain_name.name(), true).ok());
    EXPECT_FALSE(open_plain_segment(missing_name.name(), false).ok());
    EXPECT_FALSE(open_mirrored_segment(mirrored_name.name(), page_size(), true).ok());
    EXPECT_FALSE(open_mirrored_segment(missing_name.name(), page_size(), false).ok());
    // An unaligned size is refused before any object is opened.
    EXPECT_FALSE(open_mirrored_segment(missing_name.name(), page_size() + 1, true).ok());
    EXPECT_FALSE(open_mirrored_segment(missing_name.name(), 0, true).ok());  // after shm_open
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(MirroredSegmentTest, UnlinkKeepsExistingMappings) {
  TestName name;
  const uint64_t size = page_size();
  auto seg = open_mirrored_segment(name.name(), size, true);
  ASSERT_TRUE(seg.ok()) << seg.error().text();
  data_of(*seg)[0] = std::byte{1};

  auto unlinked = unlink_segment(name.name());
  ASSERT_TRUE(unlinked.ok()) << unlinked.error().text();
  // After unlinking, the name is gone even though a mapping still exists.
  auto reopened = open_mirrored_segment(name.name(), size, false);
  ASSERT_FALSE(reopened.ok());
  expect_errno(reopened.error(), ENOENT);

  mirror_of(*seg)[1] = std::byte{2};
  // The old mapping keeps working and still mirrors its data.
  EXPECT_EQ(mirror_of(*seg)[0], std::byte{1});
  EXPECT_EQ(data_of(*seg)[1], std::byte{2});

  // A new object under the old name is unrelated to the old mapping.
  auto fresh = open_mirrored_segment(name.system(), size, true);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  // The fresh object starts zeroed and has no link to the old mapping, in either direction.
  EXPECT_EQ(data_of(*fresh)[0], std::byte{0});
  data_of(*fresh)[2] = std::byte{3};
  EXPECT_EQ(data_of(*seg)[2], std::byte{0});
}

TEST(UnlinkSegment, MissingNameIsEnoent) {
  TestName name;
  // With nothing created under the name, unlinking reports ENOENT.
  auto unlinked = unlink_segment(name.name());
  ASSERT_FALSE(unlinked.ok());
  expect_errno(unlinked.error(), ENOENT);
  EXPECT_EQ(unlinked.error().text(), "Nix error: ENOENT: No such file or directory");
}

}  // namespace
}  // namespace vesk
