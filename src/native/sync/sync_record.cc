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

void after_fork_in_child() {
  detail::fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Registered when the library is loaded, so the hot paths test nothing.
[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);

uint32_t current_generation() {
  return detail::fork_generation.load(std::memory_order_relaxed);
}

uint32_t* futex_word(SyncWord& word) {
  // std::atomic<uint32_t> is a plain uint32_t in memory; the kernel reads it.
  return reinterpret_cast<uint32_t*>(&word.seq);
}

// True once the word's sequence (its flag aside) is no longer `seen`'s.
bool moved(const SyncWord& word, uint32_t seen) {
  return ((word.seq.load(std::memory_order_acquire) ^ seen) & ~kSleeperFlag) != 0;
}

}  // namespace

namespace detail {

std::atomic<uint32_t> fork_generation{1};
SelfCache self_cache;

ProcessIdentity self_read() {
  // Two threads may both read it: they store the same values.
  const uint32_t generation = current_generation();
  const ProcessIdentity identity = current_process();
  self_cache.pid.store(identity.pid, std::memory_order_relaxed);
  self_cache.start.store(identity.start, std::memory_order_relaxed);
  self_cache.generation.store(generation, std::memory_order_release);
  return identity;
}

__thread uint32_t tid_generation __attribute__((tls_model("initial-exec"))) = 0;
__thread uint32_t tid __attribute__((tls_model("initial-exec"))) = 0;
__thread robust_list_head* thread_head __attribute__((tls_model("initial-exec"))) = nullptr;

uint32_t tid_read() {
  tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  robust_list_head* head = nullptr;
  size_t length = 0;
  if (::syscall(SYS_get_robust_list, 0, &head, &length) != 0 || length != sizeof(*head))
    head = nullptr;
  thread_head = head;
  tid_generation = current_generation();
  return tid;
}

}  // namespace detail

void wake_all(SyncWord& word) {
  // Bump and clear the flag in one step: a sleeper that raises it after this
  // raises it on the new value, for the next waker to see.
  uint32_t old = word.seq.load(std::memory_order_relaxed);
  while (
      !word.seq.compare_exchange_weak(old, (old + 2) & ~kSleeperFlag, std::memory_order_seq_cst)) {
  }
  if ((old & kSleeperFlag) == 0) return;
  (void)::syscall(SYS_futex, futex_word(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool raise_flag(SyncWord& word, uint32_t seen) {
  uint32_t now = word.seq.load(std::memory_order_seq_cst);
  for (;;) {
    if (((now ^ seen) & ~kSleeperFlag) != 0) return false;
    if (word.seq.compare_exchange_weak(now, now | kSleeperFlag, std::memory_order_seq_cst))
      return true;
  }
}

WaitEnd sleep_on(SyncWord& word, uint32_t seen, Deadline deadline, StopQuery& stop, bool spin,
                 int64_t slice_ns) {
  if (deadline.passed(monotonic_ns())) return WaitEnd::TimedOut;
  if (spin) {
    Spinner spinner;
    do {
      if (moved(word, seen)) return WaitEnd::Again;
    } while (spinner.wait());
  }
  const int64_t now = monotonic_ns();
  if (deadline.passed(now)) return WaitEnd::TimedOut;
  const Deadline slice_end =
      slice_ns >= deadline.remaining(now) ? deadline : Deadline::at(now + slice_ns);
  if (!raise_flag(word, seen)) return WaitEnd::Again;
  const WaitEnd end = futex_sleep(futex_word(word), seen | kSleeperFlag, slice_end, stop);
  if (end == WaitEnd::TimedOut && !deadline.passed(monotonic_ns())) {
    // Our own slice ended, not the caller's deadline: ask, as wait.h does.
    return stop.should_stop() ? WaitEnd::Stopped : WaitEnd::Again;
  }
  return end;
}

}  // namespace vesk::sync
