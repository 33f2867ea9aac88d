"""A workflow with a condition, a sub-workflow and a cached step. It loads
a price list (cached), ships an order through a sub-workflow of its own, and
sends a discount mail only when the order is large. Submitted a second time
against the first run, the price list is not loaded again: its result is
taken from the first run.

    .venv/bin/python examples/workflow_features.py
    .venv/bin/python examples/workflow_features.py redis://127.0.0.1:6379/2

(The store: see example_store.py.)
"""
from collections.abc import Callable
from typing import Any

from example_store import run_worker_until, store_options
from tarvel import Queue
from tarvel.workflows import WorkflowRun

queue = Queue(workers=4, **store_options())


@queue.task("load_prices")
def load_prices() -> list[dict[str, Any]]:
    print("loading the price list")
    return [{"item": "tea", "price": 4}, {"item": "cups", "price": 30}]


@queue.task("price_line")
def price_line(line: dict[str, Any], *, quantity: int) -> int:
    price: int = line["price"]
    return price * quantity


@queue.task("total")
def total(prices: list[int]) -> int:  # the fan-out's results, in order
    return sum(prices)


@queue.task("pack")
def pack() -> str:
    return "packed"


@queue.task("send")
def send() -> str:
    return "sent"


@queue.task("discount_mail")
def discount_mail() -> None:
    print("mailing a discount")


@queue.workflow_condition()
def large_order(results: dict[str, Any]) -> bool:  # the results of the step's predecessors, by name
    large: bool = results["total"] > 100
    return large


shipping = queue.workflow("shipping")
shipping.step("pack", pack)
shipping.step("send", send, after=["pack"])

order = queue.workflow("order")
order.step("prices", load_prices, cache=True)
order.fan_out("lines", price_line, over="prices", kwargs={"quantity": 1})
order.step("total", total, after=["lines"])
order.sub_workflow("ship", shipping, after=["total"])
order.step("discount", discount_mail, after=["total"], condition=large_order)


def finished(*runs: WorkflowRun) -> Callable[[], bool]:
    return lambda: all(run.state not in ("running", "compensating") for run in runs)


def report(run: WorkflowRun) -> None:
    for name, status in sorted(run.node_statuses().items()):
        print(f"  {name}: {status}")
    print(f"run {run.state}, total {run.result('total')}")


def main() -> None:
    first = order.submit()
    run_worker_until(queue, finished(first))
    report(first)
    shipped = queue.workflow_runs(name="shipping")[0]
    print(f"shipping run {shipped.state}: {shipped.result('send')}")

    second = order.submit(base_run=first, inputs={"lines": {"quantity": 50}})
    run_worker_until(queue, finished(second))
    report(second)


if __name__ == "__main__":
    main()
