"""End-to-end worker benchmark: one worker process (in-process pool) on a
SQLite file and on PostgreSQL.

  drain     N no-op jobs enqueued first, then drained: jobs per second from
            the first completion to the last
  pickup    single jobs into an idle worker: enqueue to task start, p50/p99
  memory    the worker's resident set at the start, halfway and the end of
            the drain

Usage: python bench/py_worker.py [--jobs N] [--pickups P] [--pg-url URL] [--dir D]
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

from tarvel._tarvel import PyQueue

WORKER = textwrap.dedent("""
    import json, sys, time
    from tarvel import Queue
    q = Queue(**json.loads(sys.argv[1]))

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

    q.run_worker()
""")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def run(label, open_args, jobs, pickups):
    queue = PyQueue(**open_args)
    watched = {}
    for start in range(0, jobs, 1000):
        n = min(1000, jobs - start)
        made = queue.enqueue_batch(["noop"] * n, [cloudpickle.dumps(((start + k, jobs), None)) for k in range(n)])
        for k, job in enumerate(made):
            if start + k in (0, jobs // 2, jobs - 1):
                watched[start + k] = job.id
    script = os.path.join(tempfile.mkdtemp(), "worker.py")
    with open(script, "w") as f:
        f.write(WORKER)
    proc = subprocess.Popen([sys.executable, script, json.dumps(open_args)])
    try:
        def complete():
            return queue.stats()["completed"]

        while complete() == 0:
            time.sleep(0.005)
        first = time.monotonic()
        while complete() < jobs:
            time.sleep(0.005)
        elapsed = time.monotonic() - first
        rates = jobs / elapsed if elapsed > 0 else float("inf")
        memory = [cloudpickle.loads(queue.get_job(watched[i]).result_bytes) for i in sorted(watched)]

        latencies = []
        for _ in range(pickups):
            time.sleep(0.5)  # the worker backs off to its longest idle interval
            job = queue.enqueue("stamp", cloudpickle.dumps(((time.time(),), None)))
            while queue.get_job(job.id).status != "complete":
                time.sleep(0.002)
            latencies.append(cloudpickle.loads(queue.get_job(job.id).result_bytes) * 1000)
    finally:
        proc.terminate()
        proc.wait()
    print(f"{label}: drain {jobs} no-op jobs: {rates:,.0f} jobs/s")
    print(f"{label}: pickup into an idle worker: p50 {percentile(latencies, 50):.1f} ms, "
          f"p99 {percentile(latencies, 99):.1f} ms ({pickups} jobs)")
    print(f"{label}: worker RSS at start/halfway/end: {' / '.join(f'{kb / 1024:.1f} MiB' for kb in memory)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=100000)
    parser.add_argument("--pickups", type=int, default=40)
    parser.add_argument("--pg-url", default=os.environ.get("TARVEL_TEST_PG_URL"))
    parser.add_argument("--batch", type=int, default=64, help="the worker's scheduler_batch_size")
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    folder = args.dir or tempfile.mkdtemp()
    print("store settings: SQLite WAL file with the store's defaults; PostgreSQL as given (the test server "
          f"runs with fsync off); workers = processors, scheduler_batch_size {args.batch}, poll interval 50 ms")
    common = {"scheduler_batch_size": args.batch}
    run("sqlite", {"db_path": os.path.join(folder, f"bench-{uuid.uuid4().hex}.db"), **common}, args.jobs,
        args.pickups)
    if args.pg_url:
        run("postgres", {"backend": "postgres", "db_url": args.pg_url, "schema": f"bench_{uuid.uuid4().hex[:12]}",
                         **common}, args.jobs, args.pickups)


if __name__ == "__main__":
    main()
