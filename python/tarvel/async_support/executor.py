"""The event loop that runs a worker's coroutine tasks.

The native pool hands each coroutine job to ``submit_job`` and returns at
once; the job runs on this executor's own event loop thread, reports its
outcome through the run's ``PyResultSender`` and gives its slot back by
releasing its ``PyJobPermit``, whatever happens.

The event loop (a thread of its own) starts with the executor when a
coroutine task is registered, else with the first coroutine job: a worker
whose tasks are all plain functions never imports asyncio nor starts that
thread, which would add tens of milliseconds to its start.
"""

import logging
import threading
import time
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

from tarvel import context

if TYPE_CHECKING:
    import asyncio

    from tarvel._tarvel import PyJobPermit, PyResultSender, WorkerSteps
    from tarvel.queue import Queue

_STOP_TIMEOUT_S = 10.0

# A coroutine's story is logged where the worker threads log a plain task's,
# with the same texts: its start and end on one logger, its failure on the
# other.
_log = logging.getLogger("_tarvel.py_worker")
_task_log = logging.getLogger("_tarvel.native_async.task_executor")


class AsyncTaskExecutor:
    def __init__(self, result_sender: "PyResultSender", task_registry: Mapping[str, Callable[..., Any]],
                 queue_ref: "Queue | None", concurrency: int, worker_steps: "WorkerSteps | None") -> None:
        self._sender = result_sender
        self._registry = task_registry
        self._queue_ref = queue_ref
        self._concurrency = concurrency
        self._worker_steps = worker_steps
        self._loop: "asyncio.AbstractEventLoop | None" = None
        self._thread: threading.Thread | None = None
        self._tasks: "set[asyncio.Task[None]]" = set()
        # Guards the loop's start against a stop, and two first jobs on two
        # pool threads against each other.
        self._lock = threading.Lock()
        self._started = False
        self._stopped = False

    def start(self) -> None:
        """Readies the executor; its loop starts now or with the first job (see above)."""
        self._started = True
        try:
            tasks = list(self._registry.values())
        except Exception:  # a registry that is no mapping: the first job decides
            tasks = []
        if any(getattr(fn, "_tarvel_is_async", False) is True for fn in tasks):
            self._running_loop()

    def _running_loop(self) -> "asyncio.AbstractEventLoop":
        with self._lock:
            if not self._started:
                raise RuntimeError("submit_job before start")
            if self._stopped:
                raise RuntimeError("the async executor has stopped")
            if self._loop is not None:
                return self._loop
            import asyncio
            from concurrent.futures import Future

            made: "Future[asyncio.AbstractEventLoop]" = Future()

            def main() -> None:
                try:
                    loop = asyncio.new_event_loop()
                    asyncio.set_event_loop(loop)
                except BaseException as failure:  # the waiter below raises it
                    made.set_exception(failure)
                    return
                made.set_result(loop)
                try:
                    loop.run_forever()
                finally:
                    loop.close()

            thread = threading.Thread(target=main, name="tarvel-async", daemon=True)
            thread.start()
            # Settled by main whether or not the loop was made.
            failure = made.exception()
            if failure is not None:
                raise RuntimeError("the async executor's event loop could not start") from failure
            self._loop = made.result()
            self._thread = thread
            return self._loop

    def submit_job(self, job_id: str, task_name: str, payload: bytes, retry_count: int, max_retries: int,
                   queue: str, permit: "PyJobPermit") -> None:
        """Schedules the job on the loop and returns without waiting for it."""
        loop = self._running_loop()

        def schedule() -> None:
            task = loop.create_task(
                self._run(job_id, task_name, payload, retry_count, max_retries, queue, permit))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

        loop.call_soon_threadsafe(schedule)

    async def _report(self, method: str, *args: object, permit: "PyJobPermit") -> None:
        # The channel may be full: wait for the result loop to drain it,
        # without ever blocking the loop thread. The permit names the attempt
        # the report speaks for.
        import asyncio

        while not getattr(self._sender, method)(*args, permit=permit):
            await asyncio.sleep(0.005)

    async def _run(self, job_id: str, task_name: str, payload: bytes, retry_count: int, max_retries: int,
                   queue: str, permit: "PyJobPermit") -> None:
        from tarvel.exceptions import TaskCancelledError
        from tarvel.steps.errors import StepSleepSignal
        from tarvel.task_errors import encode_from_parts

        start = time.monotonic_ns()
        _task_log.info("[tarvel] Task %s[%s] received", task_name, job_id)
        try:
            try:
                fn = self._registry[task_name]
                context._set_context(job_id, task_name, retry_count, queue, None, self._worker_steps)
                try:
                    queue_ref = context._queue_ref
                    if queue_ref is None:
                        import cloudpickle
                        args, kwargs = cloudpickle.loads(payload)
                    else:
                        args, kwargs = queue_ref._deserialize_payload(task_name, payload)
                    value = await fn(*args, **(kwargs or {}))
                finally:
                    context._clear_context()
                encoded: bytes | None
                if value is None:
                    encoded = None
                elif context._queue_ref is None:
                    import cloudpickle
                    encoded = cloudpickle.dumps(value)
                else:
                    encoded = context._queue_ref._serialize_result(task_name, value)
            except StepSleepSignal as signal:
                _log.info("[tarvel] Task %s[%s] sleeping until %s", task_name, job_id, signal.wake_at)
                await self._report("try_report_slept", job_id, task_name, signal.wake_at,
                                   time.monotonic_ns() - start, permit=permit)
                return
            except TaskCancelledError:
                await self._report("try_report_cancelled", job_id, task_name, time.monotonic_ns() - start,
                                   permit=permit)
                return
            except Exception as exc:
                flag = getattr(exc, "tarvel_should_retry", None)
                should_retry = flag if isinstance(flag, bool) else self._filters_allow(task_name, exc)
                error = encode_from_parts(type(exc), exc, exc.__traceback__)
                _log.error("[tarvel] Task %s[%s] failed: %s", task_name, job_id, error)
                await self._report("try_report_failure", job_id, task_name, error, retry_count, max_retries,
                                   time.monotonic_ns() - start, should_retry, permit=permit)
                return
            elapsed = time.monotonic_ns() - start
            _task_log.info("[tarvel] Task %s[%s] succeeded in %.3fs", task_name, job_id, elapsed / 1e9)
            await self._report("try_report_success", job_id, task_name, encoded, elapsed, permit=permit)
        finally:
            permit.release()

    def _filters_allow(self, task_name: str, exc: BaseException) -> bool:
        queue_ref = self._queue_ref
        filters = getattr(queue_ref, "_task_retry_filters", None) if queue_ref is not None else None
        entry = filters.get(task_name) if isinstance(filters, dict) else None
        if not isinstance(entry, dict):
            return True
        dont = entry.get("dont_retry_on")
        if isinstance(dont, list) and any(isinstance(exc, cls) for cls in dont):
            return False
        only = entry.get("retry_on")
        if isinstance(only, list) and only:
            return any(isinstance(exc, cls) for cls in only)
        return True

    def stop(self) -> None:
        """Cancels what still runs and joins the loop thread, within a bound."""
        with self._lock:
            self._stopped = True
            loop = self._loop
        if loop is None or self._thread is None:
            return

        def cancel_all() -> None:
            for task in list(self._tasks):
                task.cancel()
            loop.call_soon(loop.stop)

        try:
            loop.call_soon_threadsafe(cancel_all)
        except RuntimeError:
            pass  # already closed
        self._thread.join(_STOP_TIMEOUT_S)
