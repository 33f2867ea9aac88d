"""A prefork child process: ``python -m tarvel.prefork <app path>``.

The prefork pool of a worker starts these and speaks frames with them: the
child reads the pool's frames on its standard input and writes its own on
the standard output it was started with. Everything else the process
prints, a task's ``print`` included, goes to standard error, so it cannot
corrupt a frame. Ctrl-C and SIGTERM are ignored: sent to the worker's whole
process group (a terminal's Ctrl-C, a service manager's stop), they are the
worker's to act on; the pool ends a child with a ``shutdown`` frame or by
closing its input, and the child then finishes the job it runs and exits
with status 0.
"""

import asyncio
import functools
import logging
import os
import signal
import sys
from collections.abc import Callable
from types import SimpleNamespace
from typing import Any

from tarvel import _tarvel, context, log_config
from tarvel.prefork.app import load_app, main_app_path

__all__ = ["load_app", "main_app_path", "serve"]


def serve(app_path: str) -> None:
    """Runs the child's frame loop for the queue `app_path` names."""
    frames_fd = os.dup(1)  # not inherited by processes a task starts
    sys.stdout.flush()
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    context._in_prefork_child = True

    queue = load_app(app_path)
    # After the app's import, which may configure logging: the child's own
    # records go to its loggers like the parent's. Each job's start, end and
    # failure are the worker's to tell (it hears all three from the child's
    # frames), so the child's copies of those lines are left out.
    for name in ("_tarvel.native_async.task_executor", "_tarvel.py_worker"):
        logging.getLogger(name).addFilter(_told_by_the_worker)
    log_config.init_logging()
    context._queue_ref = queue
    filters = getattr(queue, "_task_retry_filters", None)
    registry = {name: _runnable(fn) for name, fn in queue._tasks.items()}
    # Without an inherited claim (the pool of an attached executor), a job's
    # durable steps commit through the pool, which relays them.
    relay = SimpleNamespace(commit=_tarvel._prefork_step_commit)
    _tarvel._serve_prefork_child(registry, filters if isinstance(filters, dict) else {},
                                 queue._inner.inherited_worker_steps(), frames_fd, relay)


def _told_by_the_worker(record: logging.LogRecord) -> bool:
    return False


def _runnable(fn: Callable[..., Any]) -> Callable[..., Any]:
    """The task as the child's job thread calls it: a coroutine task runs to
    completion on an event loop of its own, on that thread."""
    if getattr(fn, "_tarvel_is_async", False) is not True:
        return fn

    @functools.wraps(fn)
    def run(*args: Any, **kwargs: Any) -> Any:
        return asyncio.run(fn(*args, **kwargs))

    run._tarvel_is_async = False  # type: ignore[attr-defined]
    return run
