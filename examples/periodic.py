"""Periodic schedules: a task run on a cron schedule with the arguments the
schedule gives, while a worker runs.

    .venv/bin/python examples/periodic.py

A running worker checks the schedules every 60 passes of its scheduler,
about every 12 s while it is idle, so this example takes that long.
(The store: see example_store.py.)
"""
from collections.abc import Collection, Iterable

from example_store import run_worker_until, store_options
from tarvel._tarvel import PyJob
from tarvel import Queue

queue = Queue(workers=2, **store_options())


@queue.task("report", queue="reports")
def report(kind: str, *, recipients: Iterable[str] = ()) -> str:
    return f"{kind} report for {', '.join(recipients)}"


def completed_runs(before: Collection[str] = ()) -> list[PyJob]:
    """The complete jobs of the task, leaving out the ids in `before`."""
    return [job for job in queue.list_jobs(task_name="report", status="complete") if job.id not in before]


def main() -> None:
    # Six cron fields, seconds first: every 5 seconds, read in UTC (or in
    # the IANA zone given as `timezone`). Registering a name again
    # redefines its schedule. The jobs go to the task's queue, "reports".
    queue.register_periodic("sales-digest", "report", "*/5 * * * * *",
                            args=["sales"], kwargs={"recipients": ["ada", "bob"]})
    for schedule in queue.list_periodic():
        print(f"schedule {schedule['name']}: {schedule['task_name']} at {schedule['cron_expr']!r}, "
              f"queue {schedule['queue']}")

    earlier = {job.id for job in completed_runs()}  # left by an earlier run of this example
    run_worker_until(queue, lambda: completed_runs(earlier))
    print(f"ran: {queue.result(completed_runs(earlier)[0])}")

    queue.delete_periodic("sales-digest")  # no more runs
    print(f"schedules left: {len(queue.list_periodic())}")


if __name__ == "__main__":
    main()
