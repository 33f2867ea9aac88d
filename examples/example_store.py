"""What every example shares: where it keeps its jobs, and a worker that runs
until the example has seen what it waits for.

The store comes from the environment, so one example runs on either:
  TARVEL_DB_URL unset      a SQLite file in a fresh temporary folder,
                           removed when the example ends;
  TARVEL_DB_URL=postgresql://user@host/db
                           PostgreSQL, in the schema TARVEL_SCHEMA (default
                           "tarvel"), created and migrated on first open.

In an application a worker is a process of its own that runs
`queue.run_worker()` until SIGTERM or Ctrl-C; the examples run one in their
own main thread and stop it with `queue.request_shutdown()` instead.
"""
import atexit
import os
import shutil
import tempfile
import threading
import time

FINAL_STATUSES = ("complete", "dead", "cancelled")


def store_options():
    """The `Queue(...)` arguments that open the example's store."""
    url = os.environ.get("TARVEL_DB_URL")
    if url:
        return {"db_url": url, "schema": os.environ.get("TARVEL_SCHEMA", "tarvel")}
    folder = tempfile.mkdtemp(prefix="tarvel-example-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return {"db_path": os.path.join(folder, "tarvel.db")}


def finished(queue, jobs):
    """Whether every job (a job or its id) has reached a final status."""
    return all(queue.get_job(job).status in FINAL_STATUSES for job in jobs)


def run_worker_until(queue, done, timeout_s=60.0, **worker_options):
    """Runs `queue.run_worker(**worker_options)` in this thread and asks it
    to stop once `done()` holds, checked from another thread. Raises
    TimeoutError when that takes longer than `timeout_s`."""
    gave_up = threading.Event()

    def stop_when_done():
        deadline = time.monotonic() + timeout_s
        while not done():
            if time.monotonic() > deadline:
                gave_up.set()
                break
            time.sleep(0.05)
        queue.request_shutdown()  # the worker finishes its running jobs, then run_worker returns

    watcher = threading.Thread(target=stop_when_done, daemon=True)
    watcher.start()
    queue.run_worker(**worker_options)
    watcher.join()
    if gave_up.is_set():
        raise TimeoutError(f"the worker did not get there within {timeout_s} s")
