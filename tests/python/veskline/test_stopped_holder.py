"""A queue whose mutex a process keeps without running: stopped while holding
it (Ctrl-Z, a debugger, a frozen cgroup), or its word naming a live process
that does not hold it. No call that may not wait waits with it: a
non-blocking get or put answers Empty or Full, a query or a state change a
clear error; and every call that may wait ends on Ctrl-C."""

import mmap
import os
import queue
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import veskline

# Locks the ring's robust mutex (offset 0 of the header) through the C library
# and stops itself holding it.
HOLDER = textwrap.dedent("""
    import ctypes, mmap, os, signal, sys
    fd = os.open(sys.argv[1], os.O_RDWR)
    header = mmap.mmap(fd, 4096)
    mutex = (ctypes.c_char * 40).from_buffer(header)
    assert ctypes.CDLL(None).pthread_mutex_lock(ctypes.byref(mutex)) == 0
    print("locked", flush=True)
    os.kill(os.getpid(), signal.SIGSTOP)
""")

HELD_TEXT = "the queue's lock is held by a process that does not run"


def path_of(q):
    return "/dev/shm/" + q.name.lstrip("/")


def answers(call, expected, text=None):
    """The call fails with `expected` at once, not after the holder resumes."""
    started = time.monotonic()
    with pytest.raises(expected) as info:
        call()
    # Generous for a loaded machine: the holder never resumes, so a call that
    # waited with it would never return (the test's timeout ends it).
    assert time.monotonic() - started < 10
    if text is not None:
        assert text in str(info.value)


def interrupted(call):
    """The call waits, and Ctrl-C ends it."""
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        timer.cancel()


def check_every_call(q, b):
    answers(lambda: q.get(block=False), queue.Empty)
    answers(q.get_nowait, queue.Empty)
    answers(lambda: q.put_nowait("x"), queue.Full)
    answers(lambda: q.get_many(False), queue.Empty)
    answers(lambda: b.recv_view(block=False).__enter__(), queue.Empty)
    answers(lambda: b.reserve(8, block=False).__enter__(), queue.Full)
    for call in (q.qsize, q.empty, q.full, q.task_done, q.shutdown):
        answers(call, RuntimeError, HELD_TEXT)
    answers(lambda: veskline.JoinableQueue.attach(q.name), OSError, HELD_TEXT)
    interrupted(q.get)
    interrupted(lambda: b.recv_view().__enter__())


@pytest.mark.timeout(120)
def test_no_call_waits_for_a_stopped_holder_of_the_queues_lock(qname):
    q = veskline.JoinableQueue(name=qname("stop"), capacity=1 << 16)
    b = veskline.BytesQueue.attach(q.name)
    q.put("queued")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path_of(q)], stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"locked\n"
        _, status = os.waitpid(holder.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status)
        check_every_call(q, b)
    finally:
        holder.kill()
        holder.wait()
    # The holder died: its mutex goes to the next caller, and nothing was lost.
    assert q.get(timeout=10) == "queued"
    q.task_done()
    b.close()
    q.close()


@pytest.mark.timeout(120)
def test_no_call_waits_for_a_lock_word_naming_a_process_that_does_not_hold_it(qname):
    q = veskline.JoinableQueue(name=qname("word"), capacity=1 << 16)
    b = veskline.BytesQueue.attach(q.name)
    q.put("queued")
    sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    fd = os.open(path_of(q), os.O_RDWR)
    header = mmap.mmap(fd, 4096)
    os.close(fd)
    try:
        struct.pack_into("<I", header, 0, sleeper.pid)
        check_every_call(q, b)
    finally:
        struct.pack_into("<I", header, 0, 0)
        header.close()
        sleeper.kill()
        sleeper.wait()
    assert q.get(timeout=10) == "queued"
    q.task_done()
    b.close()
    q.close()
