"""veskline.Lock: multiprocessing.Lock over a named robust lock in shared memory.

The class lives in veskline.synchronize with the other primitives; this
module keeps its import path.
"""

from .synchronize import Lock

__all__ = ["Lock"]
