"""veskline.Pool: a dead worker fails exactly its own tasks and nothing hangs;
tasks no worker has started can be cancelled (the pool and the executor)."""

import concurrent.futures
import multiprocessing
import os
import signal
import time

import pytest

import veskline


def _die_on(x, doomed, marker=None):
    # Dies in the task for `doomed`; with a marker, only on the first run.
    if x == doomed and (marker is None or not os.path.exists(marker)):
        if marker is not None:
            open(marker, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    time.sleep(0.005)
    return x


def _touch(path):
    open(path, "w").close()
    return path


def _touch_and_sleep(path, seconds):
    open(path, "w").close()
    time.sleep(seconds)


def _wait_for(path, timeout=60):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.005)


def _names_of(pool):
    return [pool._core.tasks.name, pool._core.results.name]


def _shm_exists(name):
    return os.path.exists("/dev/shm/" + name.lstrip("/"))


@pytest.mark.parametrize("method", ["fork", "forkserver"])
def test_killed_worker_fails_only_its_task_and_is_replaced(method):
    ctx = multiprocessing.get_context(method)
    pool = veskline.Pool(2, context=ctx)
    names = _names_of(pool)
    before = {p.pid for p in pool._pool}
    results = [pool.apply_async(_die_on, (i, 7)) for i in range(40)]
    outcomes = {}
    for i, result in enumerate(results):
        try:
            outcomes[i] = result.get(timeout=60)
        except veskline.WorkerLost as error:
            outcomes[i] = error
    lost = {i: e for i, e in outcomes.items() if isinstance(e, BaseException)}
    assert list(lost) == [7], outcomes
    error = lost[7]
    assert isinstance(error, ChildProcessError)
    assert error.pid in before and error.exitcode == -signal.SIGKILL
    assert f"pid {error.pid}" in str(error) and "SIGKILL" in str(error)
    assert all(outcomes[i] == i for i in outcomes if i != 7)
    # The dead worker was replaced, and the pool still works.
    deadline = time.monotonic() + 60
    while len(pool._pool) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(pool._pool) == 2 and error.pid not in {p.pid for p in pool._pool}
    assert pool.map(abs, range(-50, 0)) == list(range(50, 0, -1))
    # map raises; imap raises at the lost task's place and goes on.
    with pytest.raises(veskline.WorkerLost):
        pool.starmap(_die_on, [(i, 3) for i in range(20)])
    seen = []
    it = pool.imap(_kill_on_5, range(10))
    while True:
        try:
            seen.append(next(it))
        except StopIteration:
            break
        except veskline.WorkerLost:
            seen.append("lost")
    assert seen == [0, 1, 2, 3, 4, "lost", 6, 7, 8, 9]
    pool.close()
    pool.join()
    assert not any(_shm_exists(n) for n in names)


def _kill_on_5(x):
    return _die_on(x, 5)


def test_retry_lost_runs_the_task_again(tmp_path):
    marker = str(tmp_path / "died-once")
    with veskline.Pool(2, retry_lost=True) as pool:
        got = pool.starmap(_die_on, [(i, 4, marker) for i in range(12)], chunksize=1)
    assert got == list(range(12))
    assert os.path.exists(marker)


def test_a_killed_worker_result_raises_promptly_where_multiprocessing_hangs():
    with veskline.Pool(2) as pool:
        result = pool.apply_async(time.sleep, (60,))
        time.sleep(0.2)
        for process in pool._pool:
            os.kill(process.pid, signal.SIGKILL)
        with pytest.raises(veskline.WorkerLost):
            result.get(timeout=30)


def _pid_to_file_and_sleep(path, seconds):
    with open(path + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(path + ".tmp", path)
    time.sleep(seconds)


def test_a_lost_task_fails_before_its_worker_is_replaced(tmp_path):
    # Starting a worker takes milliseconds (and holds the GIL and the pool's
    # lock): the lost task's error must not wait for it.
    path = str(tmp_path / "pid")
    with veskline.Pool(2) as pool:
        seen = []
        result = pool.apply_async(_pid_to_file_and_sleep, (path, 60),
                                  error_callback=lambda e: seen.append(len(pool._pool)))
        _wait_for(path)
        with open(path) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGKILL)
        with pytest.raises(veskline.WorkerLost) as lost:
            result.get(timeout=30)
        assert lost.value.pid == pid
        assert seen == [1], "the replacement started before the error was delivered"
        deadline = time.monotonic() + 60
        while len(pool._pool) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(pool._pool) == 2 and pid not in {p.pid for p in pool._pool}
        assert pool.map(abs, range(-20, 0)) == list(range(20, 0, -1))


class _Unpicklable:
    def __reduce__(self):
        raise RuntimeError("cannot pickle")


def test_tasks_that_cannot_be_pickled_fail_and_those_behind_them_go_on():
    # More tasks than the ahead-window holds, none picklable: each fails at
    # once, and no result ever comes back to move the rest out of the
    # backlog, so the ones behind must go in the failed ones' place.
    with veskline.Pool(2, context=multiprocessing.get_context("fork")) as pool:
        result = pool.map_async(abs, [_Unpicklable()] * 10)
        with pytest.raises(RuntimeError, match="cannot pickle"):
            result.get(timeout=30)
        assert pool.map(abs, range(-5, 0)) == [5, 4, 3, 2, 1]
    # The executor: unpicklable tasks wait in the backlog behind a running
    # one; the results of those ahead feed them in, and they fail.
    with veskline.ProcessPoolExecutor(1) as executor:
        ahead = [executor.submit(time.sleep, 0.3), executor.submit(abs, -1)]
        behind = [executor.submit(abs, _Unpicklable()) for _ in range(6)]
        assert executor._pool.backlog, "nothing waited in the backlog"
        assert [f.result(timeout=30) for f in ahead] == [None, 1]
        for future in behind:
            with pytest.raises(RuntimeError, match="cannot pickle"):
                future.result(timeout=30)


def test_terminate_cancels_every_task_not_started(tmp_path):
    pool = veskline.Pool(1)
    # Long enough that no later task can start before terminate(), however
    # slow the submits (an instrumented build takes over a second for them);
    # terminate() ends it.
    first = pool.apply_async(_touch_and_sleep, (str(tmp_path / "first"), 60))
    _wait_for(str(tmp_path / "first"))
    later = [pool.apply_async(_touch, (str(tmp_path / f"t{i}"),)) for i in range(1000)]
    pool.terminate()
    pool.join()
    for result in later:
        with pytest.raises(concurrent.futures.CancelledError):
            result.get(timeout=10)
    assert sorted(os.listdir(tmp_path)) == ["first"]
    with pytest.raises(concurrent.futures.CancelledError):
        first.get(timeout=10)


def test_executor_cancels_tasks_waiting_in_the_ring(tmp_path):
    # The trivial tasks behind a long one sit in the task ring, not only in
    # the parent's backlog: cancel() still reaches them, and they never run.
    with veskline.ProcessPoolExecutor(1) as executor:
        list(executor.map(abs, range(2000)))  # the ahead-window grows large
        first = executor.submit(_touch_and_sleep, str(tmp_path / "first"), 5)  # outlasts the submits of a slow run
        _wait_for(str(tmp_path / "first"))
        later = [executor.submit(_touch, str(tmp_path / f"t{i}")) for i in range(400)]
        assert executor._pool.pending, "no task went into the ring"
        assert all(f.cancel() for f in later)
        assert first.result(timeout=60) is None
        assert not first.cancel()
        # What comes after still runs.
        assert executor.submit(pow, 2, 5).result(timeout=60) == 32
    assert all(f.cancelled() for f in later)
    assert sorted(os.listdir(tmp_path)) == ["first"]


def test_executor_shutdown_cancels_everything_not_started(tmp_path):
    executor = veskline.ProcessPoolExecutor(1)
    # Long enough that no later task can start before the shutdown, however
    # slow a loaded or instrumented run makes the thousand submits.
    first = executor.submit(_touch_and_sleep, str(tmp_path / "first"), 5)
    _wait_for(str(tmp_path / "first"))
    later = [executor.submit(_touch, str(tmp_path / f"t{i}")) for i in range(1000)]
    executor.shutdown(wait=True, cancel_futures=True)
    assert first.result() is None
    assert all(f.cancelled() for f in later)
    assert sorted(os.listdir(tmp_path)) == ["first"]


def test_multiprocessing_pool_over_veskline_context():
    get_context = getattr(veskline, "get_context", None)
    if get_context is None:
        pytest.skip("veskline has no get_context yet")
    import multiprocessing.pool

    with multiprocessing.pool.Pool(2, context=get_context()) as pool:
        assert pool.map(abs, range(-20, 0)) == list(range(20, 0, -1))
    with get_context().Pool(2) as pool:
        assert isinstance(pool, veskline.Pool)
        assert pool.map(abs, range(-20, 0)) == list(range(20, 0, -1))
