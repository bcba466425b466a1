"""veskline.ProcessPoolExecutor: concurrent.futures over shared-memory rings.

The executor is a concurrent.futures facade over the ring pool (_ringpool.py),
which veskline.Pool shares: how tasks are sent, cancelled, and how a dead
worker breaks the pool is said there.
"""

import functools
import itertools
import os
import weakref
from concurrent.futures import _base
from concurrent.futures import process as _cf_process

from ._ringpool import BrokenProcessPool, _default_context, _Pool

__all__ = ["ProcessPoolExecutor", "BrokenProcessPool"]


class _CallQueue:
    """What concurrent.futures' shutdown tests expect of `_call_queue`."""

    def __init__(self, pool):
        self._pool = pool

    def join_thread(self):
        self._pool.wait_closed()


class ProcessPoolExecutor(_base.Executor):
    """A concurrent.futures.Executor whose tasks and results travel over
    shared-memory rings, taken by competing worker processes.

    The arguments are those of concurrent.futures.ProcessPoolExecutor. A
    worker that dies breaks the pool: pending futures and later submit()
    calls raise BrokenProcessPool (a subclass of concurrent.futures'), within
    milliseconds of the death.
    """

    def __init__(self, max_workers=None, mp_context=None, initializer=None, initargs=(), *,
                 max_tasks_per_child=None):
        if max_workers is None:
            count = getattr(os, "process_cpu_count", os.cpu_count)()
            max_workers = count or 1
        elif max_workers <= 0:
            raise ValueError("max_workers must be greater than 0")
        if mp_context is None:
            mp_context = _default_context(max_tasks_per_child)
        if initializer is not None and not callable(initializer):
            raise TypeError("initializer must be a callable")
        if max_tasks_per_child is not None:
            if not isinstance(max_tasks_per_child, int):
                raise TypeError("max_tasks_per_child must be an integer")
            if max_tasks_per_child <= 0:
                raise ValueError("max_tasks_per_child must be >= 1")
            if mp_context.get_start_method(allow_none=False) == "fork":
                raise ValueError("max_tasks_per_child is incompatible with the 'fork' "
                                 "multiprocessing start method; supply a different mp_context.")
        self._max_workers = max_workers
        self._mp_context = mp_context
        self._pool = _Pool(max_workers, mp_context, initializer, tuple(initargs),
                           max_tasks_per_child)
        # A dropped executor winds its pool down as shutdown(wait=False) does.
        self._finalizer = weakref.finalize(self, _Pool.drop, self._pool)

    def submit(self, fn, /, *args, **kwargs):
        """Schedules ``fn(*args, **kwargs)`` on a worker and returns a Future
        for its result. Raises BrokenProcessPool once a worker has died, and
        RuntimeError after shutdown."""
        return self._pool.submit(fn, args, kwargs)

    def map(self, fn, *iterables, timeout=None, chunksize=1):
        """As Executor.map; chunksize > 1 sends the calls in chunks of that
        many, one task each."""
        if chunksize < 1:
            raise ValueError("chunksize must be >= 1.")
        if chunksize == 1:
            return super().map(fn, *iterables, timeout=timeout)
        results = super().map(functools.partial(_cf_process._process_chunk, fn),
                              itertools.batched(zip(*iterables), chunksize), timeout=timeout)
        return _cf_process._chain_from_iterable_of_lists(results)

    def shutdown(self, wait=True, *, cancel_futures=False):
        """Lets the workers finish what was submitted and stop; with
        ``cancel_futures``, cancels what no worker has started. With ``wait``,
        returns once the workers have exited and the rings are removed."""
        self._pool.begin_shutdown(cancel_futures)
        if wait:
            self._pool.wait_closed()

    shutdown.__doc__ = _base.Executor.shutdown.__doc__

    # What concurrent.futures' own tests read of its executor.
    @property
    def _processes(self):
        return self._pool.processes

    @property
    def _broken(self):
        return self._pool.broken

    @property
    def _executor_manager_thread(self):
        return self._pool.watcher

    @property
    def _call_queue(self):
        return _CallQueue(self._pool)
