"""run_worker(pool="prefork") end to end on each SQL store: every job runs in
a child interpreter started from the app file, and the pool replaces a child
that timed out, was killed or never answered."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tarvel import context
from tarvel.prefork.app import load_app

APP = textwrap.dedent("""
    import json, os, signal, sys, time
    from tarvel import Queue
    q = Queue(workers=int(os.environ.get("TARVEL_TEST_APP_WORKERS", "2")), scheduler_reap_interval=5,
              **json.loads(os.environ["TARVEL_TEST_APP_STORE"]))

    @q.task("pid")
    def pid():
        print("a task's own output goes to standard error")
        return os.getpid()

    @q.task("nap", retry_backoff=0.0)
    def nap(seconds):
        time.sleep(seconds)
        return os.getpid()

    @q.task("spin", retry_backoff=0.0)
    def spin():
        while True:
            time.sleep(0.01)

    @q.task("die_once", retry_backoff=0.0)
    def die_once(marker):
        if not os.path.exists(marker):
            open(marker, "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        return "survived"
""")


@pytest.fixture
def app(store, tmp_path, monkeypatch, request):
    """The app file's queue, loaded in this process as the children load it;
    two children unless the test is marked app_workers(n)."""
    marker = request.node.get_closest_marker("app_workers")
    monkeypatch.setenv("TARVEL_TEST_APP_WORKERS", str(marker.args[0] if marker else 2))
    monkeypatch.setenv("TARVEL_TEST_APP_STORE", json.dumps(store.open_args()))
    monkeypatch.delenv("TARVEL_PYTHON", raising=False)
    path = tmp_path / "app.py"
    path.write_text(APP)
    queue = load_app(str(path))
    queue.app_path = str(path)
    yield queue
    context._queue_ref = None
    sys.modules.pop("__tarvel_app__", None)


def run_until(queue, done, timeout=60.0, **options):
    """Runs a prefork worker of `queue` in this thread until `done()` holds
    (checked from another thread), then stops it; fails when `done()` never
    held."""
    def watch():
        deadline = time.monotonic() + timeout
        while not done() and time.monotonic() < deadline:
            time.sleep(0.05)
        queue.request_shutdown()

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        queue.run_worker(pool="prefork", app_path=queue.app_path, **options)
    finally:
        watcher.join()
    assert done(), "the worker did not get there in time"


def status(queue, job):
    return queue.get_job(job).status


def children_of(pid):
    """Process ids whose parent is `pid` (from /proc; empty where there is none)."""
    found = []
    for entry in os.listdir("/proc") if os.path.isdir("/proc") else []:
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


def test_jobs_run_in_children_that_stop_with_the_worker(app):
    jobs = [app.enqueue("pid") for _ in range(6)]
    run_until(app, lambda: all(status(app, j) == "complete" for j in jobs))
    pids = {app.result(j) for j in jobs}
    assert os.getpid() not in pids
    assert 1 <= len(pids) <= 2  # two children, each job in one of them
    assert children_of(os.getpid()) == []


@pytest.mark.app_workers(1)
def test_a_job_past_its_timeout_is_killed_and_its_child_replaced(app):
    # One child, so the three run one after another on it.
    before = app.enqueue("pid")
    slow = app.enqueue("nap", (10,), timeout=1, max_retries=0, delay_seconds=1)
    after = app.enqueue("pid", delay_seconds=3)
    run_until(app, lambda: status(app, slow) == "dead" and status(app, after) == "complete")
    assert app.get_job(slow).error == "job timed out after 1000ms"
    assert isinstance(app.result(before), int) and isinstance(app.result(after), int)
    assert app.result(after) != app.result(before)


def test_request_cancel_ends_a_running_job_cancelled(app):
    job = app.enqueue("spin")

    def cancel_when_running():
        # A cancel reaches a child only once the job is written to it (one
        # still waiting in the pool is not cancelled), so ask again until
        # the job ends.
        deadline = time.monotonic() + 30
        while status(app, job) != "cancelled" and time.monotonic() < deadline:
            if status(app, job) == "running":
                app._inner.request_cancel(job.id)
            time.sleep(0.3)

    canceller = threading.Thread(target=cancel_when_running)
    canceller.start()
    run_until(app, lambda: status(app, job) == "cancelled")
    canceller.join()


@pytest.mark.parametrize("max_retries, end", [(3, "complete"), (0, "dead")])
def test_a_child_killed_mid_job_is_reported_and_replaced(store, app, tmp_path, max_retries, end):
    job = app.enqueue("die_once", (str(tmp_path / "died"),), max_retries=max_retries)
    after = app.enqueue("pid")
    run_until(app, lambda: status(app, job) == end and status(app, after) == "complete")
    errors = store.job_errors(job.id)
    assert any(e.startswith("prefork child ") and e.endswith(f" exited while running job {job.id}")
               for e in errors), errors
    assert store.count_jobs("running") == 0
    if end == "complete":
        assert app.result(job) == "survived"


def test_a_child_of_another_protocol_version_fails_the_start(app, tmp_path, monkeypatch, caplog, hooks):
    fake = tmp_path / "fake_child.py"
    fake.write_text(textwrap.dedent("""
        import json, sys
        hello = {"type": "hello", "executor_id": "x", "sdk": "python", "version": "9.9.9", "tasks": [],
                 "slots": 1, "protocol_version": 2, "capabilities": ["lease"]}
        sys.stdout.write(json.dumps(hello) + "\\n")
        sys.stdout.flush()
        sys.stdin.readline()  # the acknowledgement
        sys.stdin.read()
    """))
    interpreter = tmp_path / "fake_python"
    interpreter.write_text(f"#!/bin/sh\nexec {sys.executable} {fake} \"$@\"\n")
    interpreter.chmod(0o755)
    monkeypatch.setenv("TARVEL_PYTHON", str(interpreter))
    from tarvel import _tarvel
    _tarvel._init_rust_logging()

    with pytest.raises(RuntimeError, match=r"^\[tarvel\] no prefork children started, aborting$"):
        app.run_worker(pool="prefork", app_path=app.app_path)
    hooks.flush_logs()
    assert ("child speaks worker protocol 2, we speak 1 (child is python 9.9.9; check TARVEL_PYTHON "
            "points at the same install)") in caplog.text
    assert children_of(os.getpid()) == []
