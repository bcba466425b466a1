/*
 * Renders the internal error values as their fixed English texts. An errno value indexes a table
 * of "NAME: description" strings, and any value the table has no entry for (0, negatives, the two
 * holes, anything past the end) renders as one shared unknown text. The SegmentError constructor
 * folds such unknown values to 0 when the error is built, so err() and text() agree later.
 * LockError and CondError share one numeric pthread text. RingError wraps those two texts behind
 * its own prefix rather than repeating them. A switch that meets a kind value outside its
 * enumerators aborts instead of returning a text.
 */
#include "base/error.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string>

namespace vesk {

namespace {

// Linux errno names and descriptions, as defined (never through an alias) and
// commented in the kernel's generic errno headers (one documented exception,
// 38). Index = errno value; 41 and 58 have no name of their own and stay null.
constexpr std::array<const char*, 134> kErrnoTexts = {
    /*   0 */ nullptr,
    /*   1 */ "EPERM: Operation not permitted",
    /*   2 */ "ENOENT: No such file or directory",
    /*   3 */ "ESRCH: No such process",
    /*   4 */ "EINTR: Interrupted system call",
    /*   5 */ "EIO: I/O error",
    /*   6 */ "ENXIO: No such device or address",
    /*   7 */ "E2BIG: Argument list too long",
    /*   8 */ "ENOEXEC: Exec format error",
    /*   9 */ "EBADF: Bad file number",
    /*  10 */ "ECHILD: No child processes",
    /*  11 */ "EAGAIN: Try again",
    /*  12 */ "ENOMEM: Out of memory",
    /*  13 */ "EACCES: Permission denied",
    /*  14 */ "EFAULT: Bad address",
    /*  15 */ "ENOTBLK: Block device required",
    /*  16 */ "EBUSY: Device or resource busy",
    /*  17 */ "EEXIST: File exists",
    /*  18 */ "EXDEV: Cross-device link",
    /*  19 */ "ENODEV: No such device",
    /*  20 */ "ENOTDIR: Not a directory",
    /*  21 */ "EISDIR: Is a directory",
    /*  22 */ "EINVAL: Invalid argument",
    /*  23 */ "ENFILE: File table overflow",
    /*  24 */ "EMFILE: Too many open files",
    /*  25 */ "ENOTTY: Not a typewriter",
    /*  26 */ "ETXTBSY: Text file busy",
    /*  27 */ "EFBIG: File too large",
    /*  28 */ "ENOSPC: No space left on device",
    /*  29 */ "ESPIPE: Illegal seek",
    /*  30 */ "EROFS: Read-only file system",
    /*  31 */ "EMLINK: Too many links",
    /*  32 */ "EPIPE: Broken pipe",
    /*  33 */ "EDOM: Math argument out of domain of func",
    /*  34 */ "ERANGE: Math result not representable",
    /*  35 */ "EDEADLK: Resource deadlock would occur",
    /*  36 */ "ENAMETOOLONG: File name too long",
    /*  37 */ "ENOLCK: No record locks available",
    // The interface keeps the long-standing description; newer kernel headers
    // say "Invalid system call number".
    /*  38 */ "ENOSYS: Function not implemented",
    /*  39 */ "ENOTEMPTY: Directory not empty",
    /*  40 */ "ELOOP: Too many symbolic links encountered",
    /*  41 */ nullptr,
    /*  42 */ "ENOMSG: No message of desired type",
    /*  43 */ "EIDRM: Identifier removed",
    /*  44 */ "ECHRNG: Channel number out of range",
    /*  45 */ "EL2NSYNC: Level 2 not synchronized",
    /*  46 */ "EL3HLT: Level 3 halted",
    /*  47 */ "EL3RST: Level 3 reset",
    /*  48 */ "ELNRNG: Link number out of range",
    /*  49 */ "EUNATCH: Protocol driver not attached",
    /*  50 */ "ENOCSI: No CSI structure available",
    /*  51 */ "EL2HLT: Level 2 halted",
    /*  52 */ "EBADE: Invalid exchange",
    /*  53 */ "EBADR: Invalid request descriptor",
    /*  54 */ "EXFULL: Exchange full",
    /*  55 */ "ENOANO: No anode",
    /*  56 */ "EBADRQC: Invalid request code",
    /*  57 */ "EBADSLT: Invalid slot",
    /*  58 */ nullptr,
    /*  59 */ "EBFONT: Bad font file format",
    /*  60 */ "ENOSTR: Device not a stream",
    /*  61 */ "ENODATA: No data available",
    /*  62 */ "ETIME: Timer expired",
    /*  63 */ "ENOSR: Out of streams resources",
    /*  64 */ "ENONET: Machine is not on the network",
    /*  65 */ "ENOPKG: Package not installed",
    /*  66 */ "EREMOTE: Object is remote",
    /*  67 */ "ENOLINK: Link has been severed",
    /*  68 */ "EADV: Advertise error",
    /*  69 */ "ESRMNT: Srmount error",
    /*  70 */ "ECOMM: Communication error on send",
    /*  71 */ "EPROTO: Protocol error",
    /*  72 */ "EMULTIHOP: Multihop attempted",
    /*  73 */ "EDOTDOT: RFS specific error",
    /*  74 */ "EBADMSG: Not a data message",
    /*  75 */ "EOVERFLOW: Value too large for defined data type",
    /*  76 */ "ENOTUNIQ: Name not unique on network",
    /*  77 */ "EBADFD: File descriptor in bad state",
    /*  78 */ "EREMCHG: Remote address changed",
    /*  79 */ "ELIBACC: Can not access a needed shared library",
    /*  80 */ "ELIBBAD: Accessing a corrupted shared library",
    /*  81 */ "ELIBSCN: .lib section in a.out corrupted",
    /*  82 */ "ELIBMAX: Attempting to link in too many shared libraries",
    /*  83 */ "ELIBEXEC: Cannot exec a shared library directly",
    /*  84 */ "EILSEQ: Illegal byte sequence",
    /*  85 */ "ERESTART: Interrupted system call should be restarted",
    /*  86 */ "ESTRPIPE: Streams pipe error",
    /*  87 */ "EUSERS: Too many users",
    /*  88 */ "ENOTSOCK: Socket operation on non-socket",
    /*  89 */ "EDESTADDRREQ: Destination address required",
    /*  90 */ "EMSGSIZE: Message too long",
    /*  91 */ "EPROTOTYPE: Protocol wrong type for socket",
    /*  92 */ "ENOPROTOOPT: Protocol not available",
    /*  93 */ "EPROTONOSUPPORT: Protocol not supported",
    /*  94 */ "ESOCKTNOSUPPORT: Socket type not supported",
    /*  95 */ "EOPNOTSUPP: Operation not supported on transport endpoint",
    /*  96 */ "EPFNOSUPPORT: Protocol family not supported",
    /*  97 */ "EAFNOSUPPORT: Address family not supported by protocol",
    /*  98 */ "EADDRINUSE: Address already in use",
    /*  99 */ "EADDRNOTAVAIL: Cannot assign requested address",
    /* 100 */ "ENETDOWN: Network is down",
    /* 101 */ "ENETUNREACH: Network is unreachable",
    /* 102 */ "ENETRESET: Network dropped connection because of reset",
    /* 103 */ "ECONNABORTED: Software caused connection abort",
    /* 104 */ "ECONNRESET: Connection reset by peer",
    /* 105 */ "ENOBUFS: No buffer space available",
    /* 106 */ "EISCONN: Transport endpoint is already connected",
    /* 107 */ "ENOTCONN: Transport endpoint is not connected",
    /* 108 */ "ESHUTDOWN: Cannot send after transport endpoint shutdown",
    /* 109 */ "ETOOMANYREFS: Too many references: cannot splice",
    /* 110 */ "ETIMEDOUT: Connection timed out",
    /* 111 */ "ECONNREFUSED: Connection refused",
    /* 112 */ "EHOSTDOWN: Host is down",
    /* 113 */ "EHOSTUNREACH: No route to host",
    /* 114 */ "EALREADY: Operation already in progress",
    /* 115 */ "EINPROGRESS: Operation now in progress",
    /* 116 */ "ESTALE: Stale file handle",
    /* 117 */ "EUCLEAN: Structure needs cleaning",
    /* 118 */ "ENOTNAM: Not a XENIX named type file",
    /* 119 */ "ENAVAIL: No XENIX semaphores available",
    /* 120 */ "EISNAM: Is a named type file",
    /* 121 */ "EREMOTEIO: Remote I/O error",
    /* 122 */ "EDQUOT: Quota exceeded",
    /* 123 */ "ENOMEDIUM: No medium found",
    /* 124 */ "EMEDIUMTYPE: Wrong medium type",
    /* 125 */ "ECANCELED: Operation Canceled",
    /* 126 */ "ENOKEY: Required key not available",
    /* 127 */ "EKEYEXPIRED: Key has expired",
    /* 128 */ "EKEYREVOKED: Key has been revoked",
    /* 129 */ "EKEYREJECTED: Key was rejected by service",
    /* 130 */ "EOWNERDEAD: Owner died",
    /* 131 */ "ENOTRECOVERABLE: State not recoverable",
    /* 132 */ "ERFKILL: Operation not possible due to RF-kill",
    /* 133 */ "EHWPOISON: Memory page has hardware error",
};

// These asserts pin the two holes and the last entry at compile time; an initialiser list one
// entry short would leave index 133 null and fail the second assert.
static_assert(kErrnoTexts[41] == nullptr && kErrnoTexts[58] == nullptr);
static_assert(kErrnoTexts[133] != nullptr);

// Returned both for values outside the table and for the two holes, so callers never see a null
// pointer.
constexpr const char* kUnknownErrno = "UnknownErrno: Unknown errno";

// Checks, in order, that the value is positive, inside the 134-entry table and not a hole: -5 and
// 0 fail the first test, 200 fails the second, 41 fails the third, 2 passes.
bool known_errno(int value) {
  // The cast to size_t happens only after value > 0 has held, so a negative value is never
  // converted.
  return value > 0 && static_cast<size_t>(value) < kErrnoTexts.size() &&
         kErrnoTexts[static_cast<size_t>(value)] != nullptr;
}

// The code is printed in decimal with no errno lookup, so a code of 35 becomes "Pthread error: 35"
// whether or not 35 has a name.
std::string pthread_text(int code) {
  return "Pthread error: " + std::to_string(code);
}

// An enumerator outside the kind's list can only come from memory corruption.
[[noreturn]] void bad_kind() {
  // Being [[noreturn]] lets the text() functions end after their switch without a return
  // statement.
  std::abort();
}

}  // namespace

// A copy of the table's literal is returned: 2 yields "ENOENT: No such file or directory", while
// 41 or 134 yields the unknown text.
std::string errno_text(int value) {
  return known_errno(value) ? kErrnoTexts[static_cast<size_t>(value)] : kUnknownErrno;
}

// Unknown errno values are folded to 0 here, so every SegmentError::Errno
// carries either a named errno or the single unknown value.
SegmentError::SegmentError(Kind kind, int err, uint64_t a, uint64_t b)
    : kind_(kind), err_(kind == Kind::Errno && known_errno(err) ? err : 0), a_(a), b_(b) {}

// The Errno case relies on the constructor's folding, so a SegmentError built from errno 200 reads
// "Nix error: UnknownErrno: Unknown errno".
std::string SegmentError::text() const {
  switch (kind_) {
    case Kind::Errno:
      return "Nix error: " + errno_text(err_);
    case Kind::NulInName:
      // a_ holds the position passed to nul_in_name, e.g. 3 gives "...at position: 3".
      return "CString error: nul byte found in provided data at position: " + std::to_string(a_);
    case Kind::Unaligned:
      // a_ is the size and b_ the page size, as unaligned() stores them: 5000 and 4096 give "Size
      // must be page-aligned (got 5000, page size 4096)".
      return "Size must be page-aligned (got " + std::to_string(a_) + ", page size " +
             std::to_string(b_) + ")";
  }
  // Reached only when kind_ holds a value outside the three enumerators, since every enumerator
  // returns above.
  bad_kind();
}

// LockError and CondError produce identical text for the same code; only RingError's prefix tells
// the two apart.
std::string LockError::text() const {
  return pthread_text(code_);
}

std::string CondError::text() const {
  return pthread_text(code_);
}

// Each kind maps to one fixed text; Mutex and Cond build a LockError or CondError from code_ so
// their numbers render the same way as when raised on their own.
std::string RingError::text() const {
  switch (kind_) {
    case Kind::Mutex:
      // With code 130 this yields "Mutex error: Pthread error: 130".
      return "Mutex error: " + LockError::pthread(code_).text();
    case Kind::Cond:
      return "Cond error: " + CondError::pthread(code_).text();
    case Kind::BufferTooSmall:
      return "Buffer too small";
    case Kind::InitTimeout:
      return "Initialization timeout";
    case Kind::HeaderMismatch:
      // a_ is the expected value and b_ the one found, in the order header_mismatch() stores them:
      // expected 64, found 32 gives "(expected 64, got 32)".
      return "Header corruption or size mismatch (expected " + std::to_string(a_) + ", got " +
             std::to_string(b_) + ")";
    case Kind::TimedOut:
      return "Timed out";
    case Kind::Stopped:
      // The Stopped kind renders as "Interrupted", not as its enumerator name.
      return "Interrupted";
    case Kind::OutOfMemory:
      return "Out of memory";
  }
  // As in SegmentError::text(), only a kind outside the enum's eight enumerators gets here.
  bad_kind();
}

}  // namespace vesk
