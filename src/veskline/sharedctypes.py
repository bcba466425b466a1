"""Shared ctypes values and arrays in named veskline segments.

``Value``, ``Array``, ``RawValue`` and ``RawArray`` take multiprocessing's
arguments and give multiprocessing's objects (``.value``, ``get_lock()``,
``get_obj()``, indexing, slices, ``len``, ``.raw``/``.value`` of ``c``
arrays), but each lives in a shared-memory segment of its own name instead
of multiprocessing's private heap, so it pickles to any process, not only to
a child being started: the unpickled copy maps the same memory (a removed
name raises FileNotFoundError, it never makes a new value).

The lock of ``Value``/``Array`` is a veskline RLock unless another is given
(``lock=False`` gives the raw ctypes object): a process killed while it holds
it leaves it to the next acquirer at once, whose ``get_lock().recovered``
says so.

Ownership is ``veskline.Lock``'s: the creating process owns the fresh name;
it is removed when the value is closed (``close()`` on the wrapper, or
``close(obj)`` for a raw object), collected, or when the process ends,
however it ends. Mappings already open stay valid.

Segment layout (little-endian, byte-exact): 8 bytes of magic ``vlshval1``,
the payload's size in bytes as a u64, then the payload at offset 16 (enough
alignment for every ctypes type). The creator registers the name with the
tracker before creating it and fills it before anyone can learn the name, so
a creator killed at any step leaves at most a name the tracker removes, and
no other process ever sees a half-made value.
"""

from __future__ import annotations

import copyreg
import ctypes
import mmap
import multiprocessing.sharedctypes as _mpsc
import os
import secrets
import struct
import weakref

from . import _tracker

__all__ = ["RawValue", "RawArray", "Value", "Array", "synchronized", "close"]

typecode_to_type = _mpsc.typecode_to_type

_SHM_DIR = "/dev/shm/"
_MAGIC = b"vlshval1"
_HEADER = struct.Struct("<8sQ")
_DATA_OFFSET = 16
assert _HEADER.size <= _DATA_OFFSET


def _remove_owned(name: str, owner_pid: int) -> None:
    # A forked child's copy owns nothing.
    if os.getpid() != owner_pid:
        return
    try:
        os.unlink(_SHM_DIR + name)
    except FileNotFoundError:
        pass
    _tracker.unregister(name)


class _Segment:
    """One mapped segment; the ctypes object over it keeps it alive."""

    __slots__ = ("name", "map", "finalizer", "__weakref__")

    def __init__(self, name: str, mapping: mmap.mmap, owner: bool) -> None:
        self.name = name
        self.map = mapping
        self.finalizer = weakref.finalize(self, _remove_owned, name, os.getpid()) if owner else None

    @classmethod
    def create(cls, size: int) -> _Segment:
        name = f"vl_value_{os.getpid()}_{secrets.token_hex(8)}"
        # Registered before it exists, so no moment leaves it unowned.
        _tracker.register(name)
        try:
            fd = os.open(_SHM_DIR + name, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
            try:
                os.ftruncate(fd, _DATA_OFFSET + size)
                mapping = mmap.mmap(fd, _DATA_OFFSET + size)
            finally:
                os.close(fd)
            _HEADER.pack_into(mapping, 0, _MAGIC, size)
        except BaseException:
            try:
                os.unlink(_SHM_DIR + name)
            except FileNotFoundError:
                pass
            _tracker.unregister(name)
            raise
        return cls(name, mapping, owner=True)

    @classmethod
    def attach(cls, name: str, size: int) -> _Segment:
        fd = os.open(_SHM_DIR + name, os.O_RDWR)  # FileNotFoundError once removed
        try:
            length = os.fstat(fd).st_size
            if length != _DATA_OFFSET + size:
                raise ValueError(f"'{name}' is not a shared value of {size} bytes")
            mapping = mmap.mmap(fd, length)
        finally:
            os.close(fd)
        magic, stored = _HEADER.unpack_from(mapping, 0)
        if magic != _MAGIC or stored != size:
            mapping.close()
            raise ValueError(f"'{name}' is not a shared value of {size} bytes")
        return cls(name, mapping, owner=False)


# Each shared object is of a subclass of the type asked for, made here once
# per type, and only these subclasses get our pickling in copyreg. The types
# themselves stay untouched: multiprocessing registers its own reducer for
# them with its pickler whenever it makes a shared value, which would
# otherwise take over ours (or ours its).
_shared_types: dict = {}


def _shared_type(type_):
    try:
        return _shared_types[type_]
    except KeyError:
        pass
    namespace = {"__module__": __name__, "_vl_base": type_}
    if issubclass(type_, ctypes._SimpleCData):
        namespace["__repr__"] = lambda self: f"{type_.__name__}({self.value!r})"
    shared = _shared_types[type_] = type(type_.__name__, (type_,), namespace)
    copyreg.pickle(shared, _reduce_ctype)
    return shared


def _over(segment: _Segment, type_):
    obj = _shared_type(type_).from_buffer(segment.map, _DATA_OFFSET)
    obj._vl_segment = segment
    return obj


def _reduce_ctype(obj):
    name = obj._vl_segment.name
    if isinstance(obj, ctypes.Array):
        return _rebuild_ctype, (obj._type_, obj._length_, name)
    return _rebuild_ctype, (type(obj)._vl_base, None, name)


def _rebuild_ctype(type_, length, name):
    if length is not None:
        type_ = type_ * length
    return _over(_Segment.attach(name, ctypes.sizeof(type_)), type_)


def _new(type_):
    # ftruncate gives a zeroed payload.
    return _over(_Segment.create(ctypes.sizeof(type_)), type_)


def RawValue(typecode_or_type, *args):
    """A ctypes object in shared memory, initialised with `args`."""
    type_ = typecode_to_type.get(typecode_or_type, typecode_or_type)
    obj = _new(type_)
    obj.__init__(*args)
    return obj


def RawArray(typecode_or_type, size_or_initializer):
    """A ctypes array in shared memory: zeroed of that size, or a copy of the sequence."""
    type_ = typecode_to_type.get(typecode_or_type, typecode_or_type)
    if isinstance(size_or_initializer, int):
        return _new(type_ * size_or_initializer)
    result = _new(type_ * len(size_or_initializer))
    result.__init__(*size_or_initializer)
    return result


def _default_lock():
    from .synchronize import RLock
    return RLock()


def _wrap(obj, lock):
    if lock is False:
        return obj
    if lock in (True, None):
        lock = _default_lock()
        owned = True
    else:
        owned = False
    if not hasattr(lock, "acquire"):
        raise AttributeError("%r has no method 'acquire'" % lock)
    wrapper = synchronized(obj, lock)
    wrapper._owns_lock = owned
    return wrapper


def Value(typecode_or_type, *args, lock=True):
    """A shared ctypes object behind a lock (a veskline RLock unless given; False: none)."""
    return _wrap(RawValue(typecode_or_type, *args), lock)


def Array(typecode_or_type, size_or_initializer, *, lock=True):
    """A shared ctypes array behind a lock (a veskline RLock unless given; False: none)."""
    return _wrap(RawArray(typecode_or_type, size_or_initializer), lock)


def close(obj) -> None:
    """The owner removes the name of a shared value now (its lock too, if made for it)."""
    if isinstance(obj, _mpsc.SynchronizedBase):
        wrapper, obj = obj, obj.get_obj()
        if getattr(wrapper, "_owns_lock", False) and hasattr(wrapper.get_lock(), "close"):
            wrapper.get_lock().close()
    segment = getattr(obj, "_vl_segment", None)
    if segment is None:
        raise TypeError(f"{type(obj).__name__} object is not a veskline shared value")
    if segment.finalizer is not None:
        segment.finalizer()


# --- synchronised wrappers -------------------------------------------------------
# multiprocessing's own wrapper classes (so isinstance checks and every
# property behave alike), which pickle anywhere rather than only while a
# child is being started.

class _Shareable:
    _owns_lock = False

    def __reduce__(self):
        return synchronized, (self._obj, self._lock)

    @property
    def name(self) -> str:
        """The name of the segment the value lives in."""
        return self._obj._vl_segment.name

    def close(self) -> None:
        """The owner removes the value's name now, and its lock's if made for it."""
        close(self)


class Synchronized(_Shareable, _mpsc.Synchronized):
    pass


class SynchronizedArray(_Shareable, _mpsc.SynchronizedArray):
    pass


class SynchronizedString(_Shareable, _mpsc.SynchronizedString):
    pass


_struct_wrappers: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()


def synchronized(obj, lock=None):
    """`obj` (a shared ctypes object) behind `lock` (a new veskline RLock if None)."""
    assert not isinstance(obj, _mpsc.SynchronizedBase), "object already synchronized"
    if lock is None:
        lock = _default_lock()
    if isinstance(obj, ctypes._SimpleCData):
        return Synchronized(obj, lock)
    if isinstance(obj, ctypes.Array):
        if obj._type_ is ctypes.c_char:
            return SynchronizedString(obj, lock)
        return SynchronizedArray(obj, lock)
    cls = type(obj)
    try:
        scls = _struct_wrappers[cls]
    except KeyError:
        fields = {name: _mpsc.make_property(name) for name, *_ in cls._fields_}
        scls = _struct_wrappers[cls] = type("Synchronized" + cls.__name__,
                                            (_Shareable, _mpsc.SynchronizedBase), fields)
    return scls(obj, lock)
