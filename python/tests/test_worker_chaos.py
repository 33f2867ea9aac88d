"""Workers killed mid-run, as real processes taking SIGKILL.

Three worker processes drain a few thousand jobs while the test kills one at
random and starts a new one, several times: every job must end with exactly
one archived Complete row and at most one success metric, none dead-lettered
and none left running. And a job killed between two durable steps resumes on
another worker after its last committed step."""
import collections
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import cloudpickle
import pytest

import stores
from test_workflow_tracker import KILLED_APP

WORKER = textwrap.dedent("""
    import json, logging, sys, time
    from tarvel import Queue, _tarvel
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(message)s")
    _tarvel._init_rust_logging()
    q = Queue(workers=4, scheduler_reap_interval=5, scheduler_batch_size=8, **json.loads(sys.argv[1]))

    @q.task("work")
    def work(i):
        time.sleep(0.001)
        return i

    q.run_worker(worker_id=sys.argv[2])
""")

JOBS = 2000
KILLS = 5


def spawn(script, store, worker_id, *args):
    """Starts a worker process; its standard error goes to a file beside the
    script (a pipe nobody reads would stall a worker that logs much)."""
    import json
    with open(script.parent / f"{worker_id}.log", "w") as log:
        return subprocess.Popen([sys.executable, str(script), json.dumps(store.open_args()), worker_id, *args],
                                stdout=subprocess.DEVNULL, stderr=log, text=True)


def logs(script):
    """The tails of every worker log written beside the script."""
    return {path.stem: path.read_text()[-2000:] for path in sorted(script.parent.glob("*.log"))}


def stop(store, workers):
    """Stops the worker processes (worker id -> process) with SIGTERM and
    waits for them; one that does not stop in time is killed."""
    # A worker takes SIGTERM as a stop once it runs (its record is written
    # then); before that the signal would simply kill it.
    deadline = time.monotonic() + 30
    for wid in workers:
        while store.worker_heartbeat(wid) is None and workers[wid].poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
    for proc in workers.values():
        proc.send_signal(signal.SIGTERM)
    for proc in workers.values():
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def leftover_jobs(store):
    """The live jobs with what tells how they got stuck, for a failure message."""
    return {job_id: store.job_fields(job_id, "status", "retry_count", "scheduled_at", "started_at", "error")
            for job_id in store.job_ids()}


def assert_each_job_done_once(store, jobs, script, made_twice=False):
    """Every job ended with exactly one archived Complete row and at most one
    success metric; none was dead-lettered and none is left live.
    made_twice: more jobs than `jobs` may have been made (a workflow's
    tracker killed between making a job and recording it makes it again)."""
    complete = store.count_archived("complete")
    assert complete >= jobs if made_twice else complete == jobs, (leftover_jobs(store), logs(script))
    assert store.count_archived() == complete
    assert store.count_jobs() == 0
    assert store.dead_letter_ids() == []
    runs = collections.Counter(store.metric_job_ids(succeeded=True))
    assert [job_id for job_id, n in runs.items() if n > 1] == []


def replace_worker(store, workers, victim, script, *args):
    """SIGKILLs a worker and starts another in its place."""
    workers[victim].kill()
    workers.pop(victim).wait()
    # The victim is gone: age its record past the liveness window so the
    # others' next reap pass takes over its claims.
    store.set_worker_heartbeat(victim, 0)
    wid = str(uuid.uuid4())
    workers[wid] = spawn(script, store, wid, *args)


def drain_while_killing(store, tmp_path, worker=WORKER, processes=3, kills=KILLS, seed=7):
    """Enqueues JOBS jobs, drains them with `processes` worker processes
    running `worker`, killing one at random `kills` times along the way, and
    checks that each job was done once."""
    queue = store.open()
    payload = cloudpickle.dumps(((0,), None))
    for _ in range(0, JOBS, 500):
        queue.enqueue_batch(["work"] * 500, [payload] * 500, max_retries_list=[1000] * 500)
    script = tmp_path / "worker.py"
    script.write_text(worker)
    rng = random.Random(seed)
    workers = {}
    for _ in range(processes):
        wid = str(uuid.uuid4())
        workers[wid] = spawn(script, store, wid)

    def complete():
        return store.count_archived("complete")

    try:
        for k in range(1, kills + 1):
            deadline = time.monotonic() + 60
            while complete() < k * JOBS // (kills + 2) and time.monotonic() < deadline:
                time.sleep(0.01)
            replace_worker(store, workers, rng.choice(sorted(workers)), script)

        deadline = time.monotonic() + 180
        while complete() < JOBS and time.monotonic() < deadline:
            # A job killed between its dequeue and its claim runs without a
            # claim; age it past the 30 s window instead of waiting.
            store.age_unclaimed_running_jobs()
            time.sleep(0.2)
    finally:
        stop(store, workers)

    assert [p.returncode for p in workers.values()] == [0] * processes, logs(script)
    assert_each_job_done_once(store, JOBS, script)


def test_killed_workers_lose_no_job_and_run_none_twice(store, tmp_path):
    drain_while_killing(store, tmp_path)


STEPS_WORKER = textwrap.dedent("""
    import json, sys, time
    from pathlib import Path
    from tarvel import Queue, steps
    q = Queue(workers=1, scheduler_reap_interval=1, **json.loads(sys.argv[1]))
    runs = Path(sys.argv[3])
    hold = Path(sys.argv[4])

    def ran(name):
        with runs.open("a") as f:
            f.write(name + "\\n")
        return name + " done"

    @q.task("two_steps", retry_backoff=0.0)
    def two_steps():
        first = steps.run("first", lambda: ran("first"))
        while hold.exists():  # the first attempt is killed here
            time.sleep(0.01)
        return [first, steps.run("second", lambda: ran("second"))]

    q.run_worker(worker_id=sys.argv[2])
""")


def test_a_job_killed_between_two_steps_resumes_after_the_committed_one(store, tmp_path):
    from tarvel import Queue

    queue = Queue(**store.open_args())
    job = queue.enqueue("two_steps")
    script, runs, hold = tmp_path / "worker.py", tmp_path / "runs", tmp_path / "hold"
    script.write_text(STEPS_WORKER)
    hold.touch()
    victim, heir = str(uuid.uuid4()), str(uuid.uuid4())
    workers = {victim: spawn(script, store, victim, str(runs), str(hold))}

    def wait_for(done, what):
        deadline = time.monotonic() + 30
        while not done():
            assert time.monotonic() < deadline, f"timed out waiting for {what}"
            assert all(p.poll() is None for p in workers.values()), logs(script)
            time.sleep(0.02)

    try:
        wait_for(lambda: len(store.step_keys(job.id)) == 1, "the first step's commit")
        workers[victim].kill()
        workers.pop(victim).wait()
        assert store.claim_owner(job.id) == victim
        hold.unlink()
        # The victim is gone: age its record past the liveness window so the
        # next worker's reap pass takes its job over.
        store.set_worker_heartbeat(victim, 0)
        workers[heir] = spawn(script, store, heir, str(runs), str(hold))
        wait_for(lambda: queue.get_job(job).status in ("complete", "dead"), "the retry to finish")
    finally:
        stop(store, workers)

    assert workers[heir].returncode == 0, logs(script)
    assert queue.get_job(job).status == "complete", queue.get_job(job).error
    assert runs.read_text().splitlines() == ["first", "second"]
    assert queue.result(job) == ["first done", "second done"]
    assert queue.get_job(job).retry_count == 1


FLOW_WORKER = KILLED_APP + textwrap.dedent("""
    import json, sys
    from tarvel import Queue
    queue = Queue(workers=2, scheduler_reap_interval=1, **json.loads(sys.argv[1]))
    define(queue, sys.argv[3], fail_first=True)
    queue.run_worker(worker_id=sys.argv[2])
""")


def test_workflow_runs_finish_once_while_workers_and_the_tracker_are_killed(store, tmp_path):
    """Three workers drive three fan-out runs while the test kills one at a
    time (the tracker's holder among them) and starts another, and a third of
    the children fail their first attempt (their jobs go from running back to
    pending under the tracker's reads): every run completes with the right
    sum, every child ran at least once per run, and no job completed twice."""
    from tarvel import Queue
    from tarvel.workflows import tracker_lock

    runs_path = tmp_path / "runs"
    app = {}
    exec(KILLED_APP, app)
    queue = Queue(**store.open_args())
    flow = app["define"](queue, str(runs_path))
    runs = [flow.submit() for _ in range(3)]
    lock_name = tracker_lock(flow)
    script = tmp_path / "worker.py"
    script.write_text(FLOW_WORKER)
    workers = {}
    for _ in range(3):
        wid = str(uuid.uuid4())
        workers[wid] = spawn(script, store, wid, str(runs_path))
    rng = random.Random(11)

    def children_run():
        return len(runs_path.read_text().splitlines()) if runs_path.exists() else 0

    def finished():
        return all(queue.workflow_status(run).state != "running" for run in runs)

    try:
        for k in range(1, 5):
            deadline = time.monotonic() + 60
            while children_run() < k * 20 and not finished() and time.monotonic() < deadline:
                time.sleep(0.01)
            lock = queue.get_lock_info(lock_name)
            holder = lock["owner_id"] if lock else None
            # Every other kill takes the tracker's holder, the others a worker at random.
            victim = holder if k % 2 == 0 and holder in workers else rng.choice(sorted(workers))
            replace_worker(store, workers, victim, script, str(runs_path))
            if victim == holder:  # its lease lapses at once rather than after its window
                store.set_lock_expiry(lock_name, 0)

        deadline = time.monotonic() + 120
        while not finished() and time.monotonic() < deadline:
            store.age_unclaimed_running_jobs()
            time.sleep(0.2)
    finally:
        stop(store, workers)

    assert [p.returncode for p in workers.values()] == [0, 0, 0], logs(script)
    for run in runs:
        found = {node.node_name: node for node in queue.native.get_workflow_run_detail(run.run_id)[1]}
        assert queue.workflow_status(run).state == "completed", ({n: v.status for n, v in found.items()}, logs(script))
        assert len(found) == 43 and {node.status for node in found.values()} == {"completed"}
        assert queue.result(found["sum"].job_id) == sum(range(40))
    ran = collections.Counter(int(line) for line in runs_path.read_text().splitlines())
    assert sorted(ran) == list(range(40)) and min(ran.values()) >= 3
    assert_each_job_done_once(store, 3 * 42, script, made_twice=True)


@pytest.fixture
def pg_store(tmp_path):
    store = stores.PgStore.create(tmp_path)
    try:
        yield store
    finally:
        store.close()


def test_postgres_workers_killed_while_another_session_holds_their_rows(pg_store, tmp_path):
    """Another session keeps taking row locks on the running jobs and their
    claims, so that the workers' round trips wait on it and turn slow (their
    statements are prepared again under new names, the old ones deallocated)
    while the test kills workers: every job still completes exactly once."""
    store = pg_store
    store.open()  # makes the schema
    app_name = f"tarvel-chaos-locks-{store.schema}"
    holder = subprocess.Popen(
        ["psql", "-X", "-q", store.url, "-c", f'SET search_path TO "{store.schema}"', "-c",
         # Until it is ended below; a deadlock with a worker costs it its locks of the turn only.
         "DO $$ BEGIN FOR i IN 1..1500 LOOP "
         "BEGIN PERFORM 1 FROM jobs WHERE status = 1 FOR UPDATE; PERFORM 1 FROM execution_claims FOR UPDATE; "
         "PERFORM pg_sleep(0.04); EXCEPTION WHEN deadlock_detected THEN NULL; END; "
         "COMMIT; PERFORM pg_sleep(0.04); END LOOP; END $$"],
        env={**os.environ, "PGAPPNAME": app_name}, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        drain_while_killing(store, tmp_path, processes=2, kills=3, seed=5)
    finally:
        holder.kill()
        holder.wait()
        store.query(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '{app_name}'")
    assert "ERROR" not in holder.stderr.read()


def test_sqlite_workers_killed_amid_completion_batches(tmp_path):
    """Jobs that return at once, eight threads per process: results pile up
    between commits, so most kills land while a batch completion is being
    written or committed."""
    store = stores.SqliteStore.create(tmp_path)
    try:
        quick = WORKER.replace("workers=4", "workers=8").replace("time.sleep(0.001)", "pass")
        drain_while_killing(store, tmp_path, worker=quick, kills=10, seed=3)
    finally:
        store.close()
