"""Shared values: veskline.Value against multiprocessing.Value, side by side.

    python bench/values.py [--adds N] [--repeats N]

Two processes (the forkserver context of each) add 1 to one Value('q') under
get_lock(), `adds` times each, at the same time:

    with counter.get_lock():
        counter.value += 1

Reports increments per second (median of the repeats, turn about), the ratio,
and whether every total came out exact (2 x adds).
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import statistics
import time

import veskline


def adder(counter, start, adds, done):
    start.wait()
    for _ in range(adds):
        with counter.get_lock():
            counter.value += 1
    done.put(None)


def one_run(ctx, adds: int) -> tuple[float, bool]:
    # The start signal and the done queue are multiprocessing's for both
    # subjects, so only the Value differs.
    helper = mp.get_context("forkserver")
    counter = ctx.Value("q", 0)
    start, done = helper.Event(), helper.Queue()
    workers = [helper.Process(target=adder, args=(counter, start, adds, done)) for _ in range(2)]
    for w in workers:
        w.start()
    time.sleep(0.2)  # both started and waiting
    began = time.perf_counter()
    start.set()
    for _ in workers:
        done.get(timeout=600)
    elapsed = time.perf_counter() - began
    for w in workers:
        w.join()
    exact = counter.value == 2 * adds
    if hasattr(counter, "close"):
        counter.close()
    return 2 * adds / elapsed, exact


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--adds", type=int, default=200_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    subjects = {"veskline": veskline.get_context("forkserver"),
                "multiprocessing": mp.get_context("forkserver")}
    rates: dict[str, list[float]] = {name: [] for name in subjects}
    exact = True
    for _ in range(args.repeats):
        for name, ctx in subjects.items():
            rate, ok = one_run(ctx, args.adds)
            rates[name].append(rate)
            exact = exact and ok
    print(f"Value('q') += 1 under get_lock(), 2 processes x {args.adds:,} adds, "
          f"forkserver, median of {args.repeats}:")
    medians = {name: statistics.median(r) for name, r in rates.items()}
    for name, rate in medians.items():
        print(f"  {name:<16} {rate / 1e3:9.0f}k increments/s")
    print(f"  veskline / multiprocessing: {medians['veskline'] / medians['multiprocessing']:.2f}x; "
          f"totals {'all exact' if exact else 'NOT EXACT'}")
    if not exact:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
