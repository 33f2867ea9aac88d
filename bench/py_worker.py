"""End-to-end worker benchmark: one worker process on a SQLite file and on
PostgreSQL.

  drain     N no-op jobs enqueued first, then drained by the in-process pool:
            jobs per second from the first completion to the last
  pickup    single jobs into an idle worker: enqueue to task start, p50/p99
  memory    the worker's resident set at the start, halfway and the end of
            the drain
  prefork   the drain again through run_worker(pool="prefork"): each job
            runs in one of C child interpreters

The worker script keeps its Queue and tasks at module level and starts the
worker only under `if __name__ == "__main__":`, since prefork children import
the same file under another module name; the store arguments reach it, and
its children, through TARVEL_BENCH_STORE.

Usage: python bench/py_worker.py [--jobs N] [--prefork-jobs M] [--children C]
                                 [--pickups P] [--pg-url URL] [--dir D]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import uuid

import cloudpickle

from py_stores import postgres_durability, psql, sqlite_durability
from tarvel._tarvel import PyQueue

WORKER = textwrap.dedent("""
    import json, os, sys, time
    from tarvel import Queue
    q = Queue(**json.loads(os.environ["TARVEL_BENCH_STORE"]))

    def rss_kb():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    @q.task("noop")
    def noop(i, n):
        if i in (0, n // 2, n - 1):
            return rss_kb()
        return None

    @q.task("stamp")
    def stamp(enqueued_at):
        return time.time() - enqueued_at

    if __name__ == "__main__":
        if sys.argv[1:] == ["prefork"]:
            q.run_worker(pool="prefork", app_path=os.path.abspath(__file__))
        else:
            q.run_worker()
""")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def enqueue_noops(queue, jobs):
    """Enqueues `jobs` no-op jobs; returns the ids of the three that report
    the worker's resident set (the first, the middle and the last)."""
    watched = {}
    for start in range(0, jobs, 1000):
        n = min(1000, jobs - start)
        made = queue.enqueue_batch(["noop"] * n, [cloudpickle.dumps(((start + k, jobs), None)) for k in range(n)])
        for k, job in enumerate(made):
            if start + k in (0, jobs // 2, jobs - 1):
                watched[start + k] = job.id
    return watched


def start_worker(open_args, *argv):
    script = os.path.join(tempfile.mkdtemp(), "worker.py")
    with open(script, "w") as f:
        f.write(WORKER)
    env = dict(os.environ, TARVEL_BENCH_STORE=json.dumps(open_args))
    return subprocess.Popen([sys.executable, script, *argv], env=env)


def drain_rate(queue, jobs):
    """Jobs per second from the first completion to the last."""
    def complete():
        return queue.stats()["completed"]

    while complete() == 0:
        time.sleep(0.005)
    first = time.monotonic()
    while complete() < jobs:
        time.sleep(0.005)
    elapsed = time.monotonic() - first
    return jobs / elapsed if elapsed > 0 else float("inf")


def stop_worker(proc):
    proc.terminate()
    proc.wait()


def run(label, open_args, jobs, pickups):
    queue = PyQueue(**open_args)
    watched = enqueue_noops(queue, jobs)
    proc = start_worker(open_args)
    try:
        rates = drain_rate(queue, jobs)
        memory = [cloudpickle.loads(queue.get_job(watched[i]).result_bytes) for i in sorted(watched)]

        latencies = []
        for _ in range(pickups):
            time.sleep(0.5)  # the worker backs off to its longest idle interval
            job = queue.enqueue("stamp", cloudpickle.dumps(((time.time(),), None)))
            while queue.get_job(job.id).status != "complete":
                time.sleep(0.002)
            latencies.append(cloudpickle.loads(queue.get_job(job.id).result_bytes) * 1000)
    finally:
        stop_worker(proc)
    print(f"{label}: drain {jobs} no-op jobs: {rates:,.0f} jobs/s")
    print(f"{label}: pickup into an idle worker: p50 {percentile(latencies, 50):.1f} ms, "
          f"p99 {percentile(latencies, 99):.1f} ms ({pickups} jobs)")
    print(f"{label}: worker RSS at start/halfway/end: {' / '.join(f'{kb / 1024:.1f} MiB' for kb in memory)}")


def run_prefork(label, open_args, jobs, children):
    """The drain through a prefork worker of `children` children, on a store
    of its own."""
    queue = PyQueue(**open_args)
    enqueue_noops(queue, jobs)
    proc = start_worker({**open_args, "workers": children}, "prefork")
    try:
        rate = drain_rate(queue, jobs)
    finally:
        stop_worker(proc)
    print(f"{label}: prefork drain {jobs} no-op jobs, {children} children: {rate:,.0f} jobs/s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=100000)
    parser.add_argument("--prefork-jobs", type=int, default=20000,
                        help="jobs for the prefork drain (each is a round trip to a child)")
    parser.add_argument("--children", type=int, default=os.cpu_count() or 1,
                        help="the prefork worker's child count (its workers setting)")
    parser.add_argument("--pickups", type=int, default=40)
    parser.add_argument("--pg-url", default=os.environ.get("TARVEL_TEST_PG_URL"))
    parser.add_argument("--batch", type=int, default=64, help="the worker's scheduler_batch_size")
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    folder = args.dir or tempfile.mkdtemp()
    print("store settings: SQLite WAL file with the store's defaults; PostgreSQL as given (the test server "
          f"runs with fsync off); workers = processors, scheduler_batch_size {args.batch}, poll interval 50 ms; "
          f"prefork: {args.children} children")
    common = {"scheduler_batch_size": args.batch}

    def sqlite_args():
        return {"db_path": os.path.join(folder, f"bench-{uuid.uuid4().hex}.db"), **common}

    first = sqlite_args()
    run("sqlite", first, args.jobs, args.pickups)
    print(f"sqlite: durability {sqlite_durability(first['db_path'])}")
    run_prefork("sqlite", sqlite_args(), args.prefork_jobs, args.children)
    if args.pg_url:
        schemas = [f"bench_{uuid.uuid4().hex[:12]}" for _ in range(2)]
        try:
            pg = [{"backend": "postgres", "db_url": args.pg_url, "schema": s, **common} for s in schemas]
            run("postgres", pg[0], args.jobs, args.pickups)
            print(f"postgres: durability {postgres_durability(args.pg_url)}")
            run_prefork("postgres", pg[1], args.prefork_jobs, args.children)
        finally:
            for s in schemas:
                psql(args.pg_url, f'DROP SCHEMA IF EXISTS "{s}" CASCADE')


if __name__ == "__main__":
    main()
