"""The running job's context, as task code sees it.

The worker sets the context around each attempt: per thread for tasks run on
worker threads, per coroutine for ``async def`` tasks (a context variable
keeps concurrent coroutines on one event loop apart).
"""

import contextvars
import threading
from types import SimpleNamespace

# The queue object whose worker runs in this process, or None. Its hooks
# (payload and result encoding, events, middleware) are used while set.
_queue_ref = None

_thread_local = threading.local()
_current = contextvars.ContextVar("tarvel_job_context", default=None)


def _set_context(job_id, task_name, retry_count, queue, namespace, worker_steps):
    ctx = SimpleNamespace(job_id=job_id, task_name=task_name, retry_count=retry_count, queue=queue,
                          namespace=namespace, worker_steps=worker_steps)
    _thread_local.context = ctx
    _current.set(ctx)


def _clear_context():
    ctx = current_job()
    _thread_local.context = None
    _current.set(None)
    session = getattr(ctx, "step_session", None)
    if session is not None:
        ctx.step_session = None
        session.finish()  # never raises


def current_job():
    """The context of the job running here, or None outside a job."""
    ctx = _current.get()
    if ctx is None:
        ctx = getattr(_thread_local, "context", None)
    return ctx


def step_session():
    """The durable-step session of the running job, opened on first use over
    the step handle the worker gave the job, and finished when the attempt's
    context is cleared."""
    ctx = current_job()
    if ctx is None:
        raise RuntimeError("durable steps are only available inside a running job")
    session = getattr(ctx, "step_session", None)
    if session is None:
        if ctx.worker_steps is None:
            raise RuntimeError("durable steps are not available: the worker gave this job no step handle")
        session = ctx.worker_steps.open_step_session(ctx.job_id, ctx.retry_count)
        ctx.step_session = session
    return session
