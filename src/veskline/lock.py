"""veskline.Lock: multiprocessing.Lock over a named robust lock in shared memory.

The class lives in veskline.synchronize with the other primitives; this
module keeps its import path.
"""

# No __all__: the reference documents Lock once, where it lives; an __all__
# here made the docs describe it a second time under this path.
from .synchronize import Lock  # noqa: F401
