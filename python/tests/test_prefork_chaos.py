"""Prefork workers and their children killed mid-run, as real processes
taking SIGKILL.

Children killed at random while a prefork worker drains its jobs: every job
ends with exactly one archived Complete row and at most one success metric,
none dead-lettered and none left behind. And a worker killed while its
children run jobs leaves no child behind; a fresh worker finishes its jobs."""
import json
import os
import random
import re
import signal
import textwrap
import time
import uuid

import cloudpickle

from test_prefork import children_of
from test_worker_chaos import assert_each_job_done_once, logs, spawn, stop

# The worker starts only as the main script: its children import this file.
APP = textwrap.dedent("""
    import json, logging, os, sys, time
    from tarvel import Queue, _tarvel
    q = Queue(workers=3, scheduler_reap_interval=1, scheduler_batch_size=8,
              **json.loads(os.environ["TARVEL_TEST_APP_STORE"]))

    @q.task("work")
    def work(seconds):
        time.sleep(seconds)
        return os.getpid()

    if __name__ == "__main__":
        logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(message)s")
        _tarvel._init_rust_logging()
        q.run_worker(pool="prefork", worker_id=sys.argv[2])
""")


def start(store, tmp_path, monkeypatch, jobs, seconds):
    """Enqueues `jobs` work jobs of `seconds` each; returns the app script
    the workers run."""
    queue = store.open()
    payload = cloudpickle.dumps(((seconds,), None))
    for begin in range(0, jobs, 500):
        n = min(500, jobs - begin)
        queue.enqueue_batch(["work"] * n, [payload] * n, max_retries_list=[1000] * n)
    monkeypatch.setenv("TARVEL_TEST_APP_STORE", json.dumps(store.open_args()))
    monkeypatch.delenv("TARVEL_PYTHON", raising=False)
    script = tmp_path / "app.py"
    script.write_text(APP)
    return script


def complete(store):
    return store.count_archived("complete")


def wait_for(done, what, workers, script, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, (f"timed out waiting for {what}", logs(script))
        assert all(p.poll() is None for p in workers.values()), logs(script)
        time.sleep(0.02)


def processes_running(script):
    """Live processes whose command line names `script`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if str(script).encode() in argv and state != "Z":
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


JOBS = 600
KILLS = 6


def test_killed_children_lose_no_job_and_run_none_twice(store, tmp_path, monkeypatch):
    script = start(store, tmp_path, monkeypatch, JOBS, 0.01)
    rng = random.Random(11)
    wid = str(uuid.uuid4())
    workers = {wid: spawn(script, store, wid)}
    killed = set()
    try:
        for k in range(1, KILLS + 1):
            wait_for(lambda: complete(store) >= k * JOBS // (KILLS + 2), f"kill {k}", workers, script)
            # Only a child past its start runs jobs: wait for a full set.
            wait_for(lambda: len(set(children_of(workers[wid].pid)) - killed) == 3, "three children", workers,
                     script)
            victim = rng.choice(sorted(set(children_of(workers[wid].pid)) - killed))
            os.kill(victim, signal.SIGKILL)
            killed.add(victim)
        wait_for(lambda: complete(store) == JOBS, "the drain", workers, script, timeout=60)
    finally:
        stop(store, workers)

    assert workers[wid].returncode == 0, logs(script)
    assert_each_job_done_once(store, JOBS, script)
    # The kills did hit children mid-job: those jobs failed once and ran again.
    died = re.compile(r"prefork child .* exited while running job .*", re.S)
    assert any(died.fullmatch(error) for error in store.job_errors()), logs(script)


def test_a_killed_worker_leaves_no_child_and_a_fresh_worker_finishes_its_jobs(store, tmp_path, monkeypatch):
    jobs = 30
    script = start(store, tmp_path, monkeypatch, jobs, 0.3)
    victim, heir = str(uuid.uuid4()), str(uuid.uuid4())
    workers = {victim: spawn(script, store, victim)}
    try:
        wait_for(lambda: complete(store) >= 3 and store.count_claims() == 3,
                 "three children running jobs", workers, script)
        worker = workers.pop(victim)
        children = children_of(worker.pid)
        assert len(children) == 3, logs(script)
        assert sorted(processes_running(script)) == sorted([worker.pid, *children])
        worker.kill()
        worker.wait()

        # The children see their input close, finish the job they run and exit.
        deadline = time.monotonic() + 10
        while (any(alive(pid) for pid in children) or processes_running(script)) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert [pid for pid in children if alive(pid)] == [], logs(script)
        assert processes_running(script) == [], logs(script)

        # The victim is gone: age its record past the liveness window so the
        # heir's reap pass takes over its claims, and age a job it took but
        # had not claimed yet past the 30 s window instead of waiting.
        store.set_worker_heartbeat(victim, 0)
        store.age_unclaimed_running_jobs()
        workers[heir] = spawn(script, store, heir)
        wait_for(lambda: complete(store) == jobs, "the heir to finish", workers, script)
    finally:
        stop(store, workers)

    assert workers[heir].returncode == 0, logs(script)
    assert_each_job_done_once(store, jobs, script)
