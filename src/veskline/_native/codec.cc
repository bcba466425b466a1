/*
 * Turns Python objects into queue records and back. encode runs a cached pickle Pickler whose
 * writes land in a chunks list and whose buffers land in an out-of-band list. It then lays them
 * into an Encoded's Buffers, either as the bare pickle stream or as a header, the stream and each
 * buffer aligned to 64 bytes. decode picks the format from the first byte and loads through the
 * caller's loads, giving buffers either as slices of a given view or as writable copies. Large
 * records live in their own shared-memory segment, which write_side fills, side_record names,
 * read_side decodes and remove_side unlinks only if it is still the same file.
 */
#include "codec.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "gil.h"
#include "import_attr.h"
#include "os/named_object.h"

namespace veskline::native {
namespace {

using vesk::py::Ref;

constexpr unsigned char kPickleTag = 0x80;  // pickle's PROTO opcode
constexpr unsigned char kOutOfBandTag = 'V';
// Out-of-band buffers start at multiples of this, counted from the record's first byte.
constexpr uint64_t kAlign = 64;
constexpr uint64_t kOobHeader = 9;  // tag, u32 count, u32 stream length
// Source of padding; a gap needs at most kAlign - 1 of these bytes.
constexpr std::byte kZeros[kAlign] = {};
// Out-of-band buffers longer than this in all are copied with the
// interpreter lock released, so other threads run meanwhile.
constexpr uint64_t kReleaseAbove = 64 * 1024;

// "/name", as shm_open takes it.
std::string system_name(std::string_view segment) {
  // Every byte starts as '/', so the leading slash is already in place and only the segment
  // follows it; an empty segment gives "/".
  std::string name(1 + segment.size(), '/');
  if (!segment.empty()) std::memcpy(name.data() + 1, segment.data(), segment.size());
  return name;
}

// list.append returns None, and pickle treats a buffer whose callback returned a false value as
// out-of-band, so every buffer lands in `oob`. Nothing is stored in `c` unless every step
// succeeded, so a failure leaves the cache unbuilt for the next encode to retry.
bool make_encoder(EncoderCache* c) {
  Ref chunks = Ref::steal(PyList_New(0));
  Ref oob = Ref::steal(PyList_New(0));
  if (!chunks || !oob) return false;
  Ref write = Ref::steal(PyObject_GetAttrString(chunks.get(), "append"));
  Ref append = Ref::steal(PyObject_GetAttrString(oob.get(), "append"));
  Ref ns_type = vesk::py::import_attr("types", "SimpleNamespace");
  Ref pickler_type = vesk::py::import_attr("pickle", "Pickler");
  if (!write || !append || !ns_type || !pickler_type) return false;
  Ref kw = Ref::steal(Py_BuildValue("{sO}", "write", write.get()));
  if (!kw) return false;
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return false;
  // A SimpleNamespace with a write attribute is enough of a file for Pickler.
  Ref file = Ref::steal(PyObject_Call(ns_type.get(), empty.get(), kw.get()));
  if (!file) return false;
  // Protocol 5 is the pickle protocol that accepts buffer_callback.
  Ref args = Ref::steal(Py_BuildValue("(Oi)", file.get(), 5));
  Ref pkw = Ref::steal(Py_BuildValue("{sO}", "buffer_callback", append.get()));
  if (!args || !pkw) return false;
  Ref pickler = Ref::steal(PyObject_Call(pickler_type.get(), args.get(), pkw.get()));
  if (!pickler) return false;
  Ref dump = Ref::steal(PyObject_GetAttrString(pickler.get(), "dump"));
  Ref clear_memo = Ref::steal(PyObject_GetAttrString(pickler.get(), "clear_memo"));
  if (!dump || !clear_memo) return false;
  // Ownership moves into the cache only here; EncoderCache::clear drops it again.
  c->pickler = pickler.release();
  c->dump = dump.release();
  c->clear_memo = clear_memo.release();
  c->chunks = chunks.release();
  c->oob = oob.release();
  return true;
}

// Empties `list` into `out` (new references).
void drain(PyObject* list, std::vector<Ref>* out) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  // The list's items are borrowed, so each gets its own reference before the slice deletion drops
  // the list's.
  for (Py_ssize_t i = 0; i < n; ++i) out->push_back(Ref::new_ref(PyList_GET_ITEM(list, i)));
  // A failed deletion is dropped: the dump's own error may be pending, and the lists are only
  // being emptied for reuse.
  if (n > 0 && PyList_SetSlice(list, 0, n, nullptr) < 0) PyErr_Clear();
}

uint32_t load_u32(const std::byte* at) {
  uint32_t value = 0;
  std::memcpy(&value, at, 4);
  return value;
}

uint64_t load_u64(const std::byte* at) {
  uint64_t value = 0;
  std::memcpy(&value, at, 8);
  return value;
}

// Always returns null, so a caller can write `return raise_not_a_record(...)`.
PyObject* raise_not_a_record(const std::byte* data, uint64_t length) {
  if (length == 0) {
    PyErr_SetString(PyExc_ValueError, "not a veskline.Queue record (empty)");
  } else {
    PyErr_Format(PyExc_ValueError, "not a veskline.Queue record (first byte %#x)",
                 static_cast<unsigned>(data[0]));
  }
  return nullptr;
}

// A read-only memoryview of [data, data + length): `view`'s slice when
// given, else one of the memory itself, which the caller releases.
PyObject* window(PyObject* view, const std::byte* data, uint64_t from, uint64_t to) {
  // Slicing the view keeps its owner alive and needs no explicit release; from and to are offsets
  // from the record's start.
  if (view != nullptr)
    return PySequence_GetSlice(view, static_cast<Py_ssize_t>(from), static_cast<Py_ssize_t>(to));
  return PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<std::byte*>(data + from)),
                                 static_cast<Py_ssize_t>(to - from), PyBUF_READ);
}

// Ends a memoryview of raw memory: nothing may read that memory through it
// later (the claim ends, the segment is unmapped). Released only when
// something else still holds it; else it simply goes.
void end_window(PyObject* view, PyObject* window) {
  if (window == nullptr) return;
  // A reference count of 1 means the decref below frees the memoryview. A higher count means loads
  // kept it, so it is released here, and later reads through it raise instead of touching memory
  // that is gone.
  if (view == nullptr && Py_REFCNT(window) > 1) {
    // Kept by what was decoded: it must not read that memory later.
    PyObject *type, *value, *trace;
    // A method may not be called with an exception pending, so the decode's error is set aside and
    // restored afterwards, and a failed release cannot replace it.
    PyErr_Fetch(&type, &value, &trace);  // what the decode raised stays
    PyObject* done = PyObject_CallMethod(window, "release", nullptr);
    if (done == nullptr) {
      PyErr_Clear();
    } else {
      Py_DECREF(done);
    }
    PyErr_Restore(type, value, trace);
  }
  Py_DECREF(window);
}

PyObject* decode_out_of_band(PyObject* loads, const std::byte* data, uint64_t length,
                             PyObject* view) {
  // Header: the tag byte, a u32 buffer count at offset 1 and a u32 stream length at offset 5,
  // followed by one u64 size per buffer.
  if (length < kOobHeader) return raise_not_a_record(data, length);
  const uint64_t count = load_u32(data + 1);
  const uint64_t stream = load_u32(data + 5);
  // Example: count 2 and stream 100 put the sizes at 9..24, the stream at 25..124 and the first
  // buffer at 128.
  uint64_t at = kOobHeader + 8 * count;
  // Bounding count by length / 8 keeps 8 * count from running past the record before the sum is
  // compared.
  if (count > length / 8 || at + stream > length) {
    PyErr_SetString(PyExc_ValueError, "a veskline.Queue record cut short");
    return nullptr;
  }
  const uint64_t stream_at = at;
  at += stream;
  Ref buffers = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!buffers) return nullptr;
  struct Copy {
    char* to;
    const std::byte* from;
    uint64_t size;
  };
  std::vector<Copy> copies;  // made once the buffers exist, without the interpreter lock
  uint64_t copied = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t size = load_u64(data + kOobHeader + 8 * i);
    // Rounds up to a multiple of 64 from the record's start, as encode padded: 125 becomes 128,
    // and 128 stays.
    at += (kAlign - at % kAlign) % kAlign;
    // size is checked against length first, so at + size cannot wrap.
    if (size > length || at + size > length) {
      PyErr_SetString(PyExc_ValueError, "a veskline.Queue record cut short");
      return nullptr;
    }
    // A copy comes back writable, as the buffer was.
    PyObject* buffer = view != nullptr
                           ? PySequence_GetSlice(view, static_cast<Py_ssize_t>(at),
                                                 static_cast<Py_ssize_t>(at + size))
                           : PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (buffer == nullptr) return nullptr;
    // SET_ITEM steals the new reference into the list.
    PyList_SET_ITEM(buffers.get(), static_cast<Py_ssize_t>(i), buffer);
    // Slices share the view's memory; only copies need bytes moved. They are collected first, so
    // every allocation happens with the lock held and the memcpy calls can run without it.
    if (view == nullptr && size > 0) {
      copies.push_back(Copy{PyByteArray_AS_STRING(buffer), data + at, size});
      copied += size;
    }
    at += size;
  }
  // Only totals above kReleaseAbove are copied with the lock released; smaller ones are copied
  // with it held.
  if (copied > kReleaseAbove) {
    vesk::py::GilRelease release;
    for (const Copy& copy : copies) std::memcpy(copy.to, copy.from, copy.size);
  } else {
    for (const Copy& copy : copies) std::memcpy(copy.to, copy.from, copy.size);
  }
  // The pickle stream is read in place through a window, never copied.
  PyObject* pickle = window(view, data, stream_at, stream_at + stream);
  if (pickle == nullptr) return nullptr;
  Ref kwnames = Ref::steal(Py_BuildValue("(s)", "buffers"));
  PyObject* result = nullptr;
  if (kwnames) {
    // One positional argument plus kwnames ("buffers",): this calls loads(stream, buffers=list).
    PyObject* call_args[2] = {pickle, buffers.get()};
    result = PyObject_Vectorcall(loads, call_args, 1, kwnames.get());
  }
  // Ended whether or not loads succeeded.
  end_window(view, pickle);
  return result;
}

}  // namespace

// Py_CLEAR nulls each field, so a cleared cache reads as unbuilt and make_encoder builds it anew.
void EncoderCache::clear() {
  Py_CLEAR(pickler);
  Py_CLEAR(dump);
  Py_CLEAR(clear_memo);
  Py_CLEAR(chunks);
  Py_CLEAR(oob);
}

bool encode(EncoderCache* cache, PyObject* obj, Encoded* out) {
  // A dump can run Python code that calls encode again. While the shared cache is busy, such a
  // nested call builds a one-off encoder in `own`, which is cleared below.
  EncoderCache own;
  EncoderCache* c = cache->busy ? &own : cache;
  if (c->pickler == nullptr && !make_encoder(c)) return false;
  c->busy = true;
  PyObject* dumped = PyObject_CallOneArg(c->dump, obj);
  {
    // The memo goes whatever happened: the next dump starts afresh.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* cleared = PyObject_CallNoArgs(c->clear_memo);
    if (cleared == nullptr) PyErr_Clear();
    Py_XDECREF(cleared);
    PyErr_Restore(type, value, trace);
  }
  // Drained even when the dump failed and before busy drops, so no stale chunks or buffers reach
  // the next dump.
  std::vector<Ref> chunks, oob;
  drain(c->chunks, &chunks);
  drain(c->oob, &oob);
  c->busy = false;
  own.clear();
  if (dumped == nullptr) return false;
  Py_DECREF(dumped);

  Buffers& parts = out->buffers_;
  // One part per chunk, plus padding and data per buffer, plus the header.
  parts.reserve(1 + chunks.size() + 2 * oob.size());
  if (!oob.empty()) {
    // Filled in below, once the lengths are known; the string never grows.
    out->header_.assign(kOobHeader + 8 * oob.size(), '\0');
    parts.add_raw(out->header_.data(), out->header_.size());
  }
  for (const Ref& chunk : chunks)
    if (!parts.add(chunk.get())) return false;
  // Without buffers, the record is the pickle stream alone, whose first byte is the PROTO opcode
  // that decode takes for a plain pickle.
  if (oob.empty()) return true;
  // The stream is everything added after the header.
  const uint64_t stream = parts.total() - out->header_.size();
  // The header stores both values as u32.
  if (stream > UINT32_MAX || oob.size() > UINT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "the object's pickle is too large");
    return false;
  }
  char* header = out->header_.data();
  header[0] = static_cast<char>(kOutOfBandTag);
  const auto count32 = static_cast<uint32_t>(oob.size());
  const auto stream32 = static_cast<uint32_t>(stream);
  std::memcpy(header + 1, &count32, 4);
  std::memcpy(header + 5, &stream32, 4);
  for (size_t i = 0; i < oob.size(); ++i) {
    // Padding is counted from the record's start so that each buffer lands where
    // decode_out_of_band looks for it.
    const uint64_t pad = (kAlign - parts.total() % kAlign) % kAlign;
    if (pad != 0) parts.add_raw(kZeros, pad);
    const uint64_t before = parts.total();
    // A buffer may be contiguous in either order; the size written is its exported length in
    // bytes.
    if (!parts.add(oob[i].get(), true)) return false;
    const uint64_t size = parts.total() - before;
    std::memcpy(header + kOobHeader + 8 * i, &size, 8);
  }
  return true;
}

// Copies every part, in order, into one new bytes object; parts() is called only now that every
// export is in place.
PyObject* Encoded::joined() {
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length()));
  if (bytes == nullptr) return nullptr;
  char* to = PyBytes_AS_STRING(bytes);
  const vesk::Part* part = buffers_.parts();
  for (size_t i = 0; i < buffers_.count(); ++i) {
    if (part[i].size > 0) std::memcpy(to, part[i].data, part[i].size);
    to += part[i].size;
  }
  return bytes;
}

std::string side_record(std::string_view segment) {
  // Filled with the tag throughout, then the name overwrites every byte after the first.
  std::string record(1 + segment.size(), static_cast<char>(kSideTag));
  if (!segment.empty()) std::memcpy(record.data() + 1, segment.data(), segment.size());
  return record;
}

std::string_view side_segment_of(const std::byte* data, uint64_t length) {
  // A record shorter than the tag plus one byte, or with another first byte, gives an empty view,
  // meaning it is not a side record.
  if (length < 2 || static_cast<int>(static_cast<unsigned char>(data[0])) != kSideTag) return {};
  return std::string_view(reinterpret_cast<const char*>(data + 1), length - 1);
}

PyObject* decode(PyObject* loads, const std::byte* data, uint64_t length, PyObject* view) {
  if (length == 0) return raise_not_a_record(data, length);
  switch (static_cast<unsigned char>(data[0])) {
    case kPickleTag: {
      // The view is exactly the record, so loads reads it directly and there is no window to end.
      if (view != nullptr) return PyObject_CallOneArg(loads, view);  // exactly the record
      PyObject* pickle = window(view, data, 0, length);
      if (pickle == nullptr) return nullptr;
      PyObject* result = PyObject_CallOneArg(loads, pickle);
      end_window(view, pickle);
      return result;
    }
    case kOutOfBandTag:
      return decode_out_of_band(loads, data, length, view);
    default:
      return raise_not_a_record(data, length);
  }
}

// `bytes` must be a bytes object, because the macros below do not check its type.
PyObject* decode_bytes(PyObject* loads, PyObject* bytes) {
  const auto* data = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(bytes));
  const auto length = static_cast<uint64_t>(PyBytes_GET_SIZE(bytes));
  // A plain pickle is loaded from the bytes themselves; buffers are copied
  // out of them, so that they come back writable.
  const bool plain = length > 0 && static_cast<unsigned char>(data[0]) == kPickleTag;
  // For an out-of-band record the view is withheld, which makes decode copy each buffer into a
  // bytearray.
  return decode(loads, data, length, plain ? bytes : nullptr);
}

SideRead read_side(PyObject* loads, std::string_view segment) {
  SideRead read;
  const std::string name(segment);
  // ENOENT becomes Gone and EACCES becomes Refused; any other error leaves the outcome as SideRead
  // started it, with the error raised in every case.
  auto opened = vesk::open_object(system_name(segment));
  if (!opened) {
    const int err = opened.error().err();
    if (err == ENOENT) {
      read.outcome = SideRead::Outcome::Gone;
      PyErr_Format(PyExc_OSError,
                   "the segment '%s' holding a queued object was removed (its queue's owner "
                   "exited)",
                   name.c_str());
    } else if (err == EACCES) {
      read.outcome = SideRead::Outcome::Refused;
      PyErr_Format(PyExc_PermissionError,
                   "the segment '%s' holding a queued object is not a regular file of this "
                   "user: refused (the object is lost)",
                   name.c_str());
    } else {
      PyErr_Format(PyExc_OSError, "cannot open the segment '%s': %s", name.c_str(),
                   opened.error().text().c_str());
    }
    return read;
  }
  const vesk::UniqueFd fd = std::move(opened).value();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return read;
  }
  // Recorded as soon as the file is open, so a caller can still remove exactly this file when a
  // later step fails.
  read.device = info.st_dev;
  read.inode = info.st_ino;
  const auto size = static_cast<uint64_t>(info.st_size);
  // mmap refuses a zero length, so an empty segment is reported on its own.
  if (size == 0) {
    PyErr_Format(PyExc_OSError, "the segment '%s' holding a queued object is empty", name.c_str());
    return read;
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (mapped == MAP_FAILED) {
    PyErr_SetFromErrno(PyExc_OSError);
    return read;
  }
  // With no view, buffers are copied and the stream's window is released by end_window, so nothing
  // decoded still refers to the mapping once it is unmapped.
  read.object = decode(loads, static_cast<const std::byte*>(mapped), size, nullptr);
  ::munmap(mapped, size);
  // The outcome is set only on success; a failed decode leaves its exception set.
  if (read.object != nullptr) read.outcome = SideRead::Outcome::Object;
  return read;
}

void remove_side(std::string_view segment, dev_t device, ino_t inode) {
  const std::string name = system_name(segment);
  // Opening by name and comparing device and inode with what read_side saw means a newer segment
  // that took the same name is not unlinked. A failed open does nothing.
  vesk::UniqueFd current(::shm_open(name.c_str(), O_RDONLY | O_NONBLOCK, 0));
  struct stat info {};
  if (current.valid() && ::fstat(current.get(), &info) == 0 && info.st_dev == device &&
      info.st_ino == inode)
    ::shm_unlink(name.c_str());
}

bool write_side(std::string_view segment, Encoded& record) {
  const uint64_t size = record.length();
  // Until keep() is called, the NewObject removes the name, so every early return leaves no
  // segment behind.
  auto made = vesk::create_object(system_name(segment), size);
  if (!made) {
    PyErr_Format(PyExc_OSError, "cannot create the segment '%s' for a large object: %s",
                 std::string(segment).c_str(), made.error().text().c_str());
    return false;
  }
  vesk::NewObject object = std::move(made).value();
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, object.fd(), 0);
  if (mapped == MAP_FAILED) {
    PyErr_SetFromErrno(PyExc_OSError);
    return false;  // `object` removes the name
  }
  // The pointers are taken with the lock held; the exports that pin the memory stay held by the
  // record's Buffers through the copy.
  const vesk::Part* parts = record.buffers().parts();
  const size_t count = record.buffers().count();
  {
    vesk::py::GilRelease release;
    auto* to = static_cast<std::byte*>(mapped);
    for (size_t i = 0; i < count; ++i) {
      if (parts[i].size > 0) std::memcpy(to, parts[i].data, parts[i].size);
      to += parts[i].size;
    }
  }
  ::munmap(mapped, size);
  // The name is kept only after the copy has finished.
  object.keep();
  return true;
}

PyObject* pickle_loads() {
  // A new reference to pickle.loads that the caller owns, or null with the error set.
  return vesk::py::import_attr("pickle", "loads").release();
}

}  // namespace veskline::native
