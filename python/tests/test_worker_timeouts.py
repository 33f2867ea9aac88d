"""Time-outs in the in-process pool, with real worker processes on each SQL
store.

The worker that runs a job fails it as timed out at its deadline; the body
it cannot stop runs on, keeps its thread's place in the pool's count and
sees its cancel flag set; and what that body returns at last is dropped,
whatever attempt of the job runs by then. Every body appends what it does
to a side file, so the tests count starts and ends and read their times."""
import json
import os
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

from tarvel import Queue

WORKER = textwrap.dedent("""
    import asyncio, json, os, sys, time
    from tarvel import Queue, context
    args = json.loads(os.environ["TARVEL_TEST_TIMEOUT_ARGS"])
    q = Queue(workers=args["workers"], **args["store"])

    def note(*words):
        with open(args["events"], "a") as f:
            f.write(" ".join(str(w) for w in words) + "\\n")

    def ended(name, attempt):
        with open(args["events"]) as f:
            return any(line.split()[:3] == ["end", name, str(attempt)] for line in f)

    @q.task("overrun")
    def overrun(name, seconds):
        attempt = context.current_job().retry_count
        note("start", name, attempt, time.time())
        time.sleep(seconds)
        note("end", name, attempt, time.time(), context.is_cancel_requested())
        return name

    @q.task("late", retry_backoff=0.0)
    def late(name, first_seconds):
        # Attempt 0 overruns its timeout and returns while attempt 1, which
        # waits for that, still runs: only attempt 1's result may count.
        attempt = context.current_job().retry_count
        note("start", name, attempt, time.time())
        if attempt == 0:
            time.sleep(first_seconds)
        else:
            deadline = time.monotonic() + 30
            while not ended(name, 0) and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.5)  # attempt 0's result reaches the result handler first
        note("end", name, attempt, time.time(), context.is_cancel_requested())
        return f"attempt {attempt}"

    @q.task("overrun_async")
    async def overrun_async(name, seconds):
        attempt = context.current_job().retry_count
        note("start", name, attempt, time.time())
        await asyncio.sleep(seconds)
        note("end", name, attempt, time.time(), context.is_cancel_requested())
        return name

    @q.task("late_async", retry_backoff=0.0)
    async def late_async(name, first_seconds):
        attempt = context.current_job().retry_count
        note("start", name, attempt, time.time())
        if attempt == 0:
            await asyncio.sleep(first_seconds)
        else:
            deadline = time.monotonic() + 30
            while not ended(name, 0) and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.5)
        note("end", name, attempt, time.time(), context.is_cancel_requested())
        return f"attempt {attempt}"

    if __name__ == "__main__":
        q.run_worker(worker_id=sys.argv[1])
""")


class Worker:
    """One worker process on the test's store and the side file its bodies
    write: "start NAME ATTEMPT TIME" and "end NAME ATTEMPT TIME CANCELLED"."""

    def __init__(self, store, tmp_path, workers, started):
        self.store = store
        self.queue = Queue(**store.open_args())  # the schema exists before the worker looks for its record
        script = tmp_path / "worker.py"
        script.write_text(WORKER)
        self.events = tmp_path / "events"
        self.events.touch()
        worker_id = str(uuid.uuid4())
        args = {"store": store.open_args(), "workers": workers, "events": str(self.events)}
        env = dict(os.environ, TARVEL_TEST_TIMEOUT_ARGS=json.dumps(args))
        env.pop("TARVEL_PYTHON", None)
        self.log = tmp_path / "worker.log"
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen([sys.executable, str(script), worker_id], env=env,
                                         stdout=subprocess.DEVNULL, stderr=log)
        started.append(self)  # stopped by the fixture whatever happens next
        self.wait_for(lambda: store.worker_heartbeat(worker_id) is not None, "the worker record")

    def read(self):
        """The side file's lines, split into words."""
        return [line.split() for line in self.events.read_text().splitlines()]

    def lines(self, kind, name):
        return [words for words in self.read() if words[0] == kind and words[1] == name]

    def wait_for(self, done, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while not done():
            assert self.proc.poll() is None, self.log.read_text()[-3000:]
            assert time.monotonic() < deadline, (f"timed out waiting for {what}", self.log.read_text()[-3000:])
            time.sleep(0.01)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def worker_on(store, tmp_path):
    started = []

    def start(workers):
        return Worker(store, tmp_path, workers, started)

    yield start
    for w in started:
        w.stop()


@pytest.mark.parametrize("task", ["late", "late_async"], ids=["thread", "coroutine"])
def test_a_late_result_of_a_timed_out_attempt_never_completes_its_retry(store, worker_on, task):
    # Attempt 0 runs 3 s under a 2 s timeout; attempt 1 starts on the same
    # worker (another thread, or the same event loop) and is still running
    # when attempt 0 returns.
    worker = worker_on(workers=2)
    q = worker.queue
    job = q.enqueue(task, ("a", 3), timeout=2, max_retries=1).id
    worker.wait_for(lambda: q.get_job(job).status not in ("pending", "running"), "the job to end")

    assert q.get_job(job).status == "complete", worker.log.read_text()[-3000:]
    assert q.result(job) == "attempt 1"
    assert [words[2] for words in worker.lines("start", "a")] == ["0", "1"]
    starts = {words[2]: float(words[3]) for words in worker.lines("start", "a")}
    ends = {words[2]: float(words[3]) for words in worker.lines("end", "a")}
    assert starts["1"] < ends["0"] < ends["1"]  # attempt 0 returned while attempt 1 ran
    assert store.job_errors(job) == ["job timed out after 2000ms"]


@pytest.mark.parametrize("task", ["overrun", "overrun_async"], ids=["thread", "coroutine"])
def test_a_job_is_failed_at_its_deadline_by_the_worker_that_runs_it(store, worker_on, task):
    # A 10 s body under a 2 s timeout, no retries: dead with the time-out
    # text about when its deadline passes, not when the body ends; the body
    # runs on and sees its cancel flag.
    worker = worker_on(workers=2)
    q = worker.queue
    job = q.enqueue(task, ("a", 10), timeout=2, max_retries=0).id
    worker.wait_for(lambda: worker.lines("start", "a"), "the body to start")
    started = float(worker.lines("start", "a")[0][3])
    worker.wait_for(lambda: q.get_job(job).status == "dead", "the job to be dead", timeout=10)
    dead_after = time.time() - started

    # Failed at the deadline, well before the 10 s body ends (a loaded
    # machine may add a few seconds to the worker's own check and to this
    # test's polling).
    # The deadline counts from the dispatch, a moment before the body's own
    # start stamp.
    assert 1.9 <= dead_after < 8.0
    assert worker.lines("end", "a") == []  # the body still runs
    assert store.job_errors(job) == ["job timed out after 2000ms"]
    assert "job timed out after 2000ms" in q.get_job(job).error
    worker.wait_for(lambda: worker.lines("end", "a"), "the body to return")
    assert worker.lines("end", "a")[0][4] == "True"
    time.sleep(0.5)  # its result has reached the result handler
    assert q.get_job(job).status == "dead"


def test_a_timed_out_body_keeps_its_place_and_sees_its_cancel_flag(store, worker_on):
    # One thread: the body that overran its timeout holds it until it
    # returns, so the next job's body starts only then.
    worker = worker_on(workers=1)
    q = worker.queue
    # The body outlasts its 1 s timeout long enough for this test to see
    # the job dead before the thread is free, however loaded the machine.
    slow = q.enqueue("overrun", ("slow", 8), timeout=1, max_retries=0).id
    worker.wait_for(lambda: worker.lines("start", "slow"), "the first body to start")
    quick = q.enqueue("overrun", ("quick", 0)).id
    worker.wait_for(lambda: q.get_job(slow).status == "dead", "the first job to time out", timeout=10)
    assert worker.lines("start", "quick") == []
    worker.wait_for(lambda: q.get_job(quick).status == "complete", "the second job to complete")

    (slow_end,) = worker.lines("end", "slow")
    (quick_start,) = worker.lines("start", "quick")
    assert slow_end[4] == "True"  # is_cancel_requested() in the timed-out body
    assert float(quick_start[3]) >= float(slow_end[3])
    (quick_end,) = worker.lines("end", "quick")
    assert quick_end[4] == "False"
    assert q.get_job(slow).status == "dead"
