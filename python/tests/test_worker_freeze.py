"""Workers that are not killed but cut off for longer than the liveness
window (30 s): frozen with SIGSTOP and resumed, or left without their store
while PostgreSQL is down. Real worker processes; every body appends its
start and its end to a side file, and the counts come from there and from
the store.

A worker frozen past the window is taken for dead: another takes its claims
over, and the bodies it had started (or buffered) run again there. That is
the price of judging by heartbeats, and the only repeats allowed here.
Everything it takes after it resumes, and everything a store outage
touches, runs once. These tests wait out the real window, so each takes
about a minute; the freeze chaos test takes several."""
import collections
import json
import os
import signal
import sqlite3
import textwrap
import time
import uuid

import cloudpickle
import pytest

import stores
from private_postgres import PrivatePostgres
from test_worker_chaos import assert_each_job_done_once, logs, spawn, stop

WORKER = textwrap.dedent("""
    import json, logging, os, sys, time
    from tarvel import Queue, _tarvel, context
    logging.basicConfig(level=logging.WARNING, format="%(asctime)s %(name)s %(message)s")
    _tarvel._init_rust_logging()
    side, threads, queue = sys.argv[3], int(sys.argv[4]), sys.argv[5]
    q = Queue(workers=threads, scheduler_reap_interval=5, scheduler_batch_size=4, **json.loads(sys.argv[1]))

    def note(what):
        job = context.current_job()
        with open(side, "a") as f:
            f.write(f"{what} {job.job_id} {os.getpid()} {time.time():.3f}\\n")

    @q.task("work")
    def work(seconds):
        note("start")
        time.sleep(seconds)
        note("end")

    q.run_worker(queues=[queue], worker_id=sys.argv[2])
""")

WINDOW_S = 30


class Bodies:
    """The side file: (what, job id, pid, time) per line."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        if not self.path.exists():
            return []
        out = []
        for line in self.path.read_text().splitlines():
            what, job_id, pid, at = line.split()
            out.append((what, job_id, int(pid), float(at)))
        return out

    def count(self, what, pid=None):
        return sum(1 for w, _, p, _ in self.lines() if w == what and pid in (None, p))

    def of(self, what, pid, since=0.0, before=float("inf")):
        """The jobs of the lines `what` that `pid` wrote in [since, before)."""
        return {job_id for w, job_id, p, at in self.lines() if w == what and p == pid and since <= at < before}

    def running(self, pid, at):
        """The jobs whose body ran in `pid` at the instant `at`."""
        return self.of("start", pid, before=at) - self.of("end", pid, before=at)

    def run_twice(self):
        starts = collections.Counter(job_id for w, job_id, _, _ in self.lines() if w == "start")
        return {job_id for job_id, n in starts.items() if n > 1}


def enqueue(queue, n, seconds, queue_name="default"):
    payload = cloudpickle.dumps(((seconds,), None))
    ids = []
    for start in range(0, n, 500):
        size = min(500, n - start)
        ids += [job.id for job in queue.enqueue_batch(["work"] * size, [payload] * size, queues=[queue_name] * size,
                                                      max_retries_list=[100] * size)]
    return ids


def orphan_failures(store, worker_id):
    """(job id, failed_at) of every attempt failed because `worker_id` was
    taken for dead."""
    return store.failures_with_error(f"worker {worker_id} died; recovering in-flight job")


def claims_of(store, worker_id):
    return store.claimed_job_ids(worker_id)


def wait_for(done, what, timeout, workers, script):
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, f"timed out waiting for {what}: {logs(script)}"
        assert all(p.poll() is None for p in workers.values()), logs(script)
        time.sleep(0.05)


def holds_sqlite_write_lock(store):
    """Whether someone holds the write lock of a SQLite store (never, for
    the other stores)."""
    if not isinstance(store, stores.SqliteStore):
        return False
    conn = sqlite3.connect(store.path, timeout=0.2, isolation_level=None)
    try:
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("ROLLBACK")
        return False
    except sqlite3.OperationalError:
        return True
    finally:
        conn.close()


def freeze(store, workers, victim, bodies, script):
    """SIGSTOPs the victim until it is past the liveness window and its
    record is reaped (or 40 s, should no reaper be able to write), then
    resumes it. Returns the jobs the victim held when it froze (claimed or
    with a body started) and the instant it resumed."""
    proc = workers[victim]
    # A SQLite store has one write lock for all: a worker stopped inside a
    # write transaction holds it, and no other worker could reap its record
    # or take its jobs until it resumes. Stop it at an instant it holds none.
    while True:
        os.kill(proc.pid, signal.SIGSTOP)
        if not holds_sqlite_write_lock(store):
            break
        os.kill(proc.pid, signal.SIGCONT)
        time.sleep(0.01)
    stopped_at = time.time()
    time.sleep(0.5)  # a claim the victim sent just before is in the store now
    held = claims_of(store, victim) | bodies.running(proc.pid, stopped_at)
    deadline = time.monotonic() + 40
    time.sleep(WINDOW_S)
    while store.worker_heartbeat(victim) is not None and time.monotonic() < deadline:
        time.sleep(0.1)
    os.kill(proc.pid, signal.SIGCONT)
    return held, time.time()


def test_a_worker_frozen_past_the_window_registers_again_and_keeps_what_it_takes_after(store, tmp_path):
    queue = store.open()
    script, bodies = tmp_path / "worker.py", Bodies(tmp_path / "bodies")
    script.write_text(WORKER)
    first = enqueue(queue, 40, 1.0)
    frozen, other = "frozen-" + uuid.uuid4().hex[:8], "other-" + uuid.uuid4().hex[:8]
    workers = {wid: spawn(script, store, wid, str(bodies.path), "2", "default") for wid in (frozen, other)}
    try:
        wait_for(lambda: bodies.count("end", workers[frozen].pid) >= 4, "the frozen worker's first jobs", 60,
                 workers, script)
        # Frozen past the window: the other worker reaps its record and takes
        # its jobs over; after it resumes, more jobs come.
        held, resumed_at = freeze(store, workers, frozen, bodies, script)
        second = enqueue(queue, 40, 1.0)
        wait_for(lambda: store.worker_heartbeat(frozen) is not None, "the frozen worker's record", 15, workers,
                 script)
        wait_for(lambda: store.count_archived("complete") == len(first) + len(second), "every job", 120, workers,
                 script)
        assert store.worker_heartbeat(frozen) is not None
        after = bodies.of("start", workers[frozen].pid, since=resumed_at)
    finally:
        stop(store, workers)

    assert after, "the resumed worker took jobs again"
    # Only what it held when it froze was taken over, and before it resumed.
    failures = orphan_failures(store, frozen)
    assert {job_id for job_id, _ in failures} <= held
    assert all(failed_at < resumed_at * 1000 for _, failed_at in failures)
    assert bodies.run_twice() <= held
    # The whole log: the superseded results logged after the line can push
    # it out of the tail that logs() gives.
    assert "found its record removed; registering again" in (script.parent / f"{frozen}.log").read_text()
    assert_each_job_done_once(store, len(first) + len(second), script)


@pytest.fixture
def private_pg():
    server = PrivatePostgres()
    try:
        yield server
    finally:
        server.close()


def test_a_store_outage_longer_than_the_window_reaps_no_worker_and_runs_no_body_twice(private_pg, tmp_path):
    store = stores.PgStore(private_pg.url)
    try:
        queue = store.open()
        script, bodies = tmp_path / "worker.py", Bodies(tmp_path / "bodies")
        script.write_text(WORKER)
        # Each worker drains a queue of its own, so both hold jobs while the
        # server is down; the bodies outlast the outage, so every result
        # meets the server again.
        a, b = "a-" + uuid.uuid4().hex[:8], "b-" + uuid.uuid4().hex[:8]
        ids = enqueue(queue, 2, 55.0, "qa") + enqueue(queue, 2, 55.0, "qb")
        workers = {a: spawn(script, store, a, str(bodies.path), "2", "qa"),
                   b: spawn(script, store, b, str(bodies.path), "2", "qb")}
        try:
            wait_for(lambda: bodies.count("start") == 4, "every body to start", 60, workers, script)
            private_pg.stop()
            time.sleep(WINDOW_S + 10)
            private_pg.start()
            wait_for(lambda: store.count_archived("complete") == len(ids), "every job", 90, workers, script)
            records = [store.worker_heartbeat(a), store.worker_heartbeat(b)]
        finally:
            stop(store, workers)

        assert None not in records
        assert orphan_failures(store, a) == [] and orphan_failures(store, b) == []
        assert bodies.run_twice() == set()
        assert_each_job_done_once(store, len(ids), script)
    finally:
        store.close()


FREEZE_ROUNDS = 3


def test_frozen_workers_lose_no_job_and_run_again_only_what_they_held(store, tmp_path):
    """Three workers drain 2,000 jobs while one at a time is frozen past the
    window and resumed: every job ends with one archived Complete row and at
    most one success metric, none is left running, and a body runs twice
    only for a job its frozen worker held."""
    queue = store.open()
    script, bodies = tmp_path / "worker.py", Bodies(tmp_path / "bodies")
    script.write_text(WORKER)
    jobs = enqueue(queue, 2000, 0.5)
    ids = [str(uuid.uuid4()) for _ in range(3)]
    workers = {wid: spawn(script, store, wid, str(bodies.path), "4", "default") for wid in ids}
    held = set()
    try:
        for round_ in range(FREEZE_ROUNDS):
            wait_for(lambda: bodies.count("end") >= 100 * (round_ + 1), "progress", 60, workers, script)
            victim = ids[round_ % len(ids)]
            held |= freeze(store, workers, victim, bodies, script)[0]
        wait_for(lambda: store.count_archived("complete") == len(jobs), "every job", 240, workers, script)
    finally:
        stop(store, workers)

    assert [p.returncode for p in workers.values()] == [0, 0, 0], logs(script)
    assert_each_job_done_once(store, len(jobs), script)
    assert bodies.run_twice() <= held
    assert store.count_jobs("running") == 0
    for wid in ids:
        assert {job_id for job_id, _ in orphan_failures(store, wid)} <= held
