"""Crash soak for veskline.Pool: workers SIGKILLed at random while they run,
take and return tasks.

Rounds alternate retry_lost off and on. Each round maps tasks of random
length over a pool of 3 workers (0 to 3 ms; or, every other pair of rounds,
mostly trivial ones with a 5 ms one here and there, so that workers take
batches and give back the tasks queued behind a long one), through apply_async, map_async
and imap_unordered, while a killer thread SIGKILLs a random worker every few
milliseconds. Every task appends its id to a log (O_APPEND) when it starts.
Checked, for every task: its result ends exactly once (a value, or
WorkerLost); a value is right and its task started at least once; without
retry_lost a task starts at most once and a lost one is a task that started;
with retry_lost no task is lost. Nothing may hang (every get has a timeout),
and no name of the pool is left in /dev/shm at the end.

    python tests/soak/pool_soak.py --kills 60     # short, under a minute
"""

import argparse
import collections
import os
import random
import signal
import sys
import tempfile
import threading
import time

import veskline

LOG = None


def task(i, seconds):
    os.write(LOG, b"%d\n" % i)
    if seconds:
        time.sleep(seconds)
    return i * 3


def _open_log(path):
    global LOG
    LOG = os.open(path, os.O_WRONLY | os.O_APPEND)


def run_round(number, retry, kills_wanted, rng, log_path, quiet):
    open(log_path, "w").close()
    pool = veskline.Pool(3, initializer=_open_log, initargs=(log_path,), retry_lost=retry)
    names = [pool._core.tasks.name, pool._core.results.name]
    n = 600
    if number % 4 < 2:
        durations = [rng.choice((0, 0, 0.0005, 0.001, 0.003)) for _ in range(n)]
    else:
        durations = [0.005 if rng.random() < 0.03 else 0 for _ in range(n)]
    ends = collections.Counter()
    outcome = {}
    lock = threading.Lock()

    def settle(i, value):
        with lock:
            ends[i] += 1
            outcome[i] = value

    kills = 0
    stop = threading.Event()

    def killer():
        nonlocal kills
        while not stop.is_set() and kills < kills_wanted:
            time.sleep(rng.uniform(0.001, 0.02))
            workers = [p.pid for p in pool._pool]
            if workers:
                try:
                    os.kill(rng.choice(workers), signal.SIGKILL)
                    kills += 1
                except ProcessLookupError:
                    pass

    thread = threading.Thread(target=killer, daemon=True)
    thread.start()
    third = n // 3
    # apply_async: callbacks end each task.
    applied = [pool.apply_async(task, (i, durations[i]),
                                callback=lambda v, i=i: settle(i, v),
                                error_callback=lambda e, i=i: settle(i, e))
               for i in range(third)]
    # imap_unordered: a lost task raises at its place; iteration goes on.
    it = pool.imap_unordered(_task_star, [(i, durations[i]) for i in range(third, 2 * third)])
    got = 0
    while True:
        try:
            value = it.next(timeout=120)
        except StopIteration:
            break
        except veskline.WorkerLost as error:
            settle(("imap", got), error)
        else:
            settle(value // 3, value)
        got += 1
    # starmap_async, chunksize 1: one result, the first error.
    mapped = pool.starmap_async(task, [(i, durations[i]) for i in range(2 * third, n)], 1)
    try:
        values = mapped.get(timeout=120)
    except veskline.WorkerLost as error:
        mapped_error = error
        values = None
    else:
        mapped_error = None
    for result in applied:
        result.wait(120)
        assert result.ready(), "an apply_async result hangs"
    stop.set()
    thread.join()
    pool.close()
    pool.join()

    started = collections.Counter()
    with open(log_path) as log:
        for line in log:
            started[int(line)] += 1
    lost = [k for k, v in outcome.items() if isinstance(v, BaseException)]
    assert all(isinstance(outcome[k], veskline.WorkerLost) for k in lost), outcome
    assert all(count == 1 for count in ends.values()), "a result ended twice"
    assert len(ends) == 2 * third, f"{2 * third - len(ends)} results never ended"
    for k, v in outcome.items():
        if not isinstance(v, BaseException):
            assert started[k] >= 1 and v == 3 * k, (k, v)
    if retry:
        assert not lost and mapped_error is None, "a task was lost with retry_lost"
        assert values == [3 * i for i in range(2 * third, n)]
    else:
        assert all(count == 1 for count in started.values()), "a task started twice"
        if mapped_error is None:
            assert values == [3 * i for i in range(2 * third, n)]
    left = [name for name in names if os.path.exists("/dev/shm/" + name.lstrip("/"))
            or any(e.startswith(name.lstrip("/") + "~") for e in os.listdir("/dev/shm"))]
    assert not left, f"names left in /dev/shm: {left}"
    if not quiet:
        print(f"round {number}: retry_lost={retry} kills={kills} lost={len(lost)}"
              f"{' map failed' if mapped_error else ''} started={sum(started.values())}",
              flush=True)
    return kills


def _task_star(args):
    return task(*args)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--kills", type=int, default=60, help="kills in all")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    print(f"pool soak: {args.kills} kills, seed {seed}", flush=True)
    started = time.monotonic()
    done = 0
    number = 0
    with tempfile.TemporaryDirectory() as scratch:
        log_path = os.path.join(scratch, "started.log")
        while done < args.kills:
            done += run_round(number, number % 2 == 1, min(20, args.kills - done), rng,
                              log_path, args.quiet)
            number += 1
    print(f"pool soak: {done} kills in {number} rounds, {time.monotonic() - started:.1f} s: "
          "every task ended once, nothing hung, no name left", flush=True)


if __name__ == "__main__":
    sys.exit(main())
