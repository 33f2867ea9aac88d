"""Register two tasks, enqueue jobs, run a worker that executes them, print
their results, and stop.

Run from the repository root after `scripts/quickstart` (or directly with
`.venv/bin/python examples/quickstart.py`). The store is `.tarvel/tarvel.db`
in the working directory, or the server a URL names, given as the first
argument or in TARVEL_DB_URL:

    .venv/bin/python examples/quickstart.py redis://127.0.0.1:6379/0
    TARVEL_DB_URL=postgresql://user@host/db .venv/bin/python examples/quickstart.py

(See example_store.py.)
"""
from example_store import finished, run_worker_until, store_options
from tarvel import Queue

queue = Queue(**store_options(db_path=".tarvel/tarvel.db"))  # migrated on first open


@queue.task("add")
def add(a: int, b: int) -> int:
    return a + b


@queue.task("greet")
async def greet(name: str, punctuation: str = "!") -> str:
    return f"hello, {name}{punctuation}"


def main() -> None:
    jobs = [add.enqueue(2, 3), add.enqueue(40, 2), greet.enqueue("ada"), greet.enqueue("bob", punctuation="?")]
    print(f"enqueued {len(jobs)} jobs; running a worker until they are done")
    # run_worker() blocks until SIGTERM, Ctrl-C or request_shutdown(); this
    # one is asked to stop once the jobs are done.
    run_worker_until(queue, lambda: finished(queue, jobs))
    for job in jobs:
        done = queue.get_job(job)
        assert done is not None  # kept until retention removes it
        print(f"{done.task_name:<6} {done.id}  status={done.status:<9} result={queue.result(done)!r}")


if __name__ == "__main__":
    main()
