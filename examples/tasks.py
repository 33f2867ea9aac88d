"""Tasks and their options: defaults a task declares, options of one
enqueue, unique keys, dependencies and results.

    .venv/bin/python examples/tasks.py

(The store: see example_store.py.)
"""
from example_store import finished, run_worker_until, status, store_options
from tarvel import Queue

queue = Queue(workers=2, **store_options())


# What the decorator declares is the default of every job of the task.
@queue.task("invoice", queue="billing", priority=5, max_retries=1, timeout=30)
def invoice(customer: str, amount: float, currency: str = "EUR") -> str:
    return f"invoice for {customer}: {amount:.2f} {currency}"


@queue.task("total")
def total(*amounts: float) -> float:
    return sum(amounts)


def main() -> None:
    # fn.enqueue(...) passes every argument to the task.
    plain = invoice.enqueue("ada", 120)
    # fn.options(...) sets enqueue options apart from the task's arguments;
    # an option given here wins over the task's declared default.
    urgent = invoice.options(priority=9, delay_seconds=1).enqueue("bob", 80.5, currency="USD")
    # While a job with the same unique key is pending or running, enqueueing
    # again returns that job instead of adding another.
    once = invoice.options(unique_key="invoice:carol").enqueue("carol", 10)
    again = invoice.options(unique_key="invoice:carol").enqueue("carol", 10)
    # A job that depends on others waits until they are complete.
    summed = total.options(depends_on=[plain, urgent, once]).enqueue(120, 80.5, 10)

    for job in (plain, urgent):
        print(f"{job.task_name}: queue={job.queue} priority={job.priority} "
              f"max_retries={job.max_retries} timeout_ms={job.timeout_ms}")
    print(f"same unique key, same job: {again.id == once.id}")

    jobs = [plain, urgent, once, summed]
    run_worker_until(queue, lambda: finished(queue, jobs))  # consumes "default" and "billing"
    for job in jobs:
        print(f"{status(queue, job)}: {queue.result(job)!r}")


if __name__ == "__main__":
    main()
