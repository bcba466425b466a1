"""The worker side of the pools: tasks a worker holds in a batch (a long one
among them never keeps the short ones from an idle worker, and none runs
twice), large arguments beyond the ring, and memory reused across tasks."""

import functools
import multiprocessing
import os
import signal
import time

import pytest

import veskline


def _count(directory, x):
    # A short task appends a mark to its own file, so a second run shows.
    with open(os.path.join(directory, str(x)), "a") as f:
        f.write("x")
    return x


def _held(directory, x):
    """The long task runs until the test opens the gate; the others are
    short."""
    if x != "long":
        return _count(directory, x)
    with open(os.path.join(directory, "long.pid"), "w") as f:
        f.write(str(os.getpid()))
    gate = os.path.join(directory, "gate")
    deadline = time.monotonic() + 120
    while not os.path.exists(gate) and time.monotonic() < deadline:
        time.sleep(0.005)
    return x


def _short_results_while_long_runs(pool, directory, before, after):
    """Runs `before` short tasks, the long one and `after` short ones through
    imap_unordered; returns the iterator once every short result is in, the
    long task still running."""
    items = list(range(before)) + ["long"] + list(range(before, before + after))
    results = pool.imap_unordered(functools.partial(_held, directory), items)
    got = set()
    while len(got) < before + after:
        # Without the watch, the short tasks behind the long one in its
        # worker's batch wait for the gate, which only the test opens.
        value = results.next(timeout=60)
        assert value != "long", "the long task ended before the gate opened"
        got.add(value)
    assert got == set(range(before + after))
    assert not os.path.exists(os.path.join(directory, "gate"))
    return results


@pytest.mark.parametrize("method", ["fork", "forkserver"])
def test_short_tasks_behind_a_long_one_go_to_the_idle_worker(tmp_path, method):
    directory = str(tmp_path)
    with veskline.Pool(2, context=multiprocessing.get_context(method)) as pool:
        # Trivial tasks first: the workers learn to take them in batches.
        assert pool.map(abs, range(-4000, 0)) == list(range(4000, 0, -1))
        results = _short_results_while_long_runs(pool, directory, 1000, 1000)
        open(os.path.join(directory, "gate"), "w").close()
        assert results.next(timeout=60) == "long"
        with pytest.raises(StopIteration):
            results.next(timeout=60)
        pool.close()
        pool.join()
    # The worker that held the short tasks skipped those the other ran.
    marks = {name: open(os.path.join(directory, name)).read()
             for name in os.listdir(directory) if name not in ("gate", "long.pid")}
    assert marks == {str(i): "x" for i in range(2000)}


def test_worker_killed_in_the_long_task_after_giving_back(tmp_path):
    # Its copies of the tasks it gave back are gone with it; the board says
    # they ran elsewhere, so none is lost as its own or sent again.
    directory = str(tmp_path)
    with veskline.Pool(2) as pool:
        pool.map(abs, range(-4000, 0))
        results = _short_results_while_long_runs(pool, directory, 1000, 1000)
        with open(os.path.join(directory, "long.pid")) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        with pytest.raises(veskline.WorkerLost):
            results.next(timeout=60)
        assert pool.map(abs, range(-50, 0)) == list(range(50, 0, -1))
        pool.close()
        pool.join()
    marks = {name: open(os.path.join(directory, name)).read()
             for name in os.listdir(directory) if name != "long.pid"}
    assert marks == {str(i): "x" for i in range(2000)}


def _double(array):
    return array * 2


class _Unpicklable:
    def __reduce__(self):
        raise TypeError("not this one")


def test_large_arguments_beyond_the_ring_each_run_once_in_order():
    # 1 MiB each, forty of them in flight against an 8 MiB task ring: the
    # pool puts what fits and keeps the rest, so a count that is off loses
    # tasks (a hang, here a timeout) or runs one twice.
    np = pytest.importorskip("numpy")
    arrays = [np.full(1 << 17, i, dtype=np.float64) for i in range(40)]
    with veskline.Pool(2) as pool:
        for _ in range(3):
            out = pool.map_async(_double, arrays, chunksize=1).get(timeout=120)
            assert [(a[0], a[-1], a.shape) for a in out] == [(2 * i, 2 * i, (1 << 17,))
                                                             for i in range(40)]
        # One that cannot be pickled among them fails with its own error.
        with pytest.raises(TypeError, match="not this one"):
            pool.map_async(_double, arrays[:20] + [_Unpicklable()] + arrays[20:],
                           chunksize=1).get(timeout=120)
        assert pool.apply_async(_double, (arrays[3],)).get(timeout=120)[0] == 6


def _minor_faults(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def test_workers_reuse_the_memory_of_large_arguments_and_results():
    # A 1 MiB argument and result faulted in anew at every task is 512 page
    # faults per task, half a worker's time on such tasks. (The environment
    # may tune malloc itself; workers then leave it alone.)
    if any(name.startswith("MALLOC_") for name in os.environ) or "GLIBC_TUNABLES" in os.environ:
        pytest.skip("malloc is tuned by the environment")
    np = pytest.importorskip("numpy")
    arrays = [np.full(1 << 17, i, dtype=np.float64) for i in range(8)]
    with veskline.Pool(2) as pool:
        for _ in range(4):  # every page of both rings mapped in
            pool.map(_double, arrays, chunksize=1)
        pids = [p.pid for p in pool._pool]
        before = sum(_minor_faults(pid) for pid in pids)
        for _ in range(10):
            pool.map(_double, arrays, chunksize=1)
        per_task = (sum(_minor_faults(pid) for pid in pids) - before) / 80
    assert per_task < 64, f"{per_task:.0f} page faults per task"
