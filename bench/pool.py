"""veskline.Pool against multiprocessing.Pool, in one run; prints ratios.

    python bench/pool.py            # about a minute on 2 cores
    python bench/pool.py --quick

Both pools: two workers, forkserver. Trivial tasks through map() and
imap_unordered() at chunksize 1, 8 and 64 (tasks/s, best of the repeats,
after a warm-up); map() over 1 MiB NumPy arrays, argument and result
(arrays/s); how long the 2,000 short tasks of a stream with one 0.5 s task
in its middle take to be done (those behind the long one in a worker's batch
must not wait for it); how long after a worker's SIGKILL the result of its task raises
(multiprocessing.Pool's never does: shown with a timeout); and how many of
1,000 trivial tasks queued behind a long one are cancelled by
ProcessPoolExecutor.shutdown(cancel_futures=True) and by Pool.terminate().
"""

import argparse
import concurrent.futures
import multiprocessing
import multiprocessing.pool
import os
import signal
import statistics
import sys
import time

import veskline

try:
    import numpy
except ImportError:
    numpy = None


def noop(x):
    return x


def double(array):
    return array * 2


def touch(path):
    open(path, "w").close()


def tasks_per_second(pool_type, method, chunksize, n, repeats):
    with pool_type(2, context=multiprocessing.get_context("forkserver")) as pool:
        list(pool.map(noop, range(2000), chunksize=chunksize))  # workers up
        run = getattr(pool, method)
        best = 0.0
        for _ in range(repeats):
            started = time.perf_counter()
            for _ in run(noop, range(n), chunksize=chunksize):
                pass
            best = max(best, n / (time.perf_counter() - started))
    return best


def arrays_per_second(pool_type, n, repeats):
    arrays = [numpy.full(1 << 17, i, dtype=numpy.float64) for i in range(n)]  # 1 MiB each
    with pool_type(2, context=multiprocessing.get_context("forkserver")) as pool:
        pool.map(double, arrays[:4], chunksize=1)
        best = 0.0
        for _ in range(repeats):
            started = time.perf_counter()
            out = pool.map(double, arrays, chunksize=1)
            best = max(best, n / (time.perf_counter() - started))
            assert out[-1][0] == 2 * (n - 1)
    return best


LONG_SECONDS = 0.5


def short_or_long(x):
    if x is None:
        time.sleep(LONG_SECONDS)
    return x


def behind_a_long_one_ms(pool_type, n, repeats):
    """Milliseconds until the n short tasks of a stream with one long task in
    the middle are all done (best of the repeats): the long one must not
    hold short ones that another worker could run."""
    items = list(range(n)) + [None] + list(range(n, 2 * n))
    best = None
    with pool_type(2, context=multiprocessing.get_context("forkserver")) as pool:
        pool.map(noop, range(4000), chunksize=1)  # workers up, batches learnt
        for _ in range(repeats):
            started = time.perf_counter()
            left = 2 * n
            for value in pool.imap_unordered(short_or_long, items):
                if value is not None:
                    left -= 1
                    if left == 0:
                        took = time.perf_counter() - started
            best = took if best is None else min(best, took)
    return best * 1e3


def lost_result_ms(pool_type, rounds, timeout):
    """Median time from a worker's SIGKILL to its task's result raising;
    None when it did not within the timeout."""
    times = []
    for _ in range(rounds):
        pool = pool_type(2, context=multiprocessing.get_context("forkserver"))
        try:
            pool.map(noop, range(10))
            result = pool.apply_async(time.sleep, (30,))
            time.sleep(0.2)  # a worker has taken it
            pids = [p.pid for p in pool._pool]
            killed = time.perf_counter()
            for pid in pids:
                os.kill(pid, signal.SIGKILL)
            try:
                result.get(timeout)
            except multiprocessing.TimeoutError:
                # multiprocessing's terminate() would wait for ever too, on
                # the task queue's lock a killed worker may hold: leave it.
                pool._terminate.cancel()
                for process in pool._pool:
                    process.kill()
                return None
            except Exception:
                times.append(time.perf_counter() - killed)
            pool.terminate()
            pool.join()
        except BaseException:
            pool.terminate()
            raise
    return statistics.median(times) * 1e3


def cancelled_behind_a_long_one(kind, n, scratch):
    os.makedirs(scratch, exist_ok=True)
    context = multiprocessing.get_context("forkserver")
    started = os.path.join(scratch, "started")
    if kind.endswith("executor"):
        executor_type = (veskline.ProcessPoolExecutor if kind.startswith("veskline")
                         else concurrent.futures.ProcessPoolExecutor)
        executor = executor_type(1, mp_context=context)
        executor.submit(touch, started).result()
        executor.submit(time.sleep, 0.5)
        time.sleep(0.1)
        futures = [executor.submit(noop, i) for i in range(n)]
        executor.shutdown(wait=True, cancel_futures=True)
        return sum(f.cancelled() for f in futures)
    pool_type = veskline.Pool if kind.startswith("veskline") else multiprocessing.pool.Pool
    pool = pool_type(1, context=context)
    pool.apply(touch, (started,))
    pool.apply_async(time.sleep, (0.5,))
    time.sleep(0.1)
    results = [pool.apply_async(touch, (os.path.join(scratch, f"t{i}"),)) for i in range(n)]
    pool.terminate()
    pool.join()
    ran = sum(name.startswith("t") for name in os.listdir(scratch))
    for name in os.listdir(scratch):
        os.unlink(os.path.join(scratch, name))
    del results
    return n - ran


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n = 20000 if args.quick else 60000
    repeats = 2 if args.quick else 3
    print(f"veskline.Pool vs multiprocessing.Pool, 2 workers (forkserver), CPython "
          f"{sys.version.split()[0]}")
    print(f"{'':34}{'veskline':>14}{'multiprocessing':>18}{'ratio':>8}")
    for method in ("map", "imap_unordered"):
        for chunksize in (1, 8, 64):
            ours = tasks_per_second(veskline.Pool, method, chunksize, n, repeats)
            theirs = tasks_per_second(multiprocessing.pool.Pool, method, chunksize, n, repeats)
            print(f"{method + ' tasks/s, chunksize ' + str(chunksize):34}{ours:14,.0f}"
                  f"{theirs:18,.0f}{ours / theirs:7.1f}x", flush=True)
    if numpy is not None:
        count = 100 if args.quick else 300
        ours = arrays_per_second(veskline.Pool, count, repeats)
        theirs = arrays_per_second(multiprocessing.pool.Pool, count, repeats)
        print(f"{'map 1 MiB arrays/s':34}{ours:14,.0f}{theirs:18,.0f}{ours / theirs:7.1f}x",
              flush=True)
    else:
        print("map 1 MiB arrays/s: numpy is not installed")
    ours = behind_a_long_one_ms(veskline.Pool, 1000, repeats)
    theirs = behind_a_long_one_ms(multiprocessing.pool.Pool, 1000, repeats)
    print(f"{'2,000 short around a 0.5 s task':34}{ours:11.0f} ms{theirs:15.0f} ms"
          f"{theirs / ours:7.1f}x", flush=True)
    ours = lost_result_ms(veskline.Pool, 3 if args.quick else 7, 10)
    theirs = lost_result_ms(multiprocessing.pool.Pool, 1, 3)
    print(f"{'SIGKILLed worker: result raises':34}{ours:11.1f} ms"
          f"{'never (3 s timeout)' if theirs is None else f'{theirs:.1f} ms':>21}", flush=True)
    scratch = os.path.join("build", f"bench-pool-{os.getpid()}")
    for kind in ("executor", "pool"):
        ours = cancelled_behind_a_long_one("veskline " + kind, 1000, scratch)
        theirs = cancelled_behind_a_long_one("cpython " + kind, 1000, scratch)
        what = ("shutdown(cancel_futures=True)" if kind == "executor"
                else "Pool.terminate()")
        print(f"{what + ' cancels, of 1000':34}{ours:14,}{theirs:18,}", flush=True)
    os.rmdir(scratch)


if __name__ == "__main__":
    main()
