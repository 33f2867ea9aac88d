"""Worker processes stopped while they hold jobs, on each SQL store.

A stop never starts what is only buffered, records what the bodies it waits
for return, and gives back at once what it will not finish: the jobs are
Pending again without a claim, the worker's record is gone, and another
worker starts them within seconds instead of after the liveness window.
Every body appends its job's number to a side file, so the tests count how
often each one ran."""
import collections
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import cloudpickle
import pytest

# Children of a prefork worker import this file as their app: the arguments
# travel in the environment, and the worker starts only as the main script.
WORKER = textwrap.dedent("""
    import asyncio, json, logging, os, sys, time
    from tarvel import Queue
    args = json.loads(os.environ["TARVEL_TEST_STOP_ARGS"])
    q = Queue(workers=args["workers"], **args["store"])

    @q.task("hold")
    def hold(i, seconds):
        with open(args["runs"], "a") as f:
            f.write(f"{i}\\n")
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and os.path.exists(args["hold"]):
            time.sleep(0.01)
        return i

    @q.task("hold_async")
    async def hold_async(i, seconds):
        with open(args["runs"], "a") as f:
            f.write(f"{i}\\n")
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and os.path.exists(args["hold"]):
            await asyncio.sleep(0.01)
        return i

    if __name__ == "__main__":
        # The worker's own lines (a stop it starts, say) go to its log.
        logging.getLogger("tarvel.worker").setLevel(logging.INFO)
        logging.getLogger("tarvel.worker").addHandler(logging.StreamHandler())
        q.run_worker(worker_id=sys.argv[1], pool=args["pool"], drain_timeout_secs=args["drain"])
        print("stopped cleanly")
""")


class Workers:
    """The test's worker processes on one store, their side file and the
    file whose presence keeps bodies running."""

    def __init__(self, store, tmp_path):
        self.store = store
        self.tmp_path = tmp_path
        self.script = tmp_path / "worker.py"
        self.script.write_text(WORKER)
        self.runs = tmp_path / "runs"
        self.runs.touch()
        self.hold = tmp_path / "hold"
        self.hold.touch()
        self.procs = []

    def enqueue(self, n, seconds, task="hold"):
        """n jobs of `task` ("hold", or its coroutine form "hold_async"),
        numbered from 0, each running up to `seconds` while the hold file
        exists; their ids in order."""
        payloads = [cloudpickle.dumps(((i, seconds), None)) for i in range(n)]
        return [job.id for job in self.store.open().enqueue_batch([task] * n, payloads)]

    def start(self, workers, pool=None, drain=30):
        """A worker process; returns (process, worker id) once its record is
        written (before that a signal would simply kill it)."""
        worker_id = str(uuid.uuid4())
        args = {"store": self.store.open_args(), "workers": workers, "pool": pool, "drain": drain,
                "runs": str(self.runs), "hold": str(self.hold)}
        env = dict(os.environ, TARVEL_TEST_STOP_ARGS=json.dumps(args))
        env.pop("TARVEL_PYTHON", None)
        with open(self.tmp_path / f"{worker_id}.log", "w") as log:
            proc = subprocess.Popen([sys.executable, str(self.script), worker_id], env=env,
                                    stdout=subprocess.PIPE, stderr=log, text=True)
        self.procs.append(proc)
        self.wait_for(lambda: self.store.worker_heartbeat(worker_id) is not None or proc.poll() is not None,
                      "the worker record")
        assert proc.poll() is None, self.logs()
        return proc, worker_id

    def logs(self):
        return {p.stem: p.read_text()[-3000:] for p in sorted(self.tmp_path.glob("*.log"))}

    def ran(self):
        """How often each job number's body started."""
        return collections.Counter(int(line) for line in self.runs.read_text().split())

    def wait_for(self, done, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while not done():
            assert time.monotonic() < deadline, (f"timed out waiting for {what}", self.logs())
            time.sleep(0.01)

    def wait_exit(self, proc, timeout=60.0):
        try:
            out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            pytest.fail(f"the worker did not exit within {timeout}s: {self.logs()}")
        return out

    def stop_all(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in self.procs:
            try:
                proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()


@pytest.fixture
def workers(store, tmp_path):
    w = Workers(store, tmp_path)
    yield w
    w.stop_all()


def test_bodies_past_the_drain_limit_have_their_results_recorded(store, workers):
    # The thread pool cannot stop a body: the worker waits for it past the
    # limit, and what it returns is recorded as any result.
    jobs = workers.enqueue(4, seconds=3)
    proc, worker_id = workers.start(workers=4, drain=1)
    workers.wait_for(lambda: sum(workers.ran().values()) == 4, "every body to start")
    proc.send_signal(signal.SIGTERM)
    assert "stopped cleanly" in workers.wait_exit(proc)

    assert proc.returncode == 0
    assert store.count_archived("complete") == 4, workers.logs()
    assert store.count_jobs() == 0 and store.count_claims() == 0
    assert workers.ran() == {i: 1 for i in range(4)}
    assert store.worker_heartbeat(worker_id) is None
    assert store.open().get_job(jobs[0]).status == "complete"


@pytest.mark.parametrize("pool, task", [("prefork", "hold"), (None, "hold_async")],
                         ids=["killed children", "cancelled coroutines"])
def test_bodies_stopped_at_the_drain_limit_are_put_back_at_once(store, workers, pool, task):
    # The prefork pool kills its children at the limit, and the host cancels
    # the coroutines still running: their jobs go back to Pending with the
    # stop recorded as their error, and the next worker starts them at once.
    jobs = workers.enqueue(2, seconds=120, task=task)
    proc, worker_id = workers.start(workers=2, pool=pool, drain=1)
    workers.wait_for(lambda: sum(workers.ran().values()) == 2, "both bodies to start")
    proc.send_signal(signal.SIGTERM)
    assert "stopped cleanly" in workers.wait_exit(proc)  # the bodies would run 120 s

    assert proc.returncode == 0
    assert store.worker_heartbeat(worker_id) is None
    assert store.count_jobs("pending") == 2 and store.count_claims() == 0, workers.logs()
    for job_id in jobs:
        assert store.job_fields(job_id, "retry_count") == (0,)
        assert store.job_errors(job_id) == [f"worker stopped before job {job_id} finished"]

    workers.hold.unlink()
    workers.start(workers=2)
    started = time.monotonic()
    workers.wait_for(lambda: sum(workers.ran().values()) == 4, "the released jobs to start again")
    # Well before the liveness window (30 s) would free them, however slow
    # the machine is to start the worker.
    assert time.monotonic() - started < 15
    workers.wait_for(lambda: store.count_archived("complete") == 2, "the released jobs to complete")
    # Each body ran twice: once until the stop ended it, once after.
    assert workers.ran() == {0: 2, 1: 2}


def test_a_stop_starts_none_of_the_jobs_still_buffered(store, workers):
    # Ten bodies run and the dispatch queue buffers twenty more (a job waits
    # there until a thread is free to take it): only the ten run.
    workers.enqueue(60, seconds=120)
    proc, worker_id = workers.start(workers=10)
    workers.wait_for(lambda: sum(workers.ran().values()) == 10, "ten bodies to start")
    workers.wait_for(lambda: store.count_jobs("running") == 30, "the queue to fill")
    proc.send_signal(signal.SIGTERM)
    # Once the worker has taken the stop (the buffered twenty are Pending
    # again), the bodies end and free their threads within the drain.
    workers.wait_for(lambda: "SIGTERM received" in workers.logs()[worker_id], "the stop")
    workers.wait_for(lambda: store.count_jobs("running") == 10, "the buffered jobs to go back")
    workers.hold.unlink()
    assert "stopped cleanly" in workers.wait_exit(proc)

    assert workers.ran() == {i: 1 for i in range(10)}, workers.logs()
    assert store.count_archived("complete") == 10
    assert store.count_jobs("pending") == 50 and store.count_jobs() == 50
    assert store.count_claims() == 0
    # Put back, not failed: no attempt was used up and no error recorded.
    assert store.job_errors() == []
    assert {store.job_fields(job_id, "retry_count") for job_id in store.job_ids()} == {(0,)}
    assert store.worker_heartbeat(worker_id) is None


def test_a_second_ctrl_c_ends_at_once_and_gives_every_claim_back(store, workers):
    jobs = workers.enqueue(60, seconds=120)
    proc, worker_id = workers.start(workers=10)
    workers.wait_for(lambda: sum(workers.ran().values()) == 10, "ten bodies to start")
    workers.wait_for(lambda: store.count_jobs("running") == 30, "the queue to fill")
    claimed = [i for i, job_id in enumerate(jobs) if store.job_status(job_id) == "running"]
    proc.send_signal(signal.SIGINT)
    # The first interrupt asks for a stop; the second, sent once the worker
    # has taken the first (two pending at once would count as one), ends
    # the run without waiting out the 30 s drain.
    workers.wait_for(lambda: "SIGINT received" in workers.logs()[worker_id], "the first interrupt's stop")
    interrupted = time.monotonic()
    proc.send_signal(signal.SIGINT)
    workers.wait_exit(proc, timeout=60)
    left = time.monotonic()

    assert proc.returncode != 0
    assert left - interrupted < 15, workers.logs()
    assert store.worker_heartbeat(worker_id) is None
    assert store.count_jobs("running") == 0 and store.count_claims() == 0, workers.logs()
    assert store.count_jobs("pending") == 60
    before = workers.ran()
    assert sorted(before) == list(range(10))

    workers.hold.unlink()
    workers.start(workers=10)
    started = time.monotonic()
    workers.wait_for(lambda: all(workers.ran()[i] == before[i] + 1 for i in claimed),
                     "the released jobs to start again")
    assert time.monotonic() - started < 15
    workers.wait_for(lambda: store.count_archived("complete") == 60, "every job to complete")
    # Only the bodies the interrupted process was running when it ended ran
    # twice.
    assert workers.ran() == {i: 2 if i < 10 else 1 for i in range(60)}
