"""Register two tasks, enqueue jobs on the default SQLite file, run a worker
that executes them, print their results, and stop.

Run from the repository root after `scripts/quickstart` (or directly with
`.venv/bin/python examples/quickstart.py`). The store is `.tarvel/tarvel.db`
in the working directory.
"""
import threading
import time

from tarvel import Queue

queue = Queue()  # .tarvel/tarvel.db, migrated on first open


@queue.task("add")
def add(a, b):
    return a + b


@queue.task("greet")
async def greet(name, punctuation="!"):
    return f"hello, {name}{punctuation}"


def stop_when_done(jobs, timeout_s=30.0):
    """Asks the worker to stop once every job has finished (or time is up)."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if all(queue.get_job(j).status in ("complete", "dead", "cancelled") for j in jobs):
            break
        time.sleep(0.05)
    queue.request_shutdown()


def main():
    jobs = [add.enqueue(2, 3), add.enqueue(40, 2), greet.enqueue("ada"), greet.enqueue("bob", punctuation="?")]
    print(f"enqueued {len(jobs)} jobs; running a worker until they are done")
    threading.Thread(target=stop_when_done, args=(jobs,), daemon=True).start()
    queue.run_worker()  # blocks; SIGTERM or Ctrl-C also stop it
    for job in jobs:
        done = queue.get_job(job)
        print(f"{done.task_name:<6} {done.id}  status={done.status:<9} result={queue.result(done)!r}")


if __name__ == "__main__":
    main()
