"""What a type checker sees of the package: scripts/typecheck runs mypy
--strict over this file and never runs it. Each assert_type must hold, and
each misuse must stay an error: its `type: ignore` would be reported as
unused otherwise."""
from collections.abc import Coroutine
from typing import Any, assert_type

from tarvel import Queue
from tarvel._tarvel import PyJob, PyWorkflowRunStatus
from tarvel.workflows import WorkflowRun
from tarvel.queue import Task, TaskCall

queue = Queue()


@queue.task("add", queue="math", max_concurrent=2)
def add(a: int, b: int = 0) -> int:
    return a + b


@queue.task
def bare(text: str) -> str:
    return text


@queue.task()
async def fetch(url: str) -> bytes:
    return url.encode()


plain: Task[[int, int], int] = add
async_task: Task[[str], Coroutine[Any, Any, bytes]] = fetch
assert_type(add(1, 2), int)
assert_type(add.task_name, str)
assert_type(add.enqueue(1, b=2), PyJob)
with_options: TaskCall[[int, int]] = add.options(priority=3, delay_seconds=1.5)
assert_type(add.options(depends_on=[add.enqueue(1)]).enqueue(2), PyJob)
assert_type(bare.enqueue("x"), PyJob)
fetch.enqueue(url="u")

add.enqueue("one")  # type: ignore[arg-type]
add.options(prio=3)  # type: ignore[call-arg]
queue.task(max_concurent=2)  # type: ignore[call-overload]

job = queue.enqueue("add", (1, 2), queue="math")
assert_type(queue.get_job(job), PyJob | None)
assert_type(queue.result(job.id), Any)
assert_type(job.result_bytes, bytes | None)
assert_type(job.started_at, int | None)
assert_type(queue.list_jobs_after(status="pending"), tuple[list[PyJob], str | None])
assert_type(queue.enqueue_batch([("add", (1, 2)), ("add", (3,), None, {"priority": 1})]), list[PyJob])
assert_type(queue.stats(), dict[str, int])

flow = queue.workflow("flow").step("first", add, args=(1, 2)).step("second", "add", after=["first"])
run = flow.submit(params={"k": 1})
assert_type(run, WorkflowRun)
assert_type(run.result("first"), Any)
assert_type(queue.workflow_runs(name="flow", state="running"), list[WorkflowRun])
assert_type(queue.workflow_status(run), PyWorkflowRunStatus)
