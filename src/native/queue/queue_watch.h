// Watching a queue's wake word without taking anything: the wait of the
// awaitable calls. A watcher reads a word's sequence, tries its operation
// elsewhere, and if that found nothing waits here until the sequence moves
// from the value read (a put, a freed slot or a finished task bumps it, with
// the ring mutex held). It uses the word's own protocol (raise `waiting`,
// re-check, sleep on the sequence), so a broadcast never misses it.
//
// What a process killed while holding a message, a reservation or a task
// left is handed on by whoever waits in a get, a put or a join; a watcher
// runs none of those while it waits, so the watch itself does it after
// every slice in which nothing moved (queue_reap).
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "os/wait.h"
#include "os/wake_word.h"
#include "queue/queue_ops.h"

namespace vesk {

enum class WatchEnd { Moved, TimedOut, Stopped };

// Waits until `word` (one of `q`'s) no longer reads `seen`, the deadline
// passes, or `stop` says so. Another thread may end the sleep early with a
// FUTEX_WAKE on the word's sequence after making `stop` true.
WatchEnd watch_word(const QueueRef& q, WakeWord* word, uint32_t seen, Deadline deadline,
                    StopQuery& stop);

}  // namespace vesk
