"""veskline._tracker: a process's registered names go when the process does."""

import os
import signal
import subprocess
import time

import pytest

from helpers import spawn, unique_name, unlink_quietly, wait_for_line

SHM = "/dev/shm/"

# Registers its names (argv), makes them and their side storage, then waits.
OWNER = """
from veskline import _tracker
for name in sys.argv[1:]:
    _tracker.register(name)
    open("/dev/shm/" + name, "w").close()
    open("/dev/shm/" + _tracker.side_prefix(name) + "0", "w").close()
print("ready", flush=True)
time.sleep(60)
"""


def exists(name):
    return os.path.exists(SHM + name)


def wait_watched(tracker_pid, *pids, within=10.0):
    """Waits until the tracker watches every pid (holds a pidfd on it)."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        seen = set()
        for fd in os.listdir(f"/proc/{tracker_pid}/fdinfo"):
            try:
                with open(f"/proc/{tracker_pid}/fdinfo/{fd}") as info:
                    for line in info:
                        if line.startswith("Pid:"):
                            seen.add(int(line.split()[1]))
            except OSError:
                pass
        if set(pids) <= seen:
            return
        time.sleep(0.005)
    pytest.fail(f"tracker {tracker_pid} never watched {pids}")


def wait_gone(*names, within=5.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if not any(exists(n) for n in names):
            return True
        time.sleep(0.005)
    return False


@pytest.fixture
def names():
    made = []

    def make(count=1):
        new = [unique_name("trk") for _ in range(count)]
        made.extend(new)
        return new

    yield make
    for name in made:
        unlink_quietly(name)
        unlink_quietly(name + "~0")


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGTERM])
def test_killed_owner_names_and_side_storage_removed(names, how):
    first, second = names(2)
    owner = spawn(OWNER, first, second)
    wait_for_line(owner, "ready")
    assert exists(first) and exists(second + "~0")
    owner.send_signal(how)
    owner.wait(timeout=10)
    assert wait_gone(first, second, first + "~0", second + "~0")


def test_clean_exit_removes_quietly_and_unregistered_names_stay(names):
    kept, dropped = names(2)
    owner = spawn("""
    from veskline import _tracker
    for name in sys.argv[1:]:
        _tracker.register(name)
        open("/dev/shm/" + name, "w").close()
    _tracker.unregister(sys.argv[1])
    """, kept, dropped)
    out, err = owner.communicate(timeout=30)
    assert (owner.returncode, out, err) == (0, "", "")
    assert wait_gone(dropped)
    time.sleep(0.2)
    assert exists(kept)


def test_forked_child_owns_none_of_its_parents_names_and_has_its_own_tracker(names):
    parents, childs = names(2)
    owner = spawn("""
    from veskline import _tracker
    parents, childs = sys.argv[1:]
    _tracker.register(parents)
    open("/dev/shm/" + parents, "w").close()
    pid = os.fork()
    if pid == 0:
        _tracker.register(childs)
        open("/dev/shm/" + childs, "w").close()
        print("child", os.getpid(), _tracker._client.pid, flush=True)
        time.sleep(60)
        os._exit(0)
    print("parent", _tracker._client.pid, flush=True)
    time.sleep(60)
    """, parents, childs)
    lines = dict(owner.stdout.readline().split(" ", 1) for _ in range(2))
    child_pid, child_tracker = map(int, lines["child"].split())
    assert int(lines["parent"]) != child_tracker
    # The parent dies while its forked child lives on: the parent's names go,
    # the child's stay until the child goes.
    owner.send_signal(signal.SIGKILL)
    owner.wait(timeout=10)
    assert wait_gone(parents)
    assert exists(childs)
    os.kill(child_pid, signal.SIGKILL)
    assert wait_gone(childs)


def test_spawned_child_that_attaches_removes_nothing_of_its_parents(names):
    (name,) = names(1)
    owner = spawn("""
    import multiprocessing as mp
    import veskline
    from veskline import _tracker

    _tracker.register(sys.argv[1])
    veskline.Lock(sys.argv[1])
    for method in ("spawn", "forkserver"):
        # The child attaches only: it never owns the name.
        p = mp.get_context(method).Process(target=veskline.Lock.attach, args=(sys.argv[1],))
        p.start(); p.join()
        assert p.exitcode == 0
    time.sleep(0.3)
    print("present" if os.path.exists("/dev/shm/" + sys.argv[1]) else "gone", flush=True)
    time.sleep(60)
    """, name)
    wait_for_line(owner, "present")
    owner.kill()
    owner.wait(timeout=10)
    assert wait_gone(name)


def trackers(owner_pid, within=10.0):
    """The primary tracker of a process and its standby, once both run."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        primary = [int(p) for p in _children(owner_pid) if "_tracker.py" in _cmdline(int(p))]
        if len(primary) == 1 and _children(primary[0]):
            return primary[0], [int(p) for p in _children(primary[0])]
        time.sleep(0.01)
    pytest.fail(f"process {owner_pid} has no tracker and standby")


def _children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return f.read().split()


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline") as f:
            return f.read()
    except OSError:
        return ""


# Registers and makes the names of argv, says "ready", then makes one more
# name for each line it reads.
IDLE_OWNER = """
from veskline import _tracker
for name in sys.argv[1:]:
    _tracker.register(name)
    open("/dev/shm/" + name, "w").close()
print("ready", flush=True)
for line in sys.stdin:
    _tracker.register(line.strip())
    open("/dev/shm/" + line.strip(), "w").close()
    print("ready", flush=True)
"""


def test_a_tracker_killed_alone_is_replaced_while_its_owner_idles(names):
    """The standby takes the primary's place, and a new standby starts; the
    owner does nothing meanwhile, and its later death still removes its names."""
    (name,) = names(1)
    owner = spawn(IDLE_OWNER, name, stdin=subprocess.PIPE)
    wait_for_line(owner, "ready")
    primary, (standby,) = trackers(owner.pid)
    os.kill(primary, signal.SIGKILL)
    deadline = time.monotonic() + 10
    while not _children(standby):
        assert time.monotonic() < deadline, "the standby never started a new standby"
        time.sleep(0.01)
    os.kill(standby, signal.SIGKILL)  # the new primary too: the new standby goes on
    time.sleep(0.2)
    owner.kill()
    owner.wait(timeout=10)
    assert wait_gone(name)


def test_both_trackers_killed_are_restarted_with_the_names_still_owned(names):
    first, second = names(2)
    owner = spawn(IDLE_OWNER, first, stdin=subprocess.PIPE)
    wait_for_line(owner, "ready")
    primary, (standby,) = trackers(owner.pid)
    os.kill(primary, signal.SIGKILL)
    os.kill(standby, signal.SIGKILL)
    time.sleep(0.2)
    owner.stdin.write(second + "\n")
    owner.stdin.flush()
    wait_for_line(owner, "ready")
    owner.kill()
    owner.wait(timeout=10)
    assert wait_gone(first, second)


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGQUIT])
def test_trackers_survive_what_kills_their_owners_process_group(names, how):
    """Ctrl-\\ at a terminal, kill -9 -PGID: the trackers are in a session of
    their own and remove the names."""
    (name,) = names(1)
    owner = spawn(IDLE_OWNER, name, stdin=subprocess.PIPE, start_new_session=True)
    wait_for_line(owner, "ready")
    os.killpg(owner.pid, how)
    owner.wait(timeout=10)
    assert wait_gone(name)


def test_a_stopped_tracker_never_blocks_its_owner(names):
    """With both trackers stopped, the owner makes and removes thousands of
    names at full speed; the trackers, continued, still know the names it
    kept when it dies."""
    (kept,) = names(1)
    primary = standby = 0
    owner = spawn("""
    import veskline
    from veskline import _tracker
    veskline.Lock().close()  # starts the trackers
    print("started", flush=True)
    sys.stdin.readline()
    for _ in range(3000):
        veskline.Lock().close()
    _tracker.register(sys.argv[1])
    open("/dev/shm/" + sys.argv[1], "w").close()
    print("done", flush=True)
    time.sleep(60)
    """, kept, stdin=subprocess.PIPE)
    try:
        wait_for_line(owner, "started")
        primary, (standby,) = trackers(owner.pid)
        for pid in (primary, standby):
            os.kill(pid, signal.SIGSTOP)
        owner.stdin.write("go\n")
        owner.stdin.flush()
        wait_for_line(owner, "done", timeout=120)
        owner.kill()
        owner.wait(timeout=10)
        time.sleep(0.2)
        assert exists(kept)
    finally:
        owner.kill()
        for pid in (primary, standby):
            try:
                if pid:
                    os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
    assert wait_gone(kept)
