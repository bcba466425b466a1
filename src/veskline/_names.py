"""Who removes a queue's names, and when.

A queue has a name (its ring's file in /dev/shm) and side storage: the one-off
segments ``<name>~<pid>_<token>`` holding objects larger than the ring, one
per queued object. The rules:

  - The name of a queue made with name=None belongs to the process that made
    it (the owner): it goes when the owner closes the queue, unlinks it or
    ends, however it ends (the tracker, _tracker.py, acts for an owner that
    dies). unlink() removes a name at once, whoever made it.
  - A one-off segment belongs to the queue, not to its producer: a producer
    that exits, or is killed, once its put returned leaves the object queued.
    The consumer that reads it removes it; so does shutdown(immediate=True).
  - The side storage goes with the last user: once the queue's name is gone
    and no process holds a handle on the queue, nobody can reach its records
    any more. Until then a consumer still attached gets every queued object,
    whatever its size, after the owner closed, unlinked or exited.

Every queue handle holds a "user mark": a shared flock on the ring's file,
taken before the handle attaches by name and released with the handle (by
close(), garbage collection, or the kernel when the process ends, however it
ends). A process that removes a name then looks for marks (/proc/locks): if
none is left, it removes the side storage itself; otherwise it hands the wait
to its tracker, which removes the side storage once the last mark is gone.
A mark taken after the name was removed cannot be missed: its holder attaches
by name only after taking it, and that attach then fails.

Side storage left by a process killed between writing a segment and queueing
its record, or between reading one and removing it, goes with the rest when
the queue goes. Files of another user under a queue's names are never
removed, nor trusted.
"""

import atexit
import fcntl
import os
import secrets
import weakref

from . import _tracker

_SHM_DIR = "/dev/shm/"

# Names this process created with name=None: name -> (owner pid, st_dev,
# st_ino). A forked child inherits the table but owns nothing.
_owned = {}
# The marks of this process's live handles.
_live_marks = weakref.WeakSet()


def system_path(name):
    return _SHM_DIR + name.lstrip("/")


def _stat(name):
    try:
        return os.lstat(system_path(name))
    except FileNotFoundError:
        return None


# --- user marks ----------------------------------------------------------------------

class Mark:
    """One handle's use of a queue's ring: a shared flock on the ring's file,
    released by close() or when the mark is collected."""

    __slots__ = ("fd", "name", "dev", "ino", "__weakref__")

    def __init__(self, name):
        self.fd = -1
        self.name = name
        fd = os.open(system_path(name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            st = os.fstat(fd)
            # Shared locks never wait on each other, and nobody takes an
            # exclusive one; a non-blocking request cannot fail for that.
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BaseException:
            os.close(fd)
            raise
        self.fd = fd
        self.dev = st.st_dev
        self.ino = st.st_ino
        _live_marks.add(self)

    def close(self):
        fd, self.fd = self.fd, -1
        if fd >= 0:
            os.close(fd)

    def __del__(self):
        self.close()


def mark_to_attach(name):
    """The mark of a handle about to attach to the existing queue `name`;
    FileNotFoundError if there is none."""
    return Mark(name)


def mark_opened(name):
    """The mark of a handle that created (or attached to) the queue `name`;
    None if the name was removed meanwhile."""
    try:
        return Mark(name)
    except FileNotFoundError:
        return None


def _release(name, dev, ino):
    """Removes the side storage of the queue file (dev, ino) if nobody can
    reach it any more; False if some process still uses it."""
    return _tracker.release_side_storage(name, dev, ino)


# --- owned names -----------------------------------------------------------------------

def own(name):
    """Registers a fresh queue name before it is created: a process killed
    while creating it leaves nothing."""
    _tracker.register(name)


def disown_failed(name):
    """The queue `name` could not be created after own()."""
    _tracker.unregister(name)


def created(name, mark):
    """The owner's queue `name` exists now, as the file its mark holds."""
    dev, ino = (mark.dev, mark.ino) if mark is not None else (0, 0)
    _owned[name] = (os.getpid(), dev, ino)
    if mark is not None:
        _tracker.set_inode(name, dev, ino)


def owns(name):
    entry = _owned.get(name)
    return entry is not None and entry[0] == os.getpid()


def _give_up(name):
    """The owner removes the name; the side storage goes now if nobody else
    uses the queue, or once the last user has gone (the tracker waits)."""
    _, dev, ino = _owned.pop(name)
    st = _stat(name)
    if st is not None and (ino == 0 or (st.st_dev, st.st_ino) == (dev, ino)):
        _tracker.remove_entry(name.lstrip("/"))
    if ino == 0:
        _tracker.remove_side_storage(name)
        _tracker.unregister(name)
    elif not _release(name, dev, ino):
        _tracker.linger(name, dev, ino)
    else:
        _tracker.unregister(name)


def close_handle(name, mark, owner):
    """close(): the handle's mark goes; the owner also gives the name up."""
    if mark is not None:
        mark.close()
    if owner and owns(name):
        _give_up(name)
    elif mark is not None:
        _release(name, mark.dev, mark.ino)


def unlink_queue(name, mark):
    """unlink(): the name goes now, whoever made it; the side storage once
    nobody uses the queue (this handle, while open, included)."""
    st = _stat(name)
    if st is not None:
        try:
            os.unlink(system_path(name))
        except FileNotFoundError:
            pass
    owned = owns(name)
    if owned:
        _, dev, ino = _owned.pop(name)
    if st is not None:
        dev, ino = st.st_dev, st.st_ino
    elif not owned:
        # Someone else removed the name, and the side storage with it, or
        # left it to the last user.
        if mark is not None:
            _release(name, mark.dev, mark.ino)
        return
    if ino == 0:
        _tracker.remove_side_storage(name)
        _tracker.unregister(name)
    elif not _release(name, dev, ino):
        _tracker.linger(name, dev, ino)
    elif owned:
        _tracker.unregister(name)


@atexit.register
def _at_exit():
    marks = [mark for mark in list(_live_marks) if mark.fd >= 0]
    for mark in marks:
        mark.close()
    owned = [name for name in _owned if owns(name)]
    for name in owned:
        _give_up(name)
    for mark in marks:
        if mark.name not in owned:
            _release(mark.name, mark.dev, mark.ino)


# --- one-off segments --------------------------------------------------------------------

def new_side_segment(queue_name):
    """Creates an empty one-off segment of the queue `queue_name`; returns
    its name and a descriptor open for writing. It belongs to the queue from
    the start: a producer killed before queueing its record leaves it to the
    queue's removal."""
    segment = f"{queue_name.lstrip('/')}~{os.getpid():x}_{secrets.token_hex(6)}"
    flags = os.O_CREAT | os.O_EXCL | os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC
    return segment, os.open(system_path(segment), flags, 0o600)


def discard_side_segment(segment):
    """Removes a one-off segment nobody will read (consumed, discarded, or
    its put failed); another user's file of that name stays."""
    _tracker.remove_entry(segment)


def name_removed(name, mark):
    """Whether the queue of this mark is no longer reachable by `name`."""
    return mark is not None and _tracker.name_state(name, mark.dev, mark.ino) != "same"
