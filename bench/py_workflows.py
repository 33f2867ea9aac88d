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
submitted once the worker has started and been idle for --idle seconds
(default 0.5; a few seconds are a queue that idled before the run, whose
statements the server may have planned on its empty tables), as a run
submitted to a working queue is (the plain-job drain of py_worker.py likewise leaves the
worker's start out). Per run: seconds from submit() to the run's completed
state, and nodes per second.

PostgreSQL runs with --pg-url (or TARVEL_TEST_PG_URL), each run in a schema of
its own; Redis with --redis-url (or TARVEL_TEST_REDIS_URL), in its logical
database REDIS_DATABASE, which must be empty and is emptied after each run.

--plain N first drains N plain no-op jobs on each store as py_worker.py's
drain does (one worker process at the queue's defaults, batch 1, jobs/s from
the first job's completion to the last one's), and shows each workflow's
rate as a share of that drain's ("x plain").

--timeline N runs one fan-out of N children per store instead and prints
where its time goes: when the source step's job, the children's jobs and
the gathering step's job were made, started and ended, and when the tracker
recorded their nodes (from the jobs' and nodes' own timestamps, read after
the run), the children's rates per slice of time, and every tracker pass
with the store calls it made (count, milliseconds, rows).

Usage: python bench/py_workflows.py [--workers W] [--fan-outs N,N,...] [--stores S,S,...] [--idle S]
                                    [--plain N] [--pg-url URL] [--redis-url URL] [--dir D] [--timeline N]
"""
import argparse
import ctypes
import os
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from py_stores import RedisClient, postgres_durability, psql, redis_durability, sqlite_durability  # noqa: E402
import py_worker  # noqa: E402

import tarvel.workflows  # noqa: E402
from tarvel import Queue  # noqa: E402

SIZE = 1000
# The benchmark's logical database of the Redis server.
REDIS_DATABASE = 9
# Seconds the worker runs, idle, before the run is submitted (--idle).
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


def measure(open_args, workers, shape, timeline=False, server_pids=()):
    timeline = Timeline(server_pids) if timeline else None
    if timeline is not None:
        timeline.install()
    try:
        return _measure(open_args, workers, shape, timeline)
    finally:
        if timeline is not None:
            timeline.uninstall()


def _measure(open_args, workers, shape, timeline):
    queue = Queue(workers=workers, **open_args)
    queue.task("noop")(noop)
    flow, node_count = shape(queue)
    finished = {}

    def submit_and_watch():
        try:
            time.sleep(WARM_UP_S)
            finished["started"] = time.monotonic()
            finished["started_wall"] = time.time()
            if timeline is not None:
                _name_thread()
                timeline.sample()
            finished["run"] = flow.submit()
            # The run's own record, not its status (which reads every node):
            # a watcher reading 10,000 nodes every 10 ms would load the store
            # it measures.
            while queue.native.list_workflow_runs_after(definition_name=flow.name, state="running", limit=1)[0]:
                time.sleep(0.01)
            finished["at"] = time.monotonic()
            if timeline is not None:
                timeline.sample()
        finally:
            queue.request_shutdown()

    watcher = threading.Thread(target=submit_and_watch, name="watcher", daemon=True)
    watcher.start()
    queue.run_worker()
    watcher.join()
    seconds = finished["at"] - finished["started"]
    state = queue.workflow_status(finished["run"]).state
    if timeline is not None:
        timeline.show(queue, finished["run"].run_id, finished["started_wall"])
    return state, seconds, node_count / seconds


class _TimedNative:
    """The tracker's native queue, timing each call it makes."""

    def __init__(self, native, calls):
        self._native = native
        self._calls = calls

    def __getattr__(self, name):
        found = getattr(self._native, name)
        if not callable(found):
            return found

        def timed(*args, **kwargs):
            _name_thread()
            began = time.time()
            out = None
            try:
                out = found(*args, **kwargs)
                return out
            finally:
                self._calls.append((name, began, time.time(), _rows(name, args, out)))
        return timed


_named = threading.local()


def _name_thread():
    """Gives the calling Python thread its name in the system (15 bytes),
    once, so that its CPU time is told apart from the others'."""
    if not getattr(_named, "done", False):
        _named.done = True
        name = threading.current_thread().name.removeprefix("tarvel-")[:15]
        ctypes.CDLL(None).prctl(15, name.encode(), 0, 0, 0)  # PR_SET_NAME


def _rows(name, args, out):
    """The rows a store call read or wrote, as far as its arguments and
    answer show them."""
    if name == "get_workflow_run_detail" and out is not None:
        return len(out[1])
    for arg in args:
        if isinstance(arg, (list, tuple)):
            return len(arg)
    return None


def _cpu_of(pid, tid=None):
    """CPU seconds (user + system) of a process, or of one of its threads."""
    path = f"/proc/{pid}/stat" if tid is None else f"/proc/{pid}/task/{tid}/stat"
    try:
        with open(path) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _thread_cpu():
    """This process's CPU seconds by thread name (digits dropped, so a
    pool's threads count together)."""
    by_name = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm:
                name = comm.read().strip().rstrip("0123456789-_") or "?"
        except OSError:
            continue
        by_name[name] = by_name.get(name, 0.0) + _cpu_of("self", tid)
    return by_name


def _server_cpu(pids):
    """CPU seconds of the server processes: each pid given and its children."""
    if not pids:
        return 0.0
    total = 0.0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if int(entry) in pids or parent in pids:
            total += _cpu_of(entry)
    return total


class Timeline:
    """Where one run's time goes: the tracker's passes and store calls as
    they happen, the jobs' and nodes' timestamps after the run."""

    def __init__(self, server_pids=()):
        self.calls = []
        self.passes = []
        self.server_pids = set(server_pids)
        self.samples = []
        self._saved = None

    def sample(self):
        self.samples.append((time.monotonic(), _thread_cpu(), _server_cpu(self.server_pids)))

    def install(self):
        tracker = tarvel.workflows.WorkflowTracker
        init, run_once = tracker.__init__, tracker.run_once
        timeline = self

        def timed_init(self, *args, **kwargs):
            init(self, *args, **kwargs)
            self._native = _TimedNative(self._native, timeline.calls)

        def timed_run_once(self):
            began = time.time()
            try:
                return run_once(self)
            finally:
                timeline.passes.append((began, time.time()))
        tracker.__init__, tracker.run_once = timed_init, timed_run_once
        self._saved = (init, run_once)

    def uninstall(self):
        tracker = tarvel.workflows.WorkflowTracker
        tracker.__init__, tracker.run_once = self._saved

    def show(self, queue, run_id, submitted):
        native = queue.native
        run, nodes = native.get_workflow_run_detail(run_id)
        ids = [node.job_id for node in nodes if node.job_id]
        jobs = dict(zip(ids, native.get_jobs(ids)))
        zero = submitted * 1000

        def at(ms):
            return "       -" if ms is None else f"{ms - zero:8.0f}"

        def spread(values):
            values = sorted(v for v in values if v is not None)
            if not values:
                return "        -"
            pick = [values[0], values[len(values) // 2], values[-1]]
            return " / ".join(f"{v - zero:6.0f}" for v in pick)

        print("  timeline, ms after submit (children: first / median / last)")
        print(f"  {'node':12} {'job made':>22} {'job started':>22} {'job ended':>22} {'node ended':>22}")
        children = [node for node in nodes if "[" in node.node_name]
        for node in sorted((n for n in nodes if "[" not in n.node_name), key=lambda n: n.completed_at or 0):
            job = jobs.get(node.job_id)
            print(f"  {node.node_name:12} {at(job and job.created_at):>22} {at(job and job.started_at):>22} "
                  f"{at(job and job.completed_at):>22} {at(node.completed_at):>22}")
            if node.fan_out_count is not None and children:
                child_jobs = [jobs.get(child.job_id) for child in children]
                print(f"  {'  children':12} {spread(j.created_at for j in child_jobs if j):>22} "
                      f"{spread(j.started_at for j in child_jobs if j):>22} "
                      f"{spread(j.completed_at for j in child_jobs if j):>22} "
                      f"{spread(c.completed_at for c in children):>22}")
        print(f"  run completed at {at(run.completed_at).strip()} ms")
        child_jobs = [jobs[child.job_id] for child in children if jobs.get(child.job_id)]
        starts = [job.started_at for job in child_jobs if job.started_at is not None]
        ends = [job.completed_at for job in child_jobs if job.completed_at is not None]
        if starts and ends and max(ends) > min(starts):
            print(f"  children's jobs ran at {len(ends) * 1000 / (max(ends) - min(starts)):.0f}/s "
                  "(first start to last end)")
        self._rates(children, jobs, zero, run.completed_at)
        self._show_passes(zero)
        self._show_cpu()

    def _show_cpu(self):
        if len(self.samples) < 2:
            return
        (began, threads, server), (ended, threads_after, server_after) = self.samples[:2]
        spent = {name: cpu - threads.get(name, 0.0) for name, cpu in threads_after.items()}
        busy = ", ".join(f"{name} {cpu:.2f}" for name, cpu in sorted(spent.items(), key=lambda x: -x[1]) if cpu >= 0.01)
        print(f"  CPU s in {ended - began:.2f} s: this process {sum(spent.values()):.2f} ({busy}); "
              f"server {server_after - server:.2f}")

    @staticmethod
    def _rates(children, jobs, zero, end):
        if not children or end is None:
            return
        width = max(100, int((end - zero) / 25) // 50 * 50)
        counts = {}
        for child in children:
            job = jobs.get(child.job_id)
            stamps = (job and job.created_at, job and job.started_at, job and job.completed_at, child.completed_at)
            for column, stamp in enumerate(stamps):
                if stamp is not None:
                    counts.setdefault(int((stamp - zero) // width), [0, 0, 0, 0])[column] += 1
        print(f"  children per {width} ms: made / started / ended (job) / recorded (node)")
        for bucket in range(min(counts), max(counts) + 1):
            made, started, ended, recorded = counts.get(bucket, [0, 0, 0, 0])
            print(f"    {bucket * width:6d} {made:6d} {started:6d} {ended:6d} {recorded:6d}")

    def _show_passes(self, zero):
        print("  tracker passes: start ms, duration ms; store calls (count x total ms, rows)")
        busy = 0.0
        for began, ended in self.passes:
            inside = [call for call in self.calls if began <= call[1] <= ended]
            if not inside:
                continue
            busy += ended - began
            summary = {}
            for name, start, stop, rows in inside:
                entry = summary.setdefault(name, [0, 0.0, 0])
                entry[0] += 1
                entry[1] += (stop - start) * 1000
                entry[2] += rows or 0
            text = "; ".join(f"{name} {n}x{ms:.0f}" + (f" ({rows})" if rows else "")
                             for name, (n, ms, rows) in summary.items())
            print(f"    {began * 1000 - zero:7.0f} {(ended - began) * 1000:6.0f}  {text}")
        print(f"  tracker busy {busy * 1000:.0f} ms in {len(self.passes)} passes")


def report(store, settings, results, plain=None):
    print(f"{store}: {settings} (load average {load_average()})", flush=True)
    if plain is not None:
        print(f"  {'plain':8} {'drained':10} {'':8}    {plain:9.0f} jobs/s (batch 1)", flush=True)
    for name, (state, seconds, rate) in results:
        share = f"  {rate / plain:5.2f} x plain" if plain else ""
        print(f"  {name:8} {state:10} {seconds:8.2f} s  {rate:9.0f} nodes/s{share}", flush=True)


def plain_drain(store, jobs):
    """jobs/s of py_worker.py's drain of `jobs` plain no-op jobs at batch 1
    (None without --plain)."""
    if not jobs:
        return None
    probe = store.open_args(1)
    py_worker.PyQueue(**probe)  # creates the store, for the settings its drain's figures use
    store.durability(probe)
    store.drop(probe)
    return py_worker.drain(store, 1, jobs, single=False).rate


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def on_redis(url, workers, shapes, timeline=False, plain_jobs=0):
    parts = urllib.parse.urlsplit(url)
    url = urllib.parse.urlunsplit((parts.scheme, parts.netloc, f"/{REDIS_DATABASE}", "", ""))
    server = RedisClient(url)
    try:
        if server.call("DBSIZE") != 0:
            print(f"redis: skipped: database {REDIS_DATABASE} of the server is not empty", flush=True)
            return
        plain = plain_drain(py_worker.RedisStore(url), plain_jobs)
        results = []
        for name, shape in shapes:
            try:
                cpu = _redis_cpu(server)
                pids = [_redis_pid(server)] if timeline else []
                if timeline:
                    server.call("CONFIG", "RESETSTAT")
                results.append((name, measure({"backend": "redis", "db_url": url}, workers, shape, timeline, pids)))
                if timeline:
                    print(f"  redis server CPU during the run: {_redis_cpu(server) - cpu:.2f} s; "
                          f"commands (calls, ms): {_redis_command_stats(server)}", flush=True)
            finally:
                server.call("FLUSHDB")
        report("redis", f"workers={workers} {redis_durability(url)}", results, plain)
    finally:
        server.close()


def _redis_pid(server):
    return int(server.info("server")["process_id"])


def _postgres_pid(url):
    """The PostgreSQL server's main process (the parent of a backend), when
    it runs on this machine."""
    backend = psql(url, "SELECT pg_backend_pid()")
    try:
        with open(f"/proc/{backend}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


def _redis_command_stats(server):
    """The server's time per command since its statistics were reset,
    largest first."""
    stats = []
    for key, fields in server.info("commandstats").items():
        if key.startswith("cmdstat_"):
            values = dict(field.split("=", 1) for field in fields.split(","))
            stats.append((float(values["usec"]) / 1000, int(values["calls"]), key[len("cmdstat_"):]))
    stats.sort(reverse=True)
    return ", ".join(f"{name} {calls} {ms:.0f}" for ms, calls, name in stats)


def _redis_cpu(server):
    fields = server.info("cpu")
    return float(fields["used_cpu_sys"]) + float(fields["used_cpu_user"])


def main():
    global WARM_UP_S
    parser = argparse.ArgumentParser()
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--pg-url", default=os.environ.get("TARVEL_TEST_PG_URL"))
    parser.add_argument("--redis-url", default=os.environ.get("TARVEL_TEST_REDIS_URL"))
    parser.add_argument("--fan-outs", default=f"{SIZE}",
                        help="the child counts of the fan-out runs, comma-separated (e.g. 1000,5000,10000)")
    parser.add_argument("--stores", default="sqlite,postgres,redis")
    parser.add_argument("--dir", default=None)
    parser.add_argument("--timeline", type=int, default=0,
                        help="run one fan-out of this many children per store and show where its time goes")
    parser.add_argument("--plain", type=int, default=0,
                        help="first drain this many plain no-op jobs per store (batch 1) and show each rate "
                             "as a share of that drain's")
    parser.add_argument("--idle", type=float, default=WARM_UP_S,
                        help="seconds the worker runs idle before each run is submitted (default 0.5)")
    opt = parser.parse_args()
    WARM_UP_S = opt.idle
    shapes = [("wide", wide)] + [(shape_name(int(n)), fan_out(int(n))) for n in opt.fan_outs.split(",") if n]
    if opt.timeline:
        shapes = [(shape_name(opt.timeline), fan_out(opt.timeline))]
    timeline = bool(opt.timeline)
    stores = set(opt.stores.split(","))
    print(f"py_workflows: load average {load_average()}", flush=True)

    if "sqlite" in stores:
        with tempfile.TemporaryDirectory(dir=opt.dir) as folder:
            plain = plain_drain(py_worker.SqliteStore(folder), opt.plain)
            results = []
            for name, shape in shapes:
                path = os.path.join(folder, f"{name}.db")
                results.append((name, measure({"db_path": path}, opt.workers, shape, timeline)))
            report("sqlite", f"workers={opt.workers} {sqlite_durability(path)}", results, plain)

    if "postgres" not in stores:
        pass
    elif opt.pg_url:
        plain = plain_drain(py_worker.PostgresStore(opt.pg_url), opt.plain)
        results = []
        for name, shape in shapes:
            schema = f"bench_{uuid.uuid4().hex[:12]}"
            try:
                args = {"backend": "postgres", "db_url": opt.pg_url, "schema": schema}
                pids = [_postgres_pid(opt.pg_url)] if timeline else []
                results.append((name, measure(args, opt.workers, shape, timeline, pids)))
            finally:
                psql(opt.pg_url, f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
        report("postgres", f"workers={opt.workers} {postgres_durability(opt.pg_url)}", results, plain)
    else:
        print("postgres: skipped: no --pg-url and no TARVEL_TEST_PG_URL", flush=True)

    if "redis" not in stores:
        pass
    elif opt.redis_url:
        on_redis(opt.redis_url, opt.workers, shapes, timeline, opt.plain)
    else:
        print("redis: skipped: no --redis-url and no TARVEL_TEST_REDIS_URL", flush=True)
    print(f"py_workflows: load average {load_average()}", flush=True)


if __name__ == "__main__":
    main()
