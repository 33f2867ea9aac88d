"""Workers killed mid-run, as real processes taking SIGKILL.

Three worker processes drain a few thousand jobs while the test kills one at
random and starts a new one, several times: every job must end with exactly
one archived Complete row and at most one success metric, none dead-lettered
and none left running. And a job killed between two durable steps resumes on
another worker after its last committed step."""
import collections
import random
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import cloudpickle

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


def assert_each_job_done_once(store, jobs, script):
    """Every job ended with exactly one archived Complete row and at most one
    success metric; none was dead-lettered and none is left live."""
    assert store.count_archived("complete") == jobs, (leftover_jobs(store), logs(script))
    assert store.count_archived() == jobs
    assert store.count_jobs() == 0
    assert store.dead_letter_ids() == []
    runs = collections.Counter(store.metric_job_ids(succeeded=True))
    assert [job_id for job_id, n in runs.items() if n > 1] == []


def test_killed_workers_lose_no_job_and_run_none_twice(store, tmp_path):
    queue = store.open()
    payload = cloudpickle.dumps(((0,), None))
    for start in range(0, JOBS, 500):
        queue.enqueue_batch(["work"] * 500, [payload] * 500, max_retries_list=[1000] * 500)
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    rng = random.Random(7)
    workers = {}
    for _ in range(3):
        wid = str(uuid.uuid4())
        workers[wid] = spawn(script, store, wid)

    def complete():
        return store.count_archived("complete")

    try:
        for k in range(1, KILLS + 1):
            deadline = time.monotonic() + 60
            while complete() < k * JOBS // (KILLS + 2) and time.monotonic() < deadline:
                time.sleep(0.02)
            victim = rng.choice(sorted(workers))
            workers[victim].kill()
            workers.pop(victim).wait()
            # The victim is gone: age its record past the liveness window so
            # the others' next reap pass takes over its claims.
            store.set_worker_heartbeat(victim, 0)
            wid = str(uuid.uuid4())
            workers[wid] = spawn(script, store, wid)

        deadline = time.monotonic() + 180
        while complete() < JOBS and time.monotonic() < deadline:
            # A job killed between its dequeue and its claim runs without a
            # claim; age it past the 30 s window instead of waiting.
            store.age_unclaimed_running_jobs()
            time.sleep(0.2)
    finally:
        stop(store, workers)

    assert [p.returncode for p in workers.values()] == [0, 0, 0], logs(script)
    assert_each_job_done_once(store, JOBS, script)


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
