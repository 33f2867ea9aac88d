"""A workflow: a graph of steps run by a worker. It fetches a list of orders,
fans out one job per order to price it, charges the total, waits at a gate
this script approves, and then ships; shipping fails, so the charge is
refunded by its compensating task and the run ends "compensated".

    .venv/bin/python examples/workflow.py
    .venv/bin/python examples/workflow.py redis://127.0.0.1:6379/2

The worker drives the run: its workflow tracker makes the fan-out children
and the steps after the gate when their predecessors complete, and records
every step's outcome. (The store: see example_store.py.)
"""
from typing import Any

from example_store import run_worker_until, store_options
from tarvel import Queue

queue = Queue(workers=4, **store_options())


@queue.task("fetch_orders")
def fetch_orders(customer: str) -> list[dict[str, Any]]:
    return [{"id": n, "customer": customer, "amount": 10 * n} for n in range(1, 6)]


@queue.task("price")
def price(order: dict[str, Any], *, tax: float) -> float:
    amount: float = order["amount"]
    return round(amount * (1 + tax), 2)


@queue.task("charge")
def charge(prices: list[float]) -> dict[str, float]:  # gets the fan-out's results, in order
    return {"charged": sum(prices)}


@queue.task("refund", max_retries=0)
def refund(charged: dict[str, float]) -> None:  # gets charge's result when the run rolls back
    print(f"refunding {charged['charged']}")


@queue.task("ship", max_retries=0)
def ship() -> None:
    raise RuntimeError("the carrier is closed today")


flow = queue.workflow("checkout")
flow.step("orders", fetch_orders, args=("ada",))
flow.fan_out("prices", price, over="orders", kwargs={"tax": 0.2})
flow.step("charge", charge, after=["prices"], compensate=refund)
flow.gate("review", after=["charge"])
flow.step("ship", ship, after=["review"], max_retries=0)


def main() -> None:
    run = flow.submit(params={"customer": "ada"})
    print(f"submitted run {run.run_id}")

    def approve_then_wait() -> bool:
        nodes = queue.workflow_status(run).node_statuses()
        if nodes["review"]["status"] == "waiting_approval":
            print("approving the review gate")
            queue.approve(run, "review")
        # Its worker finalizes the failed run first and then starts the
        # refund: "failed" is a moment on the way to "compensated".
        return queue.workflow_status(run).state not in ("running", "failed", "compensating")

    run_worker_until(queue, approve_then_wait)
    status = queue.workflow_status(run)
    for name, node in sorted(status.node_statuses().items()):
        print(f"  {name}: {node['status']}")
    print(f"run {status.state}")


if __name__ == "__main__":
    main()
