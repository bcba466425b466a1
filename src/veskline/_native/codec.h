// The record format of veskline.Queue, with its one encoder and one decoder:
// every put path (put, put_many, the executor's records) encodes here and
// every get path (get, get_many, get_view) decodes here.
//
// A record (the payload of one ring record) is one of:
//   - a pickle stream (protocol 5; its first byte is pickle's PROTO, 0x80);
//   - 'V', u32 buffer count n, u32 stream length, n x u64 buffer lengths,
//     the stream, then each out-of-band buffer at a 64-byte aligned offset
//     from the record's start (a NumPy array, any PickleBuffer);
//   - 'S' and the name of a one-off segment holding one of the two above,
//     for an object larger than the ring. Its reader claims the record,
//     reads the segment and finishes the claim once the object exists, then
//     removes the segment.
// Each object is pickled once, by a pickler that writes to a list: a bytes
// or bytearray of 64 KiB or more anywhere inside the object reaches that
// list as the object itself, so it is copied once, into the ring, and once
// out, by the unpickler reading the ring in place.
//
// Decoding reads the record where it lies (the claimed bytes in the ring, or
// a mapped one-off segment) through a memoryview of that memory; the
// object's out-of-band buffers are copies (get) or slices of the caller's
// view (get_view).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "buffers.h"
#include "py_ref.h"

namespace veskline::native {

// The first byte of a record naming a one-off segment: a get claims such a
// record alone, whatever its length (GetLimits::claim_tag).
inline constexpr int kSideTag = 'S';

// A pickler kept for the puts of one queue (reused while no other put of it
// is pickling: a __reduce__ may run Python code, and so other threads).
struct EncoderCache {
  PyObject* pickler = nullptr;
  PyObject* dump = nullptr;
  PyObject* clear_memo = nullptr;
  PyObject* chunks = nullptr;  // what the pickler wrote, in order
  PyObject* oob = nullptr;     // its out-of-band buffers
  bool busy = false;
  void clear();
};

// One encoded record: the parts laid end to end, held until the copy ends.
class Encoded {
 public:
  Buffers& buffers() { return buffers_; }
  uint64_t length() const { return buffers_.total(); }
  // The whole record as one new bytes object; nullptr with an exception set.
  PyObject* joined();

 private:
  friend bool encode(EncoderCache* cache, PyObject* obj, Encoded* out);
  Buffers buffers_;
  std::vector<vesk::py::Ref> keep_;  // the chunks and buffers the parts point into
  std::string header_;
};

// Pickles `obj` into `out`; false with an exception set.
bool encode(EncoderCache* cache, PyObject* obj, Encoded* out);

// The record of a one-off segment named `segment`.
std::string side_record(std::string_view segment);

// The segment a record names, or empty when it names none.
std::string_view side_segment_of(const std::byte* data, uint64_t length);

// The object of the record at [data, data + length), read in place.
// `view` null: out-of-band buffers are copied into writable bytearrays.
// Else `view` is a memoryview of exactly those bytes, and the buffers are
// read-only slices of it. A record naming a one-off segment is not decoded
// here (see read_side). nullptr with an exception set.
PyObject* decode(PyObject* loads, const std::byte* data, uint64_t length, PyObject* view);

// The object of a record copied out into `bytes`.
PyObject* decode_bytes(PyObject* loads, PyObject* bytes);

// Reading a one-off segment: opened as every named object is (ours, a
// regular file, never through a link, never blocking), mapped read-only and
// decoded with its buffers copied.
struct SideRead {
  enum class Outcome { Object, Gone, Refused, Failed } outcome = Outcome::Failed;
  PyObject* object = nullptr;  // new reference, for Object; else an exception is set
  dev_t device = 0;            // what was read, so that only it is removed
  ino_t inode = 0;
};
SideRead read_side(PyObject* loads, std::string_view segment);

// Removes the segment if its name still names what was read.
void remove_side(std::string_view segment, dev_t device, ino_t inode);

// Writes `record` to a new segment (created exclusively, 0600, its memory
// reserved first); false with an exception set, having removed it again.
bool write_side(std::string_view segment, Encoded& record);

// pickle.loads, looked up; nullptr with an exception set.
PyObject* pickle_loads();

}  // namespace veskline::native
