"""Workflow benchmark: from submission to completion through run_worker, with
no-op tasks, on a SQLite file, on PostgreSQL and on Redis.

  wide      a 1,000-node graph: one root, 998 steps after it, one step after
            all of them
  fan-out   a source step returning 1,000 items, a fan-out of 1,000 children
            over it, and a step receiving their results
  fan-5k    the same with 5,000 children, and fan-10k with 10,000 (--fan-outs
            chooses the child counts; the time of the largest over that of
            the others shows how a fan-out's cost grows with its children)

Each run is on a store of its own, with one worker in this process at the
queue's defaults but for `workers` (--workers, default 8). The run is
submitted once the worker has started and is idle, as a run submitted to a
working queue is (the plain-job drain of py_worker.py likewise leaves the
worker's start out). Per run: seconds from submit() to the run's completed
state, and nodes per second.

PostgreSQL runs with --pg-url (or TARVEL_TEST_PG_URL), each run in a schema of
its own; Redis with --redis-url (or TARVEL_TEST_REDIS_URL), in its logical
database REDIS_DATABASE, which must be empty and is emptied after each run.

Usage: python bench/py_workflows.py [--workers W] [--fan-outs N,N,...] [--stores S,S,...]
                                    [--pg-url URL] [--redis-url URL] [--dir D]
"""
import argparse
import os
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from py_stores import RedisClient, postgres_durability, psql, redis_durability, sqlite_durability  # noqa: E402

from tarvel import Queue  # noqa: E402

SIZE = 1000
# The benchmark's logical database of the Redis server.
REDIS_DATABASE = 9
# Seconds the worker runs, idle, before the run is submitted.
WARM_UP_S = 0.5


def noop(*args, **kwargs):
    return None


def wide(queue):
    flow = queue.workflow("bench-wide")
    flow.step("root", "noop")
    for i in range(SIZE - 2):
        flow.step(f"s{i}", "noop", after=["root"])
    flow.step("sink", "noop", after=[f"s{i}" for i in range(SIZE - 2)])
    return flow, SIZE


def fan_out(children):
    def shape(queue):
        queue.task("items")(lambda: list(range(children)))
        flow = queue.workflow("bench-fan-out")
        flow.step("source", "items")
        flow.fan_out("each", "noop", over="source")
        flow.step("gather", "noop", after=["each"])
        return flow, children + 3
    return shape


def shape_name(children):
    return "fan-out" if children == SIZE else f"fan-{children // 1000}k"


def measure(open_args, workers, shape):
    queue = Queue(workers=workers, **open_args)
    queue.task("noop")(noop)
    flow, node_count = shape(queue)
    finished = {}

    def submit_and_watch():
        try:
            time.sleep(WARM_UP_S)
            finished["started"] = time.monotonic()
            finished["run"] = flow.submit()
            # The run's own record, not its status (which reads every node):
            # a watcher reading 10,000 nodes every 10 ms would load the store
            # it measures.
            while queue.native.list_workflow_runs_after(definition_name=flow.name, state="running", limit=1)[0]:
                time.sleep(0.01)
            finished["at"] = time.monotonic()
        finally:
            queue.request_shutdown()

    watcher = threading.Thread(target=submit_and_watch, daemon=True)
    watcher.start()
    queue.run_worker()
    watcher.join()
    seconds = finished["at"] - finished["started"]
    state = queue.workflow_status(finished["run"]).state
    return state, seconds, node_count / seconds


def report(store, settings, results):
    print(f"{store}: {settings} (load average {load_average()})", flush=True)
    for name, (state, seconds, rate) in results:
        print(f"  {name:8} {state:10} {seconds:8.2f} s  {rate:9.0f} nodes/s", flush=True)


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def on_redis(url, workers, shapes):
    parts = urllib.parse.urlsplit(url)
    url = urllib.parse.urlunsplit((parts.scheme, parts.netloc, f"/{REDIS_DATABASE}", "", ""))
    server = RedisClient(url)
    try:
        if server.call("DBSIZE") != 0:
            print(f"redis: skipped: database {REDIS_DATABASE} of the server is not empty", flush=True)
            return
        results = []
        for name, shape in shapes:
            try:
                results.append((name, measure({"backend": "redis", "db_url": url}, workers, shape)))
            finally:
                server.call("FLUSHDB")
        report("redis", f"workers={workers} {redis_durability(url)}", results)
    finally:
        server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--pg-url", default=os.environ.get("TARVEL_TEST_PG_URL"))
    parser.add_argument("--redis-url", default=os.environ.get("TARVEL_TEST_REDIS_URL"))
    parser.add_argument("--fan-outs", default=f"{SIZE}",
                        help="the child counts of the fan-out runs, comma-separated (e.g. 1000,5000,10000)")
    parser.add_argument("--stores", default="sqlite,postgres,redis")
    parser.add_argument("--dir", default=None)
    opt = parser.parse_args()
    shapes = [("wide", wide)] + [(shape_name(int(n)), fan_out(int(n))) for n in opt.fan_outs.split(",") if n]
    stores = set(opt.stores.split(","))
    print(f"py_workflows: load average {load_average()}", flush=True)

    if "sqlite" in stores:
        with tempfile.TemporaryDirectory(dir=opt.dir) as folder:
            results = []
            for name, shape in shapes:
                path = os.path.join(folder, f"{name}.db")
                results.append((name, measure({"db_path": path}, opt.workers, shape)))
            report("sqlite", f"workers={opt.workers} {sqlite_durability(path)}", results)

    if "postgres" not in stores:
        pass
    elif opt.pg_url:
        results = []
        for name, shape in shapes:
            schema = f"bench_{uuid.uuid4().hex[:12]}"
            try:
                args = {"backend": "postgres", "db_url": opt.pg_url, "schema": schema}
                results.append((name, measure(args, opt.workers, shape)))
            finally:
                psql(opt.pg_url, f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
        report("postgres", f"workers={opt.workers} {postgres_durability(opt.pg_url)}", results)
    else:
        print("postgres: skipped: no --pg-url and no TARVEL_TEST_PG_URL", flush=True)

    if "redis" not in stores:
        pass
    elif opt.redis_url:
        on_redis(opt.redis_url, opt.workers, shapes)
    else:
        print("redis: skipped: no --redis-url and no TARVEL_TEST_REDIS_URL", flush=True)
    print(f"py_workflows: load average {load_average()}", flush=True)


if __name__ == "__main__":
    main()
