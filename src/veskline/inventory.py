"""What lives in /dev/shm: the names this library made, what state they are in,
and which processes use them.

The format of each object is read by ``veskline._native.examine`` (the same
layout the native code writes), never by repeating its offsets here. This
module adds what the system knows around it: the file's owner and age, the
state of the thread holding a ring's mutex, which processes map or hold open
each object, and which of their threads sleep on one of its words (from
/proc, as far as this user may read it).

Any local user can put anything in /dev/shm: names are used only as entries
of that one directory (see entry_name), and nothing here opens an entry that
is not a regular file, or waits on one.
"""

from __future__ import annotations

import dataclasses
import os
import pwd
import re
import stat
import time
from typing import Iterable

from veskline import _native

SHM_DIR = "/dev/shm"

#: Seconds an attacher waits for a ring's or lock's creator to finish; an
#: object still half-made after that is dead weight that makes every later
#: attach wait that long and then fail.
ATTACH_TIMEOUT = 10.0

# x86-64's futex system call number, as /proc/PID/task/TID/syscall shows it.
_SYS_FUTEX = 202

_POOL_NAME = re.compile(r"vk_(task|res)_([0-9a-f]{8})")

# /proc/PID/stat's state letter, in words.
_THREAD_STATES = {
    "R": "running",
    "S": "sleeping",
    "D": "in the kernel",
    "T": "stopped",
    "t": "stopped by a tracer",
    "Z": "exited",
    "X": "exited",
    "I": "idle",
}


@dataclasses.dataclass
class Holder:
    """The thread that holds a mutex, as /proc shows it."""

    tid: int
    pid: int | None  # its process; None when /proc does not show it
    command: str | None
    state: str  # "running", "sleeping", "stopped", ..., or "not visible"

    def describe(self) -> str:
        if self.pid is None:
            return f"thread {self.tid} ({self.state})"
        where = f"pid {self.pid}" if self.pid == self.tid else f"thread {self.tid} of pid {self.pid}"
        return f"{where} ({self.command}), {self.state}"


def entry_name(name: str) -> str:
    """The entry of /dev/shm that `name` means (one leading "/" is allowed,
    as in the library's own names); ValueError for anything that would lead
    elsewhere or is no entry at all."""
    entry = name[1:] if name.startswith("/") else name
    if "/" in entry or entry in ("", ".", "..") or "\0" in entry:
        raise ValueError("not a name in " + SHM_DIR + " (no '/' after the first character)")
    return entry


_KIND_OF_FORMAT = {"ring": "queue", "lock": "lock"}


def check_kind(name: str, kind: str) -> None:
    """Refuses at once to use the object `name` as a `kind` ("queue" or
    "lock") when it plainly is something else: a lock record used as a ring
    would be waited on for its header for 10 s, and a ring used as a lock
    record would have its own mutex taken, freezing the queue for every
    process. A name being created (empty, or with a blank header) passes,
    and so does one that cannot be looked at: opening it says why."""
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    try:
        fmt, regular, size = _native.examine_format(name)
    except (OSError, ValueError):
        return
    if fmt == "empty" or _KIND_OF_FORMAT.get(fmt) == kind:
        return
    if fmt in _KIND_OF_FORMAT:
        raise ValueError(f"{name!r} is a veskline {_KIND_OF_FORMAT[fmt]}, not a {kind}")
    what = f"an object of {size} bytes" if regular else "not a regular file"
    raise ValueError(f"{name!r} is not a veskline {kind}: {what}")


@dataclasses.dataclass
class Sleeper:
    """A thread asleep on one of an object's words."""

    pid: int
    tid: int
    on: str  # "get" (for a message), "put" (for room), "lock" (on the mutex)


@dataclasses.dataclass
class Entry:
    """One name in /dev/shm that this library made (or may have made)."""

    name: str
    kind: str  # "queue", "pool-task", "pool-result", "lock", "empty", "unknown" (unreadable)
    state: str  # "ready", "half-made", "damaged", "unreadable"
    problem: str | None
    report: dict  # veskline._native.examine's fields; empty when unreadable
    owner: str
    age: float  # seconds since the object was sized (its mtime)
    pool: str | None = None  # the pool id of a pool ring
    holder: Holder | None = None
    attached: list[int] = dataclasses.field(default_factory=list)
    # Threads seen asleep on its words; None when nobody looked (no process
    # scan). `unverified`: words whose flag says a sleeper went to sleep but
    # some process using the object could not be looked at.
    sleepers: list[Sleeper] | None = None
    unverified: list[str] = dataclasses.field(default_factory=list)

    @property
    def is_ring(self) -> bool:
        return self.report.get("format") == "ring"

    @property
    def flagged(self) -> list[str]:
        """The words whose flag says somebody went to sleep on them. A flag
        stays set after its sleeper returned or died, until the next wake-up
        (the next put, get or unlock), so it alone proves nothing."""
        return _flags(self.report)

    @property
    def waiting(self) -> list[str]:
        """Who sleeps on it now: "get", "put", "lock"; "get?" where the flag
        is set and a process that could be the sleeper was out of sight."""
        if self.sleepers is None:
            return self.flagged
        seen = {s.on for s in self.sleepers}
        return ([w for w in ("get", "put", "lock") if w in seen]
                + [w + "?" for w in self.unverified if w not in seen])

    def as_json(self) -> dict:
        r = self.report
        out = {
            "name": self.name,
            "kind": self.kind,
            "state": self.state,
            "problem": self.problem,
            "owner": self.owner,
            "uid": r.get("uid"),
            "mode": f"{r['mode']:04o}" if "mode" in r else None,
            "size": r.get("size"),
            "age_seconds": round(self.age, 3),
            "pool": self.pool,
            "attached_pids": self.attached,
            "waiting": self.waiting,
            "sleepers": ([dataclasses.asdict(w) for w in self.sleepers]
                         if self.sleepers is not None else None),
            "holder": dataclasses.asdict(self.holder) if self.holder else None,
            "owner_died": r.get("owner_died"),
        }
        if self.is_ring:
            out.update(
                capacity=r["capacity"],
                queued_bytes=r["queued_bytes"],
                messages=r["messages"],
                messages_counted=r["messages_counted"],
                read_pos=r["read_pos"],
                write_pos=r["write_pos"],
            )
        return out


def pool_id(name: str) -> tuple[str, str] | None:
    """("task" or "res", id) for the name of a pool ring, else None."""
    m = _POOL_NAME.fullmatch(name)
    return (m.group(1), m.group(2)) if m else None


def _user(uid: int) -> str:
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def _kind(name: str, fmt: str) -> str:
    pool = pool_id(name)
    if pool:
        return "pool-task" if pool[0] == "task" else "pool-result"
    return {"ring": "queue", "lock": "lock", "empty": "empty"}.get(fmt, "unknown")


def holder_of(tid: int) -> Holder:
    """The state of thread `tid` (as found in a mutex word)."""
    try:
        with open(f"/proc/{tid}/stat") as f:
            fields = f.read()
        with open(f"/proc/{tid}/status") as f:
            tgid = next(int(line.split()[1]) for line in f if line.startswith("Tgid:"))
        with open(f"/proc/{tgid}/comm") as f:
            command = f.read().strip()
    except (OSError, StopIteration, ValueError):
        return Holder(tid, None, None, "not visible")
    letter = fields.rsplit(")", 1)[1].split()[0]
    return Holder(tid, tgid, command, _THREAD_STATES.get(letter, letter))


def examine(name: str, max_sizes: int = 8, now: float | None = None) -> Entry | None:
    """The entry for one name, or None when it is not ours. Raises OSError
    (FileNotFoundError, PermissionError, ...) when the name cannot be read."""
    # As bytes: a name that is not UTF-8 (any user can make one) is still a name.
    report = _native.examine(os.fsencode(name), max_sizes)
    fmt = report["format"]
    pool = pool_id(name)
    if fmt == "foreign" and not pool:
        return None
    state, problem = report["state"], report["problem"]
    if fmt == "foreign":
        state, problem = "damaged", "not a ring of this library"
    holder = holder_of(report["holder_tid"]) if report.get("holder_tid") else None
    if not report["regular"]:
        state, problem = "damaged", "not a regular file"
    age = (time.time() if now is None else now) - report["mtime"]
    return Entry(name, _kind(name, fmt), state, problem, report, _user(report["uid"]), age,
                 pool[1] if pool else None, holder)


class ProcessScan:
    """Which processes map or hold open which shared-memory objects, by
    (device, inode), from /proc.

    Processes whose maps cannot be read are counted in `unseen` by their user
    id. For root that is a process outside its reach (a sandbox's or
    container's supervisor, never a peer sharing rings), so it proves
    nothing either way and is left out. For anybody else it is another
    user's process, which cannot open a ring of mode 0600 unless it runs as
    the ring's owner: only then does it leave a ring's users unknown."""

    def __init__(self) -> None:
        self.users: dict[tuple[int, int], set[int]] = {}
        self.unseen: dict[int, int] = {}  # pid -> real uid
        # pid -> its shared file mappings: (start, end, file offset, (device, inode))
        self.mappings: dict[int, list[tuple[int, int, int, tuple[int, int]]]] = {}
        self._futexes: dict[int, list[tuple[int, int | None]] | None] = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            try:
                self._maps(pid)
                self._fds(pid)
            except (FileNotFoundError, ProcessLookupError):
                continue  # it ended meanwhile
            except OSError:
                uid = _real_uid(pid)
                if uid is not None:
                    self.unseen[pid] = uid

    def fill(self, entry: Entry) -> None:
        """Sets who uses the entry and who sleeps on it."""
        entry.attached = self.pids(entry.report)
        entry.sleepers, entry.unverified = self.sleepers(entry.report)

    def knows_users_of(self, report: dict) -> bool:
        """Whether every process that could use the object was looked at."""
        if os.geteuid() == 0:
            return True
        return report.get("uid") not in self.unseen.values()

    def _maps(self, pid: int) -> None:
        with open(f"/proc/{pid}/maps") as maps:
            for line in maps:
                fields = line.split(None, 5)
                # Only shared mappings of files: the fourth field is major:minor.
                if len(fields) < 6 or fields[1][3] != "s" or fields[4] == "0":
                    continue
                major, minor = fields[3].split(":")
                key = (os.makedev(int(major, 16), int(minor, 16)), int(fields[4]))
                self.users.setdefault(key, set()).add(pid)
                start, end = (int(a, 16) for a in fields[0].split("-"))
                self.mappings.setdefault(pid, []).append((start, end, int(fields[2], 16), key))

    def _fds(self, pid: int) -> None:
        fd_dir = f"/proc/{pid}/fd"
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(f"{fd_dir}/{fd}")
            except OSError:
                continue
            if target.startswith(SHM_DIR + "/"):
                try:
                    st = os.stat(f"{fd_dir}/{fd}")
                except OSError:
                    continue
                self.users.setdefault((st.st_dev, st.st_ino), set()).add(pid)

    def pids(self, report: dict) -> list[int]:
        return sorted(self.users.get((report.get("device"), report.get("inode")), ()))

    def _futex_waits(self, pid: int) -> list[tuple[int, int | None]] | None:
        """(tid, futex address, None when it is not in a futex wait) of each
        thread of `pid`; None when its threads cannot be looked at."""
        if pid not in self._futexes:
            found: list[tuple[int, int | None]] | None = []
            try:
                for task in os.listdir(f"/proc/{pid}/task"):
                    try:
                        with open(f"/proc/{pid}/task/{task}/syscall") as f:
                            fields = f.read().split()
                    except FileNotFoundError:
                        continue  # the thread ended
                    address = None
                    if len(fields) > 1 and fields[0] == str(_SYS_FUTEX):
                        address = int(fields[1], 16)
                    found.append((int(task), address))
            except FileNotFoundError:
                found = []  # the process ended
            except OSError:
                found = None
            self._futexes[pid] = found
        return self._futexes[pid]

    def sleepers(self, report: dict) -> tuple[list[Sleeper], list[str]]:
        """The threads asleep on one of the object's words, and the flagged
        words that a process out of sight may be sleeping on."""
        key = (report.get("device"), report.get("inode"))
        words = {offset: on for on, offset in report.get("words", {}).items()}
        found: list[Sleeper] = []
        blind = not self.knows_users_of(report)
        for pid in self.pids(report):
            waits = self._futex_waits(pid)
            if waits is None:
                blind = True
                continue
            for tid, address in waits:
                if address is None:
                    continue
                for start, end, offset, mapped in self.mappings.get(pid, ()):
                    if mapped == key and start <= address < end:
                        on = words.get(offset + address - start)
                        if on is not None:
                            found.append(Sleeper(pid, tid, on))
        missing = set(_flags(report)) - {s.on for s in found}
        return found, sorted(missing) if blind else []

    def settle(self, entries: list[Entry]) -> None:
        """Looks again at entries with a flagged word but no sleeper on it.
        A sleeper leaves its futex wait for a moment at the end of each slice
        (and may wait for its interpreter's lock then), so such a flag
        counts as stale only after a few looks; all entries are looked at
        together, so many stale flags cost no more than one."""
        for _ in range(3):
            pending = [e for e in entries if e.sleepers is not None and not e.unverified
                       and set(e.flagged) - {s.on for s in e.sleepers}]
            if not pending:
                return
            time.sleep(0.01)
            for e in pending:
                for pid in e.attached:
                    self._futexes.pop(pid, None)
            for e in pending:
                self.fill(e)


def _flags(report: dict) -> list[str]:
    return [w for w, flag in (("get", report.get("data_waiting")),
                              ("put", report.get("space_waiting")),
                              ("lock", report.get("mutex_waiters"))) if flag]


def _real_uid(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Uid:"))
    except (OSError, StopIteration, ValueError):
        return None


def scan(names: Iterable[str] | None = None, max_sizes: int = 8,
         processes: ProcessScan | None = None) -> list[Entry]:
    """Every name of ours in /dev/shm (or of `names`), sorted by name; names
    that cannot be read come back as state "unreadable"."""
    if names is None:
        names = os.listdir(SHM_DIR)
    now = time.time()
    found = []
    for name in sorted(names):
        try:
            entry = examine(name, max_sizes, now)
        except FileNotFoundError:
            continue  # removed meanwhile
        except OSError as e:
            if not (pool_id(name) or _maybe_ours(name)):
                continue
            entry = Entry(name, _kind(name, ""), "unreadable", e.strerror or str(e), {}, "?", 0.0,
                          (pool_id(name) or (None, None))[1])
        if entry is not None:
            if processes is not None and entry.report:
                processes.fill(entry)
            found.append(entry)
    if processes is not None:
        processes.settle(found)
    return found


def _maybe_ours(name: str) -> bool:
    """An unreadable object of a size our objects have (we cannot look inside)."""
    try:
        info = os.lstat(os.path.join(SHM_DIR, name))
    except OSError:
        return False
    size = info.st_size
    if not stat.S_ISREG(info.st_mode):
        return False
    return size in (0, 4096) or (size >= 16384 and (size - 16384) % os.sysconf("SC_PAGESIZE") == 0)


def dead(entries: list[Entry], processes: ProcessScan) -> list[tuple[Entry, str]]:
    """What `clean` removes, with the reason: half-made objects older than the
    attach timeout, and the rings of a pool that no process uses any more
    (only when every process that could use them was looked at, and only
    pools older than the attach timeout, so that a pool being set up is never
    taken)."""
    out = []
    by_pool: dict[str, list[Entry]] = {}
    for e in entries:
        # Only regular files are ever ours: a FIFO under a pool ring's name
        # is somebody else's, and stays.
        if e.pool is not None and e.state != "unreadable" and e.report.get("regular"):
            by_pool.setdefault(e.pool, []).append(e)
    dead_pools = set()
    for pool, rings in by_pool.items():
        if all(not e.attached and e.age > ATTACH_TIMEOUT and processes.knows_users_of(e.report)
               for e in rings):
            dead_pools.add(pool)
    for e in entries:
        if e.pool in dead_pools:
            out.append((e, f"pool {e.pool}: no process uses its rings"))
        elif e.state == "half-made" and e.age > ATTACH_TIMEOUT and not e.attached:
            out.append((e, f"half-made {_age(e.age)} ago: {e.problem}"))
    return out


def _age(seconds: float) -> str:
    if seconds < 120:
        return f"{seconds:.0f} s"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min"
    if seconds < 172800:
        return f"{seconds / 3600:.0f} h"
    return f"{seconds / 86400:.0f} days"


def remove(name: str) -> None:
    """Removes the entry `name` of /dev/shm, and nothing anywhere else."""
    entry = entry_name(name)
    fd = os.open(SHM_DIR, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.unlink(entry, dir_fd=fd)
    finally:
        os.close(fd)
