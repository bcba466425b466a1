#include "report/object_report.h"

#include <linux/futex.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>

#include "os/segment.h"
#include "ring/ring_layout.h"
#include "sync/sync_record.h"

namespace vesk::report {

namespace {

// glibc's x86-64 mutex: the futex word first, the kind at 16 (robust_mutex.cc
// pins the same offsets). The kind bits for robust and process-shared are
// glibc's PTHREAD_MUTEX_ROBUST_NORMAL_NP and PTHREAD_MUTEX_PSHARED_BIT.
static_assert(offsetof(__pthread_mutex_s, __lock) == 0);
static_assert(offsetof(__pthread_mutex_s, __kind) == 16);
constexpr int32_t kKindRobust = 16;
constexpr int32_t kKindProcessShared = 128;
constexpr uint64_t kPrefixSize = sizeof(uint32_t);
// The bytes of RingHeader up to its last reserved block: an all-zero run of
// them is a header nobody has initialised yet.
constexpr size_t kHeaderFieldsSize = offsetof(RingHeader, reserved3);
// Record prefixes are read through a window of this many bytes, so a walk
// over small records costs one read per window, not one per record.
constexpr uint64_t kWindowSize = 64 * 1024;

using HeaderBytes = std::array<std::byte, kHeaderFieldsSize>;

template <class T>
T field(const HeaderBytes& header, size_t offset) {
  T value{};
  std::memcpy(&value, header.data() + offset, sizeof(T));
  return value;
}

MutexReport read_mutex(const std::byte* bytes) {
  pthread_mutex_t mutex;
  std::memcpy(&mutex, bytes, sizeof(mutex));
  MutexReport out;
  out.word = static_cast<uint32_t>(mutex.__data.__lock);
  out.kind = mutex.__data.__kind;
  out.holder_tid = out.word & FUTEX_TID_MASK;
  out.owner_died = (out.word & FUTEX_OWNER_DIED) != 0;
  out.waiters = (out.word & FUTEX_WAITERS) != 0;
  const int32_t wanted = kKindRobust | kKindProcessShared;
  out.robust_shared = (out.kind & wanted) == wanted;
  return out;
}

bool all_zero(const std::byte* begin, size_t length) {
  return std::all_of(begin, begin + length, [](std::byte b) { return b == std::byte{0}; });
}

std::string num(uint64_t value) {
  return std::to_string(value);
}

void examine_lock(const ObjectBytes& bytes, ObjectReport& out) {
  std::array<std::byte, kPlainSegmentSize> record;
  if (!bytes.read(0, record.data(), record.size())) return;  // shrank: not a lock any more
  out.mutex = read_mutex(record.data());
  // A plain lock stores nothing after its mutex; the other primitives share
  // its record and name their kind in the word after the mutex, their state
  // after that.
  uint32_t kind = 0;
  std::memcpy(&kind, record.data() + offsetof(sync::SyncRecord, kind), sizeof kind);
  if (!sync::is_sync_kind(kind)) return;
  if (kind == static_cast<uint32_t>(sync::SyncKind::Lock) &&
      !all_zero(record.data() + sizeof(pthread_mutex_t), record.size() - sizeof(pthread_mutex_t)))
    return;
  out.format = ObjectFormat::Lock;
  if (out.mutex.robust_shared) {
    out.state = ObjectState::Ready;
  } else if (all_zero(record.data(), sizeof(pthread_mutex_t))) {
    out.state = ObjectState::HalfMade;
    out.problem = "the mutex was never initialised";
  } else {
    out.state = ObjectState::Damaged;
    out.problem =
        "mutex kind " + std::to_string(out.mutex.kind) + " is not robust and process-shared";
  }
}

// The data region's bytes through a window, modulo the capacity.
class DataReader {
 public:
  DataReader(const ObjectBytes& bytes, uint64_t capacity) : bytes_(bytes), capacity_(capacity) {}

  // The byte at running position `pos`; false when the object shrank.
  bool byte_at(uint64_t pos, unsigned char& out) {
    const uint64_t offset = pos % capacity_;
    if (offset < start_ || offset >= start_ + filled_) {
      filled_ = std::min(kWindowSize, capacity_ - offset);
      start_ = offset;
      if (!bytes_.read(kHeaderRegionSize + offset, window_.data(), filled_)) {
        filled_ = 0;
        return false;
      }
    }
    out = window_[offset - start_];
    return true;
  }

 private:
  const ObjectBytes& bytes_;
  uint64_t capacity_;
  uint64_t start_ = 0;
  uint64_t filled_ = 0;
  std::array<unsigned char, kWindowSize> window_{};
};

// Walks the records from read_pos to write_pos; false (with the problem set)
// at a length prefix that does not fit.
bool walk_records(const ObjectBytes& bytes, RingReport& ring, size_t max_sizes,
                  std::string& problem) {
  auto reader = std::make_unique<DataReader>(bytes, ring.capacity);
  uint64_t pos = ring.read_pos;
  while (pos != ring.write_pos) {
    if (ring.messages == kMaxRecordsWalked) return true;  // counted in part
    const uint64_t left = ring.write_pos - pos;
    if (left < kPrefixSize) {
      problem = "a partial length prefix at position " + num(pos) + " (" + num(left) +
                " bytes before the write position)";
      return false;
    }
    // The prefix may wrap around the end of the data region.
    uint32_t length = 0;
    for (uint64_t i = 0; i < kPrefixSize; ++i) {
      unsigned char byte = 0;
      if (!reader->byte_at(pos + i, byte)) {
        problem = "the object shrank while it was read";
        return false;
      }
      length |= static_cast<uint32_t>(byte) << (8 * i);
    }
    if (length > left - kPrefixSize) {
      problem = "length prefix " + num(length) + " at position " + num(pos) +
                " runs past the write position " + num(ring.write_pos);
      return false;
    }
    if (ring.first_sizes.size() < max_sizes) ring.first_sizes.push_back(length);
    ++ring.messages;
    pos += kPrefixSize + length;
  }
  ring.messages_counted = true;
  return true;
}

void examine_ring(const ObjectBytes& bytes, size_t max_sizes, bool walk, ObjectReport& out) {
  HeaderBytes header;
  if (!bytes.read(0, header.data(), header.size())) return;  // shrank: nothing to say
  RingReport& ring = out.ring;
  out.mutex = read_mutex(header.data() + offsetof(RingHeader, mutex));
  constexpr size_t kData = offsetof(RingHeader, data_available);
  constexpr size_t kSpace = offsetof(RingHeader, space_available);
  ring.data_size = bytes.length() - kHeaderRegionSize;
  ring.capacity = field<uint64_t>(header, offsetof(RingHeader, capacity));
  ring.initialized = field<uint64_t>(header, offsetof(RingHeader, initialized));
  ring.read_pos = field<uint64_t>(header, offsetof(RingHeader, read_pos));
  ring.write_pos = field<uint64_t>(header, offsetof(RingHeader, write_pos));
  ring.data_sequence = field<uint32_t>(header, kData + offsetof(WakeWord, sequence));
  ring.data_waiting = field<uint32_t>(header, kData + offsetof(WakeWord, waiting)) != 0;
  ring.space_sequence = field<uint32_t>(header, kSpace + offsetof(WakeWord, sequence));
  ring.space_waiting = field<uint32_t>(header, kSpace + offsetof(WakeWord, waiting)) != 0;

  const bool blank = all_zero(header.data(), header.size());
  const bool right_capacity = ring.capacity == ring.data_size;
  if (!blank && !out.mutex.robust_shared && ring.initialized != 1 && !right_capacity)
    return;  // nothing of ours in it
  out.format = ObjectFormat::Ring;

  if (ring.initialized == 0) {
    out.state = ObjectState::HalfMade;
    out.problem = "its creator never finished initialising it";
    return;
  }
  out.state = ObjectState::Damaged;
  if (ring.initialized != 1) {
    out.problem = "initialized flag is " + num(ring.initialized);
  } else if (!out.mutex.robust_shared) {
    out.problem =
        "mutex kind " + std::to_string(out.mutex.kind) + " is not robust and process-shared";
  } else if (!right_capacity) {
    out.problem = "capacity " + num(ring.capacity) + " is not the data size " + num(ring.data_size);
  } else if (ring.read_pos > ring.write_pos) {
    out.problem = "read position " + num(ring.read_pos) + " is past the write position " +
                  num(ring.write_pos);
  } else if (ring.write_pos - ring.read_pos > ring.capacity) {
    out.problem = num(ring.write_pos - ring.read_pos) + " bytes queued exceed the capacity " +
                  num(ring.capacity);
  } else {
    ring.queued_bytes = ring.write_pos - ring.read_pos;
    if (!walk || walk_records(bytes, ring, max_sizes, out.problem)) out.state = ObjectState::Ready;
  }
}

}  // namespace

bool MemoryBytes::read(uint64_t offset, void* out, size_t count) const {
  if (offset > length_ || count > length_ - offset) return false;
  std::memcpy(out, base_ + offset, count);
  return true;
}

WordOffsets word_offsets() {
  return {offsetof(RingHeader, mutex),
          offsetof(RingHeader, data_available) + offsetof(WakeWord, sequence),
          offsetof(RingHeader, space_available) + offsetof(WakeWord, sequence)};
}

ObjectReport examine_object(const ObjectBytes& bytes, uint64_t page_size, size_t max_sizes,
                            bool walk) {
  ObjectReport out;
  const uint64_t length = bytes.length();
  if (length == 0) {
    out.format = ObjectFormat::Empty;
    out.state = ObjectState::HalfMade;
    out.problem = "its creator never set its size";
  } else if (length == kPlainSegmentSize) {
    examine_lock(bytes, out);
  } else if (length > kHeaderRegionSize && (length - kHeaderRegionSize) % page_size == 0) {
    examine_ring(bytes, max_sizes, walk, out);
  }
  return out;
}

const char* format_name(ObjectFormat format) {
  switch (format) {
    case ObjectFormat::Empty:
      return "empty";
    case ObjectFormat::Lock:
      return "lock";
    case ObjectFormat::Ring:
      return "ring";
    case ObjectFormat::Foreign:
      break;
  }
  return "foreign";
}

const char* state_name(ObjectState state) {
  switch (state) {
    case ObjectState::Ready:
      return "ready";
    case ObjectState::HalfMade:
      return "half-made";
    case ObjectState::Damaged:
      break;
  }
  return "damaged";
}

}  // namespace vesk::report
