"""veskline.Pool: multiprocessing.Pool over shared-memory rings.

    from veskline import Pool           # instead of: from multiprocessing import Pool

The interface is multiprocessing.Pool's. Tasks and results travel as
ProcessPoolExecutor's do (_ringpool.py: one task ring the workers compete
for, one result ring, a reader and a watcher thread, no pipes), with two
differences:

  - A worker that dies (SIGKILL, the OOM killer, a crash in a C extension,
    os._exit) never hangs the pool. The results of exactly the tasks it had
    started raise WorkerLost, naming its pid and exit code or signal, as soon
    as its death is seen; tasks it had taken but not started go to the other
    workers; it is replaced, and every other task goes on. With
    retry_lost=True the lost tasks run again instead (for idempotent work).
    map() raises WorkerLost; imap() and imap_unordered() raise it at the
    lost task's place and go on when iterated further.
  - terminate() cancels every task no worker has started, wherever it waits,
    and kills the workers; the results of tasks not finished by then raise
    concurrent.futures.CancelledError instead of never becoming ready.
"""

import collections
import itertools
import multiprocessing
import os
import sys
import threading
import traceback
import warnings
import weakref
from concurrent.futures import CancelledError
from multiprocessing import TimeoutError
from multiprocessing.pool import ExceptionWithTraceback, MaybeEncodingError

from ._ringpool import _describe_exit, _Pool

__all__ = ["Pool", "WorkerLost", "AsyncResult", "ApplyResult", "MapResult", "IMapIterator",
           "IMapUnorderedIterator"]

RUN, CLOSE, TERMINATE = "RUN", "CLOSE", "TERMINATE"
# imap reads its iterable in a thread of its own, this many chunks at a time.
_FEED_CHUNKS = 64


class WorkerLost(ChildProcessError):
    """The worker running this task died before it finished (killed, or it
    crashed or exited in the task). ``pid`` and ``exitcode`` say which and
    how (a negative exit code is the signal that killed it)."""

    def __init__(self, pid, exitcode):
        super().__init__(f"the worker running this task died (pid {pid}, "
                         f"{_describe_exit(exitcode)})")
        self.pid = pid
        self.exitcode = exitcode

    def __reduce__(self):
        return (WorkerLost, (self.pid, self.exitcode))


def _mapstar(fn, chunk):
    return list(map(fn, chunk))


def _starmapstar(fn, chunk):
    return list(itertools.starmap(fn, chunk))


def _report_callback_error():
    # A callback that raises must not stop the thread that delivers results.
    print("Exception in a veskline.Pool callback:", file=sys.stderr)
    traceback.print_exc()


class _Sink:
    """One task's place in a result: what the executor machinery settles
    (set_result, set_exception, _cancel_now), never cancelled by users."""

    __slots__ = ("result", "index", "_sent")
    _condition = _null = type("_NoLock", (), {"__enter__": lambda self: None,
                                              "__exit__": lambda self, *a: None})()
    _state = "PENDING"

    def __init__(self, result, index):
        self.result = result
        self.index = index
        self._sent = None

    def set_result(self, value):
        self.result._set(self.index, (True, value))

    def set_exception(self, error):
        self.result._set(self.index, (False, error))

    def _cancel_now(self):
        self.result._set(self.index, (False, CancelledError("the pool was terminated")))


class ApplyResult:
    """The result of apply_async, as multiprocessing's AsyncResult."""

    def __init__(self, pool, callback, error_callback):
        self._pool = pool
        self._event = threading.Event()
        self._job = next(pool._job_ids)
        self._cache = pool._cache
        self._callback = callback
        self._error_callback = error_callback
        self._cache[self._job] = self

    def ready(self):
        return self._event.is_set()

    def successful(self):
        if not self.ready():
            raise ValueError(f"{self!r} not ready")
        return self._success

    def wait(self, timeout=None):
        self._event.wait(timeout)

    def get(self, timeout=None):
        self.wait(timeout)
        if not self.ready():
            raise TimeoutError
        if self._success:
            return self._value
        raise self._value

    def _set(self, index, outcome):
        self._success, self._value = outcome
        callback = self._callback if self._success else self._error_callback
        if callback is not None:
            try:
                callback(self._value)
            except BaseException:
                _report_callback_error()
        self._event.set()
        self._cache.pop(self._job, None)
        self._pool = None

    __class_getitem__ = classmethod(lambda cls, item: cls)


AsyncResult = ApplyResult


class MapResult(ApplyResult):
    """The result of map_async and starmap_async: ready once every chunk is
    in, failed with the first error."""

    def __init__(self, pool, chunksize, length, callback, error_callback):
        super().__init__(pool, callback, error_callback)
        self._lock = threading.Lock()
        self._success = True
        self._value = [None] * length
        self._chunksize = chunksize
        self._single = chunksize == 1
        if chunksize <= 0:
            self._number_left = 0
            self._event.set()
            self._cache.pop(self._job, None)
        else:
            self._number_left = length // chunksize + bool(length % chunksize)

    def _set(self, index, outcome):
        success, value = outcome
        with self._lock:
            self._number_left -= 1
            if success and self._success:
                if self._single:
                    self._value[index] = value
                else:
                    size = self._chunksize
                    self._value[index * size:(index + 1) * size] = value
            elif not success and self._success:
                self._success = False  # only the first error is kept
                self._value = value
            if self._number_left:
                return
        callback = self._callback if self._success else self._error_callback
        if callback is not None:
            try:
                callback(self._value)
            except BaseException:
                _report_callback_error()
        self._cache.pop(self._job, None)
        self._event.set()
        self._pool = None


class IMapIterator:
    """The iterator of imap: results in order; a failed chunk raises once, at
    its place, and iterating on goes past it."""

    def __init__(self, pool):
        self._pool = pool
        self._cond = threading.Condition(threading.Lock())
        self._job = next(pool._job_ids)
        self._cache = pool._cache
        self._items = collections.deque()
        self._index = 0
        self._length = None
        self._unsorted = {}
        self._pending = collections.deque()  # the rest of a chunk being read
        self._cache[self._job] = self

    def __iter__(self):
        return self

    def next(self, timeout=None):
        if self._pending:
            return self._pending.popleft()
        with self._cond:
            try:
                item = self._items.popleft()
            except IndexError:
                if self._index == self._length:
                    self._pool = None
                    raise StopIteration from None
                self._cond.wait(timeout)
                try:
                    item = self._items.popleft()
                except IndexError:
                    if self._index == self._length:
                        self._pool = None
                        raise StopIteration from None
                    raise TimeoutError from None
        success, value, chunked = item
        if not success:
            raise value
        if not chunked:
            return value
        if not value:
            return self.next(timeout)
        self._pending.extend(value)
        return self._pending.popleft()

    __next__ = next

    def _set(self, index, outcome, chunked=False):
        with self._cond:
            item = (outcome[0], outcome[1], chunked)
            if self._index == index:
                self._items.append(item)
                self._index += 1
                while self._index in self._unsorted:
                    self._items.append(self._unsorted.pop(self._index))
                    self._index += 1
                self._cond.notify()
            else:
                self._unsorted[index] = item
            if self._index == self._length:
                self._cache.pop(self._job, None)

    def _set_length(self, length):
        with self._cond:
            self._length = length
            if self._index == self._length:
                self._cond.notify()
                self._cache.pop(self._job, None)


class IMapUnorderedIterator(IMapIterator):
    """The iterator of imap_unordered: results as they come."""

    def _set(self, index, outcome, chunked=False):
        with self._cond:
            self._items.append((outcome[0], outcome[1], chunked))
            self._index += 1
            self._cond.notify()
            if self._index == self._length:
                self._cache.pop(self._job, None)


class _ChunkSink(_Sink):
    __slots__ = ()

    def set_result(self, value):
        self.result._set(self.index, (True, value), True)


def _helper_reraises(error):
    raise error


class Pool:
    """A process pool with multiprocessing.Pool's interface whose tasks and
    results travel over shared-memory rings.

    ``Pool(processes=None, initializer=None, initargs=(), maxtasksperchild=None,
    context=None, *, retry_lost=False)``: the arguments are
    multiprocessing.Pool's (``context`` defaults to multiprocessing's default
    context). A worker that dies fails only the tasks it had started, with
    WorkerLost (a ChildProcessError), and is replaced; with ``retry_lost`` those
    tasks run again instead. terminate() cancels what no worker has started.
    """

    def __init__(self, processes=None, initializer=None, initargs=(), maxtasksperchild=None,
                 context=None, *, retry_lost=False):
        self._state = None  # not running until the workers are there
        self._processes = processes
        self._cache = {}
        self._job_ids = itertools.count()
        if processes is None:
            processes = getattr(os, "process_cpu_count", os.cpu_count)() or 1
        if processes < 1:
            raise ValueError("Number of processes must be at least 1")
        if maxtasksperchild is not None:
            if not isinstance(maxtasksperchild, int) or maxtasksperchild <= 0:
                raise ValueError("maxtasksperchild must be a positive int or None")
        if initializer is not None and not callable(initializer):
            raise TypeError("initializer must be a callable")
        self._ctx = context or multiprocessing.get_context()
        self._processes = processes
        self._feeders = 0
        self._feeders_lock = threading.Lock()
        core = _Pool(processes, self._ctx, initializer, tuple(initargs), maxtasksperchild,
                     lose_tasks=True, keep_workers=True, lost=WorkerLost, retry_lost=retry_lost)
        core.worker_errors = (MaybeEncodingError, ExceptionWithTraceback)
        with core.lock:
            core.start()
        self._core = core
        self._state = RUN
        # A pool dropped while running is terminated, as multiprocessing's is.
        self._finalizer = weakref.finalize(self, _Pool.terminate, core)

    def __repr__(self):
        return (f"<{type(self).__module__}.{type(self).__qualname__} state={self._state} "
                f"pool_size={self._processes}>")

    def __del__(self, _warn=warnings.warn, RUN=RUN):
        if getattr(self, "_state", None) == RUN:
            _warn(f"unclosed running multiprocessing pool {self!r}", ResourceWarning, source=self)

    # What code written against multiprocessing.Pool reads of it.
    @property
    def _pool(self):
        with self._core.lock:
            return list(self._core.processes.values())

    def _repopulate_pool(self):
        with self._core.lock:
            self._core.adjust_workers()

    def _check_running(self):
        if self._state != RUN:
            raise ValueError("Pool not running")

    # --- submitting -------------------------------------------------------------

    def apply(self, func, args=(), kwds={}):
        """Calls ``func(*args, **kwds)`` in a worker and returns its result."""
        return self.apply_async(func, args, kwds).get()

    def apply_async(self, func, args=(), kwds={}, callback=None, error_callback=None):
        """As apply, returning an AsyncResult at once."""
        self._check_running()
        result = ApplyResult(self, callback, error_callback)
        self._core.submit_many([(_Sink(result, 0), func, tuple(args), dict(kwds) or None)])
        return result

    def map(self, func, iterable, chunksize=None):
        """The list of ``func(x)`` for x in iterable, in order; raises the first
        error of any task (WorkerLost for a task whose worker died)."""
        return self._map_async(func, iterable, False, chunksize).get()

    def starmap(self, func, iterable, chunksize=None):
        """As map, calling ``func(*args)`` for args in iterable."""
        return self._map_async(func, iterable, True, chunksize).get()

    def map_async(self, func, iterable, chunksize=None, callback=None, error_callback=None):
        """As map, returning an AsyncResult at once."""
        return self._map_async(func, iterable, False, chunksize, callback, error_callback)

    def starmap_async(self, func, iterable, chunksize=None, callback=None, error_callback=None):
        """As starmap, returning an AsyncResult at once."""
        return self._map_async(func, iterable, True, chunksize, callback, error_callback)

    def _map_async(self, func, iterable, star, chunksize=None, callback=None,
                   error_callback=None):
        self._check_running()
        if not hasattr(iterable, "__len__"):
            iterable = list(iterable)
        if chunksize is None:
            chunksize, extra = divmod(len(iterable), self._processes * 4)
            if extra:
                chunksize += 1
        if len(iterable) == 0:
            chunksize = 0
        result = MapResult(self, chunksize, len(iterable), callback, error_callback)
        if chunksize == 0:
            return result
        if chunksize == 1:
            if star:
                calls = [(_Sink(result, i), func, tuple(args), None)
                         for i, args in enumerate(iterable)]
            else:
                calls = [(_Sink(result, i), func, (x,), None) for i, x in enumerate(iterable)]
        else:
            helper = _starmapstar if star else _mapstar
            it = iter(iterable)
            calls = []
            for i in itertools.count():
                chunk = tuple(itertools.islice(it, chunksize))
                if not chunk:
                    break
                calls.append((_Sink(result, i), helper, (func, chunk), None))
        self._core.submit_many(calls)
        return result

    def imap(self, func, iterable, chunksize=1):
        """Results of ``func(x)`` one by one, in order. A failed task raises at
        its place; iterating on continues past it."""
        return self._imap(IMapIterator, func, iterable, chunksize)

    def imap_unordered(self, func, iterable, chunksize=1):
        """As imap, results in the order they finish."""
        return self._imap(IMapUnorderedIterator, func, iterable, chunksize)

    def _imap(self, cls, func, iterable, chunksize):
        self._check_running()
        if chunksize < 1:
            raise ValueError(f"Chunksize must be 1+, not {chunksize:n}")
        result = cls(self)
        with self._feeders_lock:
            self._feeders += 1
        try:
            threading.Thread(target=self._feed, args=(result, func, iter(iterable), chunksize),
                             name="veskline-pool-feeder", daemon=True).start()
        except BaseException:
            self._feeder_done()
            raise
        return result

    def _feed(self, result, func, it, chunksize):
        """Reads an imap's iterable and sends its tasks, as multiprocessing's
        task handler does: an error from the iterable is the result at the
        place it was raised, and ends the iteration."""
        index = 0
        try:
            chunked = chunksize > 1
            sink = _ChunkSink if chunked else _Sink
            while True:
                calls = []
                error = None
                try:
                    for _ in range(_FEED_CHUNKS):
                        if chunked:
                            chunk = tuple(itertools.islice(it, chunksize))
                            if not chunk:
                                break
                            calls.append((sink(result, index), _mapstar, (func, chunk), None))
                        else:
                            try:
                                x = next(it)
                            except StopIteration:
                                break
                            calls.append((sink(result, index), func, (x,), None))
                        index += 1
                except Exception as e:
                    error = e
                if calls:
                    try:
                        self._core.submit_many(calls)
                    except Exception as e:
                        for sink_ in calls:
                            sink_[0].set_exception(e)
                if error is not None:
                    result._set(index, (False, error))
                    index += 1
                    break
                if len(calls) < _FEED_CHUNKS:
                    break
        finally:
            result._set_length(index)
            self._feeder_done()

    def _feeder_done(self):
        with self._feeders_lock:
            self._feeders -= 1
            last = self._feeders == 0 and self._state == CLOSE
        if last:
            self._core.begin_shutdown(False)

    # --- ending -----------------------------------------------------------------

    def close(self):
        """No more tasks; the workers exit once the queued ones are done."""
        if self._state == RUN:
            self._state = CLOSE
            with self._feeders_lock:
                feeding = self._feeders
            if not feeding:
                self._core.begin_shutdown(False)

    def terminate(self):
        """Cancels every task no worker has started and kills the workers
        now; results not in by then raise CancelledError."""
        self._state = TERMINATE
        self._core.terminate()
        self._core.wait_closed()

    def join(self):
        """Waits for the workers to exit, after close() or terminate()."""
        if self._state == RUN:
            raise ValueError("Pool is still running")
        if self._state not in (CLOSE, TERMINATE):
            raise ValueError("In unknown state")
        # After close(), the last imap feeder to finish ends the pool.
        self._core.wait_closed()

    def __enter__(self):
        self._check_running()
        return self

    def __exit__(self, *exc_info):
        self.terminate()

    def __reduce__(self):
        raise NotImplementedError("pool objects cannot be passed between processes or pickled")
