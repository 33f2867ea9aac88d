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
    _thread_local.context = None
    _current.set(None)


def current_job():
    """The context of the job running here, or None outside a job."""
    ctx = _current.get()
    if ctx is None:
        ctx = getattr(_thread_local, "context", None)
    return ctx
