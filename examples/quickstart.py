"""Open a queue on the default SQLite file, enqueue a few jobs, read them back.

Run from the repository root after `scripts/quickstart` (or directly with
`.venv/bin/python examples/quickstart.py`). The store is `.tarvel/tarvel.db`
in the working directory; nothing here runs the jobs: that is a worker's part.
"""
import cloudpickle

from tarvel._tarvel import PyQueue


def payload(*args, **kwargs):
    """A task's arguments as the worker decodes them: (args, kwargs), pickled."""
    return cloudpickle.dumps((args, kwargs))


def show(label, job):
    delay_s = (job.scheduled_at - job.created_at) / 1000
    print(f"{label:<10} {job.id}  {job.task_name:<14} status={job.status:<9} "
          f"due_in={max(delay_s, 0):>5.1f}s  unique_key={job.unique_key}")


def main():
    queue = PyQueue()  # .tarvel/tarvel.db, migrated on first open
    print(queue)

    plain = queue.enqueue("send_email", payload("ada@example.com", subject="hello"))
    delayed = queue.enqueue("send_reminder", payload("ada@example.com"), delay_seconds=30)
    unique = queue.enqueue("rebuild_index", payload(), unique_key="index:nightly")
    # A second enqueue with the same key hands back the job that holds it.
    same = queue.enqueue("rebuild_index", payload(), unique_key="index:nightly")
    dependent = queue.enqueue("send_report", payload(), depends_on=[plain.id, unique.id])
    batch = queue.enqueue_batch(["resize_image"] * 3, [payload(n) for n in range(3)], queues=["media"] * 3)

    for label, job in [("plain", plain), ("delayed", delayed), ("unique", unique), ("unique 2", same),
                       ("dependent", dependent)] + [(f"batch {i}", j) for i, j in enumerate(batch)]:
        show(label, queue.get_job(job.id))
    print(f"same unique job both times: {same.id == unique.id}")
    print(f"{dependent.task_name} waits for: {', '.join(queue.get_dependencies(dependent.id))}")


if __name__ == "__main__":
    main()
