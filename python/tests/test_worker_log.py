"""What a worker's log tells of one job that fails, is retried, fails again
and is dead-lettered, in a worker process of its own, on threads and in
prefork children: each attempt's start and failure, what comes next, the
stop asked for and the drain, and no warning on a clean stop."""
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from tarvel import Queue

APP = textwrap.dedent("""
    import logging, os, sys
    from tarvel import Queue

    q = Queue(db_path="jobs.db", workers=1)

    @q.task("flaky", retry_backoff=0.0)
    def flaky():
        raise RuntimeError("out of luck")

    if __name__ == "__main__":
        logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s %(message)s")
        q.run_worker(pool=None if sys.argv[1] == "threads" else sys.argv[1])
""")


@pytest.mark.parametrize("pool", ["threads", "prefork"])
def test_the_log_tells_a_retried_then_dead_lettered_job(tmp_path, pool):
    (tmp_path / "app.py").write_text(APP)
    env = dict(os.environ)
    env.pop("TARVEL_PYTHON", None)
    queue = Queue(db_path=str(tmp_path / "jobs.db"))
    job = queue.enqueue("flaky", max_retries=1).id
    proc = subprocess.Popen([sys.executable, "app.py", pool], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while queue.get_job(job).status != "dead":
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the job was never dead-lettered"
            time.sleep(0.05)
    finally:
        # As a service manager stops it: the whole process group, prefork
        # children included, gets the signal.
        os.killpg(proc.pid, signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    task = f"[tarvel] Task flaky[{job}]"
    started = (f"{task} received by prefork child 0" if pool == "prefork" else f"{task} received")
    story = [
        rf"INFO tarvel\.worker tarvel worker \S+ starting: store sqlite {re.escape(os.path.realpath(tmp_path / 'jobs.db'))},",
        rf"INFO _tarvel\.native_async\.task_executor {re.escape(started)}$",
        rf"ERROR _tarvel\.py_worker {re.escape(task)} failed: Traceback",
        rf"INFO tarvel_core\.scheduler\.result_handler {re.escape(task)} failed; retrying in 0\.0s \(attempt 2 of 2\)",
        rf"INFO _tarvel\.native_async\.task_executor {re.escape(started)}$",
        rf"ERROR _tarvel\.py_worker {re.escape(task)} failed: Traceback",
        rf"INFO tarvel_core\.scheduler\.result_handler {re.escape(task)} failed; dead-lettered after 2 attempt\(s\)",
        r"INFO tarvel\.worker SIGTERM received: stopping",
        r"INFO _tarvel\.py_queue\.worker \[tarvel\] stop requested: taking no new job, waiting up to 30s for the 0 "
        r"job\(s\) in flight",
        r"INFO _tarvel\.py_queue\.worker \[tarvel\] drain done in",
        r"INFO tarvel\.worker tarvel worker \S+ stopped",
    ]
    lines = err.splitlines()
    at = 0
    for pattern in story:
        while at < len(lines) and not re.search(pattern, lines[at]):
            at += 1
        assert at < len(lines), f"no line matching {pattern!r} (in order) in\n{err}"
        at += 1
    assert not [line for line in lines if line.startswith("WARNING")], err
    assert len([line for line in lines if line.startswith("ERROR")]) == 2, err
    assert err.count("RuntimeError: out of luck") == 2, err
