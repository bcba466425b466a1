/*
 * Maps a segment name to its /dev/shm entry and classifies it with lstat, then again with fstat
 * after opening. A regular file's bytes go to examine_object through a pread-based ObjectBytes.
 */
#include "report/examine_named.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.h"
#include "os/segment.h"

namespace vesk::report {

namespace {

// Ends in a slash, so the checked entry name is appended directly.
constexpr const char* kShmDir = "/dev/shm/";

// A descriptor's bytes through pread, bounded by the length fstat gave.
class FileBytes final : public ObjectBytes {
 public:
  FileBytes(int fd, uint64_t length) : fd_(fd), length_(length) {}
  uint64_t length() const override { return length_; }
  bool read(uint64_t offset, void* out, size_t count) const override {
    // Written as a subtraction so offset + count cannot overflow; offset 4090 with count 8 on a
    // 4096-byte file fails.
    if (offset > length_ || count > length_ - offset) return false;
    auto* at = static_cast<char*>(out);
    while (count > 0) {
      const ssize_t got = ::pread(fd_, at, count, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // A return of 0 means the file ended before `count` bytes, because it was cut short after
      // fstat.
      if (got <= 0) return false;
      at += got;
      offset += static_cast<uint64_t>(got);
      count -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t length_;
};

}  // namespace

Result<NamedReport, SegmentError> examine_named(std::string_view name, size_t max_sizes,
                                                bool walk) {
  auto system_name = normalize_segment_name(name);
  if (!system_name) return Err{system_name.error()};
  // As shm_open reads a name: leading slashes dropped, no other slash.
  std::string_view entry = system_name.value();
  // For an all-slash name, find_first_not_of gives npos, and min turns it into the full size,
  // leaving an empty entry that is refused below.
  entry.remove_prefix(std::min(entry.find_first_not_of('/'), entry.size()));
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != entry.npos)
    return Err{SegmentError::from_errno(EINVAL)};
  const std::string path = kShmDir + std::string(entry);

  NamedReport out{};
  if (::lstat(path.c_str(), &out.info) != 0) return Err{last_errno()};
  out.regular = S_ISREG(out.info.st_mode);
  if (!out.regular) return out;

  // O_NOFOLLOW makes the open fail if a symbolic link was swapped in after lstat.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Err{last_errno()};
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return Err{last_errno()};
  out.info = opened;
  // A FIFO or device swapped in between the two looks: reported, never read.
  out.regular = S_ISREG(opened.st_mode);
  if (!out.regular) return out;
  // Bounded by the size of the opened file, not by the earlier lstat.
  const FileBytes bytes(fd.get(), static_cast<uint64_t>(opened.st_size));
  const auto page_size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  out.report = examine_object(bytes, page_size, max_sizes, walk);
  return out;
}

}  // namespace vesk::report
