"""veskline.Lock: multiprocessing.Lock over a named robust lock in shared memory.

The class lives in veskline.synchronize with the other primitives (and is
documented there); this module keeps its import path.
"""

from .synchronize import Lock  # noqa: F401
