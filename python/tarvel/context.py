"""The running job's context, as task code sees it.

The worker sets the context around each attempt: per thread for tasks run on
worker threads, per coroutine for ``async def`` tasks (a context variable
keeps concurrent coroutines on one event loop apart).
"""

import contextvars
import threading
from types import SimpleNamespace
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from tarvel._tarvel import StepSession, WorkerSteps
    from tarvel.queue import Queue

# The queue object whose worker runs in this process, or None. Its hooks
# (payload and result encoding, events, middleware) are used while set.
_queue_ref: "Queue | None" = None

# True in a prefork child process: a worker started here would start
# children of its own.
_in_prefork_child = False

_thread_local = threading.local()
_current: contextvars.ContextVar[SimpleNamespace | None] = contextvars.ContextVar("tarvel_job_context",
                                                                                  default=None)
# Job id -> the context of that job while it runs here, so that a cancel
# arriving from outside the task reaches it.
_running: dict[str, SimpleNamespace] = {}


def _set_context(job_id: str, task_name: str, retry_count: int, queue: str, namespace: str | None,
                 worker_steps: "WorkerSteps | None") -> None:
    ctx = SimpleNamespace(job_id=job_id, task_name=task_name, retry_count=retry_count, queue=queue,
                          namespace=namespace, worker_steps=worker_steps, cancel_requested=False)
    _running[job_id] = ctx
    _thread_local.context = ctx
    _current.set(ctx)


def _clear_context() -> None:
    ctx = current_job()
    _thread_local.context = None
    _current.set(None)
    if ctx is not None and _running.get(ctx.job_id) is ctx:
        del _running[ctx.job_id]
    session = getattr(ctx, "step_session", None)
    if ctx is not None and session is not None:
        ctx.step_session = None
        session.finish()  # never raises


def current_job() -> SimpleNamespace | None:
    """The context of the job running here, or None outside a job: its
    ``job_id`` (the job's id; no ``id``: this is not a ``PyJob``, which
    ``queue.get_job(ctx.job_id)`` reads), ``task_name``, ``retry_count``
    (0 on the first attempt), ``queue`` and ``namespace`` (None in an
    ``async def`` task)."""
    ctx = _current.get()
    if ctx is None:
        found: SimpleNamespace | None = getattr(_thread_local, "context", None)
        return found
    return ctx


def is_cancel_requested() -> bool:
    """Whether the job running here was asked to stop. A task checks this at
    points where stopping is safe and raises ``TaskCancelledError`` to end
    the attempt as cancelled. False outside a job.

    It reads a flag of the job's context, never the store: the worker sets
    it within about a quarter of a second of a ``request_cancel`` from any
    process (its cancel watch reads the requests of the jobs it runs), and
    at the job's time-out."""
    return bool(getattr(current_job(), "cancel_requested", False))


def _request_cancel(job_id: str, retry_count: int | None = None) -> bool:
    """Marks the running job `job_id` as asked to stop; False when it does
    not run here. With `retry_count`, only that attempt of the job."""
    ctx = _running.get(job_id)
    if ctx is None or (retry_count is not None and ctx.retry_count != retry_count):
        return False
    ctx.cancel_requested = True
    return True


def step_session() -> "StepSession":
    """The durable-step session of the running job, opened on first use over
    the step handle the worker gave the job, and finished when the attempt's
    context is cleared."""
    ctx = current_job()
    if ctx is None:
        raise RuntimeError("durable steps are only available inside a running job")
    session: StepSession | None = getattr(ctx, "step_session", None)
    if session is None:
        if ctx.worker_steps is None:
            raise RuntimeError("durable steps are not available: the worker gave this job no step handle")
        session = ctx.worker_steps.open_step_session(ctx.job_id, ctx.retry_count)
        ctx.step_session = session
    return session


def _running_job(what: str) -> SimpleNamespace:
    ctx = current_job()
    if ctx is None:
        raise RuntimeError(f"{what} is only available inside a running job")
    return ctx


def _queue_for(what: str) -> "Queue":
    queue = _queue_ref
    if queue is None:
        raise RuntimeError(f"{what} needs the queue whose worker runs this job")
    return queue


def set_progress(value: int) -> None:
    """Records the running job's progress (0-100) on the job. In a prefork
    child it goes to the pool as a progress frame: a worker's pool stores it,
    an attached executor relays it to its scheduler. A value outside 0-100
    raises ValueError wherever the job runs."""
    ctx = _running_job("set_progress")
    if _in_prefork_child:
        from tarvel import _tarvel
        if isinstance(value, int) and not 0 <= value <= 100:
            raise ValueError("progress must be between 0 and 100")
        _tarvel._prefork_progress(ctx.job_id, value)
    else:
        _queue_for("set_progress")._inner.update_progress(ctx.job_id, value)


def log(level: str, message: str, extra: str | None = None) -> None:
    """Writes a log line for the running job, stored as the job's task log:
    `level` and `message` are texts, `extra` an optional text. In a prefork
    child it goes to the pool as a task_log frame: a worker's pool stores
    it, an attached executor relays it to its scheduler."""
    ctx = _running_job("log")
    if _in_prefork_child:
        from tarvel import _tarvel
        _tarvel._prefork_task_log(ctx.job_id, ctx.task_name, level, message, extra)
    else:
        _queue_for("log")._inner.write_task_log(ctx.job_id, ctx.task_name, level, message, extra)
