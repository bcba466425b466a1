"""veskline as a whole multiprocessing context.

``veskline.get_context(method)`` returns a ``multiprocessing.context.BaseContext``
for the start method `method` (fork, spawn or forkserver) whose queues,
synchronisation primitives, shared values and pool are veskline's, and whose
``Process``, ``Pipe``, ``Manager`` and the rest are multiprocessing's own for
that start method. Code written against a context runs unchanged::

    ctx = veskline.get_context()          # instead of multiprocessing.get_context()
    stop = ctx.Event()
    counter = ctx.Value("q", 0)
    ctx.Process(target=work, args=(stop, counter)).start()

The module ``veskline`` itself answers as ``multiprocessing`` does (``import
veskline as mp``): its ``Process``, ``Pipe``, ``cpu_count``,
``set_start_method`` ... are those of a default context, whose start method
is the executor's: forkserver where the platform has it, else spawn (set it
with ``veskline.set_start_method``, as with multiprocessing).

The classes are veskline's whatever the start method: every veskline object
is shared by name, so it reaches a child the same way under fork, spawn and
forkserver. The one exception is code inside multiprocessing and
concurrent.futures themselves (``multiprocessing.pool.Pool(context=ctx)``,
``ProcessPoolExecutor(mp_context=ctx)``), which reaches into the primitives
it makes from a context: it gets multiprocessing's own, and runs unchanged.
"""

from __future__ import annotations

import functools
import multiprocessing
import multiprocessing.context as _mpc
import sys
import multiprocessing.process as _mpp

from . import synchronize as _sync

__all__ = ["get_context", "Process", "DEFAULT_START_METHOD"]


def _default_start_method() -> str:
    # As the executor's default: forkserver where available, else spawn.
    return "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"


DEFAULT_START_METHOD = _default_start_method()


# multiprocessing's own classes that build on a context (multiprocessing.queues,
# multiprocessing.pool, concurrent.futures.process) reach into what it makes:
# a semaphore's _semlock, a SimpleQueue's _reader and _writer. Called from
# there, a factory answers with multiprocessing's own primitive, so that
# multiprocessing.pool.Pool(context=ctx) and ProcessPoolExecutor(mp_context=ctx)
# run; every other caller gets veskline's.
_INTERNAL_CALLERS = ("multiprocessing.", "concurrent.futures.")


def _theirs_for_internal_callers(factory):
    name = factory.__name__

    @functools.wraps(factory)
    def choose(self, *args, **kwargs):
        if sys._getframe(1).f_globals.get("__name__", "").startswith(_INTERNAL_CALLERS):
            theirs = multiprocessing.get_context(self.get_start_method())
            return getattr(theirs, name)(*args, **kwargs)
        return factory(self, *args, **kwargs)

    return choose


class _VesklineMethods:
    """The factories a context answers with veskline's classes."""

    __slots__ = ()

    # -- queues

    @_theirs_for_internal_callers
    def Queue(self, maxsize=0):
        """A veskline.Queue (a drop-in for multiprocessing.Queue)."""
        from ._queues import Queue
        return Queue(maxsize)

    @_theirs_for_internal_callers
    def JoinableQueue(self, maxsize=0):
        """A veskline.JoinableQueue."""
        from ._queues import JoinableQueue
        return JoinableQueue(maxsize)

    @_theirs_for_internal_callers
    def SimpleQueue(self):
        """A veskline.SimpleQueue."""
        from ._queues import SimpleQueue
        return SimpleQueue()

    # -- synchronisation

    @_theirs_for_internal_callers
    def Lock(self):
        """A veskline.Lock: survives a holder that dies."""
        from .lock import Lock
        return Lock()

    @_theirs_for_internal_callers
    def RLock(self):
        """A veskline.RLock."""
        return _sync.RLock()

    @_theirs_for_internal_callers
    def Condition(self, lock=None):
        """A veskline.Condition."""
        return _sync.Condition(lock)

    @_theirs_for_internal_callers
    def Semaphore(self, value=1):
        """A veskline.Semaphore."""
        return _sync.Semaphore(value)

    @_theirs_for_internal_callers
    def BoundedSemaphore(self, value=1):
        """A veskline.BoundedSemaphore."""
        return _sync.BoundedSemaphore(value)

    @_theirs_for_internal_callers
    def Event(self):
        """A veskline.Event."""
        return _sync.Event()

    @_theirs_for_internal_callers
    def Barrier(self, parties, action=None, timeout=None):
        """A veskline.Barrier."""
        return _sync.Barrier(parties, action, timeout)

    # -- shared values

    def RawValue(self, typecode_or_type, *args):
        """A ctypes object in a veskline shared-memory segment."""
        from .sharedctypes import RawValue
        return RawValue(typecode_or_type, *args)

    def RawArray(self, typecode_or_type, size_or_initializer):
        """A ctypes array in a veskline shared-memory segment."""
        from .sharedctypes import RawArray
        return RawArray(typecode_or_type, size_or_initializer)

    def Value(self, typecode_or_type, *args, lock=True):
        """A synchronised shared ctypes object; its lock is a veskline RLock by default."""
        from .sharedctypes import Value
        return Value(typecode_or_type, *args, lock=lock)

    def Array(self, typecode_or_type, size_or_initializer, *, lock=True):
        """A synchronised shared ctypes array; its lock is a veskline RLock by default."""
        from .sharedctypes import Array
        return Array(typecode_or_type, size_or_initializer, lock=lock)

    # -- pool

    def Pool(self, processes=None, initializer=None, initargs=(), maxtasksperchild=None):
        """A veskline.Pool whose workers start by this context's method."""
        from .pool import Pool

        return Pool(processes, initializer, initargs, maxtasksperchild, context=self)

    # -- contexts

    def get_context(self, method=None):
        if method is None:
            return self
        return get_context(method)

    def __repr__(self) -> str:
        return f"<veskline context {self.get_start_method()!r}>"


class ForkContext(_VesklineMethods, _mpc.ForkContext):
    """veskline's classes, children started by fork."""


class SpawnContext(_VesklineMethods, _mpc.SpawnContext):
    """veskline's classes, children started by spawn."""


class ForkServerContext(_VesklineMethods, _mpc.ForkServerContext):
    """veskline's classes, children started by the forkserver."""


_CONCRETE = {"fork": ForkContext, "spawn": SpawnContext, "forkserver": ForkServerContext}
_contexts: dict[str, _mpc.BaseContext] = {}


def get_context(method: str | None = None) -> _mpc.BaseContext:
    """The veskline context for start method `method` (fork, spawn, forkserver).

    None gives the default context's current start method (forkserver where
    available, else spawn, unless changed by ``veskline.set_start_method``).
    """
    if method is None:
        return _default_context.get_context()
    try:
        ctx = _contexts[method]
    except KeyError:
        if method not in _CONCRETE or method not in multiprocessing.get_all_start_methods():
            raise ValueError("cannot find context for %r" % method) from None
        ctx = _contexts.setdefault(method, _CONCRETE[method]())
    ctx._check_available()
    return ctx


class _DefaultContext(_VesklineMethods, _mpc.BaseContext):
    """What the module veskline answers with: a context whose start method
    can be set once, as multiprocessing's default context."""

    def __init__(self) -> None:
        self._actual_context = None

    def get_context(self, method=None):
        if method is None:
            if self._actual_context is None:
                self._actual_context = get_context(DEFAULT_START_METHOD)
            return self._actual_context
        return get_context(method)

    def set_start_method(self, method, force=False):
        if self._actual_context is not None and not force:
            raise RuntimeError("context has already been set")
        if method is None and force:
            self._actual_context = None
            return
        self._actual_context = get_context(method)

    def get_start_method(self, allow_none=False):
        if self._actual_context is None:
            if allow_none:
                return None
            self._actual_context = get_context(DEFAULT_START_METHOD)
        return self._actual_context._name

    def get_all_start_methods(self):
        methods = [m for m in multiprocessing.get_all_start_methods() if m in _CONCRETE]
        # The default first, as multiprocessing lists its own.
        methods.sort(key=lambda m: m != DEFAULT_START_METHOD)
        return methods

    def __repr__(self) -> str:
        return "<veskline default context>"


class Process(_mpp.BaseProcess):
    """multiprocessing's Process, started by veskline's default start method."""

    _start_method = None

    @staticmethod
    def _Popen(process_obj):
        return _default_context.get_context().Process._Popen(process_obj)

    @staticmethod
    def _after_fork():
        return _default_context.get_context().Process._after_fork()


_DefaultContext.Process = Process
_default_context = _DefaultContext()

# What ``import veskline as mp`` finds besides veskline's own classes: the
# default context's methods and multiprocessing's exceptions.
MODULE_FUNCTIONS = (
    "Pipe", "Manager", "active_children", "current_process", "parent_process", "cpu_count",
    "freeze_support", "get_logger", "log_to_stderr", "allow_connection_pickling",
    "set_executable", "set_forkserver_preload", "get_start_method", "set_start_method",
    "get_all_start_methods",
)
MODULE_EXCEPTIONS = ("ProcessError", "BufferTooShort", "AuthenticationError", "TimeoutError")
