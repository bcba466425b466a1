"""veskline's synchronization primitives against multiprocessing's (forkserver
context), side by side in one run; prints ratios.

    python bench/sync.py            # about half a minute on 2 cores
    python bench/sync.py --quick

Uncontended calls: acquire+release of every lock-like primitive (the bound
methods called in a loop), Event.is_set(), Event.set() on a set event and
Semaphore.get_value(); nanoseconds per call as CPU time of the calling thread
(the best of the repeats), so other load on the machine does not count.
Round trip: Event.set() in one process to wait() returning in another, which
sets a second event back; the median over many turns, wall time.
"""

import argparse
import multiprocessing
import statistics
import time

import veskline

ACQUIRE_RELEASE = ["Lock", "RLock", "Semaphore", "BoundedSemaphore", "Condition"]


def per_call_ns(call_pair, n, repeats):
    """CPU nanoseconds per iteration of `first(); second()` (best of the repeats)."""
    first, second = call_pair
    best = float("inf")
    for _ in range(repeats):
        start = time.thread_time_ns()
        for _ in range(n):
            first()
            second()
        best = min(best, (time.thread_time_ns() - start) / n)
    return best


def per_single_call_ns(call, n, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.thread_time_ns()
        for _ in range(n):
            call()
        best = min(best, (time.thread_time_ns() - start) / n)
    return best


def echo(ping, pong, turns):
    for _ in range(turns):
        ping.wait()
        ping.clear()
        pong.set()


def round_trip_us(make_event, context, turns):
    ping, pong = make_event(), make_event()
    child = context.Process(target=echo, args=(ping, pong, turns))
    child.start()
    times = []
    for _ in range(turns):
        start = time.perf_counter()
        ping.set()
        pong.wait()
        pong.clear()
        times.append(time.perf_counter() - start)
    child.join(60)
    # The first turns include the child's start.
    return statistics.median(times[len(times) // 10:]) * 1e6


def row(label, ours, theirs, unit, better_when_lower=True):
    ratio = theirs / ours if better_when_lower else ours / theirs
    print(f"  {label:<38} veskline {ours:9.1f} {unit}   multiprocessing {theirs:9.1f} {unit}"
          f"   {ratio:5.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n, repeats, turns = (50_000, 5, 500) if args.quick else (200_000, 9, 3000)
    context = multiprocessing.get_context("forkserver")

    print("Uncontended calls (CPU ns per call; ratio: multiprocessing / veskline, higher is better)")
    for name in ACQUIRE_RELEASE:
        ours, theirs = getattr(veskline, name)(), getattr(context, name)()
        row(f"{name} acquire+release", per_call_ns((ours.acquire, ours.release), n, repeats),
            per_call_ns((theirs.acquire, theirs.release), n, repeats), "ns")
    ours, theirs = veskline.Event(), context.Event()
    row("Event.is_set()", per_single_call_ns(ours.is_set, n, repeats),
        per_single_call_ns(theirs.is_set, n, repeats), "ns")
    ours.set()
    theirs.set()
    row("Event.set() (already set)", per_single_call_ns(ours.set, n, repeats),
        per_single_call_ns(theirs.set, n // 10, repeats), "ns")
    ours, theirs = veskline.Semaphore(3), context.Semaphore(3)
    row("Semaphore.get_value()", per_single_call_ns(ours.get_value, n, repeats),
        per_single_call_ns(theirs.get_value, n, repeats), "ns")

    print("Across processes (median wall time; ratio: multiprocessing / veskline)")
    row("Event set -> wait -> set back", round_trip_us(veskline.Event, context, turns),
        round_trip_us(context.Event, context, turns), "us")


if __name__ == "__main__":
    main()
