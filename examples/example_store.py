"""What every example shares: where it keeps its jobs, and a worker that runs
until the example has seen what it waits for.

The store is given by a URL, as the example's first command-line argument or
in TARVEL_DB_URL (the argument wins), so one example runs on any store:
  no URL                   a SQLite file in a fresh temporary folder,
                           removed when the example ends (the quickstart
                           keeps its own file instead);
  postgresql://user@host/db
                           PostgreSQL, in the schema TARVEL_SCHEMA (default
                           "tarvel"), created and migrated on first open;
  redis://host:6379/db     Redis, in that logical database (default 0).

    .venv/bin/python examples/tasks.py redis://127.0.0.1:6379/2

In an application a worker is a process of its own that runs
`queue.run_worker()` until SIGTERM or Ctrl-C; the examples run one in their
own main thread and stop it with `queue.request_shutdown()` instead.
"""
import atexit
import os
import shutil
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterable
from typing import Any, TypedDict

from tarvel import Queue
from tarvel._tarvel import PyJob

FINAL_STATUSES = ("complete", "dead", "cancelled")


class StoreOptions(TypedDict, total=False):
    """The `Queue(...)` arguments that name a store."""
    db_path: str
    db_url: str
    schema: str


def store_url() -> str | None:
    """The store's URL: the first command-line argument, else TARVEL_DB_URL;
    None when neither gives one."""
    return sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TARVEL_DB_URL") or None


def store_options(db_path: str | None = None) -> StoreOptions:
    """The `Queue(...)` arguments that open the example's store. Without a
    URL the store is the SQLite file `db_path`, by default one in a fresh
    temporary folder."""
    url = store_url()
    if url:  # its scheme picks the store; only PostgreSQL reads the schema
        return {"db_url": url, "schema": os.environ.get("TARVEL_SCHEMA", "tarvel")}
    if db_path is None:
        folder = tempfile.mkdtemp(prefix="tarvel-example-")
        atexit.register(shutil.rmtree, folder, ignore_errors=True)
        db_path = os.path.join(folder, "tarvel.db")
    return {"db_path": db_path}


def finished(queue: Queue, jobs: Iterable[PyJob | str]) -> bool:
    """Whether every job (a job or its id) has reached a final status."""
    return all(status(queue, job) in FINAL_STATUSES for job in jobs)


def status(queue: Queue, job: PyJob | str) -> str | None:
    """The job's status now; None when the store no longer has it."""
    found = queue.get_job(job)
    return None if found is None else found.status


def run_worker_until(queue: Queue, done: Callable[[], object], timeout_s: float = 60.0,
                     **worker_options: Any) -> None:
    """Runs `queue.run_worker(**worker_options)` in this thread and asks it
    to stop once `done()` holds, checked from another thread. Raises
    TimeoutError when that takes longer than `timeout_s`."""
    gave_up = threading.Event()

    def stop_when_done() -> None:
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
