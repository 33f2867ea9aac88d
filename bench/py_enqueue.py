"""Enqueue throughput seen from Python, and resident memory over many calls.

    py_enqueue.py [--jobs N] [--batch B] [--rounds R] [--pg-url URL] [--redis-url URL]
                  [--dir FOLDER] [--calls C] [--limits FILE]

Runs through the installed tarvel package, one caller thread:

- throughput: N single `enqueue` calls (one transaction each), then N jobs in
  `enqueue_batch` calls of B, the best of R rounds, on an SQLite file and on a
  PostgreSQL schema (TARVEL_TEST_PG_URL or --pg-url; skipped without either);
  beside each figure the store's own client's figure for the same row and its
  ratio, read from the file enqueue_bench --limits-out wrote (bench/run does);
  and on Redis (TARVEL_TEST_REDIS_URL or --redis-url; skipped without either),
  in a logical database of its own (REDIS_DATABASE, which must be empty),
  with the server exchanges per job: the read events the server processed
  over one more run (so only while nothing else uses the server);
- memory: the resident set size before and after C pairs of `enqueue` and
  `get_job` calls per store, read at the start, halfway and the end. Memory
  that native code loses per call shows as steady growth between the two
  halves; a flat second half means the calls leave nothing behind.

The SQLite file and the PostgreSQL schema are made for the run and removed,
and the Redis database is emptied afterwards.
"""
import argparse
import os
import sys
import tempfile
import time
import uuid

import urllib.parse

from py_stores import postgres_durability, psql, redis_cli, redis_durability, redis_reads, sqlite_durability
from tarvel._tarvel import PyQueue

PAYLOAD = bytes(64)
# The Redis database of the run (the test suites keep to 0 and 1).
REDIS_DATABASE = 7


def rss_kib():
    """Resident and peak resident set size of this process, in KiB."""
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0])
    return fields["VmRSS"], fields["VmHWM"]


LIMITS = {}


def read_limits(path):
    """(store, mode) -> jobs per second of the store's own client."""
    if not path or not os.path.exists(path):
        return {}
    limits = {}
    with open(path) as lines:
        for line in lines:
            store, _, rest = line.strip().partition(" ")
            mode, _, rate = rest.rpartition(" ")
            if mode:
                limits[(store, mode)] = float(rate)
    return limits


def report(store, mode, jobs, rate, durability):
    limit = LIMITS.get((store, mode))
    beside = f"{limit:>10.0f} {rate / limit:>6.2f}" if limit else f"{'-':>10} {'-':>6}"
    print(f"{store:<10} {mode:<12} {jobs:>7} {rate:>10.0f} {beside}   {durability}", flush=True)


def best_rate(rounds, jobs, work):
    best = 0.0
    for _ in range(rounds):
        start = time.perf_counter()
        work()
        best = max(best, jobs / (time.perf_counter() - start))
    return best


def throughput(queue, store, opt, durability):
    jobs, batch = opt.jobs, opt.batch

    def single():
        for _ in range(jobs):
            queue.enqueue("bench.task", PAYLOAD)

    def batched():
        for done in range(0, jobs, batch):
            n = min(batch, jobs - done)
            queue.enqueue_batch(["bench.task"] * n, [PAYLOAD] * n)

    report(store, "single", jobs, best_rate(opt.rounds, jobs, single), durability)
    report(store, f"batch of {batch}", jobs, best_rate(opt.rounds, jobs, batched), durability)
    return {"single": single, f"batch of {batch}": batched}


def memory(queue, store, calls):
    def pairs(n):
        for _ in range(n):
            queue.get_job(queue.enqueue("bench.task", PAYLOAD).id)

    pairs(1000)  # warm caches, pools and allocator arenas first
    rss0, _ = rss_kib()
    pairs(calls // 2)
    rss1, _ = rss_kib()
    pairs(calls - calls // 2)
    rss2, peak = rss_kib()
    print(f"{store:<10} memory: {calls} enqueue+get_job pairs: RSS {rss0 / 1024:.1f} MiB at start, "
          f"{rss1 / 1024:.1f} MiB halfway, {rss2 / 1024:.1f} MiB at end "
          f"(second half {(rss2 - rss1) * 1024 / max(1, calls - calls // 2):+.1f} bytes/pair); "
          f"peak {peak / 1024:.1f} MiB", flush=True)


def run_sqlite(opt):
    with tempfile.TemporaryDirectory(dir=opt.dir, prefix="tarvel-pybench-") as folder:
        path = os.path.join(folder, "bench.db")
        queue = PyQueue(db_path=path)
        durability = f"{sqlite_durability(path)}, pool of 8"
        throughput(queue, "sqlite", opt, durability)
        memory(queue, "sqlite", opt.calls)
        del queue


def run_postgres(opt):
    schema = f"pybench_{uuid.uuid4().hex[:12]}"
    try:
        queue = PyQueue(backend="postgres", db_url=opt.pg_url, schema=schema)
        durability = postgres_durability(opt.pg_url)
        throughput(queue, "postgres", opt, durability)
        memory(queue, "postgres", opt.calls)
        del queue
    finally:
        psql(opt.pg_url, f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def run_redis(opt):
    parts = urllib.parse.urlsplit(opt.redis_url)
    url = urllib.parse.urlunsplit((parts.scheme, parts.netloc, f"/{REDIS_DATABASE}", "", ""))
    if redis_cli(url, "DBSIZE") != "0":
        print(f"redis      skipped: database {REDIS_DATABASE} of the server is not empty")
        return
    try:
        queue = PyQueue(backend="redis", db_url=url)
        runs = throughput(queue, "redis", opt, redis_durability(url))
        exchanges = []
        for mode, work in runs.items():
            before = redis_reads(url)
            work()
            # redis-cli's own INFO is one read of its own.
            exchanges.append(f"{mode} {(redis_reads(url) - before - 1) / opt.jobs:.3f}")
        print(f"{'redis':<10} server exchanges per job (read events; a large pipeline takes several): "
              + ", ".join(exchanges), flush=True)
        memory(queue, "redis", opt.calls)
        del queue
    finally:
        redis_cli(url, "FLUSHDB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=5000)
    parser.add_argument("--batch", type=int, default=100)
    parser.add_argument("--pg-url", default=os.environ.get("TARVEL_TEST_PG_URL") or None)
    parser.add_argument("--redis-url", default=os.environ.get("TARVEL_TEST_REDIS_URL") or None)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--unique", type=int, default=0, help="enqueue_bench's own; ignored here")
    parser.add_argument("--same-due", action="store_true", help="dispatch_bench's own; ignored here")
    parser.add_argument("--limits", default=None)
    opt = parser.parse_args()
    opt.jobs, opt.batch, opt.calls = max(1, opt.jobs), max(1, opt.batch), max(2, opt.calls)
    opt.rounds = max(1, opt.rounds)
    LIMITS.update(read_limits(opt.limits))

    print(f"python {sys.version.split()[0]}, tarvel from {os.path.dirname(sys.modules['tarvel'].__file__)}")
    print(f"best of {opt.rounds} rounds; limit: the store's own client (enqueue_bench)")
    print(f"{'store':<10} {'mode':<12} {'jobs':>7} {'jobs/s':>10} {'limit/s':>10} {'ratio':>6}   durability")
    run_sqlite(opt)
    if opt.pg_url:
        run_postgres(opt)
    else:
        print("postgres   skipped: no --pg-url and no TARVEL_TEST_PG_URL")
    if opt.redis_url:
        run_redis(opt)
    else:
        print("redis      skipped: no --redis-url and no TARVEL_TEST_REDIS_URL")


if __name__ == "__main__":
    main()
