"""The worker process of veskline.ProcessPoolExecutor.

A worker takes tasks from the pool's task queue, competing with the other
workers, and sends results back in batches: one record per batch holds
(exit_pid, busy_seconds, [(work_id, ok, value), ...]). exit_pid is set on the
last record a worker sends before it leaves on purpose (a stop, or its
max_tasks_per_child), which tells the parent that its exit is not a crash.

A task record is (work_id, slot, fn, args, kwargs). The worker runs it only
if it can mark it started on the task board (_taskboard.py); a task the
parent cancelled meanwhile, or took back after a worker died, is skipped
without a result.

A stop record (None) stays in the task queue: the worker that takes it puts
it back before leaving, so every worker, including a replacement started
later, finds one after the last task.

How many tasks a worker takes at once adapts to their length: about a
millisecond of work, at most _MAX_TAKE, and never more than its share of what
is queued, so idle workers are not starved while one holds tasks it has not
started. A batch's results go back together, or as soon as a millisecond of
work is done.

A batch may still hold a long task ahead of short ones. While a batch runs, a
watch thread looks every _GIVE_BACK_SECONDS: once one task has run that long,
it sends the results done so far and gives the tasks not yet started back to
the task ring, where an idle worker takes them. The worker keeps its own
copies and, after the long task, starts those nobody else has: whichever
copy's start() wins runs, every other copy is skipped, so a task runs once
however many copies are queued. A worker killed while giving back leaves its
tasks queued on the board, and the parent sends them again as for any worker
that died holding tasks; the copies in the ring are skipped.

Workers keep memory they free for their next task (_keep_freed_memory), so
large arguments and results do not fault their pages in anew at every task.
"""

import collections
import multiprocessing
import multiprocessing.connection
import os
import queue
import sys
import threading
import time
from concurrent.futures import _base
from concurrent.futures.process import _ExceptionWithTraceback

from ._taskboard import Board
from ._native import encode_record

_MAX_TAKE = 64
_BATCH_SECONDS = 0.001
_GIVE_BACK_SECONDS = 0.002


def _exit_with_parent():
    """Ends this worker when the process that started it is gone, so a killed
    pool leaves no worker blocked on a queue nobody feeds."""
    parent = multiprocessing.parent_process()
    sentinel = getattr(parent, "sentinel", None)
    if sentinel is None:
        return

    def watch():
        multiprocessing.connection.wait([sentinel])
        os._exit(1)

    threading.Thread(target=watch, name="veskline-worker-parent-watch", daemon=True).start()


# mallopt's parameters (malloc.h).
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3


def _keep_freed_memory():
    """A task's large argument and result are allocated and freed at every
    task. glibc gives memory freed at the top of the heap back to the system
    once about twice the largest block recently freed is free there, so each
    task faulted the pages of its buffers in again: two thirds of a worker's
    time on 1 MiB arrays. A worker keeps up to 32 MiB of freed memory instead,
    and takes blocks up to 16 MiB from the heap (setting one parameter turns
    glibc's own adjustment of both off). Left alone where the environment
    tunes malloc already, and where the C library is not glibc."""
    if any(name in os.environ for name in
           ("MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_")):
        return
    if "glibc.malloc." in os.environ.get("GLIBC_TUNABLES", ""):
        return
    try:
        if not os.confstr("CS_GNU_LIBC_VERSION"):
            return
        import ctypes

        mallopt = ctypes.CDLL(None).mallopt
    except (ValueError, OSError, AttributeError, ImportError):
        return
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    mallopt(_M_MMAP_THRESHOLD, 16 << 20)
    mallopt(_M_TRIM_THRESHOLD, 32 << 20)


def _send(results, exit_pid, busy, items, encoding_error=None):
    try:
        results.put((exit_pid, busy, items))
        return
    except BaseException:
        pass
    # Some result could not be pickled: it becomes that task's exception,
    # as in concurrent.futures; the others go through unchanged.
    fixed = []
    for work_id, ok, value in items:
        try:
            encode_record(value)  # as results.put() encodes it
        except BaseException as error:
            if encoding_error is not None:
                fixed.append((work_id, False, encoding_error(error, value)))
            else:
                fixed.append((work_id, False, _ExceptionWithTraceback(error, error.__traceback__)))
        else:
            fixed.append((work_id, ok, value))
    results.put((exit_pid, busy, fixed))


def _take_all(done):
    """What is in the deque now; the watch takes from it too, and each item
    goes to exactly one of the two."""
    items = []
    try:
        while True:
            items.append(done.popleft())
    except IndexError:
        return items


class _Watch:
    """Watches the batch the worker runs (see the module's docstring).

    The worker calls begin() before a batch, sets `index` before each of its
    tasks, appends results to `done`, and calls end() after the batch, which
    returns once whatever the watch was sending is sent: a worker that leaves
    sends its last record after every other."""

    def __init__(self, tasks, results, encoding_error):
        self.tasks = tasks
        self.results = results
        self.encoding_error = encoding_error
        self.batch = None
        self.index = 0
        self.done = collections.deque()
        self.sending = threading.Lock()
        self.asleep = False
        self.wake = threading.Event()
        self.thread = None

    def begin(self, batch):
        self.index = 0
        self.batch = batch
        if self.thread is None:
            self.thread = threading.Thread(target=self.run, name="veskline-worker-watch",
                                           daemon=True)
            self.thread.start()
        elif self.asleep:
            self.wake.set()

    def end(self):
        self.batch = None
        with self.sending:
            pass

    def run(self):
        clock = time.perf_counter
        given = None
        flushed_at = clock()
        while True:
            batch = self.batch
            if batch is None:
                # Asleep is said before the last look, so a begin() after it
                # wakes this thread.
                self.asleep = True
                if self.batch is None:
                    self.wake.wait()
                self.wake.clear()
                self.asleep = False
                flushed_at = clock()
                continue
            index = self.index
            seen_at = clock()
            time.sleep(_GIVE_BACK_SECONDS)
            if self.batch is not batch or self.index != index:
                continue
            with self.sending:
                if self.batch is not batch:
                    continue  # ended meanwhile: the worker sends what is done
                items = _take_all(self.done)
                if items:
                    try:
                        _send(self.results, 0, max(seen_at - flushed_at, 0.0), items,
                              self.encoding_error)
                    except BaseException:
                        self.done.extendleft(reversed(items))  # the worker sends them
                    flushed_at = clock()
                if given is not batch:
                    given = batch
                    rest = [task for task in batch[index + 1:] if task is not None]
                    if rest:
                        try:
                            self.tasks._put_each(rest, False)
                        except BaseException:
                            pass  # no room: the workers are busy; the rest stay here only


def main(tasks, results, initializer, initargs, max_tasks, workers=1, board_name=None,
         encoding_error=None, with_traceback=_ExceptionWithTraceback):
    _exit_with_parent()
    _keep_freed_memory()
    board = Board(board_name)
    start = board.start
    if initializer is not None:
        try:
            initializer(*initargs)
        except BaseException:
            _base.LOGGER.critical("Exception in initializer:", exc_info=True)
            # Non-zero, and through SystemExit so multiprocessing flushes the
            # queues the initializer may have logged to; the parent sees a
            # worker gone without notice and breaks the pool.
            sys.exit(1)

    pid = os.getpid()
    left = max_tasks if max_tasks else -1
    take = 1
    clock = time.perf_counter
    # With one worker, no other could take what this one gives back.
    watch = _Watch(tasks, results, encoding_error) if workers > 1 else None
    done = watch.done if watch is not None else collections.deque()
    while True:
        want = take
        if want > 1:
            # Never more than a fair share of what is queued: idle workers
            # must not wait while this one holds tasks it has not started.
            want = max(1, min(want, tasks.qsize() // workers))
        want = want if left < 0 else min(want, left)
        try:
            batch = tasks.get_many(False, None, want)
        except queue.Empty:
            # Waited for work: what arrives now was not there when the share
            # was reckoned, so one task is taken and the share reckoned again
            # (a batch taken after a wait held tasks an idle worker could run).
            batch = tasks.get_many(True, None, 1)
        stops = skipped = 0
        watched = watch is not None and len(batch) > 1
        if watched:
            watch.begin(batch)
        started = clock()
        flushed_at = started
        for index in range(len(batch)):
            task = batch[index]
            batch[index] = None
            if task is None:
                stops += 1
                continue
            work_id, slot, fn, args, kwargs = task
            del task
            if not start(slot, work_id, pid):
                del fn, args, kwargs
                skipped += 1
                continue  # cancelled, taken back after a worker died, or run by another
            if watched:
                watch.index = index
            try:
                value = fn(*args, **kwargs) if kwargs else fn(*args)
            except BaseException as error:
                done.append((work_id, False, with_traceback(error, error.__traceback__)))
            else:
                done.append((work_id, True, value))
                del value
            del fn, args, kwargs
            left -= 1
            now = clock()
            if now - flushed_at > _BATCH_SECONDS and index + 1 < len(batch):
                # A long task in the batch: what is done goes back now.
                items = _take_all(done)
                if items:
                    _send(results, 0, now - flushed_at, items, encoding_error)
                flushed_at = now
        if watched:
            watch.end()
        busy = clock() - flushed_at
        count = len(batch) - stops
        del batch
        leaving = stops > 0 or left == 0
        if stops:
            tasks.put_many([None] * stops)
        items = _take_all(done)
        # Skipped tasks (cancelled ones, copies already run) made room in the
        # ring: the parent hears of it even without a result, since it may
        # hold tasks back for want of room with none in flight to wake it.
        if items or leaving or skipped:
            _send(results, pid if leaving else 0, busy, items, encoding_error)
        items = None
        if leaving:
            return
        if count:
            per_task = (clock() - started) / count
            take = max(1, min(_MAX_TAKE, int(_BATCH_SECONDS / per_task) if per_task > 0 else _MAX_TAKE))
