// Examines the named object in /dev/shm that an operator or an attach points
// at, whoever made it: a name may be anything any local user put there.
//
// Nothing here can block or be steered elsewhere: a name with a '/' after its
// leading ones (or ".", "..") is refused before any path is built; an entry
// that is not a regular file (a FIFO, a device, a directory, a symbolic link)
// is reported as foreign from lstat alone, never opened; a regular file is
// opened read-only with O_NONBLOCK and O_NOFOLLOW (a FIFO swapped in between
// cannot make the open wait) and checked again after the open; its bytes are
// read with pread, never mapped, so a file cut short meanwhile is a short
// read, not a SIGBUS. No mutex is ever taken. No Python here.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "report/object_report.h"

namespace vesk::report {

struct NamedReport {
  struct stat info;  // the entry's lstat, or the opened file's fstat
  bool regular;      // false: not opened; report says Foreign
  ObjectReport report;
};

// Errors: NulInName; EINVAL for an empty name, ".", "..", or a '/' after the
// leading ones; lstat's and open's errno (ENOENT for a missing name, EACCES
// for an object this user may not read, ENAMETOOLONG).
Result<NamedReport, SegmentError> examine_named(std::string_view name, size_t max_sizes,
                                                bool walk = true);

}  // namespace vesk::report
