"""Who removes a queue's names and one-off segments, and when: a queued object
reaches any consumer still attached, however its producer or the queue's
owner ended; its segment goes when it is taken, or with the queue's last user;
another user's files under a queue's names are left alone."""

import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from veskline import Queue
from helpers import make_foreign_file, remove_foreign_file, wait_for_line

BIG = 300_000  # larger than the 64 KiB rings below: a one-off segment each


def _side(name):
    return sorted(n for n in os.listdir("/dev/shm") if n.startswith(name + "~"))


def _wait_until(predicate, within=10.0):
    deadline = time.monotonic() + within
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def _child(code, *args):
    source = "import sys, os, time, signal\nimport veskline\n" + textwrap.dedent(code)
    return subprocess.Popen([sys.executable, "-c", source, *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def _stop_own_trackers():
    """Starts this process's name tracker and stops it (SIGSTOP) before it
    has read anything: the slowest a tracker can be. Returns its pid."""
    from veskline import _tracker

    name = f"vktest_stopped_{os.getpid()}"
    _tracker.register(name)
    os.kill(_tracker._client.pid, signal.SIGSTOP)
    _tracker.unregister(name)
    return [_tracker._client.pid]


def _put_and_exit(q, seed, stop_trackers, report):
    report.send(_stop_own_trackers() if stop_trackers else [])
    q.put(bytes([seed]) * BIG)


@pytest.mark.parametrize("method, stop_trackers", [
    ("fork", False), ("spawn", False), ("forkserver", False), ("forkserver", True),
    ("spawn", True)])
def test_large_objects_outlive_their_producers(method, stop_trackers):
    """Each producer puts one object larger than the ring and exits at once;
    with its trackers stopped, they are continued before the get."""
    ctx = multiprocessing.get_context(method)
    q = Queue(capacity=64 * 1024)
    try:
        for seed in range(4):
            receive, report = ctx.Pipe(False)
            producer = ctx.Process(target=_put_and_exit, args=(q, seed, stop_trackers, report))
            producer.start()
            stopped = receive.recv()
            producer.join(30)
            assert producer.exitcode == 0
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)
            if stopped:
                time.sleep(0.3)  # the trackers act on the producer's end
            assert q.get(timeout=30) == bytes([seed]) * BIG
            assert _side(q.name) == []
    finally:
        q.close()


# Makes a queue, puts three large objects and a small one, says its name,
# then ends as argv[1] says once a line arrives; "close" and "unlink" then
# live on until the next line.
OWNER = """
q = veskline.Queue(capacity=64 * 1024)
for i in range(3):
    q.put(bytes([i]) * 300_000)
q.put("small")
print(q.name, flush=True)
sys.stdin.readline()
how = sys.argv[1]
if how == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
if how == "close":
    q.close()
if how == "unlink":
    q.unlink()
print("done", flush=True)
if how in ("close", "unlink"):
    sys.stdin.readline()
"""


@pytest.mark.parametrize("how", ["exit", "kill", "close", "unlink"])
def test_a_consumer_still_attached_gets_every_object_however_the_owner_ends(how):
    owner = _child(OWNER, how)
    name = owner.stdout.readline().strip()
    q = None
    try:
        q = Queue.attach(name)
        owner.stdin.write("\n")
        owner.stdin.flush()
        if how in ("exit", "kill"):
            owner.wait(timeout=30)
        else:
            wait_for_line(owner, "done")
        # The name goes (for a killed owner, its tracker removes it) ...
        assert _wait_until(lambda: not os.path.exists("/dev/shm/" + name))
        time.sleep(0.3)
        # ... and every object is still there for the consumer.
        assert len(_side(name)) == 3
        got = [q.get(timeout=30) for _ in range(4)]
        assert got == [bytes([i]) * BIG for i in range(3)] + ["small"]
        assert _side(name) == []
    finally:
        if q is not None:
            q.close()
        owner.kill()
        owner.communicate(timeout=30)


@pytest.mark.parametrize("ends", ["close", "exit", "kill"])
def test_side_storage_goes_with_the_last_user(ends):
    """The owner closes while a consumer is attached; the consumer takes one
    object of two and ends: the other's segment goes then, whoever removes
    it (the consumer, or the owner's tracker for a killed consumer)."""
    q = Queue(capacity=64 * 1024)
    name = q.name
    consumer = _child("""
    q = veskline.Queue.attach(sys.argv[1])
    print("attached", flush=True)
    sys.stdin.readline()
    assert q.get(timeout=30) == b"a" * 300_000
    print("took one", flush=True)
    if sys.argv[2] == "close":
        q.close()
        print("closed", flush=True)
        sys.stdin.readline()
    if sys.argv[2] == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    """, name, ends)
    try:
        wait_for_line(consumer, "attached")
        q.put(b"a" * BIG)
        q.put(b"b" * BIG)
        q.close()
        time.sleep(0.3)
        assert not os.path.exists("/dev/shm/" + name)
        assert len(_side(name)) == 2  # the consumer still uses the queue
        consumer.stdin.write("\n")
        consumer.stdin.flush()
        wait_for_line(consumer, "took one")
        if ends == "close":
            wait_for_line(consumer, "closed")
        else:
            consumer.wait(timeout=30)
        assert _wait_until(lambda: _side(name) == []), _side(name)
    finally:
        consumer.kill()
        consumer.communicate(timeout=30)


@pytest.mark.parametrize("how", ["close", "unlink", "exit"])
def test_the_owner_removes_the_segments_of_objects_still_queued_however_it_lets_go(how):
    """close() by the owner removes what unlink() and the exit hook remove,
    once nobody uses the queue: unlink() leaves the objects to the handles
    still open (the owner's own included) until they close."""
    owner = _child("""
    q = veskline.Queue(capacity=64 * 1024)
    q.put(b"x" * 300_000)
    q.put(b"y" * 300_000)
    print(q.name, flush=True)
    if sys.argv[1] == "close":
        q.close()
    elif sys.argv[1] == "unlink":
        q.unlink()
        assert q.get() == b"x" * 300_000
    print("let go", flush=True)
    sys.stdin.readline()
    """, how)
    try:
        name = owner.stdout.readline().strip()
        assert owner.stdout.readline() == "let go\n"
        if how != "exit":
            assert not os.path.exists("/dev/shm/" + name)
        if how == "close":
            assert _side(name) == []
        if how == "unlink":
            assert len(_side(name)) == 1  # "y", for the owner's handle
        owner.stdin.write("\n")
        owner.stdin.flush()
        assert owner.wait(timeout=30) == 0
        assert not os.path.exists("/dev/shm/" + name)
        assert _side(name) == []
    finally:
        owner.kill()
        owner.communicate(timeout=30)


@pytest.mark.parametrize("how", ["unlink", "close", "exit"])
def test_another_users_file_under_a_side_name_is_left_alone_without_an_error(how):
    """A file another user made under `<queue name>~x` is neither removed
    nor a reason for unlink(), close() or the exit hook to raise."""
    owner = _child("""
    q = veskline.Queue(capacity=64 * 1024)
    print(q.name, flush=True)
    sys.stdin.readline()
    q.put(b"z" * 300_000)
    if sys.argv[1] == "unlink":
        q.unlink()
    if sys.argv[1] in ("unlink", "close"):
        q.close()
    print("done", flush=True)
    """, how)
    foreign = None
    try:
        name = owner.stdout.readline().strip()
        foreign = make_foreign_file(name + "~x")
        owner.stdin.write("\n")
        owner.stdin.flush()
        out, err = owner.communicate(timeout=60)
        assert (owner.returncode, out, err) == (0, "done\n", "")
        assert not os.path.exists("/dev/shm/" + name)
        assert _side(name) == [name + "~x"]
    finally:
        owner.kill()
        if foreign is not None:
            remove_foreign_file(foreign)
