"""The queues: multiprocessing's interface over one shared-memory ring.

Every put and get is one call into veskline._native, which copies the record
into or out of the ring; there is no feeder thread, so when put() returns the
object is in the queue. Objects are pickled once, with protocol 5: NumPy
arrays and other PickleBuffer-aware objects travel out of band, and a bytes
or bytearray of 64 KiB or more is written as itself; either is copied once
into the ring and once out of it.

The record format of Queue (a pickle stream, a pickle with out-of-band
buffers, or the name of a one-off segment for an object larger than the
ring) is veskline._native's codec (codec.cc): one encoder for every put, one
decoder for every get, reading each record where it lies in the ring.
BytesQueue's records are the bytes as given, as veskline_core.VeskQueue
writes and reads them.
"""

import mmap
import operator
import os
import queue
import secrets
import types

from . import _names
from .inventory import check_kind
from ._aio import Awaitable, AwaitableJoin
from ._zerocopy import ObjectView
from ._errors import ShutDown
from ._native import ObjectQueue, RingQueue, side_segment
from ._native import examine as _native_examine

__all__ = ["Queue", "JoinableQueue", "SimpleQueue", "BytesQueue", "ShutDown", "Full", "Empty",
           "DEFAULT_CAPACITY"]

Full = queue.Full
Empty = queue.Empty

DEFAULT_CAPACITY = 16 * 1024 * 1024
_PAGE = mmap.PAGESIZE
# The largest ring a file can hold (off_t), in whole pages.
_MAX_CAPACITY = ((1 << 63) - 16384) // _PAGE * _PAGE


def _integer(value, parameter):
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{parameter} must be an integer, not {type(value).__name__}") from None


def _check_maxsize(maxsize):
    """The item limit as the ring stores it: 0 (or less, or None) for none."""
    if maxsize is None:
        return 0
    maxsize = _integer(maxsize, "maxsize")
    if maxsize >= 1 << 64:
        raise ValueError(f"maxsize must be less than 2**64 (0 for no limit), not {maxsize}")
    return max(maxsize, 0)


def _round_capacity(capacity):
    capacity = _integer(capacity, "capacity")
    if capacity <= 0:
        raise ValueError(f"capacity must be positive, not {capacity}")
    if capacity > _MAX_CAPACITY:
        raise ValueError(f"capacity must be at most {_MAX_CAPACITY} bytes, not {capacity}")
    return -(-capacity // _PAGE) * _PAGE


def _open_named(name, capacity, maxsize):
    check_kind(name, "queue")
    try:
        return RingQueue(name, capacity, maxsize, 2)
    except OSError:
        # A ring of another size under the name: say both sizes.
        try:
            found = _native_examine(name, 0, False)
        except (OSError, ValueError):
            found = {}
        if found.get("state") == "ready" and found.get("capacity", capacity) != capacity:
            raise OSError(f"cannot open the queue {name!r}: it exists with a capacity of "
                          f"{found['capacity']} bytes, not the {capacity} asked for") from None
        raise


def _open_ring(cls, maxsize, name, capacity):
    """The native ring, its name, whether this process owns the name, and
    the handle's user mark (_names.py)."""
    maxsize = _check_maxsize(maxsize)
    capacity = _round_capacity(capacity)
    if name is not None:
        check_kind(name, "queue")
        try:
            # Marked before attaching, as attach() does.
            mark = _names.mark_to_attach(name)
        except FileNotFoundError:
            mark = None
        try:
            ring = _open_named(name, capacity, maxsize)
        except BaseException:
            if mark is not None:
                mark.close()
            raise
        return ring, name, False, mark if mark is not None else _names.mark_opened(name)
    name = f"vkq_{os.getpid()}_{secrets.token_hex(6)}"
    _names.own(name)
    try:
        ring = RingQueue(name, capacity, maxsize, 1)
    except BaseException:
        _names.disown_failed(name)
        raise
    mark = _names.mark_opened(name)
    _names.created(name, mark)
    return ring, name, True, mark


def _attach_ring(name):
    check_kind(name, "queue")
    try:
        mark = _names.mark_to_attach(name)
        try:
            return RingQueue(name, 0, 0, 0), mark
        except BaseException:
            mark.close()
            raise
    except FileNotFoundError:
        raise FileNotFoundError(
            f"no veskline queue is named {name!r}: its owner removed it (closed or exited), "
            f"or it never existed") from None


def _rebuild(cls, name):
    return cls.attach(name)


class _RingBacked:
    """What every queue shares: the ring, its name, closing, pickling."""

    _task = False

    def _bind(self, ring, name, owner=False, mark=None):
        self._ring = ring
        self._name = name
        self._mark = mark
        self._closed = False
        # The creating object, in the creating process, removes the name.
        self._owner_pid = os.getpid() if owner else None
        # Looked up once: put() and get() are one Python frame and one native call.
        self._fits = ring.capacity - 4
        self._rput = ring.put
        self._rget = ring.get

    @classmethod
    def attach(cls, name):
        """Attaches to the existing queue `name`; never creates one."""
        self = cls.__new__(cls)
        ring, mark = _attach_ring(name)
        self._bind(ring, name, False, mark)
        return self

    @property
    def name(self):
        return self._name

    @property
    def capacity(self):
        return self._ring.capacity

    def __reduce__(self):
        if self._closed:
            raise ValueError(f"{type(self).__name__} {self!r} is closed")
        return _rebuild, (type(self), self._name)

    def __repr__(self):
        return f"<{type(self).__module__}.{type(self).__qualname__} name={self._name!r}>"

    def _check_closed(self):
        if self._closed:
            raise ValueError(f"{type(self).__name__} {self!r} is closed")

    def qsize(self):
        """Messages queued and not yet taken, in every process."""
        self._check_closed()
        return self._ring.qsize()

    def empty(self):
        self._check_closed()
        return self._ring.qsize() == 0

    def full(self):
        self._check_closed()
        size, maxsize, _, _, _ = self._ring.stats()
        return maxsize > 0 and size >= maxsize

    @property
    def maxsize(self):
        return self._ring.maxsize

    @maxsize.setter
    def maxsize(self, value):
        # Shared: the new limit holds for every process using the queue.
        self._check_closed()
        self._ring.maxsize = _check_maxsize(value)

    @property
    def queued_bytes(self):
        """Bytes the ring holds now, in every process: the queued records,
        each with its 4-byte length prefix (a record of an object larger than
        the ring names its one-off segment), and any being written or read in
        place."""
        self._check_closed()
        return self._ring.capacity - self._ring.stats()[3]

    @property
    def free_bytes(self):
        """Bytes a put can take now: a record of up to free_bytes - 4 bytes
        fits without waiting (maxsize permitting)."""
        self._check_closed()
        return self._ring.stats()[3]

    @property
    def is_shutdown(self):
        return self._ring.stats()[4] != 0

    def close(self):
        """Ends this handle: no more put or get through it. The owner (the
        process that created the queue with name=None) also removes the name;
        processes attached already keep working."""
        if self._closed:
            return
        self._closed = True
        self._ring.close()
        _names.close_handle(self._name, self._mark, self._owner_pid == os.getpid())

    def join_thread(self):
        """No feeder thread to wait for: puts are synchronous."""
        assert self._closed, f"Queue {self!r} not closed"

    def cancel_join_thread(self):
        """No feeder thread: nothing to cancel."""

    def unlink(self):
        """Removes the name now, whoever created it. Objects still queued stay
        readable through the handles already open."""
        _names.unlink_queue(self._name, self._mark)


class Queue(ObjectQueue, _RingBacked, Awaitable):
    """A process-shared FIFO queue of picklable objects, as multiprocessing.Queue.

    maxsize counts items (0: bounded only by the ring); capacity is the ring's
    size in bytes (rounded up to whole pages). name=None creates a fresh name
    owned by this process; a given name is created or attached to.
    """

    # Queue[int] in annotations, as multiprocessing.Queue allows.
    __class_getitem__ = classmethod(types.GenericAlias)

    def __init__(self, maxsize=0, *, name=None, capacity=DEFAULT_CAPACITY):
        ring, name, owner, mark = _open_ring(type(self), maxsize, name, capacity)
        self._bind(ring, name, owner, mark)

    def _bind(self, ring, name, owner=False, mark=None):
        super()._bind(ring, name, owner, mark)
        # put(), get(), put_many() and get_many() are ObjectQueue's: one
        # native call each, which encodes and puts, or gets and decodes.
        self._bind_ring(ring, self._task)

    def _side_begin(self):
        """A fresh name for a one-off segment of this queue (an object larger
        than the ring). It belongs to the queue, not to this process: the
        consumer that reads it removes it, and what is never read goes with
        the queue's last user (_names.py), so a producer may exit as soon as
        its put returned."""
        return f"{self._name.lstrip('/')}~{os.getpid():x}_{secrets.token_hex(6)}"

    def _side_end(self, segment):
        """Called just before the segment's record is queued: nothing to give
        up, since the segment never belonged to this process."""

    def put_nowait(self, obj):
        return self.put(obj, False)

    def get_nowait(self):
        return self.get(False)

    def get_view(self, block=True, timeout=None):
        """`with q.get_view() as obj:` receives the next object in place: its
        large buffers (NumPy arrays, other PickleBuffer-aware types) are
        read-only views into the ring instead of copies. The message is
        claimed by this process while the block runs, and for as long as any
        of those views is still alive after it; a process killed meanwhile
        leaves it to another consumer. An object larger than the ring comes
        as a copy read from its one-off segment, which goes when the block
        ends."""
        self._check_closed()
        return ObjectView(self._ring.view(block, timeout, self._task))

    def shutdown(self, immediate=False):
        """As queue.Queue.shutdown, for every process: puts raise ShutDown;
        gets raise it once the queue is empty (at once if `immediate`, which
        also discards what is queued, counting each as a finished task)."""
        self._check_closed()
        for data in self._ring.shutdown(bool(immediate)):
            segment = side_segment(data)
            if segment is not None:
                _names.discard_side_segment(segment)


class JoinableQueue(Queue, AwaitableJoin):
    """A Queue with task_done() and join(), counted across processes."""

    _task = True

    def task_done(self):
        self._check_closed()
        self._ring.task_done()

    def join(self):
        """Waits until every task put has been marked done; a process that
        died holding tasks counts them as done."""
        self._check_closed()
        self._ring.join(None)

    @property
    def unfinished_tasks(self):
        """Tasks put and not yet marked done, across every process."""
        self._check_closed()
        return self._ring.stats()[2]


class SimpleQueue(Queue):
    """An unbounded Queue (multiprocessing.SimpleQueue's interface and more)."""

    def __init__(self, *, name=None, capacity=DEFAULT_CAPACITY):
        super().__init__(0, name=name, capacity=capacity)


class BytesQueue(_RingBacked, Awaitable):
    """The queue interface for bytes, without pickling.

    put() takes any C-contiguous buffer and copies it once; get() returns
    bytes. Records keep veskline_core's format, so a BytesQueue and a
    veskline_core.VeskQueue of the same name and size exchange messages.
    A message or batch larger than the ring raises ValueError at once.
    """

    def __init__(self, maxsize=0, *, name=None, capacity=DEFAULT_CAPACITY):
        ring, name, owner, mark = _open_ring(type(self), maxsize, name, capacity)
        self._bind(ring, name, owner, mark)

    def put(self, data, block=True, timeout=None):
        if self._closed:
            raise ValueError(f"BytesQueue {self!r} is closed")
        if type(data) is tuple or type(data) is list:
            raise TypeError(f"a bytes-like object is required, not '{type(data).__name__}'")
        self._ring.put(data, block, timeout)

    def get(self, block=True, timeout=None):
        if self._closed:
            raise ValueError(f"BytesQueue {self!r} is closed")
        return self._ring.get(block, timeout)

    def put_nowait(self, data):
        return self.put(data, False)

    def get_nowait(self):
        return self.get(False)

    def put_many(self, items, block=True, timeout=None):
        self._check_closed()
        self._ring.put_many(list(items), block, timeout)

    def reserve(self, nbytes, block=True, timeout=None):
        """`with q.reserve(n) as buf:` writes a message of n bytes in place:
        `buf` is a writable memoryview inside the ring. Leaving the block
        publishes the message; an exception abandons it; a process killed
        inside the block publishes nothing. Waits for room as put() does.
        Views made from `buf` must not outlive the block (BufferError, and
        nothing is published)."""
        self._check_closed()
        return self._ring.reserve(nbytes, block, timeout)

    def recv_view(self, block=True, timeout=None):
        """`with q.recv_view() as mv:` receives the next message in place:
        `mv` is a read-only memoryview into the ring, released when the block
        ends. The message is claimed by this process (no other consumer gets
        it, no producer overwrites it) until then, or until the last view
        made from `mv` is released; a process killed meanwhile leaves it to
        another consumer."""
        self._check_closed()
        return self._ring.view(block, timeout)

    def get_many(self, block=True, timeout=None, max_messages=None, max_bytes=None):
        self._check_closed()
        return self._ring.get_many(block, timeout, max_messages, max_bytes)

    def shutdown(self, immediate=False):
        self._check_closed()
        self._ring.shutdown(bool(immediate))
