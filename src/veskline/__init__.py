"""veskline: multiprocessing-style queues and locks over shared-memory rings.

    from veskline import Queue          # instead of: from multiprocessing import Queue

Queue, JoinableQueue and SimpleQueue move picklable objects, BytesQueue moves
bytes; all are shared by name between processes, survive killed processes,
and raise the standard library's queue.Full and queue.Empty.
"""

from ._errors import ShutDown
from ._queues import (DEFAULT_CAPACITY, BytesQueue, Empty, Full, JoinableQueue, Queue,
                      SimpleQueue)

from .synchronize import (Barrier, BoundedSemaphore, Condition, Event, Lock, RLock,
                          Semaphore)

__all__ = ["Queue", "JoinableQueue", "SimpleQueue", "BytesQueue", "ShutDown", "Full", "Empty",
           "DEFAULT_CAPACITY", "Lock", "RLock", "Semaphore", "BoundedSemaphore", "Condition",
           "Event", "Barrier"]

from ._executor import BrokenProcessPool, ProcessPoolExecutor

__all__ += ["ProcessPoolExecutor", "BrokenProcessPool"]
from .pool import Pool, WorkerLost  # noqa: E402

__all__ += ["Pool", "WorkerLost"]

# The rest of multiprocessing's surface, so that code written against a
# context (veskline.get_context()) or the module (import veskline as mp) runs
# unchanged; see context.py.
import multiprocessing as _multiprocessing  # noqa: E402

from . import context as _context  # noqa: E402
from .context import Process, get_context  # noqa: E402
from .sharedctypes import Array, RawArray, RawValue, Value  # noqa: E402

for _name in _context.MODULE_FUNCTIONS:
    globals()[_name] = getattr(_context._default_context, _name)
for _name in _context.MODULE_EXCEPTIONS:
    globals()[_name] = getattr(_multiprocessing, _name)
# TimeoutError stays out of __all__: a star import must not hide the builtin.
__all__ += ["get_context", "Process", "Value", "Array", "RawValue", "RawArray",
            *_context.MODULE_FUNCTIONS,
            *(n for n in _context.MODULE_EXCEPTIONS if n != "TimeoutError")]
del _name

