"""End-to-end worker benchmark: one worker process on a SQLite file, on
PostgreSQL and on Redis.

  drain     N no-op jobs enqueued first (as one enqueue_batch call, or as N
            single enqueue calls), then drained by one worker process at its
            defaults but for scheduler_batch_size; every drain runs on a store
            of its own with a worker of its own. Per drain:
              jobs/s     jobs over the time from the first job's completion
                         to the last one's
              CPU        user + system seconds of the worker process (all its
                         threads, /proc/<pid>/stat) over that time, per
                         1,000 jobs
              pages/job  SQLite: the bytes the worker process handed to
                         write()/pwrite() over that time (/proc/<pid>/io
                         wchar) over the store's page size. Under strace a
                         worker writes nothing but the store's files while
                         it drains (a byte to a wake-up socket aside; its
                         log records go nowhere at the defaults), and SQLite
                         writes whole pages: a WAL frame for each page a
                         commit changed, and a copy of it into the database
                         file when a checkpoint takes it there (about a
                         tenth of the figure). Both are pages written to the
                         store, so the figure counts a page once per write,
                         high by the 24-byte header of each WAL frame (under
                         1%). /proc/<pid>/io write_bytes is not used: it
                         counts a page of the file cache when it turns
                         dirty, so a WAL page rewritten after the log
                         restarts, or a database page a later checkpoint
                         writes again, before writeback counts once or not
                         at all. SQLite's own count of pages written is kept
                         per connection inside the extension, out of reach,
                         and the WAL's size restarts at each checkpoint.
              trips/job  PostgreSQL: the round trips of the worker process,
                         counted by a uprobe on libpq's PQenterPipelineMode
                         in that process alone (`perf probe`, `perf stat -p`,
                         enabled over that time through its control pipe):
                         the store sends every request (the statements of one
                         call, and the connection check that may go ahead of
                         them) as one pipeline and then waits for its
                         answers, and enters pipeline mode once for it.
                         Where no uprobe can be set (no perf, not root) the
                         column shows the data segments the worker's sockets
                         to the server sent (tcp_info data_segs_out from
                         `ss -ti`), marked "~": an upper bound, since libpq
                         flushes at each pipeline sync and a request with the
                         connection check goes out as two segments.
              exch/conn  Redis: the worker's exchanges with the server per
                         job (one write of a command, a pipeline or a
                         MULTI/EXEC batch and the wait for its replies, as
                         the client's own counter has them), and the
                         connections it opened per 1,000 jobs, from the
                         server's INFO stats over that time:
                         total_connections_received, and
                         total_reads_processed less a read per connection
                         opened (the one that finds it closed) and less this
                         benchmark's own, which asks over one connection it
                         keeps open. So only while nothing else uses the
                         server.
              RSS        the worker's resident set when it runs the first,
                         the middle and the last job
            With --trace each drain is followed by the worker's threads
            grouped by role (the result loop is the process's main thread,
            the poller the scheduler loop "tarvel-worker", the pool's
            receiver "tarvel-pool", the task threads "tarvel-task"), over the
            same time and per job: CPU microseconds, the times a thread went
            to sleep and was woken (voluntary context switches, a hand-off
            each) and the times it was put off a core (involuntary), from
            /proc/<pid>/task/*/{comm,stat,status}.
  stages    with --stages, instead of everything else: one drain per thread
            count (--workers) of the first --sizes jobs at the last
            --batch-sizes, with the worker's stage trace on, and per stage of
            a job (the dequeue transaction, the offer to and the wait in the
            dispatch queue, the interpreter lock, the task's context, the
            payload decode, the call, the result encode, the result channel,
            the completion transaction, ...) the median and mean
            microseconds; a stage of a batch also as its share per job
            (each batch once, at its longest: jobs that joined a completion
            under way spent less of it) and its jobs per batch. The
            trace's marks cost a clock read and a lock each, so the traced
            rate is below an untraced drain's.
  ends      with --ends, instead of everything else: the fixed costs at the
            two ends of a drain. Each of --rounds drains of the first --sizes
            jobs at the last --batch-sizes runs in a fresh process (so that
            what a first run_worker imports counts), through
            _tarvel.PyQueue.run_worker with no host queue, as an embedding
            program would call it, with the stage trace on for its run
            points. Per point, the median milliseconds from the call: the
            worker's set-up (record written, pool ready, threads started),
            the scheduler loop's first tick and first claimed rows, the first
            task's start; and from the last task's end: the last result
            taken, the last completion committed, the store's last
            completed_at, the stop request, and the return. Also the drain's
            rate as seconds from the call to the last completed_at.
  pickup    single jobs into an idle worker (a store of its own, the worker
            waiting on an empty queue): enqueue to task start, p50/p99
  prefork   a drain of M jobs enqueued in calls of 1,000 through
            run_worker(pool="prefork"): each job runs in one of C child
            interpreters

The worker script keeps its Queue and tasks at module level and starts the
worker only under `if __name__ == "__main__":`, since prefork children import
the same file under another module name; the store arguments reach it, and
its children, through TARVEL_BENCH_STORE.

PostgreSQL runs with --pg-url (or TARVEL_TEST_PG_URL), each drain in a
schema of its own; Redis with --redis-url (or TARVEL_TEST_REDIS_URL), in its
logical database REDIS_DATABASE, which must be empty and is emptied after
each drain.

Usage: python bench/py_worker.py [--sizes N,...] [--batch-sizes B,...] [--workers W,...] [--trace] [--stages]
                                 [--ends [--rounds R]]
                                 [--quick]
                                 [--prefork-jobs M] [--children C]
                                 [--pickups P] [--pg-url URL] [--redis-url URL]
                                 [--dir D]
"""
import argparse
import atexit
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import urllib.parse
import uuid

import cloudpickle

from py_stores import RedisClient, postgres_durability, psql, redis_durability, sqlite_durability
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

    def trace_stages(out, jobs):
        # The stage trace lives in the extension's test module, loaded from
        # its file: it adds nothing to the package a user imports.
        import importlib.machinery, importlib.util, threading
        from tarvel import _tarvel
        loader = importlib.machinery.ExtensionFileLoader("_tarvel_testhooks", _tarvel.__file__)
        hooks = importlib.util.module_from_spec(importlib.util.spec_from_loader("_tarvel_testhooks", loader))
        loader.exec_module(hooks)
        hooks.stage_trace(True)

        def report():
            # Written once every job is traced, or once the count stood still
            # for two seconds after the first (a job not traced whole, e.g.
            # one taken before the trace began, is not counted).
            seen, still = 0, 0
            while seen < jobs and (seen == 0 or still < 10):
                time.sleep(0.2)
                count = hooks.stage_summary()["jobs"]
                seen, still = count, (still + 1 if count == seen else 0)
            with open(out + ".part", "w") as f:
                json.dump(hooks.stage_summary(), f)
            os.rename(out + ".part", out)

        threading.Thread(target=report, daemon=True).start()

    if __name__ == "__main__":
        if os.environ.get("TARVEL_BENCH_STAGES"):
            trace_stages(os.environ["TARVEL_BENCH_STAGES"], int(os.environ["TARVEL_BENCH_STAGES_JOBS"]))
        if sys.argv[1:] == ["prefork"]:
            q.run_worker(pool="prefork", app_path=os.path.abspath(__file__))
        else:
            q.run_worker()
""")

ENDS_WORKER = textwrap.dedent("""
    # One drain through _tarvel.PyQueue.run_worker, timed at its two ends;
    # prints one JSON line.
    import json, os, sys, threading, time, uuid
    import cloudpickle
    import importlib.machinery, importlib.util
    from tarvel import _tarvel

    args, jobs = json.loads(os.environ["TARVEL_BENCH_STORE"]), int(sys.argv[1])
    queue = _tarvel.PyQueue(**args)
    body = cloudpickle.dumps(((), {}))
    ids = []
    for start in range(0, jobs, 1000):
        n = min(1000, jobs - start)
        ids += [job.id for job in queue.enqueue_batch(["noop"] * n, [body] * n)]
    loader = importlib.machinery.ExtensionFileLoader("_tarvel_testhooks", _tarvel.__file__)
    hooks = importlib.util.module_from_spec(importlib.util.spec_from_loader("_tarvel_testhooks", loader))
    loader.exec_module(hooks)

    lock, ran, marks = threading.Lock(), [0], {}

    def noop(*a, **k):
        started = time.monotonic_ns()
        with lock:
            marks.setdefault("first task start", started)
            ran[0] += 1
            if ran[0] in (jobs // 10, jobs - jobs // 10):
                marks[f"task {ran[0]}"] = started
            if ran[0] == jobs:
                marks["last task end"] = time.monotonic_ns()

    def drive():
        while ran[0] < jobs:
            time.sleep(0.002)
        pending, last_ms = list(ids), 0
        while pending:
            left = []
            for job_id in pending:
                job = queue.get_job(job_id)
                if job is not None and job.status == "complete":
                    last_ms = max(last_ms, job.completed_at or 0)
                else:
                    left.append(job_id)
            pending = left
            if pending:
                time.sleep(0.005)
        marks["last completed_at ms"] = last_ms
        marks["stop requested"] = time.monotonic_ns()
        queue.request_shutdown()

    queue.begin_run()
    threading.Thread(target=drive, daemon=True).start()
    hooks.stage_trace(True)
    wall, marks["call"] = time.time(), time.monotonic_ns()
    queue.run_worker({"noop": noop}, [_tarvel.PyTaskConfig("noop")], worker_id=str(uuid.uuid4()))
    marks["run_worker returned"] = time.monotonic_ns()
    queue.end_run()
    points = dict(hooks.run_points())
    # The store's completed_at is wall-clock milliseconds: placed on the
    # monotonic clock through the call's two readings.
    marks["last completed_at"] = marks["call"] + int((marks.pop("last completed_at ms") / 1000 - wall) * 1e9)
    print(json.dumps({"points": {**points, **marks}, "seconds": (marks["last completed_at"] - marks["call"]) / 1e9}))
""")

# The points of --ends, in the order a drain passes them: those before the
# first task are shown from the call, those after from the last task's end.
ENDS_START = ["called", "registered", "pool ready", "started", "loop began", "first tick", "first dequeued",
              "first taken", "first task start"]
ENDS_TAIL = ["last result sent", "last result taken", "last stored", "last completed_at", "stop requested",
             "stop seen", "stopped", "returned", "run_worker returned"]

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# The prefork drain's jobs go in as they always have, so that its figure
# compares with earlier runs.
PREFORK_PER_CALL = 1000
# The Redis database of the drains (the test suites keep to 0 to 2, and
# py_enqueue.py to 7).
REDIS_DATABASE = 8


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def noop_payload(i, jobs):
    return cloudpickle.dumps(((i, jobs), None))


def enqueue_noops(queue, jobs, per_call):
    """Enqueues `jobs` no-op jobs, `per_call` to a call: single enqueue calls
    for 1, enqueue_batch calls otherwise. Returns the ids in enqueue order of
    the first and the last job, and of the three that report the worker's
    resident set (the first, the middle and the last)."""
    if per_call == 1:
        ids = [queue.enqueue("noop", noop_payload(i, jobs)).id for i in range(jobs)]
    else:
        ids = []
        for start in range(0, jobs, per_call):
            n = min(per_call, jobs - start)
            made = queue.enqueue_batch(["noop"] * n, [noop_payload(start + k, jobs) for k in range(n)])
            ids += [job.id for job in made]
    return ids[0], ids[-1], [ids[i] for i in sorted({0, jobs // 2, jobs - 1})]


def start_worker(open_args, *argv, env=None):
    script = os.path.join(tempfile.mkdtemp(), "worker.py")
    with open(script, "w") as f:
        f.write(WORKER)
    env = dict(os.environ, **(env or {}), TARVEL_BENCH_STORE=json.dumps(open_args))
    return subprocess.Popen([sys.executable, script, *argv], env=env)


def stop_worker(proc):
    proc.terminate()
    proc.wait()


def wait_until(proc, done, interval):
    while not done():
        if proc.poll() is not None:
            raise RuntimeError(f"the worker exited with status {proc.returncode}")
        time.sleep(interval)


def cpu_seconds(pid):
    """User + system CPU seconds of a live process, all its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    # utime and stime are the 14th and 15th fields; the split starts at the 3rd.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def written_bytes(pid):
    """Bytes the process passed to write-family system calls (wchar)."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    raise RuntimeError(f"no wchar in /proc/{pid}/io")


THREAD_ROLES = {"tarvel-worker": "poller", "tarvel-pool": "pool", "tarvel-task": "task threads"}


def thread_counts(pid):
    """Per thread role: [CPU seconds, voluntary, involuntary context switches]
    of a live process's threads (threads that ended meanwhile are lost)."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except (FileNotFoundError, ProcessLookupError):
            continue
        role = "result loop" if tid == str(pid) else THREAD_ROLES.get(comm, comm)
        c = counts.setdefault(role, [0.0, 0, 0])
        c[0] += (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
        c[1] += int(status["voluntary_ctxt_switches"])
        c[2] += int(status["nonvoluntary_ctxt_switches"])
    return counts


def trace_lines(before, after, jobs):
    """The per-role table of a drain: CPU us, sleeps and preemptions per job."""
    lines = [f"{'thread':<16} {'CPU us/job':>10} {'sleeps/job':>10} {'preempt/job':>11}"]
    total = [0.0, 0, 0]
    for role in sorted(after):
        b = before.get(role, [0.0, 0, 0])
        d = [a - x for a, x in zip(after[role], b)]
        total = [t + x for t, x in zip(total, d)]
        lines.append(f"{role:<16} {d[0] / jobs * 1e6:>10.1f} {d[1] / jobs:>10.2f} {d[2] / jobs:>11.2f}")
    lines.append(f"{'all':<16} {total[0] / jobs * 1e6:>10.1f} {total[1] / jobs:>10.2f} {total[2] / jobs:>11.2f}")
    return lines


class SentSegments:
    """Data segments sent by one process's TCP connections to one server
    port, summed over every connection seen since start (each at the last
    count it was seen with), from `ss -ti`; a thread samples while it runs."""

    def __init__(self, pid, port):
        self.pid, self.port = pid, port
        self.seen = {}  # socket inode -> data_segs_out
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._sample_loop, daemon=True)
        self.thread.start()

    def _sample_loop(self):
        while not self.stopped.wait(0.25):
            self.sample()

    def sample(self):
        out = subprocess.run(["ss", "-tienpH", "state", "established", f"( dport = :{self.port} )"],
                             capture_output=True, text=True, check=True).stdout
        counts = {}
        # Each socket is a line with its addresses and process, then a
        # continuation line of tcp_info; the inode is on the first.
        for block in re.split(r"\n(?=\S)", out):
            if f"pid={self.pid}," not in block:
                continue
            inode, segs = re.search(r"\bino:(\d+)", block), re.search(r"\bdata_segs_out:(\d+)", block)
            if inode:
                counts[inode.group(1)] = int(segs.group(1)) if segs else 0
        with self.lock:
            self.seen.update(counts)
            return sum(self.seen.values())

    def stop(self):
        self.stopped.set()
        self.thread.join()


class WrittenBytes:
    """wchar of one process over a window."""

    def __init__(self, pid):
        self.pid = pid

    def begin(self):
        self.start = written_bytes(self.pid)

    def end(self):
        return written_bytes(self.pid) - self.start

    def close(self):
        pass


class SegmentsSent:
    """Data segments one process sent to the server over a window."""

    def __init__(self, pid, port):
        self.segments = SentSegments(pid, port)

    def begin(self):
        self.start = self.segments.sample()

    def end(self):
        return self.segments.sample() - self.start

    def close(self):
        self.segments.stop()


TRIP_EVENT = "probe_libpq:tarvel_bench_trip"


def set_trip_probe():
    """Sets a uprobe on PQenterPipelineMode of the libpq the extension
    loads; True if it is there to count with."""
    import tarvel._tarvel
    try:
        out = subprocess.run(["ldd", tarvel._tarvel.__file__], capture_output=True, text=True).stdout
        libpq = re.search(r"libpq\.so\S*\s+=>\s+(\S+)", out)
        if not libpq:
            return False
        subprocess.run(["perf", "probe", "-q", "-d", TRIP_EVENT], capture_output=True)
        return subprocess.run(["perf", "probe", "-q", "-x", libpq.group(1), "-a",
                               f"{TRIP_EVENT.split(':')[1]}=PQenterPipelineMode"],
                              capture_output=True).returncode == 0
    except FileNotFoundError:
        return False


def drop_trip_probe():
    subprocess.run(["perf", "probe", "-q", "-d", TRIP_EVENT], capture_output=True)


class RoundTrips:
    """Hits of the round-trip uprobe in one process (all its threads) over a
    window, through `perf stat` started with its events off and switched on
    and off through its control pipe."""

    def __init__(self, pid):
        self.out = tempfile.mktemp(suffix=".perf")
        ctl_r, self.ctl = os.pipe()
        self.ack, ack_w = os.pipe()
        self.perf = subprocess.Popen(["perf", "stat", "-x,", "-e", TRIP_EVENT, "-D", "-1",
                                      "--control", f"fd:{ctl_r},{ack_w}", "-p", str(pid), "-o", self.out],
                                     pass_fds=(ctl_r, ack_w), stderr=subprocess.DEVNULL)
        os.close(ctl_r)
        os.close(ack_w)

    def _say(self, word):
        os.write(self.ctl, word + b"\n")
        if not os.read(self.ack, 16).startswith(b"ack"):
            raise RuntimeError("perf stat did not acknowledge " + word.decode())

    def begin(self):
        self._say(b"enable")

    def end(self):
        self._say(b"disable")
        self.perf.send_signal(signal.SIGINT)
        self.perf.wait()
        self.perf = None
        with open(self.out) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[2] == TRIP_EVENT:
                    return 0 if fields[0].startswith("<") else int(fields[0])
        raise RuntimeError("perf stat printed no count")

    def close(self):
        if self.perf is not None:
            self.perf.kill()
            self.perf.wait()
        os.close(self.ctl)
        os.close(self.ack)
        try:
            os.remove(self.out)
        except FileNotFoundError:
            pass


class SqlStore:
    def wait_drained(self, proc, queue, last, jobs):
        """Waits until the worker has completed all `jobs`, the last enqueued
        one among them."""
        # The jobs are taken in enqueue order; a few may still run when the
        # last one is done.
        wait_until(proc, lambda: queue.get_job(last).status == "complete", 0.005)
        wait_until(proc, lambda: queue.stats()["completed"] >= jobs, 0.002)


class SqliteStore(SqlStore):
    label = "sqlite"
    cost_header = "pages/job"

    def __init__(self, folder):
        self.folder = folder
        self.page_size = None

    def open_args(self, batch_size, workers=None):
        args = {"db_path": os.path.join(self.folder, f"bench-{uuid.uuid4().hex}.db"),
                "scheduler_batch_size": batch_size}
        if workers:
            args["workers"] = workers
        return args

    def drop(self, open_args):
        for suffix in ("", "-wal", "-shm"):
            try:
                os.remove(open_args["db_path"] + suffix)
            except FileNotFoundError:
                pass

    def durability(self, open_args):
        import sqlite3
        conn = sqlite3.connect(open_args["db_path"])
        self.page_size = conn.execute("PRAGMA page_size").fetchone()[0]
        conn.close()
        return f"{sqlite_durability(open_args['db_path'])}, page size {self.page_size}"

    def cost_counter(self, pid):
        return WrittenBytes(pid)

    def cost_text(self, cost):
        return f"{cost:.2f}"

    def cost_note(self):
        return "pages/job: bytes written by the worker (wchar) over the page size"

    def cost_per_job(self, delta, jobs):
        return delta / self.page_size / jobs


class PostgresStore(SqlStore):
    label = "postgres"
    cost_header = "trips/job"

    def __init__(self, url):
        self.url = url
        self.port = urllib.parse.urlsplit(url).port or 5432
        self.probed = set_trip_probe()
        if self.probed:
            atexit.register(drop_trip_probe)

    def open_args(self, batch_size, workers=None):
        args = {"backend": "postgres", "db_url": self.url, "schema": f"bench_{uuid.uuid4().hex[:12]}",
                "scheduler_batch_size": batch_size}
        if workers:
            args["workers"] = workers
        return args

    def drop(self, open_args):
        psql(self.url, f'DROP SCHEMA IF EXISTS "{open_args["schema"]}" CASCADE')

    def durability(self, open_args):
        return postgres_durability(self.url)

    def cost_counter(self, pid):
        return RoundTrips(pid) if self.probed else SegmentsSent(pid, self.port)

    def cost_text(self, cost):
        return f"{cost:.2f}" if self.probed else f"~{cost:.2f}"

    def cost_note(self):
        if self.probed:
            return "trips/job: the worker's round trips (uprobe on libpq's PQenterPipelineMode)"
        return "trips/job: ~ data segments the worker sent to the server (no uprobe here; an upper bound)"

    def cost_per_job(self, delta, jobs):
        return delta / jobs


class ServerExchanges:
    """The exchanges and connections of every client of a Redis server but
    the benchmark's own connection, over a window (see exch/conn above)."""

    def __init__(self, server):
        self.server = server

    def _read(self):
        reads, connections = self.server.stats("total_reads_processed", "total_connections_received")
        return reads, connections, self.server.calls

    def begin(self):
        self.start = self._read()

    def end(self):
        (reads0, conns0, own0), (reads1, conns1, own1) = self.start, self._read()
        connections = conns1 - conns0
        return reads1 - reads0 - connections - (own1 - own0), connections

    def close(self):
        pass


class RedisStore:
    label = "redis"
    cost_header = "exch/conn"

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.url = urllib.parse.urlunsplit((parts.scheme, parts.netloc, f"/{REDIS_DATABASE}", "", ""))
        self.server = RedisClient(self.url)

    def is_empty(self):
        return self.server.call("DBSIZE") == 0

    def open_args(self, batch_size, workers=None):
        args = {"backend": "redis", "db_url": self.url, "scheduler_batch_size": batch_size}
        if workers:
            args["workers"] = workers
        return args

    def drop(self, open_args):
        self.server.call("FLUSHDB")

    def durability(self, open_args):
        return redis_durability(self.url)

    def cost_counter(self, pid):
        return ServerExchanges(self.server)

    def cost_text(self, cost):
        return "{:.2f}/{:.1f}".format(*cost)

    def cost_note(self):
        return ("exch/conn: the worker's server exchanges per job / connections it opened per 1,000 jobs"
                " (server INFO stats)")

    def cost_per_job(self, delta, jobs):
        exchanges, connections = delta
        return exchanges / jobs, 1000 * connections / jobs

    def wait_drained(self, proc, queue, last, jobs):
        # The store's counts are not on Redis yet; its index of complete
        # archived jobs is, read over the benchmark's own connection, so
        # that the wait opens none.
        wait_until(proc, lambda: self.server.call("SCARD", "tarvel:archived:status:2") >= jobs, 0.002)


class Drain:
    def __init__(self, rate, cpu, cost, rss, trace):
        self.rate, self.cpu, self.cost, self.rss, self.trace = rate, cpu, cost, rss, trace


def drain(store, batch_size, jobs, single, workers=None):
    """One worker drains `jobs` no-op jobs from a store of its own."""
    open_args = store.open_args(batch_size, workers)
    queue = PyQueue(**open_args)
    try:
        first, last, watched = enqueue_noops(queue, jobs, 1 if single else jobs)
        proc = start_worker(open_args)
        try:
            counter = store.cost_counter(proc.pid)
            try:
                def complete(job_id):
                    return lambda: queue.get_job(job_id).status == "complete"

                wait_until(proc, complete(first), 0.002)
                start = time.monotonic()
                cpu_start = cpu_seconds(proc.pid)
                threads_start = thread_counts(proc.pid)
                counter.begin()
                store.wait_drained(proc, queue, last, jobs)
                elapsed = time.monotonic() - start
                cpu, cost = cpu_seconds(proc.pid) - cpu_start, counter.end()
                trace = trace_lines(threads_start, thread_counts(proc.pid), jobs)
            finally:
                counter.close()
            rss = [cloudpickle.loads(queue.get_job(job_id).result_bytes) for job_id in watched]
        finally:
            stop_worker(proc)
    finally:
        del queue
        store.drop(open_args)
    return Drain(jobs / elapsed if elapsed > 0 else float("inf"), cpu / jobs * 1000,
                 store.cost_per_job(cost, jobs), rss, trace)


def stages(store, batch_size, jobs, workers):
    """A drain with the worker's stage trace on: (jobs/s, the trace's
    summary). Each mark costs a clock read and a lock, so the rate is below
    an untraced drain's."""
    open_args = store.open_args(batch_size, workers)
    queue = PyQueue(**open_args)
    out = os.path.join(tempfile.mkdtemp(), "stages.json")
    try:
        first, last, _ = enqueue_noops(queue, jobs, jobs)
        proc = start_worker(open_args, env={"TARVEL_BENCH_STAGES": out, "TARVEL_BENCH_STAGES_JOBS": str(jobs)})
        try:
            wait_until(proc, lambda: queue.get_job(first).status == "complete", 0.002)
            start = time.monotonic()
            store.wait_drained(proc, queue, last, jobs)
            elapsed = time.monotonic() - start
            deadline = time.monotonic() + 30
            wait_until(proc, lambda: os.path.exists(out) or time.monotonic() > deadline, 0.05)
            if not os.path.exists(out):
                raise RuntimeError("the worker's stage trace saw no job complete")
            with open(out) as f:
                summary = json.load(f)
        finally:
            stop_worker(proc)
    finally:
        del queue
        store.drop(open_args)
    return jobs / elapsed if elapsed > 0 else float("inf"), summary


def ends(store, batch_size, jobs, workers, rounds):
    """--ends: `rounds` drains, each in a fresh process; per point, the
    median ms from the call (start points) or from the last task's end
    (tail points), and the median rate."""
    runs = []
    for _ in range(rounds):
        open_args = store.open_args(batch_size, workers)
        script = os.path.join(tempfile.mkdtemp(), "ends.py")
        with open(script, "w") as f:
            f.write(ENDS_WORKER)
        try:
            out = subprocess.run([sys.executable, script, str(jobs)], capture_output=True, text=True,
                                 env=dict(os.environ, TARVEL_BENCH_STORE=json.dumps(open_args)), timeout=600)
            if out.returncode != 0:
                raise RuntimeError(f"the drain failed: {out.stderr.strip()[-2000:]}")
            runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
        finally:
            store.drop(open_args)

    def median(values):
        values = sorted(values)
        return values[len(values) // 2] if values else float("nan")

    def offsets(names, origin):
        return [(name, median([(r["points"][name] - r["points"][origin]) / 1e6 for r in runs
                               if name in r["points"]])) for name in names]

    rate = median([jobs / r["seconds"] for r in runs])
    # The pace between the tenth and the ninth tenth of the tasks, and what
    # the first and the last tenth took beyond a tenth at that pace.
    tenth = jobs // 10
    steady = [(jobs - 2 * tenth) / ((r["points"][f"task {jobs - tenth}"] - r["points"][f"task {tenth}"]) / 1e9)
              for r in runs]
    ramp = [(r["points"][f"task {tenth}"] - r["points"]["first task start"]) / 1e6 - 1000 * tenth / pace
            for r, pace in zip(runs, steady)]
    fall = [(r["points"]["last task end"] - r["points"][f"task {jobs - tenth}"]) / 1e6 - 1000 * tenth / pace
            for r, pace in zip(runs, steady)]
    return (rate, median(steady), median(ramp), median(fall), offsets(ENDS_START, "call"),
            offsets(ENDS_TAIL, "last task end"))


def stage_lines(label, batch_size, workers, rate, summary):
    lines = [f"{label}: stages, batch {batch_size}, {workers} thread(s), {summary['jobs']:,} jobs traced, "
             f"{rate:,.0f} jobs/s traced; dequeue to handled median {summary['total_median_us']:,.0f} us",
             f"{label}:   {'stage':<26} {'median us':>10} {'mean us':>10} {'us/job':>10}"]
    for name, median, mean, per_job, batch, per_batch in summary["stages"]:
        lines.append(f"{label}:   {name:<26} {median:>10.1f} {mean:>10.1f} {per_job:>10.1f}"
                     f"{f'  (batch of {per_batch:.1f})' if batch else ''}")
    return lines


def pickup(store, batch_size, pickups):
    """Enqueue-to-start latencies in ms of single jobs into an idle worker."""
    open_args = store.open_args(batch_size)
    queue = PyQueue(**open_args)
    proc = start_worker(open_args)
    try:
        def run_stamp():
            job = queue.enqueue("stamp", cloudpickle.dumps(((time.time(),), None)))
            wait_until(proc, lambda: queue.get_job(job.id).status == "complete", 0.002)
            return cloudpickle.loads(queue.get_job(job.id).result_bytes) * 1000

        run_stamp()  # the worker is up
        latencies = []
        # The worker backs off to its longest idle interval (200 ms) within
        # half a second. The gap after that is drawn across one whole idle
        # interval: a fixed gap lands each enqueue at the same point of the
        # worker's timer, and the figures then show that point, anywhere
        # from 1 to 200 ms, rather than what a job arriving at a random
        # moment waits.
        gaps = random.Random(pickups)
        for _ in range(pickups):
            time.sleep(0.5 + gaps.uniform(0.0, 0.2))
            latencies.append(run_stamp())
    finally:
        stop_worker(proc)
        del queue
        store.drop(open_args)
    return latencies


def prefork_drain(store, batch_size, jobs, children):
    """The drain through a prefork worker of `children` children."""
    open_args = store.open_args(batch_size, workers=children)
    queue = PyQueue(**open_args)
    try:
        first, last, _ = enqueue_noops(queue, jobs, PREFORK_PER_CALL)
        proc = start_worker(open_args, "prefork")
        try:
            wait_until(proc, lambda: queue.get_job(first).status == "complete", 0.002)
            start = time.monotonic()
            store.wait_drained(proc, queue, last, jobs)
            elapsed = time.monotonic() - start
        finally:
            stop_worker(proc)
    finally:
        del queue
        store.drop(open_args)
    return jobs / elapsed if elapsed > 0 else float("inf")


def run_store(store, opt):
    label = store.label
    probe = store.open_args(1)
    PyQueue(**probe)  # creates and migrates the store, for its settings
    print(f"{label}: durability {store.durability(probe)}", flush=True)
    store.drop(probe)
    if opt.ends:
        for workers in opt.workers:
            rate, steady, ramp, fall, start, tail = ends(store, opt.batch_sizes[-1], opt.sizes[0], workers,
                                                         opt.rounds)
            print(f"{label}: ends of a drain, {opt.sizes[0]:,} jobs, batch {opt.batch_sizes[-1]}, "
                  f"{workers or os.cpu_count()} thread(s), median of {opt.rounds} runs: {rate:,.0f} jobs/s "
                  f"(call to the last completed_at); tasks 10% to 90% at {steady:,.0f}/s, the first 10% "
                  f"{ramp:+.1f} ms and the last 10% {fall:+.1f} ms beyond that pace", flush=True)
            print(f"{label}:   from the call, ms:  " + "  ".join(f"{n} {v:.2f}" for n, v in start), flush=True)
            print(f"{label}:   from the last task's end, ms:  " + "  ".join(f"{n} {v:.2f}" for n, v in tail),
                  flush=True)
        return
    if opt.stages:
        for workers in opt.workers:
            rate, summary = stages(store, opt.batch_sizes[-1], opt.sizes[0], workers)
            for line in stage_lines(label, opt.batch_sizes[-1], workers or os.cpu_count(), rate, summary):
                print(line, flush=True)
        return
    print(f"{label}: drains of no-op jobs, one worker process (in-process pool of {os.cpu_count()} threads, "
          f"poll interval 50 ms); {store.cost_note()}", flush=True)
    print(f"{label}:   {'enqueued':<8} {'jobs':>9} {'batch':>5} {'threads':>7} {'jobs/s':>9} {'CPU s/1k':>9} "
          f"{store.cost_header:>10}   RSS MiB start / middle / end", flush=True)
    for batch_size in opt.batch_sizes:
        for workers in opt.workers:
            for single in (False,) if opt.batch_only else (False, True):
                for jobs in opt.sizes:
                    d = drain(store, batch_size, jobs, single, workers)
                    rss = " / ".join(f"{kb / 1024:.1f}" for kb in d.rss)
                    print(f"{label}:   {'single' if single else 'batch':<8} {jobs:>9,} {batch_size:>5} "
                          f"{workers or os.cpu_count():>7} {d.rate:>9,.0f} "
                          f"{d.cpu:>9.3f} {store.cost_text(d.cost):>10}   {rss}", flush=True)
                    if opt.trace:
                        for line in d.trace:
                            print(f"{label}:     {line}", flush=True)
    if opt.drains_only:
        return
    for batch_size in opt.batch_sizes:
        latencies = pickup(store, batch_size, opt.pickups)
        print(f"{label}: pickup into an idle worker, batch {batch_size}: p50 {percentile(latencies, 50):.1f} ms, "
              f"p99 {percentile(latencies, 99):.1f} ms ({opt.pickups} jobs)", flush=True)
    for batch_size in opt.batch_sizes:
        rate = prefork_drain(store, batch_size, opt.prefork_jobs, opt.children)
        print(f"{label}: prefork drain {opt.prefork_jobs:,} no-op jobs (enqueue_batch calls of "
              f"{PREFORK_PER_CALL:,}), {opt.children} children, "
              f"batch {batch_size}: {rate:,.0f} jobs/s", flush=True)


def int_list(text):
    return [int(x) for x in text.split(",") if x]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int_list, default=None,
                        help="comma-separated job counts of the drains (default 1000,10000,100000)")
    parser.add_argument("--batch-sizes", type=int_list, default=[1, 32],
                        help="comma-separated scheduler_batch_size values of the worker")
    parser.add_argument("--workers", type=int_list, default=[None],
                        help="comma-separated thread counts of the worker's pool (default: the queue's)")
    parser.add_argument("--trace", action="store_true",
                        help="after each drain, CPU and wake-ups per job of the worker's threads by role")
    parser.add_argument("--stages", action="store_true",
                        help="only a traced drain per thread count (of the first size, at the last batch size): "
                             "the median and mean microseconds of each stage of a job from the poller's dequeue "
                             "to its completion")
    parser.add_argument("--ends", action="store_true",
                        help="only the fixed costs at the two ends of a drain (of the first size, at the last batch "
                             "size), each drain in a fresh process")
    parser.add_argument("--rounds", type=int, default=5, help="--ends: drains per thread count (default 5)")
    parser.add_argument("--batch-only", action="store_true",
                        help="only the drains of jobs enqueued by enqueue_batch calls")
    parser.add_argument("--drains-only", action="store_true", help="no pickup and no prefork drain")
    parser.add_argument("--quick", action="store_true",
                        help="by default drains of 1,000 and 10,000 jobs, 20 pickups, a prefork drain of 5,000")
    parser.add_argument("--prefork-jobs", type=int, default=None,
                        help="jobs for the prefork drain (each is a round trip to a child; default 20000)")
    parser.add_argument("--children", type=int, default=os.cpu_count() or 1,
                        help="the prefork worker's child count (its workers setting)")
    parser.add_argument("--pickups", type=int, default=None, help="default 40")
    parser.add_argument("--pg-url", default=os.environ.get("TARVEL_TEST_PG_URL"))
    parser.add_argument("--redis-url", default=os.environ.get("TARVEL_TEST_REDIS_URL"))
    parser.add_argument("--dir", default=None)
    opt = parser.parse_args()
    # --quick changes the defaults only: a size, pickup or prefork count
    # given explicitly stands.
    opt.sizes = opt.sizes or ([1000, 10000] if opt.quick else [1000, 10000, 100000])
    opt.pickups = opt.pickups or (20 if opt.quick else 40)
    opt.prefork_jobs = opt.prefork_jobs or (5000 if opt.quick else 20000)
    folder = opt.dir or tempfile.mkdtemp()
    print(f"py_worker: load average {load_average()}; drains of {', '.join(f'{n:,}' for n in opt.sizes)} jobs "
          f"at scheduler_batch_size {', '.join(map(str, opt.batch_sizes))}", flush=True)
    run_store(SqliteStore(folder), opt)
    if opt.pg_url:
        run_store(PostgresStore(opt.pg_url), opt)
    if opt.redis_url:
        redis = RedisStore(opt.redis_url)
        if redis.is_empty():
            run_store(redis, opt)
        else:
            print(f"redis: skipped: database {REDIS_DATABASE} of the server is not empty", flush=True)
    print(f"py_worker: load average {load_average()}", flush=True)


if __name__ == "__main__":
    main()
