"""veskline.ProcessPoolExecutor and the processes and names around it: fork
children of its parent, stop records it never sent, its names removed by
someone else, another user's files under its names."""

import multiprocessing
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import veskline
from helpers import make_foreign_file, remove_foreign_file

pytestmark = pytest.mark.timeout(150)


def _square(x):
    return x * x


def _nothing():
    pass


@pytest.mark.parametrize("pool_method", ["fork", "forkserver"])
def test_a_fork_child_of_the_pools_process_neither_hangs_nor_stops_the_pool(pool_method):
    """A multiprocessing fork child inherits the executor: at its exit it
    must neither stop the parent's workers nor wait for them."""
    executor = veskline.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context(pool_method))
    child = None
    try:
        assert executor.submit(_square, 3).result(timeout=60) == 9
        child = multiprocessing.get_context("fork").Process(target=_nothing)
        child.start()
        child.join(30)
        assert child.exitcode == 0
        assert [executor.submit(_square, x).result(timeout=60) for x in range(4)] == [0, 1, 4, 9]
    finally:
        if child is not None and child.exitcode is None:
            child.kill()
        # A fork pool's own workers are fork children too: shutdown ends.
        closing = threading.Thread(target=executor.shutdown, daemon=True)
        closing.start()
        closing.join(60)
        assert not closing.is_alive(), "shutdown(wait=True) never returned"


def test_a_forked_copy_of_an_executor_refuses_work():
    executor = veskline.ProcessPoolExecutor(1)
    try:
        executor.submit(_square, 2).result(timeout=60)
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                executor.submit(_square, 2)
                os.write(write, b"accepted")
            except RuntimeError as error:
                os.write(write, str(error).encode())
            executor.shutdown(wait=True)  # the parent's pool: returns at once
            os._exit(0)
        os.close(write)
        with os.fdopen(read) as said:
            message = said.read()
        assert os.waitpid(pid, 0)[1] == 0
        assert "a forked child cannot submit" in message
        assert executor.submit(_square, 5).result(timeout=60) == 25
    finally:
        executor.shutdown()


def test_workers_stopped_by_a_record_the_pool_never_sent_break_it():
    executor = veskline.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn"))
    try:
        assert executor.submit(_square, 3).result(timeout=60) == 9
        stranger = veskline.Queue.attach(executor._pool.tasks.name)
        stranger.put(None)
        stranger.close()
        with pytest.raises(veskline.BrokenProcessPool, match="never sent"):
            executor.submit(_square, 4).result(timeout=60)
    finally:
        executor.shutdown()


def test_a_pool_whose_names_were_removed_says_so_when_a_worker_cannot_attach():
    """One task per worker: the next worker attaches by name, and the names
    are gone."""
    executor = veskline.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn"),
                                            max_tasks_per_child=1)
    try:
        assert executor.submit(_square, 3).result(timeout=60) == 9
        pool = executor._pool
        for name in (pool.tasks.name, pool.results.name):
            os.unlink("/dev/shm/" + name)
        with pytest.raises(veskline.BrokenProcessPool) as raised:
            executor.submit(_square, 4).result(timeout=60)
        message = str(raised.value)
        assert "terminated abruptly" in message
        assert f"the pool's queue {pool.tasks.name!r} was removed from /dev/shm" in message
    finally:
        executor.shutdown()


def test_shutdown_and_exit_end_despite_another_users_files_under_the_pools_names():
    source = "import sys, veskline\n" + textwrap.dedent("""
    executor = veskline.ProcessPoolExecutor(2)
    assert executor.submit(abs, -3).result(timeout=60) == 3
    print(executor._pool.tasks.name, executor._pool.results.name, flush=True)
    sys.stdin.readline()
    executor.shutdown(wait=True)
    print("shut", flush=True)
    """)
    owner = subprocess.Popen([sys.executable, "-c", source], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    foreign = []
    try:
        names = owner.stdout.readline().split()
        assert len(names) == 2, owner.stderr.read()
        for name in names:
            foreign.append(make_foreign_file(name + "~x"))
        owner.stdin.write("\n")
        owner.stdin.flush()
        out, err = owner.communicate(timeout=60)
        assert (owner.returncode, out, err) == (0, "shut\n", "")
        for name, path in zip(names, foreign):
            assert not os.path.exists("/dev/shm/" + name)
            assert os.path.exists(path)
    finally:
        owner.kill()
        for path in foreign:
            remove_foreign_file(path)
