"""veskline: multiprocessing-style queues and locks over shared-memory rings."""

import queue
from collections.abc import Buffer, Iterable
from contextlib import AbstractContextManager
from typing import Generic, Self, TypeVar

from .synchronize import (Barrier as Barrier, BoundedSemaphore as BoundedSemaphore,
                          Condition as Condition, Event as Event, Lock as Lock, RLock as RLock,
                          Semaphore as Semaphore)
from .pool import Pool as Pool, WorkerLost as WorkerLost

__all__ = ["Queue", "JoinableQueue", "SimpleQueue", "BytesQueue", "ShutDown", "Full", "Empty",
           "DEFAULT_CAPACITY", "Lock", "RLock", "Semaphore", "BoundedSemaphore", "Condition",
           "Event", "Barrier"]

_T = TypeVar("_T")

DEFAULT_CAPACITY: int
Full = queue.Full
Empty = queue.Empty

class ShutDown(Exception):
    """Raised by put() after shutdown(), and by get() once such a queue is empty.
    queue.ShutDown itself on Python 3.13 and later."""

class _RingBacked:
    @classmethod
    def attach(cls, name: str) -> Self:
        """Attaches to the existing queue `name`; FileNotFoundError if it is gone."""
    @property
    def name(self) -> str: ...
    @property
    def capacity(self) -> int: ...
    @property
    def maxsize(self) -> int: ...
    @maxsize.setter
    def maxsize(self, value: int) -> None: ...
    @property
    def is_shutdown(self) -> bool: ...
    @property
    def queued_bytes(self) -> int:
        """Bytes the ring holds now: queued records with their 4-byte prefixes."""
    @property
    def free_bytes(self) -> int:
        """Bytes a put can take now: a record of up to free_bytes - 4 bytes fits."""
    def qsize(self) -> int: ...
    def empty(self) -> bool: ...
    def full(self) -> bool: ...
    def close(self) -> None: ...
    def join_thread(self) -> None: ...
    def cancel_join_thread(self) -> None: ...
    def unlink(self) -> None: ...
    def shutdown(self, immediate: bool = False) -> None: ...

class Queue(_RingBacked, Generic[_T]):
    def __init__(self, maxsize: int = 0, *, name: str | None = None,
                 capacity: int = ...) -> None: ...
    def put(self, obj: _T, block: bool = True, timeout: float | None = None) -> None: ...
    def get(self, block: bool = True, timeout: float | None = None) -> _T: ...
    def put_nowait(self, obj: _T) -> None: ...
    def get_nowait(self) -> _T: ...
    def put_many(self, objects: Iterable[_T], block: bool = True,
                 timeout: float | None = None) -> None: ...
    def get_many(self, block: bool = True, timeout: float | None = None,
                 max_messages: int | None = None, max_bytes: int | None = None) -> list[_T]: ...
    def get_view(self, block: bool = True,
                 timeout: float | None = None) -> AbstractContextManager[_T]: ...

class JoinableQueue(Queue[_T]):
    def task_done(self) -> None: ...
    def join(self) -> None: ...
    @property
    def unfinished_tasks(self) -> int: ...

class SimpleQueue(Queue[_T]):
    def __init__(self, *, name: str | None = None, capacity: int = ...) -> None: ...

class BytesQueue(_RingBacked):
    def __init__(self, maxsize: int = 0, *, name: str | None = None,
                 capacity: int = ...) -> None: ...
    def put(self, data: Buffer, block: bool = True, timeout: float | None = None) -> None: ...
    def get(self, block: bool = True, timeout: float | None = None) -> bytes: ...
    def put_nowait(self, data: Buffer) -> None: ...
    def get_nowait(self) -> bytes: ...
    def put_many(self, items: Iterable[Buffer], block: bool = True,
                 timeout: float | None = None) -> None: ...
    def get_many(self, block: bool = True, timeout: float | None = None,
                 max_messages: int | None = None, max_bytes: int | None = None) -> list[bytes]: ...
    def reserve(self, nbytes: int, block: bool = True,
                timeout: float | None = None) -> AbstractContextManager[memoryview]: ...
    def recv_view(self, block: bool = True,
                  timeout: float | None = None) -> AbstractContextManager[memoryview]: ...


# multiprocessing's surface: a context whose classes are veskline's, and the
# module's own functions from a default context (see context.py).
from multiprocessing import (AuthenticationError as AuthenticationError,
                             BufferTooShort as BufferTooShort, Manager as Manager, Pipe as Pipe,
                             ProcessError as ProcessError, TimeoutError as TimeoutError,
                             active_children as active_children,
                             allow_connection_pickling as allow_connection_pickling,
                             cpu_count as cpu_count, current_process as current_process,
                             freeze_support as freeze_support,
                             get_all_start_methods as get_all_start_methods,
                             get_logger as get_logger, get_start_method as get_start_method,
                             log_to_stderr as log_to_stderr, parent_process as parent_process,
                             set_executable as set_executable,
                             set_forkserver_preload as set_forkserver_preload,
                             set_start_method as set_start_method)

from .context import Process as Process, get_context as get_context
from .sharedctypes import (Array as Array, RawArray as RawArray, RawValue as RawValue,
                           Value as Value)

__all__ += ["get_context", "Process", "Value", "Array", "RawValue", "RawArray", "Pipe", "Manager",
            "active_children", "current_process", "parent_process", "cpu_count", "freeze_support",
            "get_logger", "log_to_stderr", "allow_connection_pickling", "set_executable",
            "set_forkserver_preload", "get_start_method", "set_start_method",
            "get_all_start_methods", "ProcessError", "BufferTooShort", "AuthenticationError"]
