"""The task board of the process pools: one shared word per task in flight.

A task sent to the workers takes a free slot; its word says whether it is
queued, cancelled, or started and by which worker (_native.TaskBoard). The
parent cancels a task by moving its word from queued to cancelled, a worker
starts one by moving it from queued to its pid, so a task that waits in the
ring can still be cancelled (the worker that takes it skips it), and after a
worker dies the parent knows which tasks it had started. A task the dead
worker had taken but not started is still queued on the board: the parent
cancels that copy and sends the task again.

The board lives in a side segment of the pool's task queue, so it goes with
the queue's name, and with its owner if the owner is killed.
"""

import mmap
import os

from ._native import TaskBoard

__all__ = ["Board", "QUEUED", "CANCELLED", "SLOTS"]

QUEUED, CANCELLED = 0, 1
SLOTS = 1 << 16
_SHM_DIR = "/dev/shm/"


class Board:
    """The board under `name`: created by the pool, attached by workers."""

    def __init__(self, name, create=False):
        self.name = name
        path = _SHM_DIR + name.lstrip("/")
        flags = os.O_RDWR | (os.O_CREAT | os.O_EXCL if create else 0)
        fd = os.open(path, flags, 0o600)
        try:
            if create:
                os.ftruncate(fd, SLOTS * 8)
            self._map = mmap.mmap(fd, os.fstat(fd).st_size)
        finally:
            os.close(fd)
        self.words = TaskBoard(self._map)
        self.queue = self.words.queue
        self.start = self.words.start
        self.cancel = self.words.cancel
        self.state = self.words.state

    def close(self):
        if self._map is not None:
            self.words.release()
            self._map.close()
            self._map = None

    def unlink(self):
        try:
            os.unlink(_SHM_DIR + self.name.lstrip("/"))
        except FileNotFoundError:
            pass
