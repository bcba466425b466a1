"""veskline's queues in one process: multiprocessing's semantics and exact
messages, batches, large objects, shutdown, names and exported names."""

import builtins
import multiprocessing
import os
import pickle
import queue
import signal
import time

import pytest

import veskline
from veskline import BytesQueue, JoinableQueue, Queue, ShutDown, SimpleQueue


@pytest.fixture
def q():
    made = Queue(3)
    yield made
    made.close()


def test_full_empty_and_item_counts(q):
    with pytest.raises(queue.Empty):
        q.get_nowait()
    for item in ("a", ("b", 2), {"c": [3]}):
        q.put(item)
    assert (q.qsize(), q.full(), q.empty()) == (3, True, False)
    with pytest.raises(queue.Full):
        q.put_nowait("d")
    with pytest.raises(queue.Full):
        q.put("d", timeout=0.01)
    assert [q.get(), q.get(), q.get()] == ["a", ("b", 2), {"c": [3]}]
    assert (q.qsize(), q.full(), q.empty()) == (0, False, True)


@pytest.mark.parametrize("make", [lambda: Queue(1), SimpleQueue, lambda: BytesQueue(1)])
def test_negative_timeout_is_refused_but_ignored_without_block(make):
    q = make()
    try:
        item = b"x"
        with pytest.raises(ValueError, match=r"^'timeout' must be a non-negative number$"):
            q.get(timeout=-1)
        with pytest.raises(ValueError, match=r"^'timeout' must be a non-negative number$"):
            q.put(item, timeout=-1)
        with pytest.raises(queue.Empty):
            q.get(False, -1)
        q.put(item, False, -1)
        assert q.get(False, -1) == item
    finally:
        q.close()


def test_timeouts_never_return_early(q):
    for timeout in (0.001, 0.02, 0.1):
        start = time.monotonic()
        with pytest.raises(queue.Empty):
            q.get(timeout=timeout)
        assert time.monotonic() - start >= timeout
    for _ in range(3):
        q.put(0)
    start = time.monotonic()
    with pytest.raises(queue.Full):
        q.put(0, timeout=0.05)
    assert time.monotonic() - start >= 0.05


def test_exact_errors_for_closed_queues_tasks_and_sizes():
    q = Queue()
    q.close()
    with pytest.raises(ValueError, match=r"^Queue <veskline\._queues\.Queue name='vkq_.*'> is closed$"):
        q.put(1)
    with pytest.raises(ValueError, match="is closed$"):
        q.get()
    q.join_thread()
    j = JoinableQueue()
    try:
        with pytest.raises(ValueError, match=r"^task_done\(\) called too many times$"):
            j.task_done()
    finally:
        j.close()
    b = BytesQueue(capacity=4096)
    try:
        start = time.monotonic()
        with pytest.raises(ValueError, match=r"^a message of 4093 bytes can never fit in this "
                                             r"queue's ring of 4096 bytes$"):
            b.put(bytes(4093))
        b.put(bytes(4092))
        with pytest.raises(ValueError, match=r"^a message of 4093 bytes can never fit"):
            b.put(bytearray(4093), timeout=None)
        # A batch that could never fit fails at once, waiting for nothing.
        with pytest.raises(ValueError, match="can never fit"):
            b.put_many([bytes(2000), bytes(2000), bytes(100)])
        assert time.monotonic() - start < 5
        assert len(b.get()) == 4092
    finally:
        b.close()


def test_put_and_get_bind_arguments_as_multiprocessing_does():
    q = Queue()
    try:
        q.put(obj=1)
        q.put(2, False)
        q.put(3, block=True, timeout=1)
        assert [q.get(), q.get(False), q.get(block=True, timeout=1)] == [1, 2, 3]
        with pytest.raises(TypeError, match=r"^put\(\) got an unexpected keyword argument 'item'$"):
            q.put(item=4)
        with pytest.raises(TypeError, match=r"^put\(\) got multiple values for argument 'block'$"):
            q.put(4, True, block=True)
        with pytest.raises(TypeError, match=r"^put\(\) missing required argument 'obj'"):
            q.put()
        with pytest.raises(TypeError, match=r"^get\(\) takes at most 2 arguments \(3 given\)$"):
            q.get(True, 1, 2)
        assert q.empty()
    finally:
        q.close()


class _PutsWhilePickled:
    """Puts an array with an out-of-band buffer to the same queue from its
    __reduce__, that is while the outer put is still pickling."""

    def __init__(self, q, array):
        self.q, self.array = q, array

    def __reduce__(self):
        self.q.put(self.array + 1)
        return str, ("outer",)


def test_a_put_made_while_another_is_pickling_keeps_each_ones_buffers():
    np = pytest.importorskip("numpy")
    q = Queue()
    try:
        array = np.arange(1 << 15, dtype=np.float64)  # 256 KiB, out of band
        q.put((array, _PutsWhilePickled(q, array)))
        inner, outer = q.get(timeout=5), q.get(timeout=5)
        assert (inner == array + 1).all()
        assert (outer[0] == array).all() and outer[1] == "outer"
    finally:
        q.close()


def test_put_many_is_all_or_nothing_and_get_many_never_returns_empty():
    q = Queue(4)
    try:
        q.put("first")
        with pytest.raises(queue.Full):
            q.put_many(["a", "b", "c", "d"], timeout=0.01)
        assert q.qsize() == 1
        with pytest.raises(ValueError, match=r"^a batch of 5 items can never fit in a queue of "
                                             r"maxsize 4$"):
            q.put_many(range(5))
        q.put_many(["a", "b", "c"])
        assert q.get_many(max_messages=2) == ["first", "a"]
        assert q.get_many() == ["b", "c"]
        with pytest.raises(queue.Empty):
            q.get_many(timeout=0.01)
        with pytest.raises(queue.Empty):
            q.get_many(block=False)
    finally:
        q.close()
    b = BytesQueue()
    try:
        b.put_many([b"x" * 10, bytearray(b"y" * 10), memoryview(b"z" * 10)])
        assert b.get_many(max_bytes=15) == [b"x" * 10]
        assert b.get_many(max_bytes=20) == [b"y" * 10, b"z" * 10]
    finally:
        b.close()


class _Unpicklable:
    def __reduce__(self):
        raise TypeError("not this one")


def test_put_each_puts_what_fits_in_order_and_says_how_many():
    # The pools send tasks with it and keep what it did not put: a count
    # that is off loses a task or sends one twice.
    q = Queue(capacity=1 << 20)
    try:
        big = bytearray(400 * 1024)  # out of band: copied straight into the ring
        # Short ones go together, a large one alone; the third large one
        # does not fit, and nothing after it goes in before it.
        assert q._put_each(["a", big, "b", big, "c", big, "d"], False) == 5
        assert q.qsize() == 5
        with pytest.raises(queue.Full):
            q._put_each([big, "d"], False)
        assert q.get_many() == ["a", big, "b", big, "c"]
        assert q._put_each([big, "d"], False) == 2
        assert q.get_many() == [big, "d"]
        # An object that cannot be pickled stops it: after others, they are
        # counted and its error comes when it goes first.
        assert q._put_each(["x", _Unpicklable(), "y"], False) == 1
        with pytest.raises(TypeError, match="not this one"):
            q._put_each([_Unpicklable(), "y"], False)
        assert q.get_many() == ["x"]
    finally:
        q.close()


def test_records_wrap_around_the_ring_intact():
    b = BytesQueue(capacity=4096)
    try:
        for i in range(200):
            chunk = bytes([i % 251]) * (700 + i % 300)
            b.put(chunk)
            b.put(b"tail")
            assert b.get_many() == [chunk, b"tail"]
    finally:
        b.close()


def test_bytes_queue_takes_any_contiguous_buffer_and_refuses_the_rest():
    np = pytest.importorskip("numpy")
    b = BytesQueue()
    try:
        frame = np.arange(1000, dtype=np.uint16)
        b.put(frame)
        assert b.get() == frame.tobytes()
        with pytest.raises((BufferError, ValueError), match="contiguous"):
            b.put(frame[::2])
        with pytest.raises(TypeError):
            b.put([b"a", b"b"])
    finally:
        b.close()


def test_large_arrays_come_back_equal_and_writable():
    np = pytest.importorskip("numpy")
    q = Queue()
    try:
        small = np.arange(10, dtype=np.int32)
        big = np.arange(1 << 17, dtype=np.float64)  # 1 MiB, out of band
        fortran = np.asfortranarray(np.arange(200_000, dtype=np.float32).reshape(400, 500))
        for array in (small, big, fortran):
            q.put(array)
            got = q.get()
            assert got.dtype == array.dtype and (got == array).all()
            got[0] = 7  # as multiprocessing gives them: writable
    finally:
        q.close()


def test_objects_larger_than_the_ring_use_a_one_off_segment_removed_once_taken():
    q = Queue(capacity=64 * 1024)
    try:
        blob = os.urandom(300_000)
        q.put({"blob": blob})
        side = [n for n in os.listdir("/dev/shm") if n.startswith(q.name + "~")]
        assert len(side) == 1
        assert q.get() == {"blob": blob}
        assert not [n for n in os.listdir("/dev/shm") if n.startswith(q.name + "~")]
        # A batch stops before such a record, which then comes alone.
        q.put_many(["a", "b"])
        q.put(blob)
        q.put("c")
        assert q.get_many() == ["a", "b"]
        assert q.get_many() == [blob]
        assert q.get_many() == ["c"]
        assert not [n for n in os.listdir("/dev/shm") if n.startswith(q.name + "~")]
        q.put(blob)
        drained = q.shutdown(immediate=True)
        assert drained is None
        assert not [n for n in os.listdir("/dev/shm") if n.startswith(q.name + "~")]
    finally:
        q.close()


def test_unpicklable_objects_raise_in_put_and_leave_nothing():
    q = Queue()
    try:
        with pytest.raises((pickle.PicklingError, TypeError, AttributeError)):
            q.put(lambda: None)
        assert q.empty()
    finally:
        q.close()


def test_shutdown_drains_then_raises_and_immediate_discards_and_finishes_tasks():
    q = JoinableQueue()
    try:
        q.put_many([1, 2])
        q.shutdown()
        assert q.is_shutdown
        with pytest.raises(ShutDown):
            q.put(3)
        assert q.get() == 1
        q.task_done()
        assert q.get_nowait() == 2
        q.task_done()
        with pytest.raises(ShutDown):
            q.get()
        with pytest.raises(ShutDown):
            q.get(timeout=5)
        q.join()
    finally:
        q.close()
    q = JoinableQueue()
    try:
        q.put_many([1, 2, 3])
        q.shutdown(immediate=True)
        with pytest.raises(ShutDown):
            q.get_nowait()
        q.join()  # the discarded items count as done
    finally:
        q.close()
    if hasattr(queue, "ShutDown"):
        assert ShutDown is queue.ShutDown


def test_names_owner_removes_on_close_attachers_do_not_and_handles_never_create(qname):
    owner = Queue()
    path = "/dev/shm/" + owner.name
    attached = Queue.attach(owner.name)
    clone = pickle.loads(pickle.dumps(owner))
    attached.close()
    assert os.path.exists(path)
    clone.put("still works")
    owner.close()
    assert not os.path.exists(path)
    assert clone.get() == "still works"  # the mapping outlives the name
    clone.close()
    with pytest.raises(FileNotFoundError, match=r"^no veskline queue is named 'vkq_.*': its "
                                                r"owner removed it"):
        pickle.loads(pickle.dumps(_Handle(owner.name)))
    assert not os.path.exists(path)
    named = qname()
    first = BytesQueue(name=named, capacity=8192)
    second = BytesQueue(name=named, capacity=8192)
    first.put(b"shared")
    assert second.get() == b"shared"
    first.close()
    second.close()
    assert os.path.exists("/dev/shm/" + named)  # a given name is nobody's to remove


class _Handle:
    """Pickles like the handle of a queue named `name`, without attaching."""

    def __init__(self, name):
        self.name = name

    def __reduce__(self):
        from veskline._queues import _rebuild

        return _rebuild, (Queue, self.name)


def test_exports_shadow_no_builtin():
    assert not set(veskline.__all__) & set(dir(builtins))
    namespace = {}
    exec("from veskline import *", namespace)
    assert "TimeoutError" not in namespace
    assert set(namespace) - {"__builtins__"} == set(veskline.__all__)


def test_wrong_objects_and_arguments_are_refused_at_once_by_name(qname):
    lock = veskline.Lock()
    q = Queue(capacity=1 << 20)
    try:
        start = time.monotonic()
        # A lock record is no ring: attaching waited 10 s for its header.
        with pytest.raises(ValueError, match=r"^'vl_lock_.*' is a veskline lock, not a queue$"):
            Queue.attach(lock.name)
        with pytest.raises(ValueError, match="is a veskline lock, not a queue"):
            BytesQueue(name=lock.name)
        # A ring is no lock record: the lock took the ring's own mutex.
        with pytest.raises(ValueError, match=r"^'vkq_.*' is a veskline queue, not a lock$"):
            veskline.Lock.attach(q.name)
        with pytest.raises(ValueError, match="is a veskline queue, not a lock"):
            veskline.Lock(q.name)
        assert time.monotonic() - start < 5
        q.put_nowait("the queue still works")
        assert q.get_nowait() == "the queue still works"
    finally:
        lock.close()
        q.close()

    for kwargs, error, message in [
        ({"maxsize": 1.5}, TypeError, "maxsize must be an integer, not float"),
        ({"maxsize": "3"}, TypeError, "maxsize must be an integer, not str"),
        ({"maxsize": 2 ** 64}, ValueError, "maxsize must be less than 2**64 (0 for no limit), "
                                           "not 18446744073709551616"),
        ({"capacity": "65536"}, TypeError, "capacity must be an integer, not str"),
        ({"capacity": 1.5}, TypeError, "capacity must be an integer, not float"),
        ({"capacity": 1 << 64}, ValueError, "capacity must be at most"),
    ]:
        for cls in (Queue, BytesQueue):
            with pytest.raises(error) as caught:
                cls(**kwargs)
            assert str(caught.value).startswith(message), (cls, kwargs, caught.value)
    for make in (lambda: Queue(name=5), lambda: BytesQueue.attach(b"q"), lambda: veskline.Lock(5)):
        with pytest.raises(TypeError, match="^name must be a str, not "):
            make()
    b = BytesQueue(3)
    try:
        with pytest.raises(TypeError, match="^maxsize must be an integer, not float$"):
            b.maxsize = 2.5
        assert b.maxsize == 3
        for call, message in [
            (lambda: b.get(timeout="1"), "timeout must be a number or None, not str"),
            (lambda: b.put(b"x", True, "1"), "timeout must be a number or None, not str"),
            (lambda: b.get_many(False, max_messages=1.5), "max_messages must be an integer or "
                                                          "None, not float"),
            (lambda: b.get_many(False, max_bytes="9"), "max_bytes must be an integer or None, "
                                                       "not str"),
            (lambda: b.reserve(1.5), "nbytes must be an integer, not float"),
        ]:
            with pytest.raises(TypeError) as caught:
                call()
            assert str(caught.value) == message
        assert b.qsize() == 0
    finally:
        b.close()

    name = qname()
    first = BytesQueue(name=name, capacity=1 << 20)
    try:
        with pytest.raises(OSError, match=rf"^cannot open the queue '{name}': it exists with a "
                                          rf"capacity of 1048576 bytes, not the 2097152 asked for$"):
            BytesQueue(name=name, capacity=2 << 20)
    finally:
        first.close()

    # Lock.unlink takes a name, never a path that leads out of /dev/shm.
    kept = qname()
    open("/dev/shm/" + kept, "wb").close()
    with pytest.raises(ValueError, match=r"^invalid lock name: '\.\./shm/"):
        veskline.Lock.unlink("../shm/" + kept)
    assert os.path.exists("/dev/shm/" + kept)
    veskline.Lock.unlink("/" + kept)
    assert not os.path.exists("/dev/shm/" + kept)


def test_generic_in_annotations_and_bytes_held_and_free():
    assert Queue[int].__origin__ is Queue and JoinableQueue[str].__args__ == (str,)
    assert SimpleQueue[bytes].__origin__ is SimpleQueue
    for q in (Queue(capacity=4096), BytesQueue(capacity=4096)):
        try:
            assert (q.queued_bytes, q.free_bytes) == (0, 4096)
            q.put(b"x" * 100)
            held = q.queued_bytes
            assert held >= 104 and q.free_bytes == 4096 - held
            q.get()
            assert (q.queued_bytes, q.free_bytes) == (0, 4096)
        finally:
            q.close()


# --- the seam: records read where they lie -----------------------------------


class _InterruptedWhenUnpickled:
    """Unpickles to None, except while VK_INTERRUPT_UNPICKLING is set: then
    Ctrl-C arrives in the middle of unpickling."""

    def __reduce__(self):
        return eval, ("__import__('signal').raise_signal(2) "
                      "if __import__('os').environ.get('VK_INTERRUPT_UNPICKLING') else None",)


def _side_segments(q):
    return [n for n in os.listdir("/dev/shm") if n.startswith(q.name + "~")]


@pytest.mark.parametrize("call", ["get", "get_many", "get_view"])
@pytest.mark.parametrize("capacity", [1 << 20, 64 * 1024])
def test_ctrl_c_while_unpickling_leaves_the_message_queued(call, capacity, monkeypatch):
    q = Queue(capacity=capacity)  # 64 KiB: the object goes to a one-off segment
    try:
        blob = os.urandom(100_000)
        q.put((blob, _InterruptedWhenUnpickled()))
        monkeypatch.setenv("VK_INTERRUPT_UNPICKLING", "1")
        with pytest.raises(KeyboardInterrupt):
            if call == "get_view":
                with q.get_view(timeout=5):
                    pass
            else:
                getattr(q, call)(timeout=5)
        monkeypatch.delenv("VK_INTERRUPT_UNPICKLING")
        assert q.qsize() == 1
        assert q.get(timeout=5) == (blob, None)
        assert not _side_segments(q)
    finally:
        q.close()


class _SlowWhenUnpickled:
    """Unpickles as None after a second spent in C (no handler runs there)."""

    def __reduce__(self):
        return time.sleep, (1.0,)


def _hold_ring_mutex_then_interrupt(name, parent, go):
    # The ring's robust mutex sits at the start of its file, where a lock
    # record keeps its own: the core's lock holds it.
    import veskline_core

    go.wait(10)
    time.sleep(0.3)  # the consumer is unpickling by now
    lock = veskline_core.VeskLock(name)
    lock.acquire()
    time.sleep(1.0)  # the consumer now waits for it to finish its claim
    os.kill(parent, signal.SIGINT)
    time.sleep(0.3)
    lock.release()


@pytest.mark.parametrize("call", ["get", "get_many"])
def test_ctrl_c_after_the_claim_is_finished_keeps_the_message_for_the_next_get(call):
    """A handler that raises once a message has left the ring (a signal that
    arrived while the claim was being finished) would drop it on the way back
    to the caller: the next get hands it out instead."""
    q = Queue(capacity=1 << 20)
    ctx = multiprocessing.get_context("fork")
    go = ctx.Event()
    holder = ctx.Process(target=_hold_ring_mutex_then_interrupt, args=(q.name, os.getpid(), go))
    try:
        q.put(("the message", os.urandom(100_000), _SlowWhenUnpickled()))
        holder.start()
        go.set()
        with pytest.raises(KeyboardInterrupt):
            getattr(q, call)(timeout=10)
            time.sleep(5)  # the signal comes as the call returns, never later
        got = q.get_many(timeout=5) if call == "get_many" else [q.get(timeout=5)]
        assert [item[0] for item in got] == ["the message"]
        assert q.qsize() == 0
    finally:
        holder.join(10)
        q.close()


def test_get_view_of_an_object_larger_than_the_ring_gives_it_and_then_removes_it():
    q = Queue(capacity=1 << 20)
    try:
        big = os.urandom(3 << 20)
        q.put(big)
        q.put("after")
        with q.get_view(timeout=5) as got:
            assert got == big
            assert _side_segments(q)  # still claimed: a kill here would leave it queued
        assert not _side_segments(q)
        assert q.get(timeout=5) == "after"
    finally:
        q.close()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to make another user's file")
@pytest.mark.parametrize("replacement", ["another user's file", "fifo", "symlink"])
def test_a_one_off_segment_name_taken_over_is_refused_not_read(replacement, tmp_path):
    """A side segment's name freed while its record is queued may be made
    again by anyone: it is opened as every named object is, and refused."""
    q = Queue(capacity=64 * 1024)
    try:
        q.put(os.urandom(200_000))
        q.put("after")
        (segment,) = _side_segments(q)
        path = "/dev/shm/" + segment
        os.unlink(path)
        if replacement == "fifo":
            os.mkfifo(path, 0o600)
        elif replacement == "symlink":
            target = tmp_path / "target"
            target.write_bytes(pickle.dumps("not from the queue"))
            os.symlink(target, path)
        else:
            with open(path, "wb") as f:
                f.write(pickle.dumps("not from the queue"))
            os.chown(path, 4242, 4242)
        try:
            started = time.monotonic()
            with pytest.raises(OSError):
                q.get(timeout=2)
            assert time.monotonic() - started < 2
            assert os.path.lexists(path)  # not ours: left where it is
            assert q.get(timeout=5) == "after"
        finally:
            os.unlink(path)
    finally:
        q.close()


def test_large_bytes_inside_an_object_come_back_as_bytes_and_bytearray():
    q = Queue(capacity=1 << 20)
    try:
        b, ba = os.urandom(200_000), bytearray(os.urandom(70_000))
        q.put(("x", b, ba, [b]))
        got = q.get(timeout=5)
        assert got == ("x", b, ba, [b])
        assert type(got[1]) is bytes and type(got[2]) is bytearray
        q.put_many([b, ba])
        assert q.get_many(timeout=5) == [b, ba]
    finally:
        q.close()
