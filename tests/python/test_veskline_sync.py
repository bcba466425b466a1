"""veskline's synchronization primitives across real processes: killed holders and
waiters, Ctrl-C, timeouts, and passing by every start method."""

import multiprocessing as mp
import os
import pickle
import signal
import threading
import time

import pytest

import veskline
from helpers import spawn, wait_for_line

# Runs argv[1] (statements over the objects attached from argv[2:]), prints
# "ready", then waits to be killed.
CHILD = """
import threading, veskline
from veskline import synchronize as s
names = sys.argv[2:]
exec(sys.argv[1])
"""


def child(code, *names, ready="ready"):
    proc = spawn(CHILD, code, *names)
    wait_for_line(proc, ready)
    return proc


def kill(proc):
    proc.kill()
    proc.wait(timeout=10)


@pytest.fixture
def made():
    """Makes primitives and closes them after the test; nothing may be left."""
    objects = []

    def make(cls, *args):
        obj = cls(*args)
        objects.append(obj)
        return obj

    yield make
    for obj in objects:
        obj.close()
        assert not os.path.exists("/dev/shm/" + obj.name)


def test_rlock_killed_at_any_depth_goes_to_the_next_acquirer_recovered(made):
    for depth in (1, 3):
        lock = made(veskline.RLock)
        proc = child(f"""
lock = s.RLock.attach(names[0])
for _ in range({depth}):
    lock.acquire()
print("ready", flush=True)
time.sleep(60)
""", lock.name)
        assert lock.acquire(False) is False
        kill(proc)
        start = time.monotonic()
        assert lock.acquire(timeout=10)
        assert time.monotonic() - start < 2
        assert lock.recovered is True and lock._count() == 1
        assert lock.acquire() and lock.recovered is True  # a re-entry keeps the report
        lock.release()
        lock.release()
        with lock:
            assert lock.recovered is False
        with pytest.raises(RuntimeError):
            lock.release()


def test_condition_lock_of_a_killed_holder_is_recovered(made):
    cond = made(veskline.Condition)
    calls = []
    cond._lock.on_recovered = calls.append
    proc = child("""
cond = s.Condition.attach(names[0], s.RLock.attach(names[1]))
cond.acquire()
print("ready", flush=True)
time.sleep(60)
""", cond.name, cond._lock.name)
    kill(proc)
    with cond:
        assert cond._lock.recovered is True
        assert calls == [cond._lock]
        assert cond.wait(0.01) is False  # still usable, and the lock is back after a wait
        assert cond._lock._is_owned()


def _wait_value(sem, expected, timeout=10):
    deadline = time.monotonic() + timeout
    while sem.get_value() != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return sem.get_value()


@pytest.mark.parametrize("cls", [veskline.BoundedSemaphore, veskline.Semaphore])
def test_units_of_a_killed_holder_come_back(made, cls):
    sem = made(cls, 3)
    proc = child("""
sem = s.Semaphore.attach(names[0])
sem.acquire(); sem.acquire()
print("ready", flush=True)
time.sleep(60)
""", sem.name)
    assert sem.acquire(False) and sem.get_value() == 0
    kill(proc)
    # A waiter gets the dead holder's units without anybody releasing them.
    start = time.monotonic()
    assert sem.acquire(timeout=10) and sem.acquire(timeout=10)
    assert time.monotonic() - start < 5
    for _ in range(3):
        sem.release()
    assert sem.get_value() == 3
    if cls is veskline.BoundedSemaphore:
        with pytest.raises(ValueError, match="too many"):
            sem.release()


def test_bounded_release_by_another_process_takes_the_unit_over(made):
    sem = made(veskline.BoundedSemaphore, 2)
    holder = child("""
sem = s.BoundedSemaphore.attach(names[0])
sem.acquire(); sem.acquire()
print("ready", flush=True)
time.sleep(60)
""", sem.name)
    sem.release()  # one of the holder's units, released here
    assert sem.get_value() == 1
    kill(holder)
    # Only the unit it still held comes back: the count never passes its bound.
    assert _wait_value(sem, 2) == 2
    with pytest.raises(ValueError):
        sem.release()


def test_signalling_semaphore_owes_nothing_for_a_dead_taker(made):
    sem = made(veskline.Semaphore, 0)
    poster = child("""
sem = s.Semaphore.attach(names[0])
sem.release(); sem.release()
print("ready", flush=True)
""", sem.name)
    poster.wait(10)
    taker = child("""
sem = s.Semaphore.attach(names[0])
sem.acquire()
print("ready", flush=True)
time.sleep(60)
""", sem.name)
    kill(taker)
    time.sleep(0.05)
    # The unit it took was posted to be consumed: nothing comes back.
    assert sem.get_value() == 1
    assert sem.acquire(False) and not sem.acquire(False)


def test_killed_party_breaks_the_barrier_within_milliseconds(made):
    barrier = made(veskline.Barrier, 3)
    proc = child("""
b = s.Barrier.attach(names[0])
threading.Timer(0.2, lambda: print("ready", flush=True)).start()
b.wait()
""", barrier.name)
    outcome = []

    def party():
        try:
            barrier.wait()
            outcome.append("passed")
        except threading.BrokenBarrierError:
            outcome.append((time.monotonic()))

    other = threading.Thread(target=party)
    other.start()
    deadline = time.monotonic() + 10
    while barrier.n_waiting < 2 and time.monotonic() < deadline:
        time.sleep(0.005)
    assert barrier.n_waiting == 2
    proc.kill()
    killed_at = time.monotonic()
    proc.wait(10)
    other.join(10)
    assert not other.is_alive() and outcome != ["passed"]
    assert outcome[0] - killed_at < 1.0
    assert barrier.broken
    with pytest.raises(threading.BrokenBarrierError):
        barrier.wait()
    barrier.reset()
    assert not barrier.broken and barrier.n_waiting == 0


def test_barrier_trips_across_processes_with_action_indices_and_timeout(made):
    barrier = made(veskline.Barrier, 2)
    proc = child("""
b = s.Barrier.attach(names[0])
print("ready", flush=True)
print("index", b.wait(), flush=True)
print("index", b.wait(), flush=True)
""", barrier.name)
    got = sorted([barrier.wait(), int(proc.stdout.readline().split()[1])])
    assert got == [0, 1]
    barrier.wait()
    proc.wait(10)
    start = time.monotonic()
    with pytest.raises(threading.BrokenBarrierError):
        barrier.wait(timeout=0.1)
    assert time.monotonic() - start >= 0.1 and barrier.broken
    barrier.reset()
    # The action runs once per trip, in the last party to arrive.
    runs = []
    acted = made(veskline.Barrier, 1)
    acted._action = lambda: runs.append(1)
    assert acted.wait() == 0 and runs == [1]
    acted._action = lambda: 1 / 0
    with pytest.raises(ZeroDivisionError):
        acted.wait()
    assert acted.broken


def test_notify_reaches_live_waiters_past_a_killed_one(made):
    cond = made(veskline.Condition)
    waiter = """
cond = s.Condition.attach(names[0], s.RLock.attach(names[1]))
with cond:
    print("ready", flush=True)
    print("woken" if cond.wait(30) else "timed out", flush=True)
"""
    dead = child(waiter, cond.name, cond._lock.name)
    live = child(waiter, cond.name, cond._lock.name)
    kill(dead)  # the oldest waiter, killed in its wait
    with cond:
        cond.notify(1)
    wait_for_line(live, "woken", timeout=10)
    live.wait(10)
    with cond:
        assert cond.wait(0.01) is False  # nothing left over for us


def test_event_wakes_waiters_across_processes_after_a_killed_one(made):
    event = made(veskline.Event)
    waiter = """
ev = s.Event.attach(names[0])
print("ready", flush=True)
print("set" if ev.wait(30) else "timed out", flush=True)
"""
    dead = child(waiter, event.name)
    live = child(waiter, event.name)
    kill(dead)
    event.set()
    wait_for_line(live, "set", timeout=10)
    assert event.is_set()
    event.clear()
    assert not event.is_set()


def _interrupt_soon():
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()


def test_ctrl_c_ends_every_blocking_call_having_taken_nothing(made):
    sem = made(veskline.BoundedSemaphore, 1)
    sem.acquire()
    barrier = made(veskline.Barrier, 2)
    event = made(veskline.Event)
    cond = made(veskline.Condition)
    for call in (sem.acquire, barrier.wait, event.wait, lambda: cond.wait()):
        if call.__name__ == "<lambda>":
            cond.acquire()
        _interrupt_soon()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            call()
        assert time.monotonic() - start < 5
    assert cond._lock._is_owned()  # a condition's wait gives its lock back
    cond.release()
    assert sem.get_value() == 0 and barrier.n_waiting == 0 and not barrier.broken
    sem.release()
    assert sem.get_value() == 1


def test_timeouts_never_return_early(made):
    sem = made(veskline.Semaphore, 0)
    event = made(veskline.Event)
    cond = made(veskline.Condition)
    for timeout in (0.01, 0.15):
        for call in (lambda: sem.acquire(timeout=timeout), lambda: event.wait(timeout)):
            start = time.monotonic()
            assert call() is False
            assert time.monotonic() - start >= timeout
        with cond:
            start = time.monotonic()
            assert cond.wait(timeout) is False
            assert time.monotonic() - start >= timeout
    assert sem.acquire(False) is False and event.wait(-1) is False
    with pytest.raises(ValueError, match="non-negative"):
        sem.acquire(timeout=-1)


def _use(objects, queue):
    lock, rlock, sem, event, cond, barrier = objects
    with lock, rlock, rlock:
        sem.acquire()
    event.set()
    with cond:
        cond.notify_all()
    queue.put(barrier.wait(30))


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_passed_to_children_of_every_start_method(made, method):
    objects = (made(veskline.Lock), made(veskline.RLock), made(veskline.Semaphore, 1),
               made(veskline.Event), made(veskline.Condition), made(veskline.Barrier, 2))
    ctx = mp.get_context(method)
    queue = ctx.SimpleQueue()
    proc = ctx.Process(target=_use, args=(objects, queue))
    proc.start()
    index = objects[5].wait(30)
    proc.join(30)
    assert proc.exitcode == 0
    assert sorted([index, queue.get()]) == [0, 1]
    # The unit the child took and never released came back when it ended.
    assert objects[2].get_value() == 1 and objects[3].is_set()


def test_unpickled_copies_attach_and_never_create_a_removed_name():
    for make in (veskline.RLock, lambda: veskline.Semaphore(2), veskline.Event,
                 veskline.Condition, lambda: veskline.Barrier(2)):
        obj = make()
        data = pickle.dumps(obj)
        copy = pickle.loads(data)
        assert type(copy) is type(obj) and copy.name == obj.name
        obj.close()
        with pytest.raises(FileNotFoundError, match="was removed"):
            pickle.loads(data)
        assert not os.path.exists("/dev/shm/" + obj.name)
    sem = veskline.Semaphore(5)
    try:
        with pytest.raises(ValueError, match="another kind"):
            veskline.Event.attach(sem.name)
    finally:
        sem.close()
