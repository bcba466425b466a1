// Runtime checks at the boundaries where bytes from shared memory become
// offsets and sizes in this process: on in the sanitizer and fuzz builds
// (VESKLINE_CHECKS, set by CMake), compiled out of release builds and wheels.
// A check states what the code before it already guarantees; a failed one is
// a fault here, never a damaged ring, and aborts naming itself.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vesk {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "veskline: check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

}  // namespace vesk

#if defined(VESKLINE_CHECKS)
#define VESK_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::vesk::check_failed(#condition, __FILE__, __LINE__))
#else
#define VESK_CHECK(condition) static_cast<void>(0)
#endif
