"""Name ownership: shared-memory names removed when their owning process ends.

A process that creates a queue or a lock under a fresh name calls
``register(name)`` before creating it; ``unregister(name)`` hands the name
back (the owner removed it, or keeps it on purpose). Names still registered
when their owner ends, however it ends, are removed by the owner's tracker,
with the name's side storage: every entry of /dev/shm starting with
``side_prefix(name)`` (the one-off segments of a queue's large objects).

Side storage outlives the name while processes still use the queue:
every process holding a queue handle holds a shared flock on the ring's file
(its "user mark", see _names.py), and side storage is removed only once no
process holds one. ``linger(name, dev, ino)`` hands that wait to the tracker:
the name is gone, and the side storage goes once nobody holds a mark on the
file (dev, ino) any more.

The registry is a memfd shared by the owner and its tracker: the owner writes
its names into slots with pwrite and never waits for the tracker, which reads
the registry only once the owner has died (and, while it lives, when told of
a lingering queue through a wake-up pipe). A stopped or slow tracker never
blocks its owner, and a name registered just before its owner died is in the
registry however late the tracker reads it.

The tracker is a pair of processes, a primary and a standby, in a session of
their own: Ctrl-C, Ctrl-\\ and a kill of the owner's process group reach
neither (a kill of the whole cgroup does; nothing unprivileged escapes it).
Each watches the other through a pidfd and replaces it when it dies; if both
die, the owner starts a new pair at its next register() and hands it the same
registry, so no name is forgotten. They ignore the signals of a terminal and
SIGTERM, print nothing, and exit once their owner has ended and its names and
lingering side storage are gone.

A forked child owns no name of its parent and no tracker: its own first
register() starts its own. Spawn and forkserver children likewise; they never
register names they merely attach to, so their exit removes nothing of their
parent's.

Registry format (little-endian): a 64-byte header (b"VKNAMES1", then at
offset 16 one byte set by the tracker once everything is removed), then
320-byte slots:
  0  state: 0 free, 1 a name the owner owns, 2 lingering side storage
  1  reserved, u16 name length at 2, u32 reserved at 4
  8  u64 st_dev and 16 u64 st_ino of the name's file (0 when unknown)
  24 the name (without a leading "/"), at most 296 bytes
A slot is written body first, then its state byte, by separate writes: a
process killed in between leaves the slot free. Only the owner writes slots,
except that the tracker frees a lingering slot (state 2 to 0) once done, and,
after the owner died, turns owned names into lingering ones; the owner reuses
a lingering slot only once it reads 0 there.
"""

from __future__ import annotations

import fcntl
import os
import select
import stat
import struct
import sys
import threading

__all__ = ["register", "unregister", "set_inode", "linger", "side_prefix"]

_SHM_DIR = "/dev/shm"
_MAGIC = b"VKNAMES1"
_HEADER_SIZE = 64
_DONE_AT = 16
_SLOT_SIZE = 320
_SLOT = struct.Struct("<BxHIQQ")
_NAME_MAX = _SLOT_SIZE - _SLOT.size
_FREE, _OWNED, _LINGERING = 0, 1, 2
# The descriptors the tracker finds its registry and wake-up pipe on.
_REGISTRY_FD = 3
_WAKE_FD = 4
# How often a tracker looks whether a lingering queue still has users.
_LINGER_POLL_MS = 200


def side_prefix(name: str) -> str:
    """Names starting with this belong to `name` and are removed with it."""
    return _bare(name) + "~"


def _bare(name: str) -> str:
    return name[1:] if name.startswith("/") else name


def _encode(name: str) -> bytes:
    data = _bare(name).encode("utf-8", "surrogateescape")
    if len(data) > _NAME_MAX:
        raise ValueError(f"name too long to register: {name!r}")
    return data


# --- removal, shared by owners and trackers -------------------------------------

def is_ours(st: os.stat_result) -> bool:
    """Only regular files of our own user are removed: another user's file
    under one of our names is left alone (and never trusted)."""
    return stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid()


def remove_entry(entry: str) -> None:
    """Removes /dev/shm/`entry` if it is ours; never raises."""
    path = os.path.join(_SHM_DIR, entry)
    try:
        if is_ours(os.lstat(path)):
            os.unlink(path)
    except OSError:
        pass


def remove_side_storage(name: str, entries: list[str] | None = None) -> None:
    """Removes our entries starting with side_prefix(name); never raises."""
    prefix = side_prefix(name)
    if entries is None:
        try:
            entries = os.listdir(_SHM_DIR)
        except OSError:
            return
    for entry in entries:
        if entry.startswith(prefix):
            remove_entry(entry)


def _lock_key(dev: int, ino: int) -> str:
    # As /proc/locks prints a file: major:minor in hex, the inode in decimal.
    return f"{os.major(dev):02x}:{os.minor(dev):02x}:{ino}"


def locked_files() -> set[str] | None:
    """The files someone holds a lock on, as /proc/locks names them; None
    when that cannot be read."""
    try:
        with open("/proc/locks") as locks:
            return {field for line in locks for field in line.split() if field.count(":") == 2}
    except OSError:
        return None


def in_use(dev: int, ino: int, locked: set[str] | None = None) -> bool:
    """Whether some process holds a user mark on the file (dev, ino)."""
    if locked is None:
        locked = locked_files()
    return locked is not None and _lock_key(dev, ino) in locked


def name_state(name: str, dev: int, ino: int) -> str:
    """"same" when `name` is the file (dev, ino), "other" when another file
    has the name now, "gone" when nothing has."""
    try:
        st = os.lstat(os.path.join(_SHM_DIR, _bare(name)))
    except FileNotFoundError:
        return "gone"
    except OSError:
        return "other"
    return "same" if (st.st_dev, st.st_ino) == (dev, ino) else "other"


def release_side_storage(name: str, dev: int, ino: int, locked=None, entries=None) -> bool:
    """Removes the side storage of the queue file (dev, ino) once nobody can
    reach it: its name is gone and nobody holds a mark on it. False while
    somebody can; True once there is nothing more to wait for (a newer queue
    under the same name keeps the side storage, which is now its)."""
    state = name_state(name, dev, ino)
    if state == "same" or in_use(dev, ino, locked):
        return False
    if state == "gone":
        remove_side_storage(name, entries)
    return True


# --- the owner's side --------------------------------------------------------------

class _Client:
    """This process's registry and the tracker pair that watches it."""

    def __init__(self) -> None:
        # Reentrant: a finalizer may unregister a name while this thread
        # registers another.
        self.lock = threading.RLock()
        self.fd = -1     # the registry
        self.wake = -1   # write end of the trackers' wake-up pipe
        self.pid = 0     # the primary tracker this process started
        self.slots: dict[str, int] = {}   # name -> slot written by us
        self.free: list[int] = []
        self.lingering: list[int] = []    # slots handed to the tracker
        self.count = 0

    def after_fork_in_child(self) -> None:
        # The child owns none of the parent's names and no tracker.
        for fd in (self.fd, self.wake):
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.__init__()

    # The registry ----------------------------------------------------------

    def _write(self, slot: int, state: int, data: bytes, dev: int, ino: int) -> None:
        at = _HEADER_SIZE + slot * _SLOT_SIZE
        body = _SLOT.pack(0, len(data), 0, dev, ino)[1:] + data
        os.pwrite(self.fd, body, at + 1)
        os.pwrite(self.fd, bytes((state,)), at)

    def _set_state(self, slot: int, state: int) -> None:
        os.pwrite(self.fd, bytes((state,)), _HEADER_SIZE + slot * _SLOT_SIZE)

    def _allocate(self) -> int:
        if self.free:
            return self.free.pop()
        for slot in self.lingering:
            if os.pread(self.fd, 1, _HEADER_SIZE + slot * _SLOT_SIZE) == bytes((_FREE,)):
                self.lingering.remove(slot)
                return slot
        self.count += 1
        return self.count - 1

    # The trackers ----------------------------------------------------------

    def _ensure_tracker(self) -> None:
        if self.fd < 0:
            fd = os.memfd_create("veskline-names", os.MFD_CLOEXEC)
            try:
                os.pwrite(fd, _MAGIC + bytes(_HEADER_SIZE - len(_MAGIC)), 0)
                self.fd = _high_cloexec(fd)
            finally:
                os.close(fd)
            self._start()
        elif not self._tracker_alive():
            # Both trackers were killed: a new pair takes the same registry.
            os.close(self.wake)
            self.wake = -1
            try:
                os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                pass
            self._start()

    def _tracker_alive(self) -> bool:
        # The trackers hold the only read ends of the wake-up pipe.
        poller = select.poll()
        poller.register(self.wake, 0)
        return not poller.poll(0)

    def _start(self) -> None:
        read_end, write_end = os.pipe()
        try:
            read_high = _high_cloexec(read_end)
        finally:
            os.close(read_end)
        try:
            os.set_blocking(write_end, False)
            # posix_spawn rather than subprocess: no Popen object left to
            # warn about a still-running child when the interpreter exits.
            self.pid = os.posix_spawn(
                sys.executable,
                [sys.executable, "-I", "-S", os.path.abspath(__file__), str(os.getpid())],
                os.environ,
                file_actions=[
                    (os.POSIX_SPAWN_DUP2, self.fd, _REGISTRY_FD),
                    (os.POSIX_SPAWN_DUP2, read_high, _WAKE_FD),
                    (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                    (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                    # Nor the owner's stderr: a pipe read to its end by
                    # whoever started the owner would wait for the trackers.
                    (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
                    *_close_inherited(),
                ],
                setsid=True)
        except BaseException:
            os.close(write_end)
            raise
        finally:
            os.close(read_high)
        self.wake = write_end

    def _wake(self) -> None:
        try:
            os.write(self.wake, b"x")
        except OSError:
            pass  # full: a wake-up is pending already; broken: replaced at the next register

    # The interface -------------------------------------------------------------

    def register(self, name: str) -> None:
        data = _encode(name)
        with self.lock:
            self._ensure_tracker()
            if name in self.slots:
                return
            slot = self._allocate()
            self._write(slot, _OWNED, data, 0, 0)
            self.slots[name] = slot

    def unregister(self, name: str) -> None:
        with self.lock:
            slot = self.slots.pop(name, None)
            if slot is not None:
                self._set_state(slot, _FREE)
                self.free.append(slot)

    def set_inode(self, name: str, dev: int, ino: int) -> None:
        with self.lock:
            slot = self.slots.get(name)
            if slot is not None:
                self._write(slot, _OWNED, _encode(name), dev, ino)

    def linger(self, name: str, dev: int, ino: int) -> None:
        data = _encode(name)
        with self.lock:
            self._ensure_tracker()
            slot = self.slots.pop(name, None)
            if slot is None:
                slot = self._allocate()
            self._write(slot, _LINGERING, data, dev, ino)
            self.lingering.append(slot)
            self._wake()


def _close_inherited() -> list[tuple[int, int]]:
    """Spawn actions that close what this process lets its children inherit:
    a pipe's write end held by a tracker would hide this process's exit from
    whoever waits for it to close (multiprocessing's sentinels)."""
    actions = []
    for entry in os.listdir("/proc/self/fd"):
        fd = int(entry)
        if fd > _WAKE_FD:
            try:
                if os.get_inheritable(fd):
                    actions.append((os.POSIX_SPAWN_CLOSE, fd))
            except OSError:
                pass  # the listing's own descriptor, closed since
    return actions


def _high_cloexec(fd: int) -> int:
    # A copy above the descriptors the tracker is given, so that no spawn
    # file action ever duplicates a descriptor onto itself.
    return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)


_client = _Client()
os.register_at_fork(after_in_child=lambda: _client.after_fork_in_child())


def register(name: str) -> None:
    """This process owns `name`: remove it (and its side storage) when the process ends."""
    _client.register(name)


def unregister(name: str) -> None:
    """This process no longer owns `name`; the tracker forgets it."""
    _client.unregister(name)


def set_inode(name: str, dev: int, ino: int) -> None:
    """The registered `name` is now the file (dev, ino): once its owner has
    ended, its side storage waits for the last process using that file."""
    _client.set_inode(name, dev, ino)


def linger(name: str, dev: int, ino: int) -> None:
    """The queue `name` is gone, but processes may still use its file (dev,
    ino): remove its side storage once none does, whether or not this process
    still lives. Ends this process's ownership of `name`."""
    _client.linger(name, dev, ino)


# --- the tracker processes -----------------------------------------------------------

class _Tracker:
    def __init__(self, owner_pid: int) -> None:
        self.registry = _REGISTRY_FD
        self.wake = _WAKE_FD
        self.owner_pid = owner_pid
        # Slots this process knows to be lingering: slot -> (name, dev, ino).
        self.lingering: dict[int, tuple[str, int, int]] = {}
        try:
            self.owner = os.pidfd_open(owner_pid)
        except ProcessLookupError:
            self.owner = -1

    def owner_gone(self) -> bool:
        if self.owner < 0:
            return True
        poller = select.poll()
        poller.register(self.owner, select.POLLIN)
        return bool(poller.poll(0))

    def slots(self):
        size = os.fstat(self.registry).st_size
        count = -(-(size - _HEADER_SIZE) // _SLOT_SIZE)
        # The last slot ends where its name does.
        data = os.pread(self.registry, size, 0).ljust(_HEADER_SIZE + count * _SLOT_SIZE, b"\0")
        for slot in range(count):
            at = _HEADER_SIZE + slot * _SLOT_SIZE
            state, length, _, dev, ino = _SLOT.unpack_from(data, at)
            if state == _FREE or length > _NAME_MAX:
                continue
            raw = data[at + _SLOT.size:at + _SLOT.size + length]
            yield slot, state, raw.decode("utf-8", "surrogateescape"), dev, ino

    def write_slot(self, slot: int, state: int, name: str, dev: int, ino: int) -> None:
        at = _HEADER_SIZE + slot * _SLOT_SIZE
        data = _encode(name)
        os.pwrite(self.registry, _SLOT.pack(0, len(data), 0, dev, ino)[1:] + data, at + 1)
        os.pwrite(self.registry, bytes((state,)), at)

    def free_slot(self, slot: int) -> None:
        os.pwrite(self.registry, bytes((_FREE,)), _HEADER_SIZE + slot * _SLOT_SIZE)

    def done(self) -> bool:
        return os.pread(self.registry, 1, _DONE_AT) == b"\x01"

    def read_lingering(self) -> None:
        for slot, state, name, dev, ino in self.slots():
            if state == _LINGERING:
                self.lingering[slot] = (name, dev, ino)

    def check_lingering(self) -> None:
        if not self.lingering:
            return
        locked = locked_files()
        try:
            entries = os.listdir(_SHM_DIR)
        except OSError:
            entries = []
        for slot, (name, dev, ino) in list(self.lingering.items()):
            if release_side_storage(name, dev, ino, locked, entries):
                del self.lingering[slot]
                self.free_slot(slot)

    def remove_owned(self) -> None:
        """The owner has ended: its names go now, their side storage once
        nobody uses the queue."""
        locked = locked_files()
        try:
            entries = os.listdir(_SHM_DIR)
        except OSError:
            entries = []
        for slot, state, name, dev, ino in self.slots():
            if state != _OWNED:
                self.lingering[slot] = (name, dev, ino)
                continue
            path = os.path.join(_SHM_DIR, name)
            try:
                st = os.lstat(path)
            except OSError:
                st = None
            if st is not None and ino == 0:
                dev, ino = st.st_dev, st.st_ino
            if st is not None and (st.st_dev, st.st_ino) == (dev, ino) and is_ours(st):
                try:
                    os.unlink(path)
                except OSError:
                    pass
            if ino and in_use(dev, ino, locked):
                self.write_slot(slot, _LINGERING, name, dev, ino)
                self.lingering[slot] = (name, dev, ino)
                continue
            if st is None or (st.st_dev, st.st_ino) == (dev, ino):
                remove_side_storage(name, entries)
            self.free_slot(slot)

    def finish(self) -> None:
        """After the owner: remove what it owned, wait out its lingering
        queues, then say so and exit."""
        self.remove_owned()
        self.check_lingering()
        while self.lingering:
            select.poll().poll(_LINGER_POLL_MS)
            self.check_lingering()
        os.pwrite(self.registry, b"\x01", _DONE_AT)
        os._exit(0)

    def fork_standby(self) -> tuple[int, int]:
        primary = os.getpid()
        pid = os.fork()
        if pid == 0:
            self.run_standby(primary)
        return pid, os.pidfd_open(pid)

    def run_primary(self) -> None:
        if self.owner_gone():
            self.finish()
        standby, standby_fd = self.fork_standby()
        os.set_blocking(self.wake, False)
        wake = self.wake
        self.read_lingering()
        while True:
            poller = select.poll()
            for fd in (self.owner, standby_fd, wake):
                if fd >= 0:
                    poller.register(fd, select.POLLIN)
            ready = {fd for fd, _ in poller.poll(_LINGER_POLL_MS if self.lingering else None)}
            if self.owner in ready:
                self.finish()
            if standby_fd in ready:
                os.close(standby_fd)
                try:
                    os.waitpid(standby, 0)
                except ChildProcessError:
                    pass
                standby, standby_fd = self.fork_standby()
            if wake in ready:
                try:
                    while os.read(wake, 4096):
                        pass
                    wake = -1  # every writer is gone: nothing more to hear
                except BlockingIOError:
                    pass
                self.read_lingering()
            self.check_lingering()

    def run_standby(self, primary_pid: int) -> None:
        try:
            primary = os.pidfd_open(primary_pid)
        except ProcessLookupError:
            primary = -1
        if os.getppid() != primary_pid and primary >= 0:
            os.close(primary)
            primary = -1
        if primary >= 0:
            poller = select.poll()
            poller.register(primary, select.POLLIN)
            poller.poll()
            os.close(primary)
        # The primary has ended: done, or killed. Take its place.
        if self.owner_gone():
            if self.done():
                os._exit(0)
            self.finish()
        self.lingering.clear()
        self.run_primary()


def _main(owner_pid: int) -> None:
    import signal

    # What the spawn did not close (descriptors 0 to 4 are ours).
    os.closerange(_WAKE_FD + 1, os.sysconf("SC_OPEN_MAX"))

    for name in ("SIGINT", "SIGTERM", "SIGQUIT", "SIGHUP", "SIGTSTP", "SIGTTIN", "SIGTTOU",
                 "SIGPIPE"):
        signal.signal(getattr(signal, name), signal.SIG_IGN)
    tracker = _Tracker(owner_pid)
    if os.getppid() != owner_pid and tracker.owner >= 0:
        # The owner died before this process ran (its pid may be reused).
        os.close(tracker.owner)
        tracker.owner = -1
    tracker.run_primary()


if __name__ == "__main__":
    _main(int(sys.argv[1]))
