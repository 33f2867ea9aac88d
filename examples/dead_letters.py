"""Dead letters: a task that keeps failing uses up its retries and its job
goes to the dead letters, where it can be retried (after a fix) or deleted.

    .venv/bin/python examples/dead_letters.py

(The store: see example_store.py.)
"""
from example_store import run_worker_until, status, store_options
from tarvel import Queue
from tarvel.events import EventType

queue = Queue(workers=2, **store_options())
declined = {"order-1", "order-2"}


# One retry after the first attempt, within 0.1 s of the failure (a random
# delay under a bound that doubles at each further retry).
@queue.task("charge", max_retries=1, retry_backoff=0.1)
def charge(order: str) -> str:
    if order in declined:
        raise RuntimeError(f"card declined for {order}")
    return f"{order} charged"


# Called in the worker as a job goes to the dead letters.
queue.on(EventType.JOB_DEAD, lambda event: print(f"event: job of {event['task_name']} is dead"))


def main() -> None:
    jobs = {order: charge.enqueue(order) for order in ("order-1", "order-2")}
    run_worker_until(queue, lambda: all(status(queue, job) == "dead" for job in jobs.values()))

    # An entry per dead job: its error (the traceback), its retries, when it
    # failed (Unix ms).
    ids = {job.id: order for order, job in jobs.items()}
    entries = {ids[e["original_job_id"]]: e for e in queue.dead_letters_by_task("charge", limit=100)
               if e["original_job_id"] in ids}
    for order, entry in sorted(entries.items()):
        print(f"dead: {order} after {entry['retry_count']} retries: {entry['error'].splitlines()[-1]}")

    declined.clear()  # the fix
    retried = queue.retry_dead(entries["order-1"]["id"])  # a new job, its retries start over
    queue.delete_dead(entries["order-2"]["id"])           # never run again
    run_worker_until(queue, lambda: status(queue, retried) == "complete")
    print(f"retried: {queue.result(retried)}")
    left = [e for e in queue.dead_letters_by_task("charge", limit=100) if e["original_job_id"] in ids]
    print(f"dead letters left: {len(left)}")


if __name__ == "__main__":
    main()
