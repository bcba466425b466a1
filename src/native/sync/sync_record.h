// The shared record of a synchronization primitive, byte by byte.
//
// Every primitive lives in a 4096-byte named object laid out as the named
// lock's record (lock/named_lock.h): a process-shared robust mutex at offset
// 0, which NamedLock::open creates, attaches and initialises. The bytes after
// it hold the primitive's state:
//
//   0    pthread_mutex_t mutex   the lock itself (Lock, RLock), or the guard of
//                                the fields below (every other kind)
//   40   u32 kind                0 until the first opener set it (see SyncKind)
//   44   u32 depth               RLock: the holder's depth, written by it alone
//   48   u64 param               Semaphore: initial value (the bound of a
//                                BoundedSemaphore); Barrier: parties
//   56   u32 flags               Semaphore: kSignalling
//   60   u32 reserved
//   64   SyncWord wake           the futex word sleepers sleep on; its lowest
//                                bit says somebody may be asleep
//   72   u32 a, b, c, d          per kind (see the body structs)
//   88   u64 state               Semaphore: the value and the pending update
//                                (owned_count.h)
//   128  slots                   per kind: holders, parties or waiters
//
// A Lock never writes past the mutex, so a Lock's record is a plain named
// lock (kind 0). The other kinds set `kind` once, under the guard (RLock: by
// compare-and-swap, since its mutex is the lock itself); an opener that finds
// another kind refuses the name.
//
// What a process killed at each step leaves: every field but the wake word,
// an Event's flag and a Semaphore's state and slots is written only under the
// guard, and a guard whose holder died is taken over with EOWNERDEAD; the
// taker then repairs the kind's state from its slots before it reads anything
// (see each kind). A Semaphore takes no guard (owned_count.h says why a kill
// leaves it whole). The wake word is only ever bumped, so a killed sleeper or
// waker leaves at most a raised flag, which costs one spare wake-up.
#pragma once

#include <linux/futex.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "os/process_identity.h"
#include "os/wait.h"

namespace vesk::sync {

enum class SyncKind : uint32_t {
  Lock = 0,  // never written: a plain named lock
  RLock = 0x52'4c'4f'01,
  Semaphore = 0x53'45'4d'02,  // 01: a count under the guard, no longer read
  Event = 0x45'56'54'01,
  Barrier = 0x42'41'52'01,
  Condition = 0x43'4f'4e'01,
};

// True for the values `kind` may hold in a record of ours.
constexpr bool is_sync_kind(uint32_t kind) {
  switch (static_cast<SyncKind>(kind)) {
    case SyncKind::Lock:
    case SyncKind::RLock:
    case SyncKind::Semaphore:
    case SyncKind::Event:
    case SyncKind::Barrier:
    case SyncKind::Condition:
      return true;
  }
  return false;
}

// A futex word that sleepers watch and wakers bump by two. Its lowest bit is
// raised by a sleeper about to sleep, so a wake with nobody asleep makes no
// system call; a waker clears it in the same atomic step as its bump, so a
// sleeper that raised it on the new value is never left asleep by a later
// waker that finds it cleared.
struct SyncWord {
  std::atomic<uint32_t> seq;
  uint32_t unused;  // zero
};
inline constexpr uint32_t kSleeperFlag = 1;
static_assert(sizeof(SyncWord) == 8);

// One slot of a table: a process (pid + start time, as claims record it) and
// two words whose meaning is the kind's.
struct Slot {
  uint32_t pid;
  uint32_t word;  // Semaphore: units held; Barrier: generation; Condition: state
  uint64_t start;
};
static_assert(sizeof(Slot) == 16);

inline constexpr size_t kRecordSize = 4096;
inline constexpr size_t kSlotsOffset = 128;
inline constexpr uint32_t kSlotCount = (kRecordSize - kSlotsOffset) / sizeof(Slot);  // 248

struct SyncRecord {
  pthread_mutex_t mutex;
  std::atomic<uint32_t> kind;
  std::atomic<uint32_t> depth;
  uint64_t param;
  uint32_t flags;
  uint32_t reserved;
  SyncWord wake;
  std::atomic<uint32_t> a, b, c, d;
  std::atomic<uint64_t> state;
  std::byte padding[kSlotsOffset - 96];
  Slot slots[kSlotCount];
};
static_assert(sizeof(pthread_mutex_t) == 40);
static_assert(offsetof(SyncRecord, kind) == 40);
static_assert(offsetof(SyncRecord, depth) == 44);
static_assert(offsetof(SyncRecord, param) == 48);
static_assert(offsetof(SyncRecord, flags) == 56);
static_assert(offsetof(SyncRecord, wake) == 64);
static_assert(offsetof(SyncRecord, a) == 72);
static_assert(offsetof(SyncRecord, d) == 84);
static_assert(offsetof(SyncRecord, state) == 88);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(offsetof(SyncRecord, slots) == kSlotsOffset);
static_assert(sizeof(SyncRecord) == kRecordSize);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

namespace detail {
// Bumped in the child of every fork, so cached identities are read again.
extern std::atomic<uint32_t> fork_generation;
// Atomic fields and no lock: a fork while another thread refreshed it under
// a lock would leave the child's copy of that lock held for ever.
struct SelfCache {
  std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> pid{0};
  std::atomic<uint64_t> start{0};
};
extern SelfCache self_cache;
ProcessIdentity self_read();
// The calling thread's id and the fork generation it was read in. Initial-
// exec, plain __thread (no initialiser to run): a direct read, where the
// general model would call into the dynamic loader for each one.
extern __thread uint32_t tid_generation __attribute__((tls_model("initial-exec")));
extern __thread uint32_t tid __attribute__((tls_model("initial-exec")));
// The calling thread's robust list head as glibc registered it (null if the
// kernel would not say), read with its id: see inline_lock.h.
extern __thread robust_list_head* thread_head __attribute__((tls_model("initial-exec")));
uint32_t tid_read();
}  // namespace detail

// This process as slots record it: read once, and again after a fork, with
// no system call on the way (getpid() is one). Inline: a semaphore's take
// and give ask for it each time.
inline ProcessIdentity self() {
  if (detail::self_cache.generation.load(std::memory_order_acquire) ==
      detail::fork_generation.load(std::memory_order_relaxed)) [[likely]]
    return ProcessIdentity{detail::self_cache.pid.load(std::memory_order_relaxed),
                           detail::self_cache.start.load(std::memory_order_relaxed)};
  return detail::self_read();
}
// The calling thread's kernel id, cached per thread (renewed after a fork).
inline uint32_t self_tid() {
  if (detail::tid_generation == detail::fork_generation.load(std::memory_order_relaxed)) [[likely]]
    return detail::tid;
  return detail::tid_read();
}

inline bool is_self(const Slot& slot) {
  const ProcessIdentity me = self();
  return slot.pid == me.pid && slot.start == me.start;
}
inline bool slot_alive(const Slot& slot) {
  return is_self(slot) || process_alive(ProcessIdentity{slot.pid, slot.start});
}

// Wakes every sleeper of `word` if any may sleep; bumps it in any case.
void wake_all(SyncWord& word);
// Wakes every sleeper of `word` if any may sleep, making no write otherwise.
// Only for sleepers that check their condition again after raise_flag (a
// waker that finds no flag relies on that check seeing its change).
inline void wake_flagged(SyncWord& word) {
  if ((word.seq.load(std::memory_order_seq_cst) & kSleeperFlag) != 0) wake_all(word);
}
// The value sleepers compare against: read before checking the condition.
inline uint32_t wake_seen(const SyncWord& word) {
  return word.seq.load(std::memory_order_seq_cst);
}
// Raises the sleeper flag unless the word moved past `seen`; false if it
// moved. Sequentially consistent, so a condition read after it sees any
// change made by a waker that did not see the flag.
bool raise_flag(SyncWord& word, uint32_t seen);
// Sleeps while the word still reads `seen` (raising the flag first), for one
// slice at most (`slice_ns`, never past the deadline). Spins first when asked.
WaitEnd sleep_on(SyncWord& word, uint32_t seen, Deadline deadline, StopQuery& stop, bool spin,
                 int64_t slice_ns = kWaitSliceNs);

}  // namespace vesk::sync
