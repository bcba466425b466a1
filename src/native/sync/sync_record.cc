#include "sync/sync_record.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "os/spinner.h"

namespace vesk::sync {

namespace {

// Bumped in the child of every fork, so cached identities are read again.
std::atomic<uint32_t> fork_generation{1};

void after_fork_in_child() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Registered when the library is loaded, so the hot paths test nothing.
[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);

uint32_t current_generation() {
  return fork_generation.load(std::memory_order_relaxed);
}

uint32_t* futex_word(SyncWord& word) {
  // std::atomic<uint32_t> is a plain uint32_t in memory; the kernel reads it.
  return reinterpret_cast<uint32_t*>(&word.seq);
}

}  // namespace

ProcessIdentity self() {
  static std::atomic<uint32_t> cached_generation{0};
  static ProcessIdentity cached;
  static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
  const uint32_t generation = current_generation();
  if (cached_generation.load(std::memory_order_acquire) != generation) {
    pthread_mutex_lock(&guard);
    if (cached_generation.load(std::memory_order_relaxed) != generation) {
      cached = current_process();
      cached_generation.store(generation, std::memory_order_release);
    }
    pthread_mutex_unlock(&guard);
  }
  return cached;
}

// Initial-exec: a thread's id is read on every recursive release, and the
// general model would call into the dynamic loader for each read.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t cached_tid_generation = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint32_t cached_tid = 0;

uint32_t self_tid() {
  uint32_t& cached_generation = cached_tid_generation;
  uint32_t& tid = cached_tid;
  const uint32_t generation = current_generation();
  if (cached_generation != generation) {
    tid = static_cast<uint32_t>(::syscall(SYS_gettid));
    cached_generation = generation;
  }
  return tid;
}

void wake_all(SyncWord& word) {
  // Sequentially consistent, pairing with the sleeper's flag store and
  // re-read: either the sleeper sees the bump, or we see its flag.
  word.seq.fetch_add(1, std::memory_order_seq_cst);
  if (word.waiting.load(std::memory_order_seq_cst) == 0) return;
  word.waiting.store(0, std::memory_order_relaxed);
  (void)::syscall(SYS_futex, futex_word(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

WaitEnd sleep_on(SyncWord& word, uint32_t seen, Deadline deadline, StopQuery& stop, bool spin,
                 int64_t slice_ns) {
  if (deadline.passed(monotonic_ns())) return WaitEnd::TimedOut;
  if (spin) {
    Spinner spinner;
    do {
      if (word.seq.load(std::memory_order_acquire) != seen) return WaitEnd::Again;
    } while (spinner.wait());
  }
  const int64_t now = monotonic_ns();
  if (deadline.passed(now)) return WaitEnd::TimedOut;
  const Deadline slice_end =
      slice_ns >= deadline.remaining(now) ? deadline : Deadline::at(now + slice_ns);
  word.waiting.store(1, std::memory_order_seq_cst);
  if (word.seq.load(std::memory_order_seq_cst) != seen) return WaitEnd::Again;
  const WaitEnd end = futex_sleep(futex_word(word), seen, slice_end, stop);
  if (end == WaitEnd::TimedOut && !deadline.passed(monotonic_ns())) {
    // Our own slice ended, not the caller's deadline: ask, as wait.h does.
    return stop.should_stop() ? WaitEnd::Stopped : WaitEnd::Again;
  }
  return end;
}

}  // namespace vesk::sync
