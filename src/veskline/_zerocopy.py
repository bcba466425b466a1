"""Sending and receiving in place: the Python side of RingQueue.reserve()
and RingQueue.view() (veskline._native, reservation.cc and in_place.cc).

BytesQueue.reserve(n) hands out a writable memoryview inside the ring;
BytesQueue.recv_view() a read-only memoryview of the next message, claimed
by this process until the block ends. Queue.get_view() unpickles in place
(the codec, codec.cc): the object's large buffers (NumPy arrays,
PickleBuffer-aware types) are read-only views into the ring, valid while the
block lasts and for as long as anything still refers to them (the message
stays claimed until then).
"""

from ._native import decode_in_place, remove_side


class ObjectView:
    """`with queue.get_view() as obj:` the next object, its large buffers
    read in place."""

    __slots__ = ("_in_place", "_side")

    def __init__(self, in_place):
        self._in_place = in_place
        self._side = None

    def __enter__(self):
        try:
            obj, self._side = decode_in_place(self._in_place.__enter__())
        except BaseException:
            # Nothing was handed over (a decode failed, or a signal handler
            # raised): a message taken goes back to the queue.
            if self._in_place.held:
                self._in_place.give_back()
            raise
        return obj

    def __exit__(self, exc_type, exc, tb):
        try:
            return self._in_place.__exit__(exc_type, exc, tb)
        finally:
            side, self._side = self._side, None
            if side is not None and not self._in_place.held:
                remove_side(side)

    @property
    def held(self):
        """Whether the message is still claimed by this process."""
        return self._in_place.held
