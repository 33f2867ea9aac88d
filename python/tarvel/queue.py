"""The queue a user meets: register tasks, enqueue jobs, run a worker, and
reach every operation of the native core from one object."""

import asyncio
import collections.abc
import inspect
import logging
import os
import re
import signal
import sys
import threading
import urllib.parse
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Generic, ParamSpec, Protocol, TypedDict, TypeVar, Unpack, overload

import cloudpickle

from tarvel import _tarvel, context, log_config
from tarvel._tarvel import PyJob, PyQueue, PyWorkflowRunStatus

if TYPE_CHECKING:
    import uuid

    from tarvel.events import EventType
    from tarvel.workflows import Workflow, WorkflowRun

    # A workflow run, wherever a method takes one: its handle or its id.
    RunRef = WorkflowRun | _tarvel.PyWorkflowHandle | str

_P = ParamSpec("_P")
_R_co = TypeVar("_R_co", covariant=True)
_R = TypeVar("_R")

# A job, or its id, wherever a method takes one.
JobRef = PyJob | str


class BatchOptions(TypedDict, total=False):
    """The per-job options of ``Queue.enqueue_batch``."""
    queue: str | None
    priority: int | None
    delay_seconds: float | None
    max_retries: int | None
    timeout: int | None
    unique_key: str | None
    metadata: str | None
    notes: str | None
    expires: float | None
    result_ttl: int | None


class EnqueueOptions(BatchOptions, total=False):
    """The options ``Queue.enqueue`` takes besides the task's arguments
    (``fn.options(...)`` takes the same): those of a batch, dependencies and
    debouncing."""
    depends_on: Iterable[JobRef] | None
    debounce_key: str | None
    debounce_window_ms: int | None
    debounce_max_wait_ms: int | None
    debounce_replace_payload: bool
    debounce_max_pending: int | None


class TaskSettings(TypedDict, total=False):
    """The worker settings ``Queue.task`` takes as keywords."""
    retry_backoff: float
    retry_delays: Sequence[float] | None
    max_retry_delay: int | None
    rate_limit: str | None
    max_concurrent: int | None
    max_in_flight_per_task: int | None
    retry_budget: str | None
    on_excess: str | None
    circuit_breaker_threshold: int | None
    circuit_breaker_window: int | None
    circuit_breaker_cooldown: int | None
    circuit_breaker_half_open_probes: int | None
    circuit_breaker_half_open_success_rate: float | None


# One call of a batch: (task_name, args), (task_name, args, kwargs) or
# (task_name, args, kwargs, options).
BatchCall = (tuple[str, Iterable[Any]] | tuple[str, Iterable[Any], Mapping[str, Any] | None]
             | tuple[str, Iterable[Any], Mapping[str, Any] | None, BatchOptions | None])


class Task(Protocol[_P, _R_co]):
    """What ``@queue.task()`` returns: the function itself, called as before,
    with ``task_name``, ``enqueue`` and ``options`` added."""
    task_name: str

    def __call__(self, *args: _P.args, **kwargs: _P.kwargs) -> _R_co: ...

    def enqueue(self, *args: _P.args, **kwargs: _P.kwargs) -> PyJob: ...

    def options(self, **options: Unpack[EnqueueOptions]) -> "TaskCall[_P]": ...


if TYPE_CHECKING:
    from tarvel.workflows import Workflow, WorkflowRun

_HEARTBEAT_INTERVAL_S = 5.0
# After a failed heartbeat: the next try comes this soon, so that the record
# is fresh again as soon as the store answers (the core logs the first
# failure of a run of them only).
_HEARTBEAT_RETRY_S = 0.5

_log = logging.getLogger("tarvel.worker")

# A URL's scheme and the backend it opens.
_URL_BACKENDS = {"postgres": "postgres", "postgresql": "postgres", "redis": "redis"}

# The enqueue defaults a task may declare; every enqueue of its jobs takes
# them unless it gives its own.
_TASK_ENQUEUE_DEFAULTS = ("queue", "priority", "max_retries", "timeout")

# What `enqueue` takes besides the task's arguments.
_ENQUEUE_OPTIONS = ("queue", "priority", "delay_seconds", "max_retries", "timeout", "unique_key", "metadata",
                    "notes", "depends_on", "expires", "result_ttl", "debounce_key", "debounce_window_ms",
                    "debounce_max_wait_ms", "debounce_replace_payload", "debounce_max_pending")

# The per-job options of a batch, and the list each travels in.
_BATCH_OPTIONS = {"queue": "queues", "priority": "priorities", "max_retries": "max_retries_list",
                  "timeout": "timeouts", "delay_seconds": "delay_seconds_list", "unique_key": "unique_keys",
                  "metadata": "metadata_list", "notes": "notes_list", "expires": "expires_list",
                  "result_ttl": "result_ttl_list"}


def _task_config_fields() -> tuple[str, ...]:
    """The worker settings a task configuration takes (its constructor's
    parameters besides the name)."""
    params = inspect.signature(_tarvel.PyTaskConfig).parameters
    return tuple(name for name in params if name != "name")


class Queue:
    """A durable job queue on SQLite, PostgreSQL or Redis.

    ``Queue()`` opens (and migrates) the SQLite file ``.tarvel/tarvel.db``;
    ``Queue(db_url="postgresql://user@host/db")`` opens PostgreSQL, and
    ``Queue(db_url="redis://host:6379")`` Redis.
    Register functions with ``@queue.task()``, enqueue jobs with
    ``fn.enqueue(...)`` or ``queue.enqueue(...)``, and run them with
    ``queue.run_worker()``.

    Store:
        db_path: the SQLite file's path, a str or path-like (default
            ".tarvel/tarvel.db"; its folder is created). Not ``""``, an
            in-memory database nor a server URL (that goes in ``db_url``).
        db_url: the server URL for PostgreSQL or Redis. Without ``backend``
            its scheme decides the store: "postgres://" and "postgresql://"
            open PostgreSQL, "redis://" Redis; another scheme is refused
            with ValueError.
        backend: "sqlite", "postgres" or "redis" (default: from ``db_url``
            when given, else "sqlite").
        schema: the PostgreSQL schema of the tables (default "tarvel").
        pool_size: connections in the PostgreSQL pool (default 10; SQLite
            always keeps 8).
        namespace: the namespace this queue's jobs, statistics and workers
            belong to (default: none).
        auto_migrate: bring the schema up to date on opening (default True);
            else call ``migrate()``.

    Jobs:
        default_retry: retries a job gets when neither its task nor its
            enqueue says (default 3). A job is retried after a failure
            while its retry count is below this, then dead-lettered.
        default_timeout: seconds a job may run when neither its task nor its
            enqueue says (default 300), counted from the start of its body.
        default_priority: priority of a job when neither its task nor its
            enqueue says (default 0). Higher runs first; among equal priorities
            the earliest scheduled runs first.
        result_ttl: seconds a finished job and its result are kept before
            retention deletes them (default None: the retention windows
            decide).

    Workers (read by ``run_worker``):
        workers: how many jobs this process runs at once: worker threads,
            or child processes with ``pool="prefork"`` (default 0: one per
            CPU). Coroutine tasks run besides these on one event loop, up to
            ``run_worker(async_concurrency=...)`` at once.
        scheduler_poll_interval_ms: milliseconds between the scheduler's
            passes over the store while it finds work (default 50); idle,
            the pause doubles up to 200 ms.
        scheduler_batch_size: jobs claimed per pass (default 1; 0 reads as 1).
        scheduler_reap_interval: passes between sweeps that fail timed-out
            jobs, expire jobs and locks and recover the jobs of vanished
            workers (default 100: every 5 to 20 s at the default interval).
        scheduler_cleanup_interval: passes between retention passes
            (default 1200: every 1 to 4 minutes).
            Periodic schedules are checked every 60 passes (every 3 to 12 s
            at the default interval).
        push_dispatch: wake the scheduler when a job is enqueued in this
            process instead of waiting for its next pass (default False).
        dlq_auto_retry_delay: seconds after which a dead letter is retried
            automatically (default None: never).
        dlq_auto_retry_max: automatic retries of one dead letter (default 1).
        retention: retention windows in seconds per table ("archived_jobs",
            "dead_letter", "task_logs", "task_metrics", "job_errors");
            default None keeps 7, 30, 3, 7 and 7 days; ``{}`` turns them off.

    Jobs and times: every instant the queue returns (``created_at``,
    ``scheduled_at``, ``started_at``, ``completed_at``, ``failed_at``, ...)
    is Unix milliseconds; durations given as ``..._ms`` are milliseconds,
    others seconds as their names say.

    A job's ``status`` is one of:
        "pending": waiting for its time, its dependencies or a worker (a job
            being retried is pending again, with ``retry_count`` raised);
        "running": claimed by a worker, its body started or about to;
        "complete": its task returned; ``result(job)`` gives the value;
        "failed": not written by this version's workers (a failed attempt
            makes the job pending again or dead); kept for stored jobs;
        "dead": out of retries (or refused from retrying); an entry in
            ``dead_letters()`` holds it for ``retry_dead`` or ``delete_dead``;
        "cancelled": cancelled before it ran, or its task gave up on request.

    Everything the native core offers is a method here; the few operations
    meant for other hosts and for tooling (raw-bytes payloads, contract
    floor, ephemeral subscriptions) are on ``native``.
    """

    def __init__(self, db_path: str | os.PathLike[str] = ".tarvel/tarvel.db", *, db_url: str | None = None,
                 backend: str | None = None, workers: int = 0, default_retry: int = 3, default_timeout: int = 300,
                 default_priority: int = 0,
                 result_ttl: int | None = None, schema: str = "tarvel", pool_size: int | None = None,
                 namespace: str | None = None, scheduler_poll_interval_ms: int = 50,
                 scheduler_reap_interval: int = 100, scheduler_cleanup_interval: int = 1200,
                 scheduler_batch_size: int = 1, push_dispatch: bool = False, dlq_auto_retry_delay: int | None = None,
                 dlq_auto_retry_max: int = 1, retention: Mapping[str, int] | None = None,
                 auto_migrate: bool = True) -> None:
        if isinstance(db_path, os.PathLike):
            db_path = os.fspath(db_path)
        if backend is None:
            backend = "sqlite" if db_url is None else _backend_of_url(db_url)
        elif db_url is not None:
            _refuse_a_url_of_another_store(backend, db_url)
        if backend == "sqlite":
            _refuse_url_as_path(db_path)
            # An SQLite URI ("file:...") is no plain path: making its
            # "folder" would leave a tree named "file:" behind.
            uri = isinstance(db_path, str) and db_path.startswith("file:")
            folder = "" if uri else os.path.dirname(db_path)
            if folder:
                os.makedirs(folder, exist_ok=True)
        self._inner = _tarvel.PyQueue(
            db_path=db_path, workers=workers, default_retry=default_retry, default_timeout=default_timeout,
            default_priority=default_priority, result_ttl=result_ttl, backend=backend, db_url=db_url,
            schema=schema, pool_size=pool_size, scheduler_poll_interval_ms=scheduler_poll_interval_ms,
            scheduler_reap_interval=scheduler_reap_interval, scheduler_cleanup_interval=scheduler_cleanup_interval,
            scheduler_batch_size=scheduler_batch_size, namespace=namespace, push_dispatch=push_dispatch,
            dlq_auto_retry_delay=dlq_auto_retry_delay, dlq_auto_retry_max=dlq_auto_retry_max,
            retention=retention, auto_migrate=auto_migrate)
        self._store_text = _store_text(backend, db_path, db_url, schema)
        self._workers = workers if workers > 0 else _online_processors()
        self._tasks: dict[str, Callable[..., Any]] = {}
        self._configs: dict[str, _tarvel.PyTaskConfig] = {}
        self._task_defaults: dict[str, dict[str, Any]] = {}
        self._task_retry_filters: dict[str, dict[str, list[type[BaseException]]]] = {}
        self._middleware: list[object] = []
        self._handlers: dict[EventType, list[Callable[[dict[str, Any]], object]]] = {}
        self._namespace = namespace  # one workflow tracker lock per namespace and workflow
        self._workflows: dict[str, Workflow] = {}
        # Set by a run submitted from this process: the workflow tracker of a
        # worker running here starts its next pass at once.
        self._workflow_wake = threading.Event()
        self._workflow_conditions: dict[str, Callable[[dict[str, Any]], object]] = {}  # by the name steps give
        # The job settings of a workflow step that names none.
        self._default_retry = default_retry
        self._default_timeout = default_timeout
        self._default_priority = default_priority

    def __repr__(self) -> str:
        return f"Queue({self._store_text}, workers={self._workers})"

    @property
    def native(self) -> PyQueue:
        """The native queue (``tarvel._tarvel.PyQueue``) under this one.

        It has every operation of the core with payloads as raw bytes:
        ``native.enqueue(task_name, payload)``, ``native.publish(topic,
        payload)`` and ``native.register_periodic(..., args=payload)`` take
        the bytes a worker hands to its host as they are (this package's
        worker expects ``cloudpickle.dumps((args, kwargs))``). Also there:
        ``min_contract``/``set_min_contract``, ``reap_ephemeral_subscriptions``,
        ``set_worker_status``, ``write_task_log``, ``update_progress``,
        ``is_cancel_requested`` and ``count_pending_by_queue``."""
        return self._inner

    # ---- tasks --------------------------------------------------------------------------

    @overload
    def task(self, name: Callable[_P, _R], /) -> Task[_P, _R]: ...

    @overload
    def task(self, name: str | None = None, *, queue: str | None = None, priority: int | None = None,
             max_retries: int | None = None, timeout: int | None = None,
             retry_on: Iterable[type[BaseException]] | None = None,
             dont_retry_on: Iterable[type[BaseException]] | None = None,
             **config: Unpack[TaskSettings]) -> Callable[[Callable[_P, _R]], Task[_P, _R]]: ...

    def task(self, name: str | Callable[..., Any] | None = None, *, queue: str | None = None,
             priority: int | None = None, max_retries: int | None = None, timeout: int | None = None,
             retry_on: Iterable[type[BaseException]] | None = None,
             dont_retry_on: Iterable[type[BaseException]] | None = None,
             **config: Any) -> Any:
        """Registers a function (plain or ``async def``) as a task; use as
        ``@queue.task()`` or ``@queue.task("name", ...)``.

        name: the task's name (default "module.qualname" of the function;
            in a script run as a program, the module is the script's file
            name, or its ``-m`` name: what producers that import it see).

        Defaults of the task's jobs, used by every enqueue that does not give
        its own (``enqueue``, ``fn.enqueue``, periodic schedules and
        subscriptions of the task): ``queue`` (name, default "default"),
        ``priority`` (higher runs first), ``max_retries`` (retries after the
        first attempt), ``timeout`` (seconds a body may run). Without them
        the queue's ``default_*`` settings apply.

        Retry filters: ``retry_on`` (exception classes that may be retried;
        others dead-letter at once) and ``dont_retry_on`` (classes that never
        are). An exception with ``tarvel_should_retry = False`` is not
        retried either.

        Worker settings of the task (``config``): ``retry_backoff``
        (seconds, default 1.0: retry n waits a random time of up to
        retry_backoff * 2**n), ``retry_delays`` (seconds per retry, in
        place of the backoff), ``max_retry_delay`` (seconds, default 300),
        ``rate_limit`` (e.g. "10/s", "100/m"), ``max_concurrent`` (running
        jobs of the task at once, across all workers of the store),
        ``max_in_flight_per_task`` (jobs of the task this worker holds at
        once), ``retry_budget`` (a rate of retries), ``on_excess``
        ("defer" or "drop"), and the circuit breaker: ``circuit_breaker_threshold`` (failures that open it),
        ``circuit_breaker_window`` and ``circuit_breaker_cooldown``
        (seconds), ``circuit_breaker_half_open_probes``,
        ``circuit_breaker_half_open_success_rate``. Any other keyword is a
        TypeError.

        The function is returned as it is, with ``fn.task_name``,
        ``fn.enqueue(*args, **kwargs)`` (enqueues a job that calls
        ``fn(*args, **kwargs)``) and ``fn.options(**enqueue_options)`` (the
        same with options: ``fn.options(priority=5, delay_seconds=10)
        .enqueue(1, 2)``).
        """
        if callable(name) and not isinstance(name, str):  # used bare: @queue.task
            return self.task()(name)
        unknown = sorted(set(config) - set(_task_config_fields()))
        if unknown:
            allowed = ", ".join(("queue", "priority", "max_retries", "timeout", "retry_on", "dont_retry_on")
                                + tuple(f for f in _task_config_fields() if f not in _TASK_ENQUEUE_DEFAULTS))
            raise TypeError(f"task() got an unexpected keyword argument {unknown[0]!r}; it accepts {allowed}")
        declared: dict[str, Any] = {key: value for key, value in
                    (("queue", queue), ("priority", priority), ("max_retries", max_retries), ("timeout", timeout))
                    if value is not None}
        filters: dict[str, list[type[BaseException]]] = {
            key: _exception_classes(key, classes)
            for key, classes in (("retry_on", retry_on), ("dont_retry_on", dont_retry_on)) if classes is not None}

        def register(fn: Any) -> Any:
            named = name if isinstance(name, str) and name else None
            if named is None and not isinstance(getattr(fn, "__qualname__", None), str):
                raise TypeError(f"a {type(fn).__name__} has no qualified name to register it under: "
                                "give the task a name, @queue.task(\"name\")")
            try:
                fn._tarvel_is_async = asyncio.iscoroutinefunction(fn)
            except AttributeError:
                # A bound method or a builtin takes no attributes: enqueue
                # and options could not be added to it.
                raise TypeError(f"task() registers a function (def or async def); a {type(fn).__name__} "
                                "cannot be one: register a function that calls it") from None
            task_name = named if named is not None else f"{_import_name(fn)}.{fn.__qualname__}"
            self._tasks[task_name] = fn
            self._configs[task_name] = _tarvel.PyTaskConfig(task_name, **declared, **config)
            self._task_defaults[task_name] = declared
            if filters:
                self._task_retry_filters[task_name] = {key: list(classes) for key, classes in filters.items()}
            else:
                self._task_retry_filters.pop(task_name, None)
            fn.task_name = task_name
            call: TaskCall[...] = TaskCall(self, task_name, {})
            fn.enqueue = call.enqueue
            fn.options = call.options
            return fn
        return register

    # ---- workflows ------------------------------------------------------------------------

    def workflow(self, name: str, version: int = 1, on_failure: str = "stop",
                 compensate_on_continue: bool = False) -> "Workflow":
        """A new workflow definition `name` at `version` (see
        ``tarvel.workflows``), kept by the queue under its name as tasks
        are, so a worker importing the app knows it; a later call with the
        name replaces it.

        on_failure: "stop" (a failed step skips the steps not yet started
            and fails the run) or "continue" (only the steps depending on
            the failed one are skipped; a run with completed and failed
            steps ends "completed_with_failures").
        compensate_on_continue: a "continue" run that ends with failures
            is compensated as a failed run is."""
        from tarvel.workflows import Workflow
        flow = Workflow(self, name, version, on_failure=on_failure, compensate_on_continue=compensate_on_continue)
        self._workflows[name] = flow
        return flow

    def workflow_condition(
            self, name: str | None = None) -> Callable[[Callable[[dict[str, Any]], object]], Callable[[dict[str, Any]], object]]:
        """Registers a predicate a workflow step's ``condition`` names (by
        default under the function's name): called by the worker with the
        dict of the step's predecessors' results by step name, it returns
        whether the step runs."""
        def register(fn: Callable[[dict[str, Any]], object]) -> Callable[[dict[str, Any]], object]:
            condition_name: str = name or str(getattr(fn, "__name__", ""))
            self._workflow_conditions[condition_name] = fn
            setattr(fn, "condition_name", condition_name)
            return fn
        return register

    def workflow_runs(self, name: str | None = None, state: str | None = None, limit: int = 50,
                      offset: int = 0) -> "list[WorkflowRun]":
        """Workflow runs, newest first, as handles (``WorkflowRun``): those
        of the workflow `name` when given, in the state `state` when given
        ("running", "failed", ...; ValueError for an unknown state); a page
        of `limit` (1 to 500) from `offset`."""
        from tarvel.workflows import WorkflowRun
        runs = self._inner.list_workflow_runs(definition_name=name, state=state, limit=limit, offset=offset)
        return [WorkflowRun(self, run.id, name, run.definition_id) for run in runs]

    def _waiting_gate(self, run: "RunRef", gate: str) -> str:
        """The run's id, once its step `gate` is found waiting for approval
        in a running run; ValueError naming what was found otherwise."""
        run_id = _run_id(run)
        found, nodes = self._inner.get_workflow_run_detail(run_id)
        if found.state != "running":
            raise ValueError(f"workflow run {run_id} is {found.state}, not running")
        node = next((node for node in nodes if node.node_name == gate), None)
        if node is None:
            raise ValueError(f"workflow run {run_id} has no step {gate!r}")
        if node.status != "waiting_approval":
            raise ValueError(
                f"step {gate!r} of workflow run {run_id} is {node.status}, not a gate waiting for approval")
        return run_id

    def approve(self, run_id: "RunRef", gate: str) -> None:
        """Approves the gate `gate` of a workflow run (given as its handle or
        id): the gate completes and the steps after it go on. ValueError
        when the run is not running or the step is not a gate waiting for
        approval."""
        self._inner.resolve_workflow_gate(self._waiting_gate(run_id, gate), gate, True)

    def reject(self, run_id: "RunRef", gate: str, reason: str | None = None) -> None:
        """Rejects the gate `gate` of a workflow run: the gate fails with
        `reason` (default "rejected"), and the run with it. ValueError as
        for ``approve``."""
        self._inner.resolve_workflow_gate(self._waiting_gate(run_id, gate), gate, False, reason)

    def cancel_workflow(self, run_id: "RunRef") -> None:
        """Cancels a workflow run and its unfinished sub-workflow runs: their
        pending steps are skipped and their jobs cancelled; a running job
        finishes."""
        self._inner.cancel_workflow_run(_run_id(run_id))

    def workflow_status(self, run_id: "RunRef") -> PyWorkflowRunStatus:
        """The state of a workflow run (given as its handle or id) and of
        its nodes: ``state``, ``started_at``, ``completed_at``, ``error`` and
        ``node_statuses()``."""
        return self._inner.get_workflow_run_status(_run_id(run_id))

    # ---- enqueueing ------------------------------------------------------------------------

    def enqueue(self, task_name: str, args: Iterable[Any] = (), kwargs: Mapping[str, Any] | None = None, *,
                queue: str | None = None, priority: int | None = None, delay_seconds: float | None = None,
                max_retries: int | None = None, timeout: int | None = None, unique_key: str | None = None,
                metadata: str | None = None, notes: str | None = None, depends_on: Iterable[JobRef] | None = None,
                expires: float | None = None, result_ttl: int | None = None, debounce_key: str | None = None,
                debounce_window_ms: int | None = None, debounce_max_wait_ms: int | None = None,
                debounce_replace_payload: bool = False, debounce_max_pending: int | None = None) -> PyJob:
        """Enqueues one job of the task `task_name`, which the worker calls as
        ``task(*args, **kwargs)``. Returns the job (``id``, ``status``, ...).

        The options not given (None) take the task's declared defaults, then
        the queue's:
            queue: the queue's name ("default").
            priority: an integer; higher runs first.
            delay_seconds: run no earlier than this many seconds from now.
            max_retries: retries after a failed first attempt.
            timeout: seconds the body may run, from its start.
            unique_key: while a job with this key is pending or running, the
                enqueue returns that job instead of adding one.
            metadata: a text kept with the job (JSON by convention).
            notes: a text kept with the job.
            depends_on: jobs (or their ids) that must complete first; when
                one dies or is cancelled this job is cancelled.
            expires: seconds from now after which the job, if not started
                yet, is cancelled instead of run.
            result_ttl: seconds the finished job and its result are kept.
            debounce_key, debounce_window_ms, debounce_max_wait_ms: given
                together, a burst of enqueues with the key collapses into one
                job, run after the window of quiet (milliseconds) or at the
                latest after max_wait_ms; debounce_replace_payload makes the
                last enqueue's arguments win; debounce_max_pending caps the
                pending jobs of the target queue.
        """
        _check_task_name(task_name)
        options: dict[str, Any] = dict(
            queue=queue, priority=priority, delay_seconds=delay_seconds, max_retries=max_retries, timeout=timeout,
            unique_key=unique_key, metadata=metadata, notes=notes, depends_on=depends_on, expires=expires,
            result_ttl=result_ttl, debounce_key=debounce_key, debounce_window_ms=debounce_window_ms,
            debounce_max_wait_ms=debounce_max_wait_ms, debounce_max_pending=debounce_max_pending)
        options = self._job_options(task_name, options)
        if debounce_replace_payload:
            options["debounce_replace_payload"] = True
        if "depends_on" in options:
            options["depends_on"] = [_job_id(job) for job in options["depends_on"]]
        return self._inner.enqueue(task_name, self._serialize_payload(args, kwargs), **options)

    def enqueue_batch(self, calls: Iterable[BatchCall], **options: Unpack[BatchOptions]) -> list[PyJob]:
        """Enqueues several jobs in one transaction; returns them in order.

        Each call is ``(task_name, args)``, ``(task_name, args, kwargs)`` or
        ``(task_name, args, kwargs, options)`` with a dict of per-job options.
        The keyword options apply to every job that does not give its own;
        then the task's declared defaults, then the queue's. The options are
        those of ``enqueue`` except ``depends_on`` and the debounce ones.
        """
        _check_options("enqueue_batch", options, _BATCH_OPTIONS)
        task_names: list[str] = []
        payloads: list[bytes] = []
        lists: dict[str, list[Any]] = {target: [] for target in _BATCH_OPTIONS.values()}
        for call in calls:
            task_name, args, kwargs, own = _batch_call(call)
            _check_options("enqueue_batch", own, _BATCH_OPTIONS)
            given = {**options, **{key: value for key, value in own.items() if value is not None}}
            job_options = self._job_options(task_name, given)
            task_names.append(task_name)
            payloads.append(self._serialize_payload(args, kwargs))
            for option, target in _BATCH_OPTIONS.items():
                default = "default" if option == "queue" else None
                lists[target].append(job_options.get(option, default))
        used = {target: values for target, values in lists.items()
                if target == "queues" or any(v is not None for v in values)}
        return self._inner.enqueue_batch(task_names, payloads, **used)

    def _job_options(self, task_name: str, options: Mapping[str, Any]) -> dict[str, Any]:
        """The options given (not None), with the task's declared defaults
        for those missing."""
        given = {key: value for key, value in options.items() if value is not None}
        return {**self._task_defaults.get(task_name, {}), **given}

    # ---- jobs ---------------------------------------------------------------------------

    def get_job(self, job: JobRef) -> PyJob | None:
        """The job (given as a job or its id), live or archived, or None."""
        return self._inner.get_job(_job_id(job))

    def result(self, job: JobRef) -> Any:
        """The value the task returned for a complete job (given as a job or
        its id), decoded; None when the job is unknown, not complete, or its
        task returned None."""
        found = self._inner.get_job(_job_id(job))
        raw = found.result_bytes if found is not None else None
        return None if raw is None else cloudpickle.loads(raw)

    def get_job_errors(self, job: JobRef) -> list[dict[str, Any]]:
        """The job's error history, one dict per failed attempt (attempt,
        error text, failed_at in Unix ms), oldest first."""
        return self._inner.get_job_errors(_job_id(job))

    def get_dependencies(self, job: JobRef) -> list[str]:
        """The ids of the jobs this job waits for."""
        return self._inner.get_dependencies(_job_id(job))

    def get_dependents(self, job: JobRef) -> list[str]:
        """The ids of the jobs that wait for this job."""
        return self._inner.get_dependents(_job_id(job))

    def cancel_job(self, job: JobRef) -> bool:
        """Cancels a pending job (and the pending jobs that wait on it). True
        when it was cancelled, False when it was not pending."""
        return self._inner.cancel_job(_job_id(job))

    def request_cancel(self, job: JobRef) -> bool:
        """Asks a running job to stop, from any process: the worker that runs
        it reads the request within about a quarter of a second. A prefork
        child's task is interrupted; a task on a worker thread or a coroutine
        sees ``tarvel.context.is_cancel_requested()`` turn true and may raise
        ``TaskCancelledError``. The request outlives a failed attempt (the
        retry is asked too); ``requeue_job`` withdraws it. True when the
        request was recorded (the job is running)."""
        return self._inner.request_cancel(_job_id(job))

    def requeue_job(self, job: JobRef) -> bool:
        """Forces a stuck running job back to pending, releasing its claim.
        False when the job is missing or not running."""
        return self._inner.requeue_job(_job_id(job))

    def replay_job(self, job: JobRef) -> str:
        """Enqueues a new job with the same task and arguments as `job` (any
        status); returns the new job's id. Its metadata names the original."""
        return self._inner.replay_job(_job_id(job))

    def get_replay_history(self, job: JobRef) -> list[dict[str, Any]]:
        """The replays of a job, newest first, as dicts."""
        return self._inner.get_replay_history(_job_id(job))

    def revoke_task(self, task_name: str) -> int:
        """Cancels every pending job of a task; returns how many."""
        return self._inner.revoke_task(task_name)

    def purge_queue(self, queue_name: str) -> int:
        """Cancels every pending job of a queue; returns how many."""
        return self._inner.purge_queue(queue_name)

    # ---- listings and statistics ----------------------------------------------------------

    def list_jobs(self, status: str | None = None, queue: str | None = None, task_name: str | None = None,
                  limit: int = 50, offset: int = 0, namespace: str | None = None) -> list[PyJob]:
        """Jobs, live and finished, newest first, filtered by status
        ("pending", ...), queue, task and namespace when given; one page of
        `limit` from `offset`. Listed jobs carry no payload or result
        (``get_job`` and ``result`` do)."""
        return self._inner.list_jobs(status=status, queue=queue, task_name=task_name, limit=limit,
                                     offset=offset, namespace=namespace)

    def list_jobs_after(self, status: str | None = None, queue: str | None = None, task_name: str | None = None,
                        limit: int = 50, after: str | None = None,
                        namespace: str | None = None) -> tuple[list[PyJob], str | None]:
        """``list_jobs`` by keyset pages: returns ``(jobs, next_cursor)``;
        pass ``next_cursor`` as `after` for the next page (None after the
        last)."""
        return self._inner.list_jobs_after(status=status, queue=queue, task_name=task_name, limit=limit,
                                           after=after, namespace=namespace)

    def list_jobs_filtered(self, status: str | None = None, queue: str | None = None, task_name: str | None = None,
                           metadata_like: str | None = None, error_like: str | None = None,
                           created_after: int | None = None, created_before: int | None = None, limit: int = 50,
                           offset: int = 0, namespace: str | None = None) -> list[PyJob]:
        """``list_jobs`` with more filters: SQL LIKE patterns on metadata and
        error, and a creation window in Unix ms."""
        return self._inner.list_jobs_filtered(status=status, queue=queue, task_name=task_name,
                                              metadata_like=metadata_like, error_like=error_like,
                                              created_after=created_after, created_before=created_before,
                                              limit=limit, offset=offset, namespace=namespace)

    def list_archived(self, limit: int = 50, offset: int = 0) -> list[PyJob]:
        """Archived (finished) jobs, one page of `limit` from `offset`."""
        return self._inner.list_archived(limit=limit, offset=offset)

    def stats(self) -> dict[str, int]:
        """Job counts by status over every queue, as a dict."""
        return self._inner.stats()

    def stats_by_queue(self, queue_name: str) -> dict[str, int]:
        """Job counts by status on one queue, as a dict."""
        return self._inner.stats_by_queue(queue_name)

    def stats_all_queues(self) -> dict[str, dict[str, int]]:
        """Job counts by status per queue: a dict of queue name to counts."""
        return self._inner.stats_all_queues()

    # ---- dead letters --------------------------------------------------------------------

    def dead_letters(self, limit: int = 10, offset: int = 0) -> list[dict[str, Any]]:
        """Dead-letter entries (id, original_job_id, queue, task_name, error,
        retry_count, failed_at in Unix ms, metadata, dlq_retry_count)."""
        return self._inner.dead_letters(limit=limit, offset=offset)

    def dead_letters_by_task(self, task_name: str, limit: int = 10, offset: int = 0) -> list[dict[str, Any]]:
        """The dead-letter entries of one task, newest first."""
        return self._inner.dead_letters_by_task(task_name, limit=limit, offset=offset)

    def retry_dead(self, dead_id: str) -> str:
        """Enqueues a dead letter's job again (its retries start over) and
        removes the entry; returns the new job's id. `dead_id` is the
        entry's ``"id"`` (from ``dead_letters()``), not the job's id."""
        try:
            return self._inner.retry_dead(_dead_letter_id(dead_id))
        except RuntimeError as failure:
            if str(failure).startswith("job not found"):
                failure.add_note("retry_dead takes a dead-letter entry's id, entry[\"id\"] of dead_letters(), "
                                 "not the job's id")
            raise

    def delete_dead(self, dead_id: str) -> bool:
        """Removes one dead-letter entry (`dead_id`: the entry's ``"id"``)
        without running it again; True when there was one."""
        return self._inner.delete_dead(_dead_letter_id(dead_id))

    def purge_dead(self, older_than_seconds: int) -> int:
        """Removes the dead-letter entries that failed more than this many
        seconds ago; returns how many (0 removes all)."""
        return self._inner.purge_dead(older_than_seconds)

    def purge_dead_by_task(self, task_name: str) -> int:
        """Removes every dead-letter entry of a task; returns how many."""
        return self._inner.purge_dead_by_task(task_name)

    # ---- pausing queues, locks and settings ---------------------------------------------------

    def pause_queue(self, queue_name: str) -> None:
        """Stops dispatching the queue's jobs (running ones finish) until
        ``resume_queue``; enqueueing goes on."""
        return self._inner.pause_queue(queue_name)

    def resume_queue(self, queue_name: str) -> None:
        """Dispatches a paused queue's jobs again."""
        return self._inner.resume_queue(queue_name)

    def list_paused_queues(self) -> list[str]:
        """The names of the paused queues."""
        return self._inner.list_paused_queues()

    def acquire_lock(self, lock_name: str, owner_id: str, ttl_ms: int = 30000) -> bool:
        """Takes the named lock for `owner_id` for `ttl_ms` milliseconds. True
        when taken; False while a live lease exists (the caller's own
        included: ``extend_lock`` keeps one)."""
        return self._inner.acquire_lock(lock_name, owner_id, ttl_ms)

    def extend_lock(self, lock_name: str, owner_id: str, ttl_ms: int = 30000) -> bool:
        """Extends a lock `owner_id` holds to `ttl_ms` from now. True when
        extended."""
        return self._inner.extend_lock(lock_name, owner_id, ttl_ms)

    def release_lock(self, lock_name: str, owner_id: str) -> bool:
        """Releases a lock `owner_id` holds. True when it was removed."""
        return self._inner.release_lock(lock_name, owner_id)

    def get_lock_info(self, lock_name: str) -> dict[str, Any] | None:
        """The lock's record (lock_name, owner_id, acquired_at, expires_at in
        Unix ms), or None."""
        return self._inner.get_lock_info(lock_name)

    def get_setting(self, key: str) -> str | None:
        """The text of a setting of the store; None when absent."""
        return self._inner.get_setting(key)

    def set_setting(self, key: str, value: str) -> None:
        """Creates or overwrites a setting (a text)."""
        return self._inner.set_setting(key, value)

    def set_setting_if(self, key: str, expected: str | None, value: str) -> bool:
        """Writes `value` only while the setting holds `expected` (None: only
        while absent). True when written."""
        return self._inner.set_setting_if(key, expected, value)

    def delete_setting(self, key: str) -> bool:
        """Deletes a setting. True when it existed."""
        return self._inner.delete_setting(key)

    def list_settings(self) -> dict[str, str]:
        """Every setting, as a dict of key to text."""
        return self._inner.list_settings()

    # ---- periodic schedules --------------------------------------------------------------

    def register_periodic(self, name: str, task_name: str, cron: str, args: Iterable[Any] = (),
                          kwargs: Mapping[str, Any] | None = None, *, queue: str | None = None,
                          timezone: str | None = None) -> None:
        """Runs ``task(*args, **kwargs)`` on a cron schedule; registering a
        name again redefines that schedule.

        cron: six fields, seconds first, or seven with a year
        ("*/10 * * * * *": every 10 seconds), read in `timezone` (an IANA
        name) or UTC. queue: the jobs' queue (default: the task's declared
        queue, else "default"). A running worker's scheduler checks the
        schedules every 60 passes (every 3 to 12 s at the default
        ``scheduler_poll_interval_ms``) and enqueues one job per due
        schedule, with priority 0; a schedule due several times between
        two checks runs once.
        """
        if queue is None:
            queue = self._task_defaults.get(task_name, {}).get("queue", "default")
        return self._inner.register_periodic(name, task_name, cron, args=self._serialize_payload(args, kwargs),
                                             queue=queue, timezone=timezone)

    def list_periodic(self) -> list[dict[str, Any]]:
        """Every schedule as a dict (name, task_name, cron_expr, queue,
        enabled, last_run and next_run in Unix ms, timezone)."""
        return self._inner.list_periodic()

    def delete_periodic(self, name: str) -> bool:
        """Deletes a schedule. False when none has that name."""
        return self._inner.delete_periodic(name)

    def pause_periodic(self, name: str) -> bool:
        """Pauses a schedule. False when none has that name."""
        return self._inner.pause_periodic(name)

    def resume_periodic(self, name: str) -> bool:
        """Resumes a paused schedule; a run that came due meanwhile fires at
        the next check. False when none has that name."""
        return self._inner.resume_periodic(name)

    # ---- topics --------------------------------------------------------------------------

    def publish(self, topic: str, args: Iterable[Any] = (), kwargs: Mapping[str, Any] | None = None, *,
                idempotency_key: str | None = None, metadata: str | None = None, notes: str | None = None,
                priority: int | None = None, delay_seconds: float | None = None, max_retries: int | None = None,
                timeout: int | None = None, expires: float | None = None,
                result_ttl: int | None = None) -> list[PyJob]:
        """Publishes to a topic: every active fanout subscription gets a job
        that calls its task as ``task(*args, **kwargs)``. Returns the jobs.

        Priority, retries and timeout come from the call, else from the
        subscription, else from the queue; the other options are those of
        ``enqueue``. With an idempotency key, a job still pending or running
        for a subscription is returned instead of a new one. A log topic
        (``declare_topic``) also keeps the message, whose payload is the
        pickled ``(args, kwargs)``.
        """
        options: dict[str, Any] = dict(
            idempotency_key=idempotency_key, metadata=metadata, notes=notes, priority=priority,
            delay_seconds=delay_seconds, max_retries=max_retries, timeout=timeout, expires=expires,
            result_ttl=result_ttl)
        return self._inner.publish(topic, self._serialize_payload(args, kwargs),
                                   **{key: value for key, value in options.items() if value is not None})

    def register_subscription(self, topic: str, subscription_name: str, task_name: str, queue: str | None = None, *,
                              durable: bool = True, owner_worker_id: str | None = None, priority: int | None = None,
                              max_retries: int | None = None, timeout_ms: int | None = None,
                              mode: str = "fanout") -> None:
        """Subscribes a task to a topic (or updates the subscription of that
        name). queue: its jobs' queue (default: the task's declared queue,
        else "default"). mode: "fanout" (a job per publish) or "log" (the
        subscription reads the topic's messages by cursor or lease).
        timeout_ms is milliseconds. A non-durable subscription belongs to
        `owner_worker_id` and goes when that worker stops heartbeating."""
        if queue is None:
            queue = self._task_defaults.get(task_name, {}).get("queue", "default")
        return self._inner.register_subscription(topic, subscription_name, task_name, queue=queue,
                                                 durable=durable, owner_worker_id=owner_worker_id,
                                                 priority=priority, max_retries=max_retries,
                                                 timeout_ms=timeout_ms, mode=mode)

    def unsubscribe(self, topic: str, subscription_name: str) -> bool:
        """Removes a subscription (its jobs stay). False when none matched."""
        return self._inner.unsubscribe(topic, subscription_name)

    def set_subscription_active(self, topic: str, subscription_name: str, active: bool) -> bool:
        """Pauses (False) or resumes (True) a subscription. False when none
        matched."""
        return self._inner.set_subscription_active(topic, subscription_name, active)

    def list_subscriptions(self, topic: str | None = None) -> list[tuple[str, str, str, str, bool, bool]]:
        """The subscriptions (of one topic when given) as tuples (topic,
        subscription_name, task_name, queue, active, ...)."""
        return self._inner.list_subscriptions(topic)

    def declare_topic(self, name: str, mode: str, retention_ms: int | None = None) -> None:
        """Declares a topic; mode "log" keeps its messages (for
        `retention_ms` milliseconds when given) even without subscribers."""
        return self._inner.declare_topic(name, mode, retention_ms)

    def list_declared_topics(self) -> list[tuple[str, str, int | None, int]]:
        """The declared topics as (name, mode, retention_ms, created_at)."""
        return self._inner.list_declared_topics()

    def read_topic_messages(self, topic: str, subscription_name: str,
                            limit: int) -> list[tuple[str, bytes, str | None, str | None, int]]:
        """Up to `limit` messages after a log subscription's cursor, oldest
        first (see the native method for the tuple layout)."""
        return self._inner.read_topic_messages(topic, subscription_name, limit)

    def ack_topic_cursor(self, topic: str, subscription_name: str, cursor: str) -> bool:
        """Moves a log subscription's cursor forward. False when it did not
        move."""
        return self._inner.ack_topic_cursor(topic, subscription_name, cursor)

    def lease_topic_messages(self, topic: str, subscription_name: str, limit: int,
                             visibility_ms: int) -> list[tuple[str, bytes, str | None, str | None, int]]:
        """Leases up to `limit` messages to a log subscription for
        `visibility_ms` milliseconds, oldest first."""
        return self._inner.lease_topic_messages(topic, subscription_name, limit, visibility_ms)

    def ack_message(self, topic: str, subscription_name: str, message_id: str) -> bool:
        """Acknowledges a leased message: it is never delivered again."""
        return self._inner.ack_message(topic, subscription_name, message_id)

    def nack_message(self, topic: str, subscription_name: str, message_id: str) -> bool:
        """Ends a message's lease at once, so the next lease returns it."""
        return self._inner.nack_message(topic, subscription_name, message_id)

    def topic_backlog_stats(self) -> list[tuple[str, str, str, str, bool, bool, int, int, int, int | None]]:
        """Per subscription, its delivery backlog, as tuples."""
        return self._inner.topic_backlog_stats()

    def topic_log_stats(self) -> list[tuple[str, str, str | None, int, int | None]]:
        """Per log subscription, its cursor and lag, as tuples."""
        return self._inner.topic_log_stats()

    # ---- observability -------------------------------------------------------------------

    def get_task_logs(self, job: JobRef) -> list[dict[str, Any]]:
        """The log lines written for a job, oldest first."""
        return self._inner.get_task_logs(_job_id(job))

    def query_task_logs(self, task_name: str | None = None, level: str | None = None, since_seconds: int = 3600,
                        limit: int = 100) -> list[dict[str, Any]]:
        """Log lines of the last `since_seconds`, newest first, at most
        `limit`, of one task and level when given."""
        return self._inner.query_task_logs(task_name=task_name, level=level, since_seconds=since_seconds,
                                           limit=limit)

    def get_metrics(self, task_name: str | None = None, since_seconds: int = 3600) -> list[dict[str, Any]]:
        """Task runs recorded in the last `since_seconds` (wall time in ns,
        success), newest first, of one task when given."""
        return self._inner.get_metrics(task_name=task_name, since_seconds=since_seconds)

    def list_circuit_breakers(self) -> list[dict[str, Any]]:
        """The circuit breakers, one dict per task that has one."""
        return self._inner.list_circuit_breakers()

    def list_workers(self) -> list[dict[str, Any]]:
        """The registered workers, one dict each (worker_id, queues, status,
        last_heartbeat in Unix ms, threads, hostname, pid, ...)."""
        return self._inner.list_workers()

    # ---- schema and retention -------------------------------------------------------------

    def migrate(self) -> dict[str, Any]:
        """Applies pending schema migrations (needed only with
        ``auto_migrate=False``); returns a report dict."""
        return self._inner.migrate()

    def is_migrated(self) -> bool:
        """Whether the store's schema bookkeeping exists."""
        return self._inner.is_migrated()

    def archive_old_jobs(self, older_than_seconds: int) -> int:
        """Archives the finished jobs older than this many seconds; returns
        how many."""
        return self._inner.archive_old_jobs(older_than_seconds)

    def purge_completed(self, older_than_seconds: int) -> int:
        """Deletes the archived complete jobs older than this many seconds
        (with their errors, logs and metrics); returns how many."""
        return self._inner.purge_completed(older_than_seconds)

    def dry_run_retention(self, retention: Mapping[str, int] | None = None) -> str:
        """What a retention pass would delete now, per table, as JSON text;
        `retention` (table to seconds) previews other windows."""
        return self._inner.dry_run_retention(retention)

    def effective_retention(self) -> str | None:
        """The retention windows in force, as JSON text published by the
        scheduler that runs retention; None before its first pass."""
        return self._inner.effective_retention()

    # ---- payloads and hooks the worker calls ------------------------------------------------

    def _serialize_payload(self, args: Iterable[Any], kwargs: Mapping[str, Any] | None) -> bytes:
        """A job's payload: the pickled ``(args, kwargs)`` the worker decodes."""
        if isinstance(args, (str, bytes, bytearray)) or not _iterable(args):
            raise TypeError(f"args must be a sequence of positional arguments, not {type(args).__name__}")
        if kwargs is not None and not isinstance(kwargs, collections.abc.Mapping):
            raise TypeError(f"kwargs must be a dict of keyword arguments, not {type(kwargs).__name__}")
        try:
            payload: bytes = cloudpickle.dumps((tuple(args), None if kwargs is None else dict(kwargs)))
        except Exception as failure:
            raise TypeError(f"the job's arguments cannot be pickled, so nothing was stored: {failure}") from failure
        return payload

    def _deserialize_payload(self, task_name: str, payload: bytes) -> Any:
        return cloudpickle.loads(payload)

    def _serialize_result(self, task_name: str, value: object) -> bytes:
        encoded: bytes = cloudpickle.dumps(value)
        return encoded

    def on(self, event_type: "EventType", handler: Callable[[dict[str, Any]], object]) -> None:
        """Calls ``handler(payload)`` in the worker's thread when a job ends
        a certain way; `event_type` is a ``tarvel.events.EventType``:

            JOB_RETRYING: an attempt failed and the job will run again;
                payload: job_id, task_name, error, retry_count, duration_ms.
            JOB_DEAD: the job is out of retries (or not retryable) and went
                to the dead letters; payload: job_id, task_name, error,
                duration_ms.
            JOB_CANCELLED: a running job ended as cancelled; payload: job_id,
                task_name, duration_ms.

        duration_ms is None when the run time is unknown. An exception a
        handler raises is logged and the worker goes on.
        """
        from tarvel.events import EventType
        if not isinstance(event_type, EventType):
            # A text such as "job.dead" would be kept and never called.
            raise TypeError(f"event_type must be a tarvel.events.EventType (EventType.JOB_DEAD, ...), "
                            f"not {type(event_type).__name__}")
        self._handlers.setdefault(event_type, []).append(handler)

    def _emit_event(self, event_type: "EventType", payload: dict[str, Any]) -> None:
        for handler in self._handlers.get(event_type, ()):
            handler(payload)

    def _worker_idle(self) -> None:
        # Called by the running worker when a completion left it nothing in
        # flight: the workflow tracker passes at once rather than on its
        # timer, so that a run whose last step just ended ends now.
        if self._workflows:
            self._workflow_wake.set()

    def add_middleware(self, middleware: object) -> None:
        """Adds an object whose hooks the worker calls, in the order added,
        as jobs end; each hook is optional:

            on_retry(job, error, retry_count): an attempt failed and the job
                will run again;
            on_dead_letter(job, error): the job went to the dead letters;
            on_timeout(job): an attempt ran past its timeout (before
                on_retry or on_dead_letter);
            on_cancel(job): a running job ended as cancelled.

        `job` has id, task_name, queue_name and retry_count; `error` is a
        RuntimeError carrying the stored error text. A hook that raises is
        logged as a warning on the "tarvel" logger.
        """
        self._middleware.append(middleware)

    def _get_middleware_chain(self, task_name: str) -> list[object]:
        return list(self._middleware)

    # ---- the worker ----------------------------------------------------------------------

    def request_shutdown(self) -> None:
        """Asks the worker running on this queue to stop, as SIGTERM does;
        returns at once."""
        self._inner.request_shutdown()

    def run_worker(self, queues: Iterable[str] | None = None, *, worker_id: str | None = None, threads: int = 1,
                   async_concurrency: int = 100, drain_timeout_secs: int | None = None, pool: str | None = None,
                   app_path: str | None = None, tags: str | None = None, resources: str | None = None,
                   queue_configs: str | None = None, mesh_config: str | None = None) -> None:
        """Runs a worker in this thread until a stop is requested.

        queues: the queue names to take jobs from (default: "default" and
            every queue a registered task declares).
        worker_id: the worker's id in ``list_workers()`` (default: a new
            UUID).
        Concurrency is the queue's ``workers`` (``Queue(workers=N)``, default
        one per CPU): that many plain tasks run at once, on threads of this
        process or, with ``pool="prefork"``, in child processes; coroutine
        tasks run on one event loop, up to `async_concurrency` (default 100)
        besides.
        threads: only recorded in the worker's record (``list_workers()``)
            for monitoring; it changes no concurrency: use ``workers``.
        drain_timeout_secs: on a stop, seconds to wait for running jobs
            (default 30).
        pool: "prefork": each job runs in a child process that imports
            the app named by `app_path` (see ``tarvel.prefork.app``); without
            one, the children import this program's main module or script.
            None or any other text: worker threads (the text is recorded as
            the worker's pool type).
        tags, resources: texts recorded with the worker.
        queue_configs, mesh_config: JSON texts of per-queue dispatch
            settings and of the mesh, passed to the core as they are.

        SIGTERM, a first Ctrl-C or ``request_shutdown()`` stops the worker:
        it takes no new job and the jobs in flight finish; a second Ctrl-C
        raises KeyboardInterrupt.

        Logging: the native core's records are bridged to ``logging`` (see
        ``tarvel.log_config``); the worker logs a start line naming its store
        and a stop line at INFO on "tarvel.worker", each job's start and end
        at INFO on "_tarvel.native_async.task_executor", a failing task at
        ERROR on "_tarvel.py_worker", and what follows a failure (a retry,
        a dead letter) at INFO on "tarvel_core.scheduler.result_handler".
        """
        if context._in_prefork_child:
            raise RuntimeError(
                "run_worker was called inside a prefork child: the module the children import starts "
                "a worker when imported; guard that call with `if __name__ == \"__main__\":`")
        if pool is not None and not isinstance(pool, str):
            raise TypeError(f"pool must be a str (\"prefork\" runs child processes), not {type(pool).__name__}")
        if pool == "prefork" and app_path is None:
            from tarvel.prefork.app import main_app_path
            app_path = main_app_path()
        if queues is None:
            names = self._default_queues()
        elif isinstance(queues, str):
            raise TypeError("queues must be a list of queue names, not a str")
        else:
            names = list(queues)
        log_config.init_logging()
        inner = self._inner
        worker_id = worker_id or str(_new_worker_id())
        inner.begin_run()
        context._queue_ref = self
        stopped = threading.Event()
        beat = threading.Thread(target=self._heartbeat, args=(worker_id, stopped), name="tarvel-heartbeat",
                                daemon=True)
        restore = self._install_signals(self._inner.request_shutdown)
        concurrency = f"{self._workers} {'processes' if pool == 'prefork' else 'threads'}"
        if pool != "prefork":
            concurrency += f" + {async_concurrency} coroutines"
        _log.info("tarvel worker %s starting: store %s, queues %s, pool %s, concurrency %s, tasks %d",
                  worker_id, self._store_text, ",".join(names), pool or "threads", concurrency, len(self._tasks))
        if not self._tasks:
            _log.warning("no task is registered on this queue: every job the worker takes fails as not registered "
                         "(import the module that registers the tasks before calling run_worker)")
        tracker: threading.Thread | None = None
        if self._workflows:
            from tarvel.workflows import WorkflowTracker
            tracker = threading.Thread(target=WorkflowTracker(self, owner=worker_id).run, args=(stopped,),
                                       name="tarvel-workflows", daemon=True)
        try:
            beat.start()
            if tracker is not None:
                tracker.start()
            inner.run_worker(self._tasks, list(self._configs.values()), queues=names, worker_id=worker_id,
                             drain_timeout_secs=drain_timeout_secs, tags=tags, resources=resources,
                             threads=threads, async_concurrency=async_concurrency, queue_configs=queue_configs,
                             pool=pool, app_path=app_path, mesh_config=mesh_config)
        finally:
            stopped.set()
            self._workflow_wake.set()
            if tracker is not None and tracker.is_alive():
                tracker.join()
            restore()
            inner.end_run()
            if context._queue_ref is self:
                context._queue_ref = None
            _log.info("tarvel worker %s stopped", worker_id)

    def run_executor(self, address: str, slots: int = 1, token: str | None = None, executor_id: str | None = None,
                     app_path: str | None = None) -> None:
        """Serves a remote scheduler in this thread until its session ends.

        address: where the scheduler listens: "host:port" (optionally
            "tcp://host:port"; ":port" is 127.0.0.1) or "unix:/path/to.sock".
        slots: jobs run at once, each in a prefork child (default 1).
        token: the attach token the scheduler expects, if any.
        executor_id: the identity to attach under (default
            "python-executor-" and a new UUID).
        app_path: what the children import to find this queue's tasks (see
            ``tarvel.prefork.app``); without one, this program's main module
            or script. The children run on this interpreter unless
            TARVEL_PYTHON names another.

        The executor offers the tasks registered on this queue. A bad
        address, an unreachable scheduler or a refused attach raises
        RuntimeError before any child starts. SIGTERM or a first Ctrl-C stops
        taking work; the jobs in flight finish and are reported, then the
        executor disconnects. A second Ctrl-C raises KeyboardInterrupt.
        """
        if context._in_prefork_child:
            raise RuntimeError(
                "run_executor was called inside a prefork child: the module the children import starts "
                "an executor when imported; guard that call with `if __name__ == \"__main__\":`")
        if app_path is None:
            from tarvel.prefork.app import main_app_path
            app_path = main_app_path()
        log_config.init_logging()
        executor = _tarvel.Executor(address, app_path, list(self._tasks), slots, token, executor_id)
        restore = self._install_signals(executor.stop)
        try:
            while not executor.wait(200):
                pass
        finally:
            restore()
            executor.shutdown()

    def _default_queues(self) -> list[str]:
        """"default", then every other queue a registered task declares, in
        registration order."""
        queues = ["default"]
        for defaults in self._task_defaults.values():
            name = defaults.get("queue")
            if name is not None and name not in queues:
                queues.append(name)
        return queues

    def _heartbeat(self, worker_id: str, stopped: threading.Event) -> None:
        interval = _HEARTBEAT_INTERVAL_S
        while not stopped.wait(interval):
            try:
                self._inner.worker_heartbeat(worker_id)
                interval = _HEARTBEAT_INTERVAL_S
            except Exception:
                interval = _HEARTBEAT_RETRY_S

    def _install_signals(self, stop: Callable[[], object]) -> Callable[[], None]:
        """SIGTERM and a first Ctrl-C call `stop`; a second Ctrl-C raises
        KeyboardInterrupt. Returns what puts the previous handlers back."""
        if threading.current_thread() is not threading.main_thread():
            return lambda: None
        interrupts: list[int] = []

        def on_interrupt(signum: int, frame: object) -> None:
            if interrupts:
                raise KeyboardInterrupt
            interrupts.append(signum)
            _log.info("SIGINT received: stopping (a second Ctrl-C stops at once)")
            stop()

        def on_term(signum: int, frame: object) -> None:
            _log.info("SIGTERM received: stopping")
            stop()

        previous = {signal.SIGINT: signal.signal(signal.SIGINT, on_interrupt),
                    signal.SIGTERM: signal.signal(signal.SIGTERM, on_term)}

        def restore() -> None:
            for signum, handler in previous.items():
                signal.signal(signum, handler)
        return restore


class TaskCall(Generic[_P]):
    """Enqueue options bound to one task: ``fn.options(...)`` returns one,
    and ``.enqueue(*args, **kwargs)`` enqueues a job that calls
    ``fn(*args, **kwargs)`` with them. The options are those of
    ``Queue.enqueue``; they win over the task's declared defaults."""

    def __init__(self, queue: Queue, task_name: str, options: Mapping[str, Any]) -> None:
        self._queue = queue
        self.task_name = task_name
        self._options = options

    def options(self, **options: Unpack[EnqueueOptions]) -> "TaskCall[_P]":
        """A copy with more enqueue options (later ones win)."""
        _check_options("options", options, _ENQUEUE_OPTIONS)
        return TaskCall(self._queue, self.task_name, {**self._options, **options})

    def enqueue(self, *args: _P.args, **kwargs: _P.kwargs) -> PyJob:
        """Enqueues a job that calls the task with these arguments, every one
        passed to the task; returns the job."""
        return self._queue.enqueue(self.task_name, args, kwargs, **self._options)

    def __repr__(self) -> str:
        return f"TaskCall({self.task_name!r}, {self._options!r})"


def _check_options(where: str, options: Mapping[str, Any], known: Iterable[str]) -> None:
    for key in options:
        if key not in known:
            raise TypeError(f"{where}() got an unexpected enqueue option {key!r}; the options are "
                            + ", ".join(known))


def _batch_call(call: BatchCall) -> tuple[str, Iterable[Any], Mapping[str, Any] | None, Mapping[str, Any]]:
    """(task_name, args, kwargs, options) of one call of a batch."""
    if isinstance(call, (str, bytes)) or not 2 <= len(call) <= 4:
        raise TypeError("each call of a batch is (task_name, args), (task_name, args, kwargs) or "
                        "(task_name, args, kwargs, options)")
    padded: tuple[Any, ...] = (tuple(call) + (None, None))[:4]
    task_name, args, kwargs, options = padded
    _check_task_name(task_name)
    return task_name, args, kwargs, options or {}


def _check_task_name(task_name: object) -> None:
    if not isinstance(task_name, str):
        raise TypeError(f"task_name must be the name of a task (a str), not {type(task_name).__name__}; "
                        "a registered task enqueues itself: fn.enqueue(*args, **kwargs)")


def _import_name(fn: Any) -> str:
    """The module name other processes import `fn` under. A script run as a
    program (``python tasks.py``, or a prefork child's import of it) is not
    known as "__main__" to the producers that ``import tasks``: its tasks are
    named after the module they import (the ``-m`` name, else the file's)."""
    from tarvel.prefork.app import _FILE_MODULE
    module: str = fn.__module__
    # "__mp_main__": the script as a child of multiprocessing's spawn or
    # forkserver start methods imports it.
    scripts = ("__main__", "__mp_main__", _FILE_MODULE)
    if module not in scripts:
        return module
    found = sys.modules.get(module)
    spec_name = getattr(getattr(found, "__spec__", None), "name", None)
    if isinstance(spec_name, str) and spec_name not in scripts:
        return spec_name
    path = getattr(found, "__file__", None)
    return os.path.splitext(os.path.basename(path))[0] if isinstance(path, str) else module


def _url_scheme(text: str) -> str | None:
    """The scheme of a URL (the text before "://"), None without one."""
    return text.split("://", 1)[0] if "://" in text else None


def _backend_of_url(db_url: str) -> str:
    """The backend a URL's scheme names; ValueError for another scheme (only
    the scheme is shown: the rest may hold a password)."""
    if not isinstance(db_url, str):
        raise TypeError(f"db_url must be a str, not {type(db_url).__name__}")
    scheme = _url_scheme(db_url) or ""
    backend = _URL_BACKENDS.get(scheme.lower())
    if backend is None:
        shown = f"scheme {scheme!r}" if scheme else "no scheme"
        raise ValueError(f"db_url has {shown}: without backend=..., it must start with postgres://, "
                         "postgresql:// or redis://")
    return backend


def _refuse_a_url_of_another_store(backend: str, db_url: str) -> None:
    """ValueError when the scheme of `db_url` names another store than
    `backend`: the SQLite backend would ignore the URL and open db_path,
    and libpq would read a Redis URL as connection options. A URL without
    one of the known schemes (a Unix socket, libpq's key=value options) is
    the backend's to read."""
    given = _URL_BACKENDS.get(backend, backend)
    scheme = _url_scheme(db_url) if isinstance(db_url, str) else None
    if given not in ("sqlite", "postgres", "redis") or scheme is None:
        return
    named = _URL_BACKENDS.get(scheme.lower())
    if named is not None and named != given:
        raise ValueError(f"db_url has scheme {scheme!r}, which opens {named}, but backend is {backend!r}"
                         + ("; SQLite opens db_path" if given == "sqlite" else ""))


def _refuse_url_as_path(db_path: str) -> None:
    """A server URL given where the SQLite file's path goes would open a
    SQLite file in a folder named after the scheme, and the process would
    quietly work on a store of its own; ValueError instead (only the scheme
    is shown: the rest may hold a password). "file:" paths are SQLite URIs."""
    scheme = _url_scheme(db_path) if isinstance(db_path, str) else None
    if scheme is None:
        return
    if scheme.lower() != "file" and re.fullmatch(r"[A-Za-z][A-Za-z0-9+.-]*", scheme):
        raise ValueError(f"db_path has scheme {scheme!r}: it is the SQLite file's path; open PostgreSQL or "
                         "Redis with db_url=... (postgres://, postgresql:// or redis://)")


# The prefix of every key the Redis store writes.
_REDIS_KEY_PREFIX = "tarvel:"


def _store_text(backend: str, db_path: str, db_url: str | None, schema: str) -> str:
    """The store as a log line names it, without a password: the SQLite
    file's absolute path (a relative one is taken from the directory the
    queue was opened in), the server and the schema or key prefix of the
    others; a worker on the wrong store is seen from its first line."""
    if backend == "sqlite":
        return f"sqlite {os.path.abspath(db_path)}"
    text = _without_password(db_url or "")
    if backend == "redis":
        return f"{backend} {text} key prefix {_REDIS_KEY_PREFIX}"
    return f"{backend} {text} schema {schema}"


def _without_password(url: str) -> str:
    try:
        parts = urllib.parse.urlsplit(url)
        if parts.password is None:
            return url
        host = parts.netloc.rsplit("@", 1)[1]
        return urllib.parse.urlunsplit(parts._replace(netloc=f"{parts.username}:***@{host}"))
    except ValueError:
        return "(url)"


def _online_processors() -> int:
    try:
        count = os.sysconf("SC_NPROCESSORS_ONLN")
    except (ValueError, OSError):
        count = 0
    return count if count > 0 else 4


def _iterable(value: Any) -> bool:
    try:
        iter(value)
    except TypeError:
        return False
    return True


def _exception_classes(option: str, classes: Any) -> list[type[BaseException]]:
    """A retry filter as a list of exception classes; TypeError for anything
    else (a class given alone, or a name: it would match no exception, and
    a task with such a `retry_on` would never be retried)."""
    items = list(classes) if _iterable(classes) and not isinstance(classes, (str, bytes)) else None
    if items is None or not all(isinstance(c, type) and issubclass(c, BaseException) for c in items):
        raise TypeError(f"{option} must be a list of exception classes, like {option}=[ConnectionError], "
                        f"not {classes!r}")
    return items


def _dead_letter_id(dead_id: object) -> str:
    if not isinstance(dead_id, str):
        raise TypeError(f"dead_id is a dead-letter entry's id, entry[\"id\"] of dead_letters(), "
                        f"not {type(dead_id).__name__}")
    return dead_id


def _job_id(job: JobRef) -> str:
    if isinstance(job, str):
        return job
    found = getattr(job, "id", None)
    if not isinstance(found, str):
        raise TypeError(f"a job (as enqueue returns it) or its id (a str) is wanted, not {type(job).__name__}")
    return found


def _run_id(run: "RunRef") -> str:
    """A workflow run's id, given as its handle or the id itself."""
    given: Any = run
    found: str = getattr(given, "run_id", given)
    return found


def _new_worker_id() -> "uuid.UUID":
    import uuid
    return uuid.uuid4()
