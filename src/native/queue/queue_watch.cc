/*
 * Runs the watch loop declared in the header. The sequence is checked before and after `waiting`
 * is raised, and then the thread sleeps. After each wake that is neither a timeout nor a stop, it
 * runs queue_reap at most once per kWaitSliceNs and loops back to the check.
 */
#include "queue/queue_watch.h"

#include <atomic>

namespace vesk {

WatchEnd watch_word(const QueueRef& q, WakeWord* word, uint32_t seen, Deadline deadline,
                    StopQuery& stop) {
  auto* futex = reinterpret_cast<uint32_t*>(&word->sequence);
  int64_t reap_at = monotonic_ns() + kWaitSliceNs;
  for (;;) {
    if (word->sequence.load(std::memory_order_seq_cst) != seen) return WatchEnd::Moved;
    if (stop.should_stop()) return WatchEnd::Stopped;
    word->waiting.store(1, std::memory_order_seq_cst);
    // Re-read after raising `waiting`: a bump that landed before the flag was visible would
    // otherwise be slept through.
    if (word->sequence.load(std::memory_order_seq_cst) != seen) return WatchEnd::Moved;
    const WaitEnd end = futex_sleep(futex, seen, deadline, stop);
    // A move that races the deadline is still reported as Moved.
    if (end == WaitEnd::TimedOut)
      return word->sequence.load(std::memory_order_seq_cst) != seen ? WatchEnd::Moved
                                                                    : WatchEnd::TimedOut;
    if (end == WaitEnd::Stopped) return WatchEnd::Stopped;
    if (const int64_t now = monotonic_ns(); now >= reap_at) {
      reap_at = now + kWaitSliceNs;
      // Anything handed on wakes the word's waiters, which ends this watch;
      // a failure leaves things to the next slice.
      (void)queue_reap(q, stop);
    }
  }
}

}  // namespace vesk
