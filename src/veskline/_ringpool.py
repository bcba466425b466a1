"""The ring pool under veskline.ProcessPoolExecutor and veskline.Pool: tasks
and results over shared-memory rings, taken by competing worker processes.

Tasks and results travel through two veskline queues under fresh names owned
by the creating process (removed on shutdown, or by the tracker if it dies).
Workers compete for tasks (_executor_worker.py). In the parent:

  - submit() pickles the task once and puts it straight into the task ring
    from the calling thread, while the work already queued ahead of the
    workers is under a limit; past it, tasks wait in a local backlog. The
    limit is in time: about _AHEAD_SECONDS of work per worker, from the task
    durations the workers report (max_workers + 1 tasks until the first
    report, as concurrent.futures keeps), so trivial tasks flow in batches.
  - every task in the ring has a word on the task board (_taskboard.py): a
    worker starts it only by marking it started, so cancel() and
    shutdown(cancel_futures=True) reach every task no worker has started,
    in the backlog or in the ring (the worker that takes it skips it). A
    future stays pending while its task waits or runs; cancel() on a task
    that a worker has started marks it running and returns False.
  - a reader thread takes results in batches (get_many), sets the futures
    outside the pool's lock, and tops the task ring up from the backlog;
  - a watcher thread waits on the workers' sentinels and a wake-up pipe (no
    polling). A worker that exits without first saying so (killed, crashed,
    exited in a task or while unpickling one) breaks the pool at once: every
    pending future and every later submit() raise BrokenProcessPool. The
    same machinery serves veskline.Pool (pool.py) with lose_tasks: there a
    dead worker fails only the tasks it had started (or runs them again),
    sends back those it held unstarted, and is replaced.

Workers start on demand, as concurrent.futures does for spawn and forkserver
(all at once under fork, before any thread of ours exists). The default
start method is forkserver where available, else spawn; spawn when
max_tasks_per_child is given, as concurrent.futures does.
"""

import collections
import itertools
import multiprocessing
import multiprocessing.connection
import os
import queue
import signal
import sys
import threading
import time
import weakref
from concurrent.futures import _base
from concurrent.futures import process as _cf_process

from . import _executor_worker, _names, _taskboard
from ._queues import Queue


# Work queued ahead of the workers, in seconds of expected work per worker,
# and at most this many tasks per worker.
_AHEAD_SECONDS = 0.002
_AHEAD_MAX_PER_WORKER = 256
# A worker that exits with status 0 has sent its notice first; how long the
# watcher waits for the reader to take it before calling the exit a crash.
_NOTICE_GRACE = 2.0
_TASK_CAPACITY = 8 * 1024 * 1024
_RESULT_CAPACITY = 8 * 1024 * 1024


class BrokenProcessPool(_cf_process.BrokenProcessPool):
    """A worker of a veskline.ProcessPoolExecutor ended abruptly, or a result
    could not be read back: the pool is not usable any more."""


_global_shutdown = False
_live_pools = set()
_live_lock = threading.Lock()


def _python_exit():
    # Before the interpreter joins its threads: work already submitted is
    # finished, as concurrent.futures does, and no new work is accepted.
    global _global_shutdown
    _global_shutdown = True
    with _live_lock:
        pools = list(_live_pools)
    for pool in pools:
        if pool.keep_workers:
            pool.terminate()  # veskline.Pool: as multiprocessing's finalizer does
        else:
            pool.begin_shutdown(False)
    for pool in pools:
        pool.wait_closed()


threading._register_atexit(_python_exit)


def _after_fork_in_child():
    # A fork child (a worker of a fork pool, or any multiprocessing child)
    # owns none of its parent's pools: at its exit it must neither stop their
    # workers nor wait for them. Their lock may have been held at the fork.
    global _live_lock
    _live_lock = threading.Lock()
    _live_pools.clear()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _default_context(max_tasks_per_child):
    if max_tasks_per_child is None and "forkserver" in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("forkserver")
    return multiprocessing.get_context("spawn")


def _describe_exit(exitcode):
    if exitcode is not None and exitcode < 0:
        try:
            return f"killed by {signal.Signals(-exitcode).name}"
        except ValueError:
            return f"killed by signal {-exitcode}"
    return f"exit code {exitcode}"


class _TaskFuture(_base.Future):
    """A Future whose task can be cancelled until a worker starts it, even
    once it is in the task ring."""

    _sent = None  # (pool, work_id, slot) while the task is on the board
    _cancel_now = _base.Future.cancel

    def cancel(self):
        # One hold of the condition (reentrant): the pool sends a task only
        # while its future is pending, and marks it sent in the same hold.
        with self._condition:
            sent = self._sent
            if self._state == _base.PENDING and sent is not None:
                try:
                    taken_back = sent[0].board.cancel(sent[2], sent[1])
                except (AttributeError, IndexError):
                    taken_back = False  # the pool has closed its board
                if not taken_back:
                    # A worker has started it.
                    self._state = _base.RUNNING
                    return False
            if not super().cancel():
                return False
        if sent is not None:
            sent[0].forget(sent[1])
        return True


class _Pool:
    """Everything the threads need; the executor object is only a front, so
    dropping it (without shutdown) lets the pool wind down by itself.

    lose_tasks (veskline.Pool): a worker that dies fails the tasks it had
    started with lost(pid, exitcode) (or runs them again with retry_lost),
    and is replaced, instead of breaking the pool. keep_workers: the pool
    keeps max_workers workers from the start, forking replacements from its
    threads if need be, as multiprocessing.Pool does."""

    def __init__(self, max_workers, context, initializer, initargs, max_tasks,
                 lose_tasks=False, keep_workers=False, lost=None, retry_lost=False):
        self.pid = os.getpid()  # a forked copy of the pool is not a pool
        self.max_workers = max_workers
        self.context = context
        self.fork = context.get_start_method() == "fork" and not keep_workers
        self.lose_tasks = lose_tasks
        self.keep_workers = keep_workers
        self.lost = lost
        self.retry_lost = retry_lost
        # What a worker sends for an unpicklable result and for an exception
        # (concurrent.futures' when empty).
        self.worker_errors = ()
        self.initializer = initializer
        self.initargs = initargs
        self.max_tasks = max_tasks
        self.lock = threading.Lock()
        self.exit_noticed = threading.Condition(self.lock)
        self.processes = {}     # pid -> Process: live workers
        self.leaving = {}       # pid -> Process: said they leave, not yet reaped
        self.noticed = set()    # pids whose exit notice the reader took
        # lose_tasks: deaths sent to the reader and not yet settled. No
        # replacement starts meanwhile, so starting one (milliseconds, under
        # the lock) never delays the error of a lost task.
        self.unsettled = 0
        self.settled_at = 0.0   # when the last of them was delivered
        self.pending = {}       # work_id -> (future, slot, fn, args, kwargs): sent
        self.backlog = collections.deque()  # (work_id, future, fn, args, kwargs)
        self.free_slots = list(range(_taskboard.SLOTS - 1, -1, -1))
        self.board = None
        self.ids = itertools.count()
        self.ahead = max_workers + 1
        self.idle = 0           # results taken and not yet matched by a submit
        self.task_seconds = None
        self.broken = False
        self.shutting_down = False
        self.stop_sent = False
        self.started = False
        self.dropped = False
        self.closed = threading.Event()
        self.tasks = self.results = None
        self.reader = self.watcher = None
        self.wake_r = self.wake_w = None

    # --- starting -------------------------------------------------------------

    def start(self):
        """Called with the lock held, at the first submit."""
        self.started = True
        self.tasks = Queue(capacity=_TASK_CAPACITY)
        self.results = Queue(capacity=_RESULT_CAPACITY)
        self.board = _taskboard.Board(_tracker_side(self.tasks.name), create=True)
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_w, False)
        with _live_lock:
            _live_pools.add(self)
        if self.fork or self.keep_workers:
            # Forking from a process with threads is unsafe: every worker
            # starts now, before ours do.
            for _ in range(self.max_workers):
                self.spawn()
        self.watcher = threading.Thread(target=self.watch, name="veskline-executor-watcher",
                                        daemon=True)
        self.reader = threading.Thread(target=self.read, name="veskline-executor-reader",
                                       daemon=True)
        for thread in (self.watcher, self.reader):
            try:
                thread.start()
            except RuntimeError as error:
                self.break_locked(f"cannot start the pool's threads: {error}", error)
                raise BrokenProcessPool(self.broken) from error

    def spawn(self):
        process = self.context.Process(
            target=_executor_worker.main,
            args=(self.tasks, self.results, self.initializer, self.initargs, self.max_tasks,
                  self.max_workers, self.board.name, *self.worker_errors))
        process.start()
        self.processes[process.pid] = process
        self.wake()

    def adjust_workers(self):
        """Replaces workers that left while there is work in hand."""
        if self.fork or self.broken:
            return
        want = min(self.max_workers, len(self.pending) + len(self.backlog))
        if self.keep_workers and not self.shutting_down:
            want = self.max_workers
        while len(self.processes) < want:
            self.spawn()

    def wake(self):
        if self.wake_w is not None:
            try:
                os.write(self.wake_w, b"x")
            except (BlockingIOError, OSError):
                pass  # full: the watcher has a wake-up to read already

    # --- sending --------------------------------------------------------------

    def submit(self, fn, args, kwargs):
        if self.pid != os.getpid():
            raise RuntimeError(f"this executor belongs to process {self.pid}: "
                               "a forked child cannot submit to it")
        failed = None
        with self.lock:
            if self.broken:
                raise BrokenProcessPool(self.broken)
            if self.shutting_down:
                raise RuntimeError("cannot schedule new futures after shutdown")
            if _global_shutdown:
                raise RuntimeError("cannot schedule new futures after interpreter shutdown")
            if not self.started:
                self.start()
            future = _TaskFuture()
            work_id = next(self.ids)
            # As concurrent.futures: a worker starts for this task, before it
            # is pickled, unless a finished task left one idle. Such a task
            # is handed to a worker at once: it counts as running, as
            # concurrent.futures counts it; any other can be cancelled until
            # a worker starts it.
            if self.idle > 0:
                self.idle -= 1
                future.set_running_or_notify_cancel()
            elif len(self.processes) < self.max_workers and not self.fork:
                self.spawn()
                future.set_running_or_notify_cancel()
            if self.backlog or len(self.pending) >= self.ahead or not self.free_slots:
                self.backlog.append((work_id, future, fn, args, kwargs))
            else:
                failed = self.send_one(work_id, future, fn, args, kwargs)
        if failed is not None:
            future.set_exception(failed)
        return future

    def submit_many(self, calls):
        """Queues (future, fn, args, kwargs) calls at once, for veskline.Pool
        (whose futures are sinks that users never cancel)."""
        failed = []
        with self.lock:
            if self.broken:
                raise BrokenProcessPool(self.broken)
            if self.shutting_down:
                raise ValueError("Pool not running")
            if not self.started:
                self.start()
            ids = self.ids
            self.backlog.extend((next(ids), future, fn, args, kwargs)
                                for future, fn, args, kwargs in calls)
            self.feed(failed)
        for future, error in failed:
            future.set_exception(error)

    def take_slot(self, work_id, future):
        """A slot for the task, queued on the board; None if its future was
        cancelled meanwhile. Lock held."""
        with future._condition:
            if future._state != _base.PENDING and future._state != _base.RUNNING:
                return None  # cancelled
            slot = self.free_slots.pop()
            self.board.queue(slot, work_id)
            future._sent = (self, work_id, slot)
            return slot

    def send_one(self, work_id, future, fn, args, kwargs):
        """Puts one task; returns the exception to set on its future when it
        cannot be pickled. Called with the lock held."""
        slot = self.take_slot(work_id, future)
        if slot is None:
            return None
        try:
            self.tasks.put((work_id, slot, fn, args, kwargs), False)
        except queue.Full:
            # The ring is full of large tasks: this one waits.
            self.release_slot(future, slot)
            self.backlog.appendleft((work_id, future, fn, args, kwargs))
            return None
        except BaseException as error:
            self.release_slot(future, slot)
            return error
        self.pending[work_id] = (future, slot, fn, args, kwargs) if self.lose_tasks else \
            (future, slot, None, None, None)
        return None

    def release_slot(self, future, slot):
        future._sent = None
        self.free_slots.append(slot)

    def forget(self, work_id):
        """A task cancelled on the board: its slot is free again."""
        failed = []
        with self.lock:
            entry = self.pending.pop(work_id, None)
            if entry is not None:
                self.free_slots.append(entry[1])
            if not self.broken and self.started:
                self.feed(failed)
        for future, error in failed:
            future.set_exception(error)

    def feed(self, failed):
        """Moves backlog tasks into the ring up to the limit. Lock held."""
        # A task that cannot be pickled never enters the ring, so it takes
        # no room: the tasks behind it go in its place. Left in the backlog,
        # they would wait for a result to come back, and when every task
        # sent failed so (a map over unpicklable arguments) none ever does.
        while self.feed_once(failed):
            pass
        if self.shutting_down and not self.backlog and not self.stop_sent:
            self.send_stop()

    def feed_once(self, failed):
        """One pass of feed; True if a task failed to pickle and the
        backlog is not empty. Lock held."""
        room = min(self.ahead - len(self.pending), len(self.free_slots))
        batch = []
        records = []
        refused = len(failed)
        while room > 0 and self.backlog:
            item = self.backlog.popleft()
            slot = self.take_slot(item[0], item[1])
            if slot is not None:
                batch.append(item)
                records.append((item[0], slot, item[2], item[3], item[4]))
                room -= 1
        while batch:
            # In order until the ring is full: each task's large buffers are
            # copied once, straight into the ring.
            error = None
            try:
                sent = self.tasks._put_each(records, False)
            except queue.Full:
                sent = 0
            except BaseException as e:
                sent, error = 0, e
            pending = self.pending
            keep = self.lose_tasks
            for index in range(sent):
                work_id, future, fn, a, k = batch[index]
                pending[work_id] = (future, records[index][1], fn, a, k) if keep else \
                    (future, records[index][1], None, None, None)
            if error is not None:
                # The first task cannot be pickled: it fails alone.
                self.release_slot(batch[0][1], records[0][1])
                failed.append((batch[0][1], error))
                sent = 1
            elif sent == 0:
                # The ring is full: the rest waits, first in line.
                for item, record in zip(batch, records):
                    self.release_slot(item[1], record[1])
                self.backlog.extendleft(reversed(batch))
                break
            del batch[:sent], records[:sent]
        return len(failed) > refused and bool(self.backlog)

    def send_stop(self):
        self.stop_sent = True
        self.tasks.put(None)
        self.wake()

    # --- receiving ------------------------------------------------------------

    def read(self):
        results = self.results
        while True:
            try:
                records = results.get_many(True, None)
            except BaseException as error:
                self.break_pool("A result has failed to un-serialize. Please ensure that the "
                                "objects returned by the function are always picklable.", error)
                return
            if not self.settle(records):
                return
            # Nothing of a result may outlive its future here (a caller
            # that drops it expects it gone).
            del records

    def settle(self, records):
        """Takes a batch of result records; False once told to stop."""
        done = []
        failed = []
        go_on = True
        stray_stop = False
        deaths = 0
        with self.lock:
            for record in records:
                if record is None:
                    go_on = False
                    continue
                if len(record) == 2:
                    self.settle_death(*record, done)
                    deaths += 1
                    continue
                exit_pid, busy, items = record
                if exit_pid:
                    if not self.stop_sent and not self.max_tasks:
                        # Stopped by a record this pool never sent: no
                        # worker would ever run what is pending.
                        stray_stop = True
                    process = self.processes.pop(exit_pid, None)
                    if process is not None:
                        self.leaving[exit_pid] = process
                    self.noticed.add(exit_pid)
                    self.exit_noticed.notify_all()
                pending = self.pending
                free = self.free_slots
                for work_id, ok, value in items:
                    entry = pending.pop(work_id, None)
                    if entry is not None:
                        free.append(entry[1])
                        done.append((entry[0], ok, value))
                if items:
                    self.idle = min(self.max_workers, self.idle + len(items))
                    self.learn(busy / len(items))
            records.clear()
            if not self.broken:
                self.feed(failed)
                if self.leaving:
                    self.adjust_workers()
        done.reverse()
        while done:
            future, ok, value = done.pop()
            try:
                if ok:
                    future.set_result(value)
                else:
                    future.set_exception(value)
            except _base.InvalidStateError:
                pass  # cancelled as it was lost
        for future, error in failed:
            future.set_exception(error)
        if deaths:
            # Only now, with the lost tasks' errors delivered, may the
            # watcher start replacements.
            with self.lock:
                self.unsettled -= deaths
                self.settled_at = time.monotonic()
            self.wake()
        if stray_stop:
            self.break_pool("A worker was told to stop by a record this pool never sent (another "
                            "process put it into the task queue), the process pool is not usable "
                            "anymore")
        return go_on

    def settle_death(self, pid, exitcode, done):
        """A worker died (lose_tasks): every result it sent is in. Its
        started tasks are lost (or sent again with retry_lost); tasks still
        queued may sit in its hand, so their copies are cancelled and they
        go again. Lock held."""
        board = self.board
        again = []
        for work_id, entry in list(self.pending.items()):
            future, slot = entry[0], entry[1]
            state = board.state(slot, work_id)
            if state == pid:
                del self.pending[work_id]
                self.release_slot(future, slot)
                if self.retry_lost:
                    again.append((future, entry))
                else:
                    done.append((future, False, self.lost(pid, exitcode)))
            elif state == _taskboard.QUEUED and board.cancel(slot, work_id):
                del self.pending[work_id]
                self.release_slot(future, slot)
                again.append((future, entry))
        for future, entry in reversed(again):
            self.backlog.appendleft((next(self.ids), future, entry[2], entry[3], entry[4]))

    def learn(self, seconds):
        """Updates the expected task duration and the work queued ahead."""
        if self.task_seconds is None:
            self.task_seconds = seconds
        else:
            self.task_seconds = 0.75 * self.task_seconds + 0.25 * seconds
        per_worker = int(_AHEAD_SECONDS / max(self.task_seconds, 1e-7))
        self.ahead = self.max_workers * (1 + min(_AHEAD_MAX_PER_WORKER, per_worker)) + 1

    # --- watching -------------------------------------------------------------

    def finished(self):
        return (not self.processes and not self.leaving
                and (self.broken or (self.shutting_down and self.stop_sent)))

    def watch(self):
        try:
            timeout = None  # until a replacement is due
            while True:
                with self.lock:
                    if self.finished():
                        break
                    watched = list(self.processes.values()) + list(self.leaving.values())
                ready = multiprocessing.connection.wait(
                    [self.wake_r] + [p.sentinel for p in watched], timeout)
                if self.wake_r in ready:
                    try:
                        os.read(self.wake_r, 4096)
                    except BlockingIOError:
                        pass
                    if self.dropped and not self.shutting_down:
                        self.begin_shutdown(False)
                for process in watched:
                    if process.sentinel in ready:
                        self.reap(process)
                if self.lose_tasks:
                    timeout = self.replace_dead()
        finally:
            self.close()

    def reap(self, process):
        process.join()
        pid = process.pid
        with self.lock:
            if process.exitcode == 0 and pid not in self.noticed:
                # Its notice may still be on its way through the reader.
                self.exit_noticed.wait_for(lambda: pid in self.noticed or self.broken,
                                           _NOTICE_GRACE)
            self.processes.pop(pid, None)
            self.leaving.pop(pid, None)
            expected = pid in self.noticed
            self.noticed.discard(pid)
            if expected or self.broken:
                if not self.broken:
                    self.adjust_workers()
                return
            lost = (pid, process.exitcode)
            if self.lose_tasks:
                self.unsettled += 1
        if self.lose_tasks:
            # After every result the worker sent: the reader settles its
            # tasks and wakes this thread, which then starts a replacement.
            self.results.put(lost)
            return
        self.break_pool(
            "A child process terminated abruptly, the process pool is not usable anymore "
            f"(pid {pid}, {_describe_exit(process.exitcode)}){self.names_removed()}")

    def replace_dead(self):
        """lose_tasks: starts replacements for dead workers once the errors
        of their lost tasks are delivered; returns how long to wait before
        coming back, or None.

        Starting a worker holds the GIL for milliseconds: it waits one
        switch interval after the delivery, so that the threads the errors
        woke take the GIL first instead of waiting that interval for it.
        A worker that dies meanwhile is reaped and settled first."""
        with self.lock:
            if self.broken or self.unsettled or len(self.processes) >= self.max_workers:
                return None
            due = self.settled_at + sys.getswitchinterval() - time.monotonic()
            if due > 0:
                return due
            self.adjust_workers()
        return None

    def names_removed(self):
        """Why a new worker could not attach, if its queues' names are gone."""
        for q in (self.tasks, self.results):
            if q is not None and _names.name_removed(q.name, q._mark):
                return (f": the pool's queue {q.name!r} was removed from /dev/shm by another "
                        "process, so no worker can attach to it")
        return ""

    # --- breaking and closing --------------------------------------------------

    def break_locked(self, message, cause=None):
        """Marks the pool broken; returns the futures to fail. Lock held."""
        if self.broken:
            return [], None
        self.broken = message
        futures = [entry[0] for entry in self.pending.values()] + [item[1] for item in self.backlog]
        self.pending.clear()
        self.backlog.clear()
        for process in list(self.processes.values()) + list(self.leaving.values()):
            try:
                process.kill()
            except Exception:
                pass
        self.exit_noticed.notify_all()
        self.wake()
        error = BrokenProcessPool(message)
        error.__cause__ = cause
        return futures, error

    def break_pool(self, message, cause=None):
        with self.lock:
            futures, error = self.break_locked(message, cause)
        for future in futures:
            try:
                future.set_exception(error)
            except _base.InvalidStateError:
                pass  # cancelled meanwhile

    def begin_shutdown(self, cancel_futures):
        if self.pid != os.getpid():
            return  # a forked copy: the pool is its parent's
        cancelled = []
        with self.lock:
            self.shutting_down = True
            if cancel_futures:
                cancelled = self.cancel_unstarted()
            if self.started and not self.broken and not self.backlog and not self.stop_sent:
                self.send_stop()
            self.wake()
        for future in cancelled:
            future._cancel_now()

    def terminate(self):
        """Cancels what no worker has started and kills the workers; the
        futures of tasks that were running are cancelled too."""
        with self.lock:
            self.shutting_down = True
            cancelled = self.cancel_unstarted() if self.started else []
            if self.started:
                futures, _ = self.break_locked("the pool was terminated")
                cancelled += futures
            else:
                self.broken = "the pool was terminated"
        for future in cancelled:
            future._cancel_now()

    def cancel_unstarted(self):
        """Takes back every task no worker has started; returns their
        futures, to cancel. Lock held."""
        cancelled = []
        keep = collections.deque()
        for item in self.backlog:
            if item[1]._state == _base.RUNNING:
                keep.append(item)  # handed to a worker already
            else:
                cancelled.append(item[1])
        self.backlog = keep
        board = self.board
        for work_id, entry in list(self.pending.items()):
            future, slot = entry[0], entry[1]
            if future._state != _base.RUNNING and board.cancel(slot, work_id):
                del self.pending[work_id]
                self.release_slot(future, slot)
                cancelled.append(future)
        return cancelled

    def drop(self):
        # The executor was garbage-collected, maybe in one of our threads
        # while it holds the lock: only flag it, the watcher shuts down.
        if self.pid == os.getpid():
            self.dropped = True
            self.wake()

    def wait_closed(self):
        if self.started and self.pid == os.getpid():
            self.closed.wait()

    def close(self):
        """The watcher's last act: the reader stops, the rings go."""
        try:
            if self.reader is not None and self.reader.ident is not None:
                try:
                    self.results.put(None)
                except BaseException:
                    pass
                self.reader.join()
            with self.lock:
                board, self.board = self.board, None
            if board is not None:
                board.close()
            for q in (self.tasks, self.results):
                if q is not None:
                    q.close()
                    q.unlink()
            for fd in (self.wake_r, self.wake_w):
                try:
                    os.close(fd)
                except OSError:
                    pass
            with self.lock:
                self.wake_w = None
            with _live_lock:
                _live_pools.discard(self)
        finally:
            # Whatever failed above, shutdown(wait=True) and the
            # interpreter's exit must not wait for ever.
            self.closed.set()


def _tracker_side(name):
    # Removed with the queue's name, by its unlink or by the tracker.
    return name.lstrip("/") + "~board"
