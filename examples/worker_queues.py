"""A worker on several queues: which queues it takes jobs from, how many
jobs it runs at once, how it stops, and what it logs.

    .venv/bin/python examples/worker_queues.py

(The store: see example_store.py.)
"""
import logging
import threading

from example_store import finished, run_worker_until, status, store_options
from tarvel._tarvel import PyJob
from tarvel import Queue

# The worker logs through `logging`: a start line (store, queues, pool,
# concurrency), a line per job and a stop line at INFO, a failing task at
# ERROR. Here they go to stderr.
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

# `workers` is how many plain tasks one worker runs at once (default: one
# per CPU); `async def` tasks run besides them on an event loop.
queue = Queue(workers=3, **store_options())

# Returns only once three reports are running at the same time.
three_at_once = threading.Barrier(3, timeout=20)


@queue.task("send_email", queue="emails")
def send_email(to: str) -> str:
    return f"sent to {to}"


@queue.task("build_report", queue="reports", max_retries=0)
def build_report(name: str) -> str:
    three_at_once.wait()
    return f"{name} report built"


def statuses(jobs: list[PyJob]) -> str:
    return ", ".join(str(status(queue, job)) for job in jobs)


def main() -> None:
    emails = [send_email.enqueue(to) for to in ("ada@example.com", "bob@example.com")]
    reports = [build_report.enqueue(name) for name in ("sales", "stock", "staff")]

    # A worker given `queues` takes jobs from those queues only.
    run_worker_until(queue, lambda: finished(queue, emails), queues=["emails"])
    print(f"worker on emails: emails {statuses(emails)}; reports {statuses(reports)}")

    # Without `queues`, a worker takes jobs from "default" and from every
    # queue its registered tasks declare: here also "emails" and "reports".
    run_worker_until(queue, lambda: finished(queue, reports))
    print(f"worker on every queue: reports {statuses(reports)}")
    for job in emails + reports:
        print(queue.result(job))


if __name__ == "__main__":
    main()
