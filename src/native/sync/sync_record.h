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
//   64   SyncWord wake           the futex word sleepers sleep on, and the flag
//                                that says somebody may be asleep
//   72   u32 a, b, c, d          per kind (see the body structs)
//   128  slots                   per kind: holders, parties or waiters
//
// A Lock never writes past the mutex, so a Lock's record is a plain named
// lock (kind 0). The other kinds set `kind` once, under the guard (RLock: by
// compare-and-swap, since its mutex is the lock itself); an opener that finds
// another kind refuses the name.
//
// What a process killed at each step leaves: every field but `flag`,`seq` of
// the wake word and an Event's flag is written only under the guard, and a
// guard whose holder died is taken over with EOWNERDEAD; the taker then
// repairs the kind's state from its slots before it reads anything (see each
// kind). The wake word is only ever bumped, so a killed sleeper or waker
// leaves at most a raised flag, which costs one spare wake-up.
#pragma once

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
  Semaphore = 0x53'45'4d'01,
  Event = 0x45'56'54'01,
  Barrier = 0x42'41'52'01,
  Condition = 0x43'4f'4e'01,
};

// A futex word that sleepers watch and wakers bump; `waiting` is raised by a
// sleeper about to sleep, so a wake with nobody asleep makes no system call.
struct SyncWord {
  std::atomic<uint32_t> seq;
  std::atomic<uint32_t> waiting;
};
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
  std::byte padding[kSlotsOffset - 88];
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
static_assert(offsetof(SyncRecord, slots) == kSlotsOffset);
static_assert(sizeof(SyncRecord) == kRecordSize);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// This process as slots record it: read once, and again after a fork, with
// no system call on the way (getpid() is one).
ProcessIdentity self();
// The calling thread's kernel id, cached per thread (renewed after a fork).
uint32_t self_tid();

inline bool is_self(const Slot& slot) {
  const ProcessIdentity me = self();
  return slot.pid == me.pid && slot.start == me.start;
}
inline bool slot_alive(const Slot& slot) {
  return is_self(slot) || process_alive(ProcessIdentity{slot.pid, slot.start});
}

// Wakes every sleeper of `word` if any may sleep; bumps it in any case.
void wake_all(SyncWord& word);
// The value sleepers compare against: read before checking the condition.
inline uint32_t wake_seen(const SyncWord& word) {
  return word.seq.load(std::memory_order_seq_cst);
}
// Sleeps while the word still reads `seen` (raising the flag first), for one
// slice at most (`slice_ns`, never past the deadline). Spins first when asked.
WaitEnd sleep_on(SyncWord& word, uint32_t seen, Deadline deadline, StopQuery& stop, bool spin,
                 int64_t slice_ns = kWaitSliceNs);

}  // namespace vesk::sync
