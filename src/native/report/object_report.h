// What a shared-memory object holds, read as a snapshot without ever taking
// its mutex, for the operator's command (veskline ls, inspect, clean) and for
// the checks that tell a queue's name from a lock's before either is used: a
// ring whose mutex holder is stopped or dead must never make it wait.
//
// The object's size tells what it can be: 0 bytes is a name whose creator has
// not set its size yet; 4096 bytes a lock record (a robust process-shared
// mutex, then zeros); 16384 + S bytes, S a multiple of the page size, a ring
// (RingHeader, then S bytes of data). Within that, the content decides: a
// header of ours carries a robust process-shared mutex, or `initialized`, or
// the right capacity; an all-zero one is half-made. Anything else is foreign.
//
// The bytes are copied out through ObjectBytes, never read in place from a
// mapping: another user's file may shrink while it is read, which would be a
// SIGBUS in place and is only a short read here. Other processes may be
// writing meanwhile; every field is checked before it is trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::report {

enum class ObjectFormat { Foreign, Empty, Lock, Ring };
enum class ObjectState { Ready, HalfMade, Damaged };

// Where the examined bytes come from.
class ObjectBytes {
 public:
  // The object's length when it was looked at.
  virtual uint64_t length() const = 0;
  // Copies `count` bytes at `offset`; false when they are not all there any
  // more (the object shrank meanwhile).
  virtual bool read(uint64_t offset, void* out, size_t count) const = 0;

 protected:
  ~ObjectBytes() = default;
};

// A whole object already in memory (a test's buffer).
class MemoryBytes final : public ObjectBytes {
 public:
  MemoryBytes(const std::byte* base, uint64_t length) : base_(base), length_(length) {}
  uint64_t length() const override { return length_; }
  bool read(uint64_t offset, void* out, size_t count) const override;

 private:
  const std::byte* base_;
  uint64_t length_;
};

// The glibc mutex words as the holder left them.
struct MutexReport {
  uint32_t word = 0;           // the futex word: holder's thread id and flag bits
  int32_t kind = 0;            // glibc's mutex kind; 0 before pthread_mutex_init
  uint32_t holder_tid = 0;     // 0 when free (or its holder died)
  bool owner_died = false;     // the kernel found the holder dead; the next locker recovers it
  bool waiters = false;        // somebody sleeps on the mutex word (or did, and was killed)
  bool robust_shared = false;  // kind says robust and process-shared, as we make them
};

struct RingReport {
  uint64_t data_size = 0;  // from the object's size
  uint64_t capacity = 0;   // from the header
  uint64_t initialized = 0;
  uint64_t read_pos = 0;
  uint64_t write_pos = 0;
  uint32_t data_sequence = 0;
  bool data_waiting = false;  // a consumer went to sleep for a message (it may be gone since)
  uint32_t space_sequence = 0;
  bool space_waiting = false;         // a producer went to sleep for room (likewise)
  uint64_t queued_bytes = 0;          // write_pos - read_pos, when that is sane
  uint64_t messages = 0;              // records walked from read_pos
  bool messages_counted = false;      // the walk reached write_pos (no damage, not cut short)
  std::vector<uint32_t> first_sizes;  // payload sizes of the oldest messages
};

struct ObjectReport {
  ObjectFormat format = ObjectFormat::Foreign;
  ObjectState state = ObjectState::Damaged;
  std::string problem;  // why it is damaged or half-made, for a person
  MutexReport mutex;
  RingReport ring;
};

// Where the futex words that waiters sleep on sit in an object, so that a
// sleeping thread's futex address can be told apart: the mutex word (of a
// ring and of a lock record alike), a ring's "data available" word (consumers
// waiting for a message) and its "space available" word (producers waiting
// for room).
struct WordOffsets {
  uint64_t mutex;
  uint64_t data_available;
  uint64_t space_available;
};
WordOffsets word_offsets();

// Records walked at most, so that listing a big ring of tiny messages stays quick.
inline constexpr uint64_t kMaxRecordsWalked = uint64_t{1} << 20;

// Examines one whole object, listing the payload sizes of up to `max_sizes`
// of the oldest messages. `walk` false leaves a ready ring's records
// uncounted (messages_counted false): enough to tell what the object is.
ObjectReport examine_object(const ObjectBytes& bytes, uint64_t page_size, size_t max_sizes,
                            bool walk = true);

const char* format_name(ObjectFormat format);
const char* state_name(ObjectState state);

}  // namespace vesk::report
