"""veskline's synchronization primitives: multiprocessing's, surviving killed processes.

``Lock``, ``RLock``, ``Semaphore``, ``BoundedSemaphore``, ``Condition``,
``Event`` and ``Barrier`` have the interfaces of ``multiprocessing``'s, and
live in named shared-memory records (the native types of
``veskline._native``, whose acquire, release, set, is_set and get_value never
enter Python). What a killed process leaves behind:

- a ``Lock`` or ``RLock`` (at any depth) it held goes to the next acquirer at
  once, which sees ``lock.recovered`` true (and ``on_recovered`` called);
- the units it held of a ``BoundedSemaphore``, or of a ``Semaphore`` only ever
  released by the processes that acquired it, come back once it is seen dead;
- a ``Barrier`` it was waiting at is broken (``threading.BrokenBarrierError``);
- a wait it was in (``Condition``, ``Event``, ``Semaphore``) leaves nothing.

Each object made here is owned by its maker: its name is removed when the
maker closes it, drops it, or ends, however it ends. Pickled (to any process,
by any start method) it attaches by name, and a removed name raises
``FileNotFoundError``.
"""

from __future__ import annotations

import math
import os
import secrets
import threading
import time
import weakref
from typing import Callable

from . import _native, _tracker
from .inventory import check_kind

__all__ = ["Lock", "RLock", "Semaphore", "BoundedSemaphore", "Condition", "Event", "Barrier"]

# Longer than any real wait, short enough for a 64-bit count of nanoseconds.
_FOREVER_S = 4.6e9
# Barrier._wait outcomes (src/native/sync/barrier.h).
_PASSED, _RUN_ACTION, _BROKEN, _TIMED_OUT = 0, 1, 2, 3


def _timeout_ns(timeout) -> int:
    """A wait's timeout in nanoseconds, rounded up; -1 for None. Negative is 0, as threading's."""
    if timeout is None:
        return -1
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        try:
            timeout = float(timeout)
        except (TypeError, ValueError):
            raise TypeError(f"timeout must be a number or None, not {type(timeout).__name__}") from None
    if math.isnan(timeout):
        raise ValueError("'timeout' must be a non-negative number")
    if timeout <= 0:
        return 0
    if timeout >= _FOREVER_S:
        return -1
    return math.ceil(timeout * 1e9)


def _remove_owned(name: str, owner_pid: int) -> None:
    # Runs from the owner's finalizer; a forked child's copy owns nothing.
    if os.getpid() != owner_pid:
        return
    try:
        os.unlink("/dev/shm/" + name.lstrip("/"))
    except FileNotFoundError:
        pass
    _tracker.unregister(name)


def _native_base(cls):
    for base in cls.__mro__:
        if base.__module__ == "veskline._native":
            return base
    raise TypeError(f"{cls.__name__} has no native base")


def _open(cls, name: str, attach: bool, *args):
    # A queue's ring opened as a lock record would have its own mutex taken,
    # freezing the queue for every process: refuse other kinds at once.
    check_kind(name, "lock")
    self = _native_base(cls).__new__(cls, name, attach, *args)
    self._finalizer = None
    return self


def _attach(cls, name: str):
    return cls.attach(name)


class _Named:
    """Naming and ownership, shared by every primitive here."""

    __slots__ = ()

    @classmethod
    def attach(cls, name: str):
        """The existing object `name`; FileNotFoundError if there is none."""
        return _open(cls, name, True)

    def close(self) -> None:
        """The owner removes the name now (handles already open keep working)."""
        if self._finalizer is not None:
            self._finalizer()

    @classmethod
    def unlink(cls, name: str) -> None:
        """Removes the object `name`; processes that have it open keep using it."""
        entry = name.lstrip("/")
        # As an object is opened: a name is one entry of /dev/shm, never a path.
        if "/" in entry or entry in ("", ".", ".."):
            raise ValueError(f"invalid {cls.__name__.lower()} name: {name!r}")
        os.unlink("/dev/shm/" + entry)

    def __reduce__(self):
        return _attach, (type(self), self.name)

    def _owner_note(self) -> str:
        return ", owner" if self._finalizer is not None and self._finalizer.alive else ""


def _owned(cls, prefix: str, *args):
    name = f"vl_{prefix}_{os.getpid()}_{secrets.token_hex(8)}"
    # Registered before it exists, so no moment leaves it unowned.
    _tracker.register(name)
    try:
        self = _native_base(cls).__new__(cls, name, False, *args)
    except BaseException:
        _tracker.unregister(name)
        raise
    self._finalizer = weakref.finalize(self, _remove_owned, name, os.getpid())
    return self


class Lock(_native.Lock, _Named):
    """A cross-process lock, a drop-in for ``multiprocessing.Lock()``.

    ``Lock()`` makes a lock under a fresh name that this process owns.
    ``Lock(name)`` opens the lock of that name, creating it if need be, and
    leaves its removal to the caller (``Lock.unlink(name)``).

    The lock survives its holder: when the process (or thread) holding it
    dies, the next ``acquire`` takes it over and says so through
    ``lock.recovered`` (and the ``on_recovered`` callback) instead of raising,
    so a ``with`` body is never skipped::

        with lock:
            if lock.recovered:          # the last holder died inside its section
                repair(shared_state)
            update(shared_state)

    Differences from multiprocessing.Lock: ownership is per thread, so only
    the thread that acquired it may release it (anything else raises
    RuntimeError); a thread that blocks on a lock it already holds gets
    RuntimeError instead of hanging for ever (with a timeout, it waits the
    timeout out and returns False).
    """

    __slots__ = ("_finalizer", "__weakref__")

    def __new__(cls, name: str | None = None, *,
                on_recovered: Callable[[Lock], object] | None = None):
        self = _owned(cls, "lock") if name is None else _open(cls, name, False)
        self.on_recovered = on_recovered
        return self

    @classmethod
    def attach(cls, name: str, *, on_recovered: Callable[[Lock], object] | None = None):
        """The existing lock `name`; FileNotFoundError if there is none."""
        self = _open(cls, name, True)
        self.on_recovered = on_recovered
        return self

    def __repr__(self) -> str:
        return f"<veskline.Lock name={self.name!r}{self._owner_note()}>"


class RLock(_native.RLock, _Named):
    """A recursive lock, a drop-in for ``multiprocessing.RLock()``.

    The thread that holds it may acquire it again; it is free once released
    as many times. A holder killed at any depth hands it to the next acquirer
    at once, with ``recovered`` set as ``Lock`` does.
    """

    __slots__ = ("_finalizer", "__weakref__")

    def __new__(cls):
        return _owned(cls, "rlock")

    def __repr__(self) -> str:
        return f"<veskline.RLock name={self.name!r} count={self._count()}{self._owner_note()}>"


class Semaphore(_native.Semaphore, _Named):
    """A semaphore, a drop-in for ``multiprocessing.Semaphore(value)``.

    A unit acquired is recorded under the acquiring process; when that
    process dies, its units come back. A release by a process that holds no
    unit makes this a signalling semaphore (units posted by one process and
    taken by another): from then on no unit is recorded, and a dead process
    gives nothing back, as with multiprocessing's.
    """

    __slots__ = ("_finalizer", "__weakref__")
    _bounded = False

    def __new__(cls, value: int = 1):
        return _owned(cls, "sem", value, cls._bounded)

    def __repr__(self) -> str:
        return f"<veskline.{type(self).__name__}(value={self.get_value()}) name={self.name!r}>"


class BoundedSemaphore(Semaphore):
    """A bounded semaphore, a drop-in for ``multiprocessing.BoundedSemaphore(value)``.

    Releasing past the initial value raises ValueError. Every unit has an
    owner: a release by a process holding none takes the unit over from
    another holder, so the units of a dead holder always come back.
    """

    __slots__ = ()
    _bounded = True


class Event(_native.Event, _Named):
    """An event, a drop-in for ``multiprocessing.Event()``; ``is_set`` reads one word."""

    __slots__ = ("_finalizer", "__weakref__")

    def __new__(cls):
        return _owned(cls, "event")

    def __repr__(self) -> str:
        # multiprocessing.Event's form, which code and CPython's tests match.
        state = "set" if self.is_set() else "unset"
        return f"<Event at {id(self):#x} name={self.name!r} {state}>"


class Condition(_native.Condition, _Named):
    """A condition variable, a drop-in for ``multiprocessing.Condition(lock=None)``.

    The lock is a veskline ``RLock`` unless one is given. A waiter killed in
    ``wait`` leaves nothing behind: ``notify(n)`` still wakes n live waiters.
    """

    __slots__ = ("_lock", "acquire", "release", "_finalizer", "__weakref__")

    def __new__(cls, lock=None):
        self = _owned(cls, "cond")
        self._bind(RLock() if lock is None else lock)
        return self

    @classmethod
    def attach(cls, name: str, lock=None):
        self = _open(cls, name, True)
        self._bind(RLock() if lock is None else lock)
        return self

    def _bind(self, lock) -> None:
        self._lock = lock
        # The lock's own (native) methods: no Python frame on acquire/release.
        self.acquire = lock.acquire
        self.release = lock.release

    def __reduce__(self):
        return _attach_condition, (self.name, self._lock)

    def __enter__(self):
        return self._lock.__enter__()

    def __exit__(self, *exc_info):
        return self._lock.__exit__(*exc_info)

    def __repr__(self) -> str:
        return f"<veskline.Condition({self._lock!r}) name={self.name!r}>"

    def _is_owned(self) -> bool:
        owned = getattr(self._lock, "_is_owned", None)
        if owned is not None:
            return owned()
        if self._lock.acquire(False):
            self._lock.release()
            return False
        return True

    def _release_save(self):
        save = getattr(self._lock, "_release_save", None)
        if save is not None:
            return save()
        self._lock.release()
        return None

    def _acquire_restore(self, saved) -> None:
        restore = getattr(self._lock, "_acquire_restore", None)
        if restore is not None:
            restore(saved)
        else:
            self._lock.acquire()

    def wait(self, timeout: float | None = None) -> bool:
        """Releases the lock, waits for a notify (or `timeout`), takes the lock back."""
        if not self._is_owned():
            raise RuntimeError("cannot wait on un-acquired lock")
        ns = _timeout_ns(timeout)
        slot = self._enlist()
        try:
            saved = self._release_save()
        except BaseException:
            self._sleep(slot, 0)  # gives the slot up
            raise
        try:
            return self._sleep(slot, ns)
        finally:
            self._acquire_restore(saved)

    def wait_for(self, predicate: Callable[[], object], timeout: float | None = None):
        """Waits until `predicate()` is true, or `timeout` passed; its last result."""
        endtime = None
        waittime = timeout
        result = predicate()
        while not result:
            if waittime is not None:
                if endtime is None:
                    endtime = time.monotonic() + waittime
                else:
                    waittime = endtime - time.monotonic()
                    if waittime <= 0:
                        break
            self.wait(waittime)
            result = predicate()
        return result

    def notify(self, n: int = 1) -> None:
        """Wakes up to `n` live waiters."""
        if not self._is_owned():
            raise RuntimeError("cannot notify on un-acquired lock")
        self._notify(n)

    def notify_all(self) -> None:
        """Wakes every waiter."""
        self.notify(1 << 31)

    notifyAll = notify_all


def _attach_condition(name: str, lock):
    return Condition.attach(name, lock)


class Barrier(_native.Barrier, _Named):
    """A barrier, a drop-in for ``multiprocessing.Barrier(parties, action, timeout)``.

    A party killed while the others wait breaks the barrier: they get
    ``threading.BrokenBarrierError`` within milliseconds. The action, if any,
    is pickled with the barrier (as multiprocessing's is).
    """

    __slots__ = ("_action", "_timeout", "_finalizer", "__weakref__")

    def __new__(cls, parties: int, action: Callable[[], object] | None = None,
                timeout: float | None = None):
        if isinstance(parties, bool) or not isinstance(parties, int):
            raise TypeError(f"parties must be an int, not {type(parties).__name__}")
        self = _owned(cls, "barrier", parties)
        self._action = action
        self._timeout = timeout
        return self

    @classmethod
    def attach(cls, name: str, action=None, timeout=None):
        self = _open(cls, name, True)
        self._action = action
        self._timeout = timeout
        return self

    def __reduce__(self):
        return _attach_barrier, (self.name, self._action, self._timeout)

    def wait(self, timeout: float | None = None) -> int:
        """Waits for the other parties; this party's arrival index (0 .. parties - 1)."""
        if timeout is None:
            timeout = self._timeout
        outcome, index, generation = self._wait(self._action is not None, _timeout_ns(timeout))
        if outcome == _PASSED:
            return index
        if outcome == _RUN_ACTION:
            try:
                self._action()
            except BaseException:
                self._finish(generation, False)
                raise
            self._finish(generation, True)
            return index
        raise threading.BrokenBarrierError

    def __repr__(self) -> str:
        return (f"<veskline.Barrier parties={self.parties} waiting={self.n_waiting} "
                f"broken={self.broken} name={self.name!r}>")


def _attach_barrier(name: str, action, timeout):
    return Barrier.attach(name, action, timeout)
