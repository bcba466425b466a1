"""Crash soak of veskline's synchronization primitives: workers SIGKILLed at
random while they hold and wait on a Lock, an RLock, a BoundedSemaphore, a
Semaphore, a Condition, an Event and a Barrier.

    python tests/soak/sync_soak.py --kills 300      # the short run of make soak-short (seconds)
    python tests/soak/sync_soak.py --kills 3000     # make soak (about a minute)

Workers loop over the primitives at random. Inside a lock's section a worker
writes its pid into a shared word and clears it on the way out; the next
acquirer that finds the word set must have `recovered` true and its writer
dead (else exclusion was violated or a takeover went unreported): every kill
inside a section is seen by the next acquisition, which must report it. Semaphore holders mark one of their slots the same way, and no
more live holders than units may ever be inside. Condition, Event and Barrier
waits must end (a barrier broken by a killed party is reset by whoever sees
it broken). At the end, with every worker gone, the semaphores must be back
at their initial values, the locks free, and nothing may have hung.
"""

from __future__ import annotations

import argparse
import mmap
import multiprocessing as mp
import os
import random
import signal
import sys
import tempfile
import threading
import time

import veskline

# Words of the shared board (int64 each).
LOCK_INSIDE, RLOCK_INSIDE, LOCK_REPORTS, RLOCK_REPORTS, VIOLATIONS, STOP = range(6)
SEM_SLOTS = 8       # words 8..9: BoundedSemaphore(2) holders; 10..12: Semaphore(3) holders
BOUNDED_UNITS, PLAIN_UNITS = 2, 3
WORDS = 16


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie (killed, not yet reaped) counts as dead.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def dies_soon(pid: int) -> bool:
    """Whether `pid` is gone within a second: the kernel hands a dead holder's lock on early in
    the process's exit, before it shows as a zombie."""
    deadline = time.monotonic() + 1.0
    while alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def violation(board, what: str) -> None:
    board[VIOLATIONS] += 1
    print(f"violation in {os.getpid()}: {what}", file=sys.stderr, flush=True)


def section(board, lock, inside: int, reports: int, name: str) -> None:
    """The body of a lock's section: checks the word the last holder left."""
    me = os.getpid()
    previous = board[inside]
    if previous != 0:
        if not lock.recovered:
            violation(board, f"{name}: found {previous} inside, takeover not reported")
        elif not dies_soon(previous):
            violation(board, f"{name}: {previous} is still inside (exclusion)")
        board[reports] += 1
    board[inside] = me
    time.sleep(random.random() * 0.002)
    if board[inside] != me:
        violation(board, f"{name}: another process entered while {me} was inside")
    board[inside] = 0


def hold_units(board, sem, first: int, units: int, name: str) -> None:
    me = os.getpid()
    if not sem.acquire(timeout=30):
        violation(board, f"{name}: no unit within 30 s")
        return
    live = [board[first + i] for i in range(units)
            if board[first + i] and not dies_soon(board[first + i])]
    if len(live) >= units:
        violation(board, f"{name}: {len(live)} live holders already inside: {live}")
    for i in range(units):
        if board[first + i] == 0 or not alive(board[first + i]):
            board[first + i] = me
            break
    time.sleep(random.random() * 0.002)
    for i in range(units):
        if board[first + i] == me:
            board[first + i] = 0
    sem.release()


def worker(path: str, objects, seed: int) -> None:
    lock, rlock, bounded, plain, cond, event, barrier = objects
    random.seed(seed)
    with open(path, "r+b") as f:
        board = memoryview(mmap.mmap(f.fileno(), WORDS * 8)).cast("q")
    while board[STOP] == 0:
        step = random.randrange(8)
        if step == 0:
            with lock:
                section(board, lock, LOCK_INSIDE, LOCK_REPORTS, "Lock")
        elif step == 1:
            depth = random.randint(1, 3)
            for _ in range(depth):
                rlock.acquire()
            section(board, rlock, RLOCK_INSIDE, RLOCK_REPORTS, "RLock")
            for _ in range(depth):
                rlock.release()
        elif step == 2:
            hold_units(board, bounded, SEM_SLOTS, BOUNDED_UNITS, "BoundedSemaphore")
        elif step == 3:
            hold_units(board, plain, SEM_SLOTS + BOUNDED_UNITS, PLAIN_UNITS, "Semaphore")
        elif step == 4:
            with cond:
                if random.random() < 0.5:
                    cond.wait(0.02)
                else:
                    cond.notify(random.randint(1, 2))
        elif step == 5:
            if random.random() < 0.5:
                event.wait(0.02)
            else:
                event.set() if random.random() < 0.5 else event.clear()
        else:
            try:
                barrier.wait(timeout=0.5)
            except threading.BrokenBarrierError:
                barrier.reset()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kills", type=int, default=60)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    ctx = mp.get_context("fork")

    objects = (veskline.Lock(), veskline.RLock(), veskline.BoundedSemaphore(BOUNDED_UNITS),
               veskline.Semaphore(PLAIN_UNITS), veskline.Condition(), veskline.Event(),
               veskline.Barrier(2))
    fd, path = tempfile.mkstemp(prefix="vl-sync-soak-")
    os.ftruncate(fd, WORDS * 8)
    os.close(fd)
    with open(path, "r+b") as f:
        board = memoryview(mmap.mmap(f.fileno(), WORDS * 8)).cast("q")

    def start(n: int):
        proc = ctx.Process(target=worker, args=(path, objects, seed + n), daemon=True)
        proc.start()
        return proc

    workers = [start(i) for i in range(args.workers)]
    kills = 0
    begun = time.monotonic()
    try:
        while kills < args.kills:
            time.sleep(random.random() * 0.03)
            index = random.randrange(len(workers))
            victim = workers[index]
            victim.kill()
            victim.join(10)
            kills += 1
            workers[index] = start(args.workers + kills)
        board[STOP] = 1
        for proc in workers:
            proc.join(60)
            if proc.is_alive():
                print(f"worker {proc.pid} hung", file=sys.stderr)
                proc.kill()
                board[VIOLATIONS] += 1
        lock, rlock, bounded, plain = objects[:4]
        # The last takeovers, if a worker died inside with nobody after it.
        for primitive, inside, reports, name in ((lock, LOCK_INSIDE, LOCK_REPORTS, "Lock"),
                                                 (rlock, RLOCK_INSIDE, RLOCK_REPORTS, "RLock")):
            if not primitive.acquire(timeout=10):
                print(f"{name} not free at the end", file=sys.stderr)
                board[VIOLATIONS] += 1
                continue
            section(board, primitive, inside, reports, name)
            primitive.release()
        reports = board[LOCK_REPORTS] + board[RLOCK_REPORTS]
        if reports > kills:
            print(f"{reports} takeovers reported for {kills} kills", file=sys.stderr)
            board[VIOLATIONS] += 1
        deadline = time.monotonic() + 10
        while (bounded.get_value(), plain.get_value()) != (BOUNDED_UNITS, PLAIN_UNITS):
            if time.monotonic() > deadline:
                print(f"semaphores at {bounded.get_value()}, {plain.get_value()} once every "
                      f"holder is gone", file=sys.stderr)
                board[VIOLATIONS] += 1
                break
            time.sleep(0.01)
        violations = board[VIOLATIONS]
        print(f"sync soak: {kills} kills ({reports} inside a lock's section, each reported by "
              f"the next holder), {time.monotonic() - begun:.1f} s, "
              f"seed {seed}: {'ok' if violations == 0 else f'{violations} violations'}")
        return 0 if violations == 0 else 1
    finally:
        board[STOP] = 1
        for proc in workers:
            if proc.is_alive():
                proc.kill()
        for primitive in objects:
            primitive.close()
        del board
        os.unlink(path)


if __name__ == "__main__":
    sys.exit(main())
