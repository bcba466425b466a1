"""Who removes a queue's names, and when.

A queue made with name=None is owned by the process that made it: its name
and its side storage (the one-off segments ``<name>~...`` of objects larger
than the ring) go when that process closes it, unlinks it or ends. The name
tracker (_tracker.py) removes them when the process ends without doing so.
"""

import atexit
import os
import secrets

from . import _tracker

_SHM_DIR = "/dev/shm/"

# Names this process created with name=None, with the pid that owns them (a
# forked child inherits the table but owns nothing).
_owned = {}


def system_path(name):
    return _SHM_DIR + name.lstrip("/")


def unlink_quietly(name):
    try:
        os.unlink(system_path(name))
    except FileNotFoundError:
        pass


def remove_side_segments(name):
    prefix = name.lstrip("/") + "~"
    try:
        entries = os.listdir(_SHM_DIR)
    except OSError:
        return
    for entry in entries:
        if entry.startswith(prefix):
            unlink_quietly(entry)


def own(name):
    """Registers a fresh queue name before it is created: a process killed
    while creating it leaves nothing."""
    _tracker.register(name)


def disown_failed(name):
    """The queue `name` could not be created after own()."""
    _tracker.unregister(name)


def created(name):
    _owned[name] = os.getpid()


def owns(name):
    return _owned.get(name) == os.getpid()


def release_owned(name):
    """The owner removes the queue's name and side storage."""
    if owns(name):
        del _owned[name]
        unlink_quietly(name)
        remove_side_segments(name)
        _tracker.unregister(name)


def close_owned(name):
    """The owner's close(): the name goes; processes attached keep the ring."""
    if owns(name):
        del _owned[name]
        unlink_quietly(name)
        _tracker.unregister(name)


def unlink_queue(name):
    """unlink(): the name and side storage go now, whoever created them."""
    unlink_quietly(name)
    remove_side_segments(name)
    if owns(name):
        del _owned[name]
        _tracker.unregister(name)


@atexit.register
def _release_all_owned():
    for name in list(_owned):
        release_owned(name)


# --- one-off segments ------------------------------------------------------------

def new_side_segment(queue_name):
    """Creates an empty one-off segment for an object too large for the ring
    of `queue_name`; returns its name and a descriptor open for writing. The
    writer owns it until it calls side_segment_queued()."""
    segment = f"{queue_name.lstrip('/')}~{os.getpid():x}_{secrets.token_hex(6)}"
    _tracker.register(segment)
    try:
        fd = os.open(system_path(segment), os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600)
    except BaseException:
        _tracker.unregister(segment)
        raise
    return segment, fd


def side_segment_queued(segment):
    """Given up before the record naming `segment` is put: once it is queued,
    this process's exit must not take the segment with it. Killed in between,
    the segment stays until the queue's owner removes its side storage."""
    _tracker.unregister(segment)


def discard_side_segment(segment, registered=False):
    """Removes a one-off segment nobody will read (a failed put, a consumed
    or discarded record)."""
    unlink_quietly(segment)
    if registered:
        _tracker.unregister(segment)
