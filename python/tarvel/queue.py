"""A small queue over the native core: register tasks, enqueue, run a worker."""

import asyncio
import os
import signal
import threading

import cloudpickle

from tarvel import _tarvel, context

_HEARTBEAT_INTERVAL_S = 5.0
# After a failed heartbeat: the next try comes this soon, so that the record
# is fresh again as soon as the store answers (the core logs the first
# failure of a run of them only).
_HEARTBEAT_RETRY_S = 0.5


class Queue:
    def __init__(self, db_path=".tarvel/tarvel.db", **options):
        if options.get("backend", "sqlite") == "sqlite":
            folder = os.path.dirname(db_path)
            if folder:
                os.makedirs(folder, exist_ok=True)
        self._inner = _tarvel.PyQueue(db_path=db_path, **options)
        self._tasks = {}
        self._configs = {}
        self._task_retry_filters = {}
        self._middleware = []
        self._handlers = {}

    # ---- tasks ----------------------------------------------------------------------

    def task(self, name=None, *, retry_on=None, dont_retry_on=None, **config):
        """Registers a function (plain or ``async def``) as a task."""
        def register(fn):
            task_name = name or f"{fn.__module__}.{fn.__qualname__}"
            fn._tarvel_is_async = asyncio.iscoroutinefunction(fn)
            self._tasks[task_name] = fn
            self._configs[task_name] = _tarvel.PyTaskConfig(task_name, **config)
            filters = {}
            if retry_on is not None:
                filters["retry_on"] = list(retry_on)
            if dont_retry_on is not None:
                filters["dont_retry_on"] = list(dont_retry_on)
            if filters:
                self._task_retry_filters[task_name] = filters
            fn.task_name = task_name
            fn.enqueue = lambda *args, **kwargs: self.enqueue(task_name, args, kwargs)
            return fn
        return register

    def enqueue(self, task_name, args=(), kwargs=None, **options):
        """Enqueues one job; the payload is ``(args, kwargs)`` pickled. Returns the job."""
        payload = cloudpickle.dumps((tuple(args), kwargs))
        return self._inner.enqueue(task_name, payload, **options)

    def get_job(self, job):
        return self._inner.get_job(_job_id(job))

    def result(self, job):
        """The decoded result of a completed job (given as a job or its id), or None."""
        job = self._inner.get_job(_job_id(job))
        raw = job.result_bytes if job is not None else None
        return None if raw is None else cloudpickle.loads(raw)

    # ---- hooks the worker calls ---------------------------------------------------------

    def _deserialize_payload(self, task_name, payload):
        return cloudpickle.loads(payload)

    def _serialize_result(self, task_name, value):
        return cloudpickle.dumps(value)

    def on(self, event_type, handler):
        self._handlers.setdefault(event_type, []).append(handler)

    def _emit_event(self, event_type, payload):
        for handler in self._handlers.get(event_type, ()):
            handler(payload)

    def add_middleware(self, middleware):
        self._middleware.append(middleware)

    def _get_middleware_chain(self, task_name):
        return list(self._middleware)

    # ---- the worker -----------------------------------------------------------------------

    def request_shutdown(self):
        self._inner.request_shutdown()

    def run_worker(self, queues=None, worker_id=None, **options):
        """Runs a worker in this thread until a stop is requested.

        SIGTERM or a first Ctrl-C asks for a stop (the jobs in flight finish);
        a second Ctrl-C raises KeyboardInterrupt.

        With ``pool="prefork"`` each job runs in a child process that imports
        the app named by ``app_path`` (see ``tarvel.prefork.app``); without
        one, the children import this program's main module or script.
        """
        if context._in_prefork_child:
            raise RuntimeError(
                "run_worker was called inside a prefork child: the module the children import starts "
                "a worker when imported; guard that call with `if __name__ == \"__main__\":`")
        if options.get("pool") == "prefork" and options.get("app_path") is None:
            from tarvel.prefork.app import main_app_path
            options["app_path"] = main_app_path()
        inner = self._inner
        worker_id = worker_id or str(_new_worker_id())
        inner.begin_run()
        context._queue_ref = self
        stopped = threading.Event()
        beat = threading.Thread(target=self._heartbeat, args=(worker_id, stopped), name="tarvel-heartbeat",
                                daemon=True)
        restore = self._install_signals()
        try:
            beat.start()
            inner.run_worker(self._tasks, list(self._configs.values()), queues=queues, worker_id=worker_id,
                             **options)
        finally:
            stopped.set()
            restore()
            inner.end_run()
            if context._queue_ref is self:
                context._queue_ref = None

    def _heartbeat(self, worker_id, stopped):
        interval = _HEARTBEAT_INTERVAL_S
        while not stopped.wait(interval):
            try:
                self._inner.worker_heartbeat(worker_id)
                interval = _HEARTBEAT_INTERVAL_S
            except Exception:
                interval = _HEARTBEAT_RETRY_S

    def _install_signals(self):
        if threading.current_thread() is not threading.main_thread():
            return lambda: None
        interrupts = []

        def on_interrupt(signum, frame):
            if interrupts:
                raise KeyboardInterrupt
            interrupts.append(signum)
            self._inner.request_shutdown()

        def on_term(signum, frame):
            self._inner.request_shutdown()

        previous = {signal.SIGINT: signal.signal(signal.SIGINT, on_interrupt),
                    signal.SIGTERM: signal.signal(signal.SIGTERM, on_term)}

        def restore():
            for signum, handler in previous.items():
                signal.signal(signum, handler)
        return restore


def _job_id(job):
    return job if isinstance(job, str) else job.id


def _new_worker_id():
    import uuid
    return uuid.uuid4()
