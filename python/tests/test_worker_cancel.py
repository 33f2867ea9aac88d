"""A cancel request made in one process reaches the job a worker runs in
another, on every store and in every pool: a task on a worker thread or a
coroutine sees ``is_cancel_requested()`` turn true, a prefork child's task is
interrupted, and the job ends cancelled; a job nobody asked to stop runs on.
The request survives a retry, and a prefork task's log lines and progress
are stored on its job."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from tarvel import Queue

APP = textwrap.dedent("""
    import asyncio, json, os, sys, time
    from tarvel import Queue, context
    from tarvel.exceptions import TaskCancelledError

    q = Queue(workers=int(os.environ.get("TARVEL_TEST_WORKERS", "2")), **json.loads(os.environ["TARVEL_TEST_STORE"]))
    MARKS = os.environ["TARVEL_TEST_MARKS"]

    def mark(name, text=""):
        with open(os.path.join(MARKS, name), "a") as f:
            f.write(text + "\\n")

    @q.task("watch")
    def watch(name):
        mark(name + ".started")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if context.is_cancel_requested():
                mark(name + ".seen", repr(time.time()))
                raise TaskCancelledError()
            time.sleep(0.01)
        return "never asked"

    @q.task("awatch")
    async def awatch(name):
        mark(name + ".started")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if context.is_cancel_requested():
                mark(name + ".seen", repr(time.time()))
                raise TaskCancelledError()
            await asyncio.sleep(0.01)
        return "never asked"

    @q.task("spin")
    def spin(name):
        # Never looks at the flag: only an interruption stops it.
        mark(name + ".started")
        try:
            for _ in range(6000):
                time.sleep(0.01)
        except TaskCancelledError:
            mark(name + ".seen", repr(time.time()))
            raise
        return "never interrupted"

    @q.task("neighbour")
    def neighbour(name):
        mark(name + ".started")
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(MARKS, "release")) and time.monotonic() < deadline:
            time.sleep(0.01)
        return context.is_cancel_requested()

    @q.task("stubborn", retry_backoff=0.0)
    def stubborn(name):
        # The first attempt is asked to stop and fails instead; the request
        # must reach the retry as soon as it runs.
        attempt = context.current_job().retry_count
        mark(name + ".started", str(attempt))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if context.is_cancel_requested():
                mark(name + ".seen", f"{attempt} {time.time()!r}")
                if attempt == 0:
                    raise RuntimeError("ignored the request")
                raise TaskCancelledError()
            time.sleep(0.01)
        return "never asked"

    @q.task("brief")
    def brief(name):
        # Runs for a while unless asked to stop first: long enough for a
        # request to reach it on a loaded machine.
        mark(name + ".started")
        deadline = time.monotonic() + 6.0
        while time.monotonic() < deadline:
            if context.is_cancel_requested():
                raise TaskCancelledError()
            time.sleep(0.01)
        return "done"

    @q.task("report")
    def report():
        context.log("INFO", "halfway", extra="x=1")
        context.set_progress(50)
        context.log("WARNING", "almost")
        return "reported"

    if __name__ == "__main__":
        import logging
        logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s %(message)s")
        pool = sys.argv[1]
        q.run_worker(pool=None if pool == "threads" else pool, drain_timeout_secs=10)
""")

POOLS = {"thread": ("threads", "watch"), "coroutine": ("threads", "awatch"), "prefork": ("prefork", "spin")}


class Worker:
    """A worker process of the app on the test's store."""

    def __init__(self, store, tmp_path, pool, workers=2):
        self.marks = tmp_path / "marks"
        self.marks.mkdir(exist_ok=True)
        app = tmp_path / "app.py"
        app.write_text(APP)
        env = dict(os.environ, TARVEL_TEST_STORE=json.dumps(store.open_args()), TARVEL_TEST_MARKS=str(self.marks),
                   TARVEL_TEST_WORKERS=str(workers))
        env.pop("TARVEL_PYTHON", None)
        self.proc = subprocess.Popen([sys.executable, str(app), pool], cwd=tmp_path, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_for(self, name, timeout=60.0):
        path = self.marks / name
        deadline = time.monotonic() + timeout
        # The file exists from its open; its first line is whole at its "\n".
        while not (path.exists() and path.read_text().endswith("\n")):
            assert self.proc.poll() is None, self.proc.communicate()
            assert time.monotonic() < deadline, f"no {name}"
            time.sleep(0.01)
        return path.read_text().split()

    def release(self):
        (self.marks / "release").touch()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=60)
        assert self.proc.returncode == 0, err
        return err


def wait_status(queue, job, status, timeout=60.0):
    deadline = time.monotonic() + timeout
    while (found := queue.get_job(job).status) != status:
        assert time.monotonic() < deadline, f"job is {found}, not {status}"
        time.sleep(0.02)


@pytest.mark.parametrize("pool", list(POOLS))
def test_a_cancel_from_another_process_reaches_the_running_job_only(store, tmp_path, pool):
    queue = Queue(**store.open_args())
    pool_arg, task = POOLS[pool]
    worker = Worker(store, tmp_path, pool_arg)
    try:
        victim = queue.enqueue(task, ("victim",))
        bystander = queue.enqueue("neighbour", ("bystander",))
        worker.wait_for("victim.started")
        worker.wait_for("bystander.started")
        wait_status(queue, victim, "running")

        asked_at = time.time()
        assert queue.request_cancel(victim) is True
        seen_at = float(worker.wait_for("victim.seen")[0])
        # A few of the worker's 250 ms cancel-watch periods, with room for a
        # loaded machine; a request left unread would never be seen.
        assert seen_at - asked_at < 5.0
        wait_status(queue, victim, "cancelled")

        # The neighbour was not asked: it still runs, and ends as it would.
        assert queue.get_job(bystander).status == "running"
        worker.release()
        wait_status(queue, bystander, "complete")
        assert queue.result(bystander) is False
    finally:
        worker.release()
        err = worker.stop()
    assert (tmp_path / "marks" / "victim.started").read_text().count("\n") == 1
    assert "WARNING" not in err


def test_many_jobs_across_two_workers_each_end_once_as_asked(store, tmp_path):
    # Every other job is asked to stop once it runs: those the request found
    # running end cancelled, every other job completes, and no job is lost
    # or started twice.
    queue = Queue(**store.open_args())
    workers = [Worker(store, tmp_path, "threads", workers=3) for _ in range(2)]
    try:
        jobs = [queue.enqueue("brief", (f"j{i}",)).id for i in range(30)]
        asked = set()
        for job in jobs[::2]:
            deadline = time.monotonic() + 60
            while (status := queue.get_job(job).status) == "pending":
                assert time.monotonic() < deadline
                time.sleep(0.005)
            if status == "running" and queue.request_cancel(job):
                asked.add(job)
        for job in jobs:
            wait_status(queue, job, "cancelled" if job in asked else "complete")
    finally:
        for worker in workers:
            worker.stop()
    assert asked
    for i in range(30):
        assert (tmp_path / "marks" / f"j{i}.started").read_text().count("\n") == 1


def test_the_request_reaches_the_retry_of_an_attempt_that_failed_instead(store, tmp_path):
    queue = Queue(**store.open_args())
    worker = Worker(store, tmp_path, "threads", workers=1)
    try:
        job = queue.enqueue("stubborn", ("s",))
        worker.wait_for("s.started")
        wait_status(queue, job, "running")
        assert queue.request_cancel(job) is True
        wait_status(queue, job, "cancelled")
    finally:
        err = worker.stop()
    # Each attempt ran once and saw the request; the retry saw it at its start.
    assert (tmp_path / "marks" / "s.started").read_text().split() == ["0", "1"]
    seen = [line.split() for line in (tmp_path / "marks" / "s.seen").read_text().splitlines()]
    assert [attempt for attempt, _ in seen] == ["0", "1"]
    assert [e["attempt"] for e in queue.get_job_errors(job)] == [0]
    # The test's queue knows no task: the job has the default 3 retries.
    assert "failed; retrying in 0.0s (attempt 2 of 4)" in err


def test_a_prefork_tasks_log_lines_and_progress_are_stored(store, tmp_path):
    queue = Queue(**store.open_args())
    worker = Worker(store, tmp_path, "prefork", workers=1)
    try:
        job = queue.enqueue("report")
        wait_status(queue, job, "complete")
    finally:
        worker.stop()
    lines = queue.get_task_logs(job)
    assert [(line["level"], line["message"], line["extra"]) for line in lines] == [
        ("INFO", "halfway", "x=1"), ("WARNING", "almost", None)]
    assert {line["task_name"] for line in lines} == {"report"}
    assert queue.get_job(job).progress == 50
