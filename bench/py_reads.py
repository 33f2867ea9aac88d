"""Read benchmark: the workflow tracker's two big reads, timed through the
extension as the tracker calls them, on PostgreSQL and on Redis (and SQLite
with --stores).

  detail-N   get_workflow_run_detail of a run of N nodes (the run and every
             node, as one tracker pass reads it)
  jobs-N     get_jobs of N job ids (the jobs of a run's open nodes), all of
             them pending jobs of that run

The run is a wide graph (one root, N-1 steps after it) submitted with no
worker running, so nothing changes while it is read. Each read is repeated
(--rounds, after one untimed read) and the stores take turns round by round,
so that a change of load falls on all of them alike. Per read: the median and
the best time of one call, in milliseconds.

PostgreSQL runs with --pg-url (or TARVEL_TEST_PG_URL) in a schema of its own;
Redis with --redis-url (or TARVEL_TEST_REDIS_URL) in its logical database
REDIS_DATABASE, which must be empty and is emptied afterwards.

Usage: python bench/py_reads.py [--nodes N,N,...] [--jobs N,N,...] [--rounds R]
                                [--stores S,S,...] [--pg-url URL] [--redis-url URL]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from py_stores import RedisClient, postgres_durability, psql, redis_durability, sqlite_durability  # noqa: E402

from tarvel import Queue  # noqa: E402

REDIS_DATABASE = 10


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def submit_wide(queue, nodes):
    flow = queue.workflow(f"bench-reads-{nodes}")
    flow.step("root", "noop")
    for i in range(nodes - 1):
        flow.step(f"s{i}", "noop", after=["root"])
    return flow.submit().run_id


class Subject:
    """One store with its runs submitted: the reads to time on it."""

    def __init__(self, name, open_args, node_counts):
        self.name = name
        self.queue = Queue(**open_args)
        self.queue.task("noop")(lambda: None)
        native = self.queue.native
        self.runs = {n: submit_wide(self.queue, n) for n in node_counts}
        _, nodes = native.get_workflow_run_detail(self.runs[max(node_counts)])
        self.job_ids = [node.job_id for node in nodes if node.job_id]

    def reads(self, node_counts, job_counts):
        native = self.queue.native
        out = []
        for n in node_counts:
            run_id = self.runs[n]
            out.append((f"detail-{n}", lambda run_id=run_id: native.get_workflow_run_detail(run_id)))
        for n in job_counts:
            ids = self.job_ids[:n]
            if len(ids) < n:
                raise SystemExit(f"jobs-{n}: the largest run has only {len(self.job_ids)} jobs")
            out.append((f"jobs-{n}", lambda ids=ids: native.get_jobs(ids)))
        return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", default="1000,5000,10000")
    parser.add_argument("--jobs", default="500,5000")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--stores", default="postgres,redis")
    parser.add_argument("--pg-url", default=os.environ.get("TARVEL_TEST_PG_URL"))
    parser.add_argument("--redis-url", default=os.environ.get("TARVEL_TEST_REDIS_URL"))
    opt = parser.parse_args()
    node_counts = [int(n) for n in opt.nodes.split(",") if n]
    job_counts = [int(n) for n in opt.jobs.split(",") if n]
    stores = opt.stores.split(",")
    print(f"py_reads: load average {load_average()}", flush=True)

    cleanups = []
    subjects = []
    folder = tempfile.TemporaryDirectory()
    cleanups.append(folder.cleanup)
    try:
        for store in stores:
            if store == "sqlite":
                path = os.path.join(folder.name, "reads.db")
                subjects.append((Subject(store, {"db_path": path}, node_counts), sqlite_durability(path)))
            elif store == "postgres":
                if not opt.pg_url:
                    raise SystemExit("postgres: no --pg-url and no TARVEL_TEST_PG_URL")
                schema = f"bench_{uuid.uuid4().hex[:12]}"
                cleanups.append(lambda schema=schema: psql(opt.pg_url, f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'))
                args = {"backend": "postgres", "db_url": opt.pg_url, "schema": schema}
                subjects.append((Subject(store, args, node_counts), postgres_durability(opt.pg_url)))
            elif store == "redis":
                if not opt.redis_url:
                    raise SystemExit("redis: no --redis-url and no TARVEL_TEST_REDIS_URL")
                parts = urllib.parse.urlsplit(opt.redis_url)
                url = urllib.parse.urlunsplit((parts.scheme, parts.netloc, f"/{REDIS_DATABASE}", "", ""))
                server = RedisClient(url)
                if server.call("DBSIZE") != 0:
                    raise SystemExit(f"redis: database {REDIS_DATABASE} of the server is not empty")

                def flush(server=server):
                    server.call("FLUSHDB")
                    server.close()
                cleanups.append(flush)
                subjects.append((Subject(store, {"backend": "redis", "db_url": url}, node_counts),
                                 redis_durability(url)))
            else:
                raise SystemExit(f"unknown store {store!r}")

        timings = {}
        plans = [(subject, subject.reads(node_counts, job_counts)) for subject, _ in subjects]
        for subject, reads in plans:
            for _, read in reads:
                read()
        for _ in range(opt.rounds):
            for subject, reads in plans:
                for name, read in reads:
                    start = time.perf_counter()
                    read()
                    timings.setdefault((subject.name, name), []).append(time.perf_counter() - start)

        for subject, settings in subjects:
            print(f"{subject.name}: {settings}", flush=True)
            for name, _ in subject.reads(node_counts, job_counts):
                times = timings[(subject.name, name)]
                print(f"  {name:12} median {statistics.median(times) * 1000:8.2f} ms"
                      f"  best {min(times) * 1000:8.2f} ms", flush=True)
    finally:
        for cleanup in reversed(cleanups):
            cleanup()
    print(f"py_reads: load average {load_average()}", flush=True)


if __name__ == "__main__":
    main()
