"""veskline.get_context() and its shared values, with real processes under
every start method: exact totals, a holder SIGKILLed inside get_lock(),
pickling to unrelated processes, and the names' owners."""

import multiprocessing
import os
import pickle
import signal
import time

import pytest

import veskline
from helpers import run, spawn

METHODS = ["fork", "spawn", "forkserver"]
ADDS = 2000


def _add(counter, cells, adds):
    for _ in range(adds):
        with counter.get_lock():
            counter.value += 1
        with cells.get_lock():
            cells[0] += 1
            cells[1] -= 1


def _hold_and_die(value, cells, ready):
    # Dies inside both locks, half-way through its changes.
    value.get_lock().acquire()
    cells.get_lock().acquire()
    value.value = -1
    cells[0] = -1
    ready.put("held")
    time.sleep(60)


@pytest.mark.parametrize("method", METHODS)
def test_context_is_multiprocessings_with_vesklines_classes(method):
    ctx = veskline.get_context(method)
    assert isinstance(ctx, multiprocessing.context.BaseContext)
    assert ctx.get_start_method() == method
    assert ctx.get_context() is ctx and ctx.get_context(method) is ctx
    assert ctx.Process is multiprocessing.get_context(method).Process
    lock, queue, value = ctx.Lock(), ctx.Queue(), ctx.Value("i", 3)
    try:
        assert isinstance(lock, veskline.Lock) and isinstance(queue, veskline.Queue)
        assert value.name.startswith("vl_value_") and value.value == 3
    finally:
        lock.close()
        queue.close()
        queue.unlink()
        value.close()


@pytest.mark.parametrize("method", METHODS)
def test_standard_library_pools_run_on_the_context(method):
    # Both reach into the primitives and queues they make from the context
    # (a semaphore's _semlock, a SimpleQueue's pipe ends).
    import concurrent.futures
    import multiprocessing.pool

    ctx = veskline.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as pool:
        assert sum(pool.map(abs, range(-50, 50))) == 2500
    with multiprocessing.pool.Pool(2, context=ctx) as pool:
        assert sum(pool.map(abs, range(-50, 50), chunksize=7)) == 2500


def test_module_answers_as_multiprocessing_does():
    # import veskline as mp: the default context's start method is the executor's.
    default = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
    assert veskline.get_context().get_start_method() == default
    assert veskline.get_start_method() == default
    assert veskline.get_all_start_methods()[0] == default
    for name in ("Process", "Pipe", "Manager", "cpu_count", "current_process", "active_children",
                 "parent_process", "Value", "Array", "RawValue", "RawArray", "TimeoutError"):
        assert hasattr(veskline, name), name
    assert veskline.TimeoutError is multiprocessing.TimeoutError
    with pytest.raises(RuntimeError, match="already been set"):
        veskline.set_start_method("spawn")
    with pytest.raises(ValueError, match="cannot find context"):
        veskline.get_context("thread")


@pytest.mark.parametrize("method", METHODS)
def test_two_processes_add_under_get_lock_exactly(method):
    ctx = veskline.get_context(method)
    counter, cells = ctx.Value("q", 0), ctx.Array("i", [0, 0])
    child = ctx.Process(target=_add, args=(counter, cells, ADDS))
    child.start()
    _add(counter, cells, ADDS)
    child.join(60)
    assert child.exitcode == 0
    assert counter.value == 2 * ADDS
    assert cells[:] == [2 * ADDS, -2 * ADDS]
    counter.close()
    cells.close()


@pytest.mark.parametrize("method", METHODS)
def test_holder_killed_inside_get_lock_hands_it_on_recovered(method):
    ctx = veskline.get_context(method)
    value, cells, ready = ctx.Value("q", 7), ctx.Array("d", 4), ctx.SimpleQueue()
    child = ctx.Process(target=_hold_and_die, args=(value, cells, ready))
    child.start()
    try:
        assert ready.get(timeout=60) == "held"
    finally:
        os.kill(child.pid, signal.SIGKILL)
        child.join(30)
    assert child.exitcode == -signal.SIGKILL
    for shared in (value, cells):
        lock = shared.get_lock()
        started = time.monotonic()
        # multiprocessing's lock would never come back: its holder is dead.
        assert lock.acquire(timeout=10)
        assert time.monotonic() - started < 5
        assert lock.recovered
        lock.release()
        with lock:
            assert not lock.recovered
    assert value.value == -1 and cells[0] == -1  # what the holder left, to repair
    value.close()
    cells.close()
    ready.close()
    ready.unlink()


def test_pickled_to_an_unrelated_process_and_names_go_with_their_owner():
    # multiprocessing registers its own reducer for the ctypes types of the
    # shared values it makes; ours must still pickle by name after that.
    theirs = multiprocessing.RawValue("i", 0), multiprocessing.RawArray("c", 3)
    value, raw = veskline.Value("i", 1), veskline.RawArray("c", b"abc")
    code = """
        import pickle
        value, raw = pickle.loads(bytes.fromhex(sys.argv[1]))
        with value.get_lock():
            value.value += 41
        raw[0] = b"x"
        print(value.name, flush=True)
    """
    pickled = multiprocessing.reduction.ForkingPickler.dumps((value, raw))
    status, out, err = run(code, bytes(pickled).hex())
    assert status == 0, err
    assert out.strip() == value.name and value.value == 42 and raw.raw == b"xbc"
    del theirs

    # The attacher owned nothing; closing the owner's removes the name, and
    # a copy pickled before that cannot come back to life as a new value.
    assert os.path.exists("/dev/shm/" + value.name)
    pickled = pickle.dumps(value)
    value.close()
    veskline.sharedctypes.close(raw)
    with pytest.raises(FileNotFoundError):
        pickle.loads(pickled)

    # An owner that dies (SIGKILL) takes its names with it.
    owner = spawn("""
        import veskline
        value = veskline.Value("q", 5)
        print(value.name, value.get_lock().name, flush=True)
        time.sleep(60)
    """)
    names = owner.stdout.readline().split()  # printed once both exist
    assert len(names) == 2, owner.stderr.read() if owner.poll() is not None else names
    assert all(os.path.exists("/dev/shm/" + n) for n in names)
    owner.kill()
    owner.wait(timeout=10)
    deadline = time.monotonic() + 20
    while any(os.path.exists("/dev/shm/" + n) for n in names) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(os.path.exists("/dev/shm/" + n) for n in names)
