"""Workers killed mid-run: three worker processes drain a few thousand jobs
while the test SIGKILLs one at random and starts a new one, several times.
Every job must end with exactly one archived Complete row and at most one
success metric, none dead-lettered and none left running."""
import random
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import cloudpickle

WORKER = textwrap.dedent("""
    import json, sys, time
    from tarvel import Queue
    q = Queue(workers=4, scheduler_reap_interval=5, scheduler_batch_size=8, **json.loads(sys.argv[1]))

    @q.task("work")
    def work(i):
        time.sleep(0.001)
        return i

    q.run_worker(worker_id=sys.argv[2])
""")

JOBS = 2000
KILLS = 5


def spawn(script, store, worker_id):
    import json
    return subprocess.Popen([sys.executable, str(script), json.dumps(store.open_args()), worker_id],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def count(store, sql):
    return int(store.query(sql)[0][0])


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
        return count(store, "SELECT COUNT(*) FROM archived_jobs WHERE status = 2")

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
            store.query(f"UPDATE workers SET last_heartbeat = 0 WHERE worker_id = '{victim}'")
            wid = str(uuid.uuid4())
            workers[wid] = spawn(script, store, wid)

        deadline = time.monotonic() + 180
        while complete() < JOBS and time.monotonic() < deadline:
            # A job killed between its dequeue and its claim runs without a
            # claim; age it past the 30 s window instead of waiting.
            store.query("UPDATE jobs SET started_at = 0 WHERE status = 1 AND id NOT IN "
                        "(SELECT job_id FROM execution_claims)")
            time.sleep(0.2)
    finally:
        # A worker takes SIGTERM as a stop once it runs (its record is
        # written then); before that the signal would simply kill it.
        deadline = time.monotonic() + 30
        for wid in workers:
            while (count(store, f"SELECT COUNT(*) FROM workers WHERE worker_id = '{wid}'") == 0
                   and workers[wid].poll() is None and time.monotonic() < deadline):
                time.sleep(0.02)
        for proc in workers.values():
            proc.send_signal(signal.SIGTERM)
        for proc in workers.values():
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    assert [p.returncode for p in workers.values()] == [0, 0, 0], [p.stderr.read() for p in workers.values()]
    assert complete() == JOBS
    assert count(store, "SELECT COUNT(*) FROM archived_jobs") == JOBS
    assert count(store, "SELECT COUNT(*) FROM jobs") == 0
    assert count(store, "SELECT COUNT(*) FROM dead_letter") == 0
    assert count(store, "SELECT COUNT(*) FROM (SELECT job_id FROM task_metrics WHERE succeeded "
                        "GROUP BY job_id HAVING COUNT(*) > 1) AS twice") == 0
