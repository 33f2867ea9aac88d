"""Workflows: a graph of steps, each a job of a registered task, submitted as
one run.

Define one on the queue and submit it::

    flow = queue.workflow("ingest")
    flow.step("fetch", fetch)
    flow.fan_out("parse", parse, over="fetch")        # parse(item) per item fetch returned
    flow.gate("review", after=["parse"])              # waits for queue.approve(run_id, "review")
    flow.step("index", index, after=["review"], compensate=unindex)
    run = flow.submit(params={"source": "s3"})
    run.state, run.result("index")

Besides these, a step may run only when a condition holds (``condition``:
a predicate registered with ``Queue.workflow_condition``), reuse its result
from an earlier run (``cache=True`` and ``submit(base_run=...)``), or be a
whole workflow of its own (``sub_workflow``); and a workflow made with
``on_failure="continue"`` goes on past a failed step.

The rules the tracker follows:

- A step starts when every step before it has ended completed, as a cache
  hit, or skipped. A step whose every predecessor was skipped is skipped,
  and so is a fan-out over a skipped step; a step after both skipped and
  completed steps runs, a skipped predecessor's result being None (a
  skipped fan-out's, an empty list).
- A step with a condition is then skipped when its predicate, called with
  a dict of its predecessors' results by step name, returns false; a
  predicate that raises, or is not registered, fails the step.
- ``on_failure="stop"`` (the default): a failed step skips every step not
  yet started and the run fails. ``on_failure="continue"``: the steps that
  depend on a failed step, directly or through steps skipped for it, are
  skipped; every other step goes on. A run that ends with both completed
  and failed steps is "completed_with_failures", and compensated as a
  failed run is when the workflow was made with
  ``compensate_on_continue=True``; a run whose steps all failed is "failed".
- A sub-workflow step submits its workflow (registered on the same queue)
  as a child run of this one and is running while the child runs; it
  completes when the child ends "completed" or "completed_with_failures",
  and fails with the child's state and failure otherwise. Cancelling the
  parent run cancels the child; a child that cannot be submitted fails the
  step.
- A step with ``cache=True`` records a hash of its result. Submitting
  with ``base_run`` takes, instead of running them, the results of the
  cached steps that completed in the base run whose result is still stored
  (a result past its ``result_ttl``, or purged, or one compensated in the
  base run, is run again), when the step's task and arguments in this run
  are those its job ran with there; such steps are "cache_hit" and their
  results reach the steps after them as if they had run.

The step metadata the tracker reads: "condition" holds the predicate's
name, "sub_workflow" the child workflow's name, "cache" the text "result".
A recorded result hash is "<first 32 hex digits of the SHA-256 of the
stored result>@<id of the job holding it>".

A step whose predecessors are all plain steps is enqueued at submission with
dependencies on its predecessors' jobs, so a worker runs it in order by
itself. Gates, fan-out steps and every step after one are deferred: the
workflow tracker (``WorkflowTracker``, run by ``Queue.run_worker`` when the
queue has workflows) makes their jobs when their predecessors complete,
records every node's outcome, skips the rest of a run after a failure, and
runs the compensations of a failed run in reverse order.

A definition is stored once per name and version; submitting a changed graph
under a stored version is refused, so change the version with the graph.

The tracker keeps nothing the store does not hold: each pass reads the open
runs and the jobs they wait on from the store (the jobs' statuses, and whole
only the jobs that failed or were cancelled), so a tracker started after a
crash carries on where the last one stopped. Only while a run waits on jobs
alone does a pass start from the view of the run the last pass left (the
nodes as read, with what that pass recorded), instead of reading every node
again (see ``WorkflowTracker._keep_view``). A job the tracker makes (a fan-out child, a
deferred step, a compensation) may be made twice when the tracker dies
between creating it and recording it.
"""
from __future__ import annotations

import base64
import collections.abc
import concurrent.futures
import contextlib
import hashlib
import json
import logging
import threading
import time
import uuid
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, cast

import cloudpickle

from tarvel import _tarvel
from tarvel._tarvel import PyWorkflowHandle, PyWorkflowRun, PyWorkflowRunNode

if TYPE_CHECKING:
    from tarvel.queue import Queue

# A task as a step names it: the function ``@queue.task()`` returned, or the
# task's name.
TaskRef = Callable[..., Any] | str
# A step's condition: a predicate registered with ``Queue.workflow_condition``,
# or its name.
ConditionRef = Callable[[dict[str, Any]], object] | str

__all__ = ["Workflow", "WorkflowRun", "WorkflowTracker"]

_log = logging.getLogger("tarvel.workflows")

# How long one hold of a workflow's tracker lock (see tracker_lock) lasts.
TRACKER_LOCK_TTL_MS = 15000
# Seconds between passes while runs are open, and while none are.
PASS_INTERVAL_S = 0.1
IDLE_INTERVAL_S = 1.0
# While runs are open, a pass is followed by a rest as long as it took, up
# to this many seconds, even when a wake-up came meanwhile: the store it
# reads serves the workers running the runs' steps too, and passes back to
# back (a worker going idle after each of a wide run's steps wakes the
# tracker each time; a run of thousands of nodes is read whole) take more
# from them, a single-threaded store (Redis) most, than the earlier news of
# each end gains. A small run's pass lasts milliseconds, and so does its rest.
MAX_REST_S = 1.0
# After a pass that found more than BUSY_OPEN_JOBS jobs of its runs still
# to run (pending or running), the rest is BUSY_REST_FACTOR times the pass
# (still at most MAX_REST_S): the workers are busy with those jobs, whose
# ends the next pass records together, and a pass's reads take store time
# from them (on Redis, whose server runs every command on one thread, they
# hold up each dequeue and completion behind them; on PostgreSQL a pass that
# starts from the view the last one kept reads only the open jobs, and
# passes that short, back to back, slow the workers' dequeue). With few
# jobs left open (the last children of a fan-out, the step after them) the
# news of their end matters more, and the rest is as long as the pass, or
# shorter (see run).
BUSY_REST_FACTOR = 3.0
BUSY_OPEN_JOBS = 100
# The longest a run's view kept from one pass stands in for the next
# pass's whole read of the run (see _keep_view): after that the run is read
# whole again, whatever the view shows.
VIEW_MAX_AGE_S = 5.0
# Seconds between extensions of the lock while a pass lasts: a long pass (a
# large fan-out on a loaded store) keeps the lock, so that no other tracker
# takes it over and makes the same jobs again.
LOCK_RENEW_S = TRACKER_LOCK_TTL_MS / 3000
# Seconds between a tracker's tries at a workflow's lock that another holds:
# as often as an idle tracker passes, and no more often while it drives the
# runs of its other workflows (a try is a write to the store).
LOCK_RETRY_S = IDLE_INTERVAL_S
# The sweep for failed runs whose compensation never started: seconds
# between sweeps, failed runs of a workflow read per sweep, and how many runs
# found to need nothing the tracker remembers.
SWEEP_INTERVAL_S = 2.0
SWEEP_PAGE = 200
SWEEP_MEMORY = 100_000

# The completions of a pass are recorded in batches of at least
# RECORD_BATCH nodes, up to RECORDERS batches at once: on PostgreSQL and
# Redis a batch waits on the store's round trips, which batches side by side
# overlap; on SQLite they take turns at the writer.
RECORD_BATCH = 64
RECORDERS = 8

# The key of the run's params text under which the deferred steps' inputs
# travel, beside the caller's own params.
_PARAMS_KEY = "params"
_DEFERRED_KEY = "tarvel_deferred_payloads"

_TERMINAL = frozenset({"completed", "failed", "skipped", "cache_hit", "compensated", "compensation_failed"})
_DONE = frozenset({"completed", "cache_hit"})
# What a step's drive answers when it only recorded completions and marked
# them in the pass's nodes and statuses (the run need not be read again).
_MARKED = "marked"
# The node statuses of a step whose result is stored.
_HAS_RESULT = frozenset({"completed", "cache_hit", "compensating", "compensated", "compensation_failed"})
# The run states that end a sub-workflow step completed, and those that fail it.
_CHILD_COMPLETED = frozenset({"completed", "completed_with_failures"})
_CHILD_FAILED = frozenset({"failed", "cancelled", "compensated", "compensation_failed"})
ON_FAILURE = ("stop", "continue")
# The step metadata's "cache" text of a cached step.
CACHE_RESULT = "result"


class _Step:
    __slots__ = ("name", "task_name", "after", "args", "kwargs", "queue", "max_retries", "timeout_ms", "priority",
                 "kind", "over", "compensate", "condition", "cache", "sub_workflow", "sub_inputs", "sub_params")

    def __init__(self, name: str, task_name: str, after: list[str], args: tuple[Any, ...],
                 kwargs: dict[str, Any] | None, queue: str | None, max_retries: int | None, timeout_ms: int | None,
                 priority: int | None, kind: str = "step", over: str | None = None,
                 compensate: str | None = None, condition: str | None = None,
                 cache: bool = False) -> None:
        self.name = name
        self.task_name = task_name
        self.after = after
        self.args = args
        self.kwargs = kwargs
        self.queue = queue
        self.max_retries = max_retries
        self.timeout_ms = timeout_ms
        self.priority = priority
        self.kind = kind  # "step", "fan_out", "gate" or "sub_workflow"
        self.over = over  # a fan-out step: the step whose list it fans out over
        self.compensate = compensate  # the task name run with the step's result on rollback
        self.condition: str | None = condition  # the registered predicate deciding whether it runs
        self.cache: bool = cache  # its result is reused from a base run
        self.sub_workflow: str | None = None  # a sub-workflow step: the child workflow's name
        self.sub_inputs: dict[str, Any] | None = None  # ... and the child run's inputs and params
        self.sub_params: Any = None


def _task_name_of(task: object, what: str = "task") -> str:
    name = task if isinstance(task, str) else getattr(task, "task_name", None)
    if not isinstance(name, str):
        raise TypeError(f"{what} must be a registered task or its name, not {type(task).__name__}")
    return name


def _condition_name(condition: ConditionRef | None) -> str | None:
    if condition is None or isinstance(condition, str):
        return condition
    name = getattr(condition, "condition_name", None)
    if not isinstance(name, str):
        raise TypeError("condition must be a predicate registered with Queue.workflow_condition, or its name")
    return name


class Workflow:
    """A named, versioned graph of steps on one queue; made by
    ``Queue.workflow(name, version=1, on_failure="stop",
    compensate_on_continue=False)``."""

    def __init__(self, queue: "Queue", name: str, version: int = 1, on_failure: str = "stop",
                 compensate_on_continue: bool = False) -> None:
        if on_failure not in ON_FAILURE:
            raise ValueError(f"on_failure must be 'stop' or 'continue', not {on_failure!r}")
        if compensate_on_continue and on_failure != "continue":
            raise ValueError("compensate_on_continue needs on_failure='continue'")
        self._queue = queue
        self.name = name
        self.version = version
        self.on_failure = on_failure
        self.compensate_on_continue = compensate_on_continue
        self._steps: dict[str, _Step] = {}
        self._built: tuple[bytes, str] | None = None  # build()'s answer until a step is added

    def __repr__(self) -> str:
        return f"Workflow(name={self.name!r}, version={self.version}, steps={len(self._steps)})"

    @property
    def steps(self) -> list[str]:
        """The step names in the order they were added."""
        return list(self._steps)

    def _check_new(self, name: str, after: Iterable[str]) -> list[str]:
        self._built = None
        if name in self._steps:
            raise ValueError(f"step {name!r} is already in workflow {self.name!r}")
        if "[" in name:
            raise ValueError(f"step name {name!r} may not contain '['")
        if isinstance(after, str):
            raise TypeError("after must be a sequence of step names, not str")
        names = list(after)
        for before in names:
            if before not in self._steps:
                raise ValueError(f"step {name!r} comes after {before!r}, which is not a step added before it")
        return names

    def step(self, name: str, task: TaskRef, after: Iterable[str] = (), args: Iterable[Any] = (),
             kwargs: Mapping[str, Any] | None = None, queue: str | None = None, max_retries: int | None = None,
             timeout_ms: int | None = None, priority: int | None = None,
             compensate: TaskRef | None = None, condition: ConditionRef | None = None,
             cache: bool = False) -> "Workflow":
        """Adds the step `name`, a job of `task` (a registered task or its
        name) called as ``task(*args, **kwargs)``. A step right after a
        fan-out step gets the list of its children's results, in child order,
        as its first argument (one list per such fan-out, in `after` order).

        after: names of steps added before this one that must complete
            first.
        queue, max_retries, timeout_ms (milliseconds), priority: the step's
            job settings; None leaves them to the queue's defaults (not
            the task's declared ones: the settings are part of the stored
            definition, which every process building the workflow must
            build alike).
        compensate: a task (or its name) run as ``compensate(result)`` with
            this step's result when a later failure rolls the run back.
        condition: a predicate registered with ``Queue.workflow_condition``
            (or its name); the step runs only when it returns true for the
            dict of its predecessors' results, and is skipped otherwise.
        cache: a submission with ``base_run`` reuses this step's result
            from that run instead of running it.

        Returns the workflow, so steps can be chained."""
        task_name = _task_name_of(task)
        before = self._check_new(name, after)
        undo = None if compensate is None else _task_name_of(compensate, "compensate")
        self._queue._serialize_payload(args, kwargs)  # refuses bad arguments now, not at submission
        self._steps[name] = _Step(name, task_name, before, tuple(args), None if kwargs is None else dict(kwargs),
                                  queue, max_retries, timeout_ms, priority, compensate=undo,
                                  condition=_condition_name(condition), cache=bool(cache))
        return self

    def fan_out(self, name: str, task: TaskRef, over: str, after: Iterable[str] = (), args: Iterable[Any] = (),
                kwargs: Mapping[str, Any] | None = None, queue: str | None = None, max_retries: int | None = None,
                timeout_ms: int | None = None, priority: int | None = None,
                condition: ConditionRef | None = None) -> "Workflow":
        """Adds the fan-out step `name`: when step `over` has completed, one
        child job "name[i]" of `task` per item of the list `over` returned,
        called as ``task(item, *args, **kwargs)``. The step completes when
        every child has; a failing child fails it. An empty list completes
        it at once.

        after: further steps that must complete first (`over` is always one).
        The job settings and `condition` are those of ``step``, for every
        child."""
        task_name = _task_name_of(task)
        if over not in self._steps:
            raise ValueError(f"fan-out {name!r} is over {over!r}, which is not a step added before it")
        before = self._check_new(name, after)
        if over not in before:
            before.insert(0, over)
        self._queue._serialize_payload(args, kwargs)
        self._steps[name] = _Step(name, task_name, before, tuple(args), None if kwargs is None else dict(kwargs),
                                  queue, max_retries, timeout_ms, priority, kind="fan_out", over=over,
                                  condition=_condition_name(condition))
        return self

    def gate(self, name: str, after: Iterable[str]) -> "Workflow":
        """Adds the gate `name`: no job; once the steps `after` have
        completed it waits for ``Queue.approve(run_id, name)`` (it completes)
        or ``Queue.reject(run_id, name, reason)`` (it fails, and the run with
        it)."""
        before = self._check_new(name, after)
        self._steps[name] = _Step(name, "", before, (), None, None, None, None, None, kind="gate")
        return self

    def sub_workflow(self, name: str, workflow: "Workflow | str", after: Iterable[str] = (),
                     inputs: Mapping[str, Sequence[Any] | Mapping[str, Any]] | None = None, params: object = None,
                     condition: ConditionRef | None = None) -> "Workflow":
        """Adds the step `name` that runs the workflow `workflow` (a
        workflow of this queue, or its name) as a child run, submitted with
        `inputs` and `params` (see ``submit``) once the steps `after` have
        completed. The step completes when the child run completes (or
        completes with failures) and fails when it fails, is compensated or
        is cancelled. Steps after it get no result from it."""
        child = workflow.name if isinstance(workflow, Workflow) else workflow
        if not isinstance(child, str):
            raise TypeError(f"workflow must be a Workflow or its name, not {type(workflow).__name__}")
        if child == self.name:
            raise ValueError(f"workflow {self.name!r} cannot be a sub-workflow of itself")
        before = self._check_new(name, after)
        step = _Step(name, "", before, (), None, None, None, None, None, kind="sub_workflow",
                     condition=_condition_name(condition))
        step.sub_workflow = child
        step.sub_inputs = None if inputs is None else dict(inputs)
        step.sub_params = params
        self._steps[name] = step
        return self

    def _deferred(self) -> list[str]:
        """The steps the tracker creates: gates, fan-out and sub-workflow
        steps, steps with a condition, and every step after one, in step
        order."""
        deferred: list[str] = []
        for step in self._steps.values():
            if step.kind != "step" or step.condition or any(before in deferred for before in step.after):
                deferred.append(step.name)
        return deferred

    def build(self) -> tuple[bytes, str]:
        """The definition as the native builder serializes it:
        ``(dag_bytes, step_metadata_json)``. Equal definitions give equal
        DAG bytes."""
        if self._built is None:
            self._built = self._build()
        return self._built

    def _build(self) -> tuple[bytes, str]:
        builder = _tarvel.PyWorkflowBuilder()
        for step in self._steps.values():
            builder.add_step(step.name, step.task_name, after=step.after, queue=step.queue,
                             max_retries=step.max_retries, timeout_ms=step.timeout_ms, priority=step.priority,
                             fan_out=step.over)
        dag, metadata = builder.serialize()
        extra = {step.name: step for step in self._steps.values()
                 if step.kind in ("gate", "sub_workflow") or step.compensate or step.condition or step.cache}
        if extra:
            records = json.loads(metadata)
            for name, step in extra.items():
                if step.condition:
                    records[name]["condition"] = step.condition
                if step.kind == "gate":
                    records[name]["gate"] = "approval"
                if step.sub_workflow:
                    records[name]["sub_workflow"] = step.sub_workflow
                if step.compensate:
                    records[name]["compensate"] = step.compensate
                if step.cache:
                    records[name]["cache"] = CACHE_RESULT
            metadata = json.dumps(records, separators=(",", ":"))
        return dag, metadata

    def submit(self, inputs: Mapping[str, Sequence[Any] | Mapping[str, Any]] | None = None,
               params: object = None, base_run: "WorkflowRun | PyWorkflowHandle | str | None" = None, *,
               _parent: tuple[str, str] | None = None) -> "WorkflowRun":
        """Submits one run and returns its handle (a ``WorkflowRun``).

        inputs: for this run only, a step name -> its arguments in place of
            those given to ``step``: a tuple or list replaces the positional
            arguments, a dict the keyword arguments.
        params: the run's parameters, kept with the run: a str as it is,
            anything else as its JSON text. When the workflow has deferred
            steps, the run's params text is a JSON object holding the given
            text under "params" and the deferred steps' inputs beside it.
        base_run: an earlier run (its handle or id): the steps made with
            ``cache=True`` that completed there, with the same task and
            arguments, and whose result is still stored, are not run; they
            take that result ("cache_hit").
        """
        given_inputs = {} if inputs is None else dict(inputs)
        unknown = sorted(set(given_inputs) - set(self._steps))
        if unknown:
            raise ValueError(f"inputs name {unknown[0]!r}, which is not a step of workflow {self.name!r}")
        payloads: dict[str, bytes] = {}
        # Steps given the same argument objects (all those given none, say)
        # share one serialization.
        shared: dict[tuple[int, int], bytes] = {}
        for step in self._steps.values():
            if step.kind in ("gate", "sub_workflow"):
                continue
            args: Iterable[Any] = step.args
            kwargs = step.kwargs
            given = given_inputs.get(step.name)
            if isinstance(given, collections.abc.Mapping):
                kwargs = dict(given)
            elif given is not None:
                args = given
            else:
                key = (id(args), id(kwargs))
                if key not in shared:
                    shared[key] = self._queue._serialize_payload(args, kwargs)
                payloads[step.name] = shared[key]
                continue
            payloads[step.name] = self._queue._serialize_payload(args, kwargs)
        hits = self._cache_hits(base_run, payloads) if base_run is not None else {}
        for name in hits:
            del payloads[name]
        params_text = params if params is None or isinstance(params, str) else json.dumps(params)
        deferred = [name for name in self._deferred() if name not in hits]
        if deferred:
            params_text = json.dumps({
                _PARAMS_KEY: params_text,
                _DEFERRED_KEY: {name: base64.b64encode(payloads.pop(name)).decode()
                                for name in deferred if name in payloads}})
        dag_bytes, step_metadata = self.build()
        parent_run_id, parent_node_name = _parent if _parent is not None else (None, None)
        handle = self._queue.native.submit_workflow(
            self.name, self.version, dag_bytes, step_metadata, payloads, params_json=params_text,
            deferred_node_names=deferred or None, parent_run_id=parent_run_id, parent_node_name=parent_node_name,
            cache_hit_nodes=hits or None)
        self._queue._workflow_wake.set()
        return WorkflowRun(self._queue, handle.run_id, self.name, handle.definition_id)

    def _cache_hits(self, base_run: "WorkflowRun | PyWorkflowHandle | str",
                    payloads: Mapping[str, bytes]) -> dict[str, str]:
        """The cached steps whose result the base run holds: step name ->
        the result hash recorded there, for those whose result is still
        stored and still has that hash, made by a job of the same task
        called with the arguments this run gives the step (`payloads`)."""
        cached = {step.name: step for step in self._steps.values() if step.cache}
        if not cached:
            return {}
        native = self._queue.native
        hits: dict[str, str] = {}
        for node_name, status, result_hash in native.get_base_run_node_data(_run_id_of(base_run)):
            step = cached.get(node_name)
            if step is None or status not in _DONE or not result_hash:  # not one undone since
                continue
            job = native.get_job(_hashed_job_id(result_hash))
            if job is None or job.result_bytes is None or job.task_name != step.task_name \
                    or job.payload_bytes != payloads.get(node_name):
                continue
            if _result_hash(_hashed_job_id(result_hash), job.result_bytes) == result_hash:
                hits[node_name] = result_hash
        return hits


def _run_id_of(run: Any) -> str:
    return str(getattr(run, "run_id", run))


def _result_hash(job_id: str, raw: bytes) -> str:
    """The hash recorded for a step's result: the result's digest and the
    job that holds it."""
    return f"{hashlib.sha256(raw).hexdigest()[:32]}@{job_id}"


def _hashed_job_id(result_hash: str) -> str:
    return result_hash[result_hash.find("@") + 1:]


def _result_job_id(node: Any) -> str | None:
    """The job holding a node's result: its own, or for a cache hit the
    base run's job its hash names."""
    if node.job_id:
        return str(node.job_id)
    if node.status == "cache_hit" and node.result_hash:
        return _hashed_job_id(str(node.result_hash))
    return None


def _first_failure(nodes: Iterable[Any]) -> Any | None:
    """The failed node that ended first, or None."""
    failed = [node for node in nodes if node.status == "failed"]
    return min(failed, key=lambda node: (node.completed_at or 0, node.node_name)) if failed else None


class WorkflowRun:
    """The handle of one workflow run: ``run_id``, ``name`` (None when not
    known: a run listed without a name), ``definition_id``. Its other
    attributes read the store at each use."""

    __slots__ = ("_queue", "run_id", "name", "definition_id")

    def __init__(self, queue: Queue, run_id: str, name: str | None, definition_id: str) -> None:
        self._queue = queue
        self.run_id = run_id
        self.name = name
        self.definition_id = definition_id

    def __repr__(self) -> str:
        return f"WorkflowRun(run_id={self.run_id!r}, name={self.name!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, WorkflowRun) and other.run_id == self.run_id

    def __hash__(self) -> int:
        return hash(self.run_id)

    def _detail(self) -> tuple[Any, dict[str, Any]]:
        run, nodes = self._queue.native.get_workflow_run_detail(self.run_id)
        return run, {node.node_name: node for node in nodes}

    def status(self) -> Any:
        """The run's status record (as ``Queue.workflow_status``)."""
        return self._queue.native.get_workflow_run_status(self.run_id)

    @property
    def state(self) -> str:
        """"running", "completed", "completed_with_failures", "failed",
        "cancelled", "compensating", "compensated", ..."""
        return str(self._detail()[0].state)

    def node_statuses(self) -> dict[str, str]:
        """Step (and fan-out child) name -> its node's status."""
        return {name: node.status for name, node in self._detail()[1].items()}

    @property
    def failed_step(self) -> str | None:
        """The step that failed first, or None."""
        failed = _first_failure(self._detail()[1].values())
        return None if failed is None else str(failed.node_name)

    @property
    def error(self) -> str | None:
        """The error of the step that failed first, else the run's own
        error, else None. Read from the step: a compensated or
        completed_with_failures run keeps no error of its own, and a run
        finalized by the tracker keeps a general one."""
        run, nodes = self._detail()
        failed = _first_failure(nodes.values())
        if failed is not None and failed.error:
            return str(failed.error)
        return None if not run.error else str(run.error)

    def result(self, step: str) -> Any:
        """What the step `step` returned, decoded (a fan-out step: the list
        of its children's results, in order; a gate or sub-workflow step:
        None). ValueError when the run has no such step or it has no
        result (not completed)."""
        nodes = self._detail()[1]
        node = nodes.get(step)
        if node is None:
            raise ValueError(f"workflow run {self.run_id} has no step {step!r}")
        if node.status not in _HAS_RESULT:
            raise ValueError(f"step {step!r} of workflow run {self.run_id} is {node.status}, not completed")
        children = sorted((name for name in nodes if _is_child_of(name, step)), key=_child_index)
        if node.fan_out_count is not None or children:
            return [self._read_result(nodes[name]) for name in children]
        return self._read_result(node)

    def _read_result(self, node: Any) -> Any:
        job_id = _result_job_id(node)
        job = self._queue.native.get_job(job_id) if job_id else None
        raw = job.result_bytes if job is not None else None
        return None if raw is None else cloudpickle.loads(raw)


def _now_ms() -> int:
    return int(time.time() * 1000)


def _is_child_of(node_name: str, parent: str) -> bool:
    return node_name.startswith(parent + "[") and node_name.endswith("]")


def _child_index(node_name: str) -> int:
    return int(node_name[node_name.rindex("[") + 1:-1])


def tracker_lock(flow: Workflow) -> str:
    """The lock whose holder drives the runs of `flow`: one per namespace
    (its queue's) and workflow name, so that the workers of other programs
    or namespaces on the store drive their own workflows meanwhile. Not one
    per version: a tracker tells the runs it may drive by their stored graph
    alone, which two versions may share. The key is JSON, so that no
    namespace or name reads as another's. A tracker drives only the runs of
    exactly its queue's namespace: a queue without one reads every
    namespace's runs, and would otherwise drive the runs another
    namespace's lock holder drives."""
    key = json.dumps([flow._queue._namespace, flow.name], separators=(",", ":"), ensure_ascii=False)
    return f"tarvel:workflows:{key}"


class _Lease:
    """A tracker's hold on one workflow's lock."""
    __slots__ = ("name", "held", "at", "tried")

    def __init__(self, name: str) -> None:
        self.name = name  # the workflow's
        self.held = False
        self.at = 0.0  # time.monotonic() when the lock was last taken or extended
        self.tried = float("-inf")  # ... and when this tracker last failed to take it


class WorkflowTracker:
    """Drives the workflow runs of a queue's registered workflows: one
    ``run_once()`` is one pass over every running or compensating run.

    A workflow's runs are driven only by the holder of its lock
    (``tracker_lock``), so that two workers never drive one run, while the
    workers of other workflows or namespaces on the store drive theirs;
    `owner` names the holder (default: a new id).
    """

    def __init__(self, queue: "Queue", owner: str | None = None) -> None:
        self._queue = queue
        self._native = queue.native
        self.owner = owner or f"workflow-tracker-{uuid.uuid4()}"
        self._leases: dict[str, _Lease] = {}  # lock name -> this tracker's hold on it
        self._lost: set[str] = set()  # the workflows whose lock was lost during the pass under way
        self._stopped = threading.Event()  # run()'s stop: a pass under way ends before its next run
        # definition id -> whether the stored graph is the registered one
        self._checked: dict[str, bool] = {}
        self._next_sweep = 0.0  # time.monotonic() of the next sweep
        # (workflow name, run state) -> where the sweep of those runs goes on
        self._sweep_after: dict[tuple[str, str], str | None] = {}
        # ids of failed runs that need no compensation (kept in insertion order)
        self._settled: dict[str, bool] = {}
        # run id -> the failure last logged for it, until a pass over it succeeds
        self._failing: dict[str, str] = {}
        self._failed_now: set[str] = set()  # the runs with a failure logged in this pass
        # job id -> its job (None: not found), read together for the run being driven: a job
        # still to run or complete as its status only (_JobStatus), one that failed or was
        # cancelled whole
        self._read_jobs: dict[str, Any] = {}
        self._open_by_job: dict[str, str] = {}  # ... and the name of each one's node
        self._completed_now = False  # whether _record_job's last record was a completion
        self._open_jobs = 0  # the jobs the last pass found still to run (pending or running), over its runs
        self._made_jobs = False  # whether the last pass made a deferred step's or a compensation's job
        # run id -> (time.monotonic() of its last whole read, the run, its nodes, their statuses): the
        # view a pass left of a run that only waits on jobs, for the next pass to start from (_keep_view)
        self._views: dict[str, tuple[float, PyWorkflowRun, dict[str, Any], dict[str, str]]] = {}
        # the threads of _record_together, made at its first use
        self._recorders: concurrent.futures.ThreadPoolExecutor | None = None

    # ---- the locks ----------------------------------------------------------------------------

    def _hold_locks(self) -> dict[str, Workflow]:
        """The workflows whose lock this tracker holds for the next pass,
        by name, extending or taking their locks. A lock taken or extended
        less than LOCK_RENEW_S ago is still held (its lease runs for three
        times that) and is not written again, and one that another held at
        the last try is tried again only after LOCK_RETRY_S: passes follow
        each other closely while runs are open."""
        now = time.monotonic()
        flows = {tracker_lock(flow): flow for flow in list(self._queue._workflows.values())}
        held: dict[str, Workflow] = {}
        taken = False
        for lock, flow in flows.items():
            lease = self._leases.setdefault(lock, _Lease(flow.name))
            if lease.held and now - lease.at >= LOCK_RENEW_S:
                lease.held = self._queue.extend_lock(lock, self.owner, TRACKER_LOCK_TTL_MS)
                lease.at = now
            if not lease.held and now - lease.tried >= LOCK_RETRY_S:
                lease.held = self._queue.acquire_lock(lock, self.owner, TRACKER_LOCK_TTL_MS)
                lease.at = now
                lease.tried = float("-inf") if lease.held else now
                taken = taken or lease.held
            if lease.held:
                held[flow.name] = flow
        if taken:
            # Another tracker may have driven the runs while this one did
            # not hold the lock: no view kept from before stands.
            self._views.clear()
        return held

    def release(self) -> None:
        """Gives up the locks this tracker holds."""
        for lock, lease in self._leases.items():
            self._release(lock, lease)

    def _release(self, lock: str, lease: _Lease) -> None:
        if lease.held:
            lease.held = False
            try:
                self._queue.release_lock(lock, self.owner)
            except Exception:  # the lease runs out by itself
                _log.warning("releasing the workflow tracker lock failed", exc_info=True)

    @contextlib.contextmanager
    def _keeping_locks(self) -> Iterator[None]:
        """Extends the held locks every few seconds while the pass runs;
        when an extension fails, the pass leaves that workflow's runs before
        its next one."""
        self._lost.clear()
        done = threading.Event()

        def keep() -> None:
            while True:
                held = [(lock, lease) for lock, lease in self._leases.items() if lease.held]
                if not held:
                    return
                due = min(lease.at for _, lease in held) + LOCK_RENEW_S
                if done.wait(max(0.0, due - time.monotonic())):
                    return
                for lock, lease in held:
                    if time.monotonic() - lease.at < LOCK_RENEW_S - PASS_INTERVAL_S:
                        continue
                    try:
                        kept = self._queue.extend_lock(lock, self.owner, TRACKER_LOCK_TTL_MS)
                    except Exception:
                        _log.warning("extending the workflow tracker lock failed", exc_info=True)
                        kept = False
                    if kept:
                        lease.at = time.monotonic()
                    else:
                        lease.held = False
                        self._lost.add(lease.name)

        keeper = threading.Thread(target=keep, name="tarvel-workflows-lock", daemon=True)
        keeper.start()
        try:
            yield
        finally:
            done.set()
            keeper.join()

    # ---- a pass ------------------------------------------------------------------------------

    def run_once(self) -> int | None:
        """One pass over the runs of the workflows whose lock this tracker
        holds (or takes). Returns the number of runs still open, or None
        when others hold the locks of all its workflows."""
        held = self._hold_locks()
        if not held:
            return None
        self._open_jobs = 0
        self._made_jobs = False
        self._failed_now.clear()
        sweep = time.monotonic() >= self._next_sweep
        if sweep:
            self._next_sweep = time.monotonic() + SWEEP_INTERVAL_S
        driven: set[str] = set()
        try:
            with self._keeping_locks():
                open_runs = 0
                for name, flow in held.items():
                    if self._stopped.is_set():
                        break
                    open_runs += self._pass(name, flow, sweep, driven)
                return open_runs
        finally:
            # a run no longer listed running (ended, cancelled, or its lock lost) keeps no view
            self._views = {run_id: view for run_id, view in self._views.items() if run_id in driven}

    def _pass(self, name: str, flow: Workflow, sweep: bool, driven: set[str]) -> int:
        """The runs of a workflow in a pass, under its lock; adds each run
        driven to `driven`. Returns the number of runs still open."""
        open_runs = 0
        drivers: tuple[tuple[str, Callable[[Workflow, str], bool]], ...] = (
            ("running", self._drive_run), ("compensating", self._drive_compensation))
        for state, drive in drivers:
            for run in self._runs(name, state):
                if name in self._lost:
                    _log.warning("the workflow tracker lost the lock of workflow %r during a pass; "
                                 "its runs are left to the lock's next holder", name)
                    return open_runs
                if self._stopped.is_set():
                    return open_runs
                if not self._is_registered_graph(flow, run):
                    continue
                driven.add(run.id)
                try:
                    if drive(flow, run.id):
                        open_runs += 1
                except Exception as failure:
                    open_runs += 1
                    self._log_failure(run.id, f"workflow run {run.id} of {name!r}: the tracker's pass failed",
                                      failure)
                else:
                    if run.id not in self._failed_now:
                        self._failing.pop(run.id, None)
        if sweep:
            open_runs += self._sweep_failed(name, flow)
        return open_runs

    def _runs(self, name: str, state: str) -> Iterator[PyWorkflowRun]:
        after: str | None = None
        while True:
            runs, after = self._native.list_workflow_runs_after(definition_name=name, state=state, limit=500,
                                                                after=after, owned_only=True)
            yield from runs
            if after is None:
                return

    def _sweep_failed(self, name: str, flow: Workflow) -> int:
        """Compensates failed runs whose compensation never started: their
        tracker died, or a store call failed, between finalizing the run and
        setting it compensating. Only workflows with compensations are
        swept, a page of their failed runs per sweep, newest first, going on
        from the last page and starting over after the oldest; a run found
        to need nothing is remembered and not read again. Returns the number
        of runs it left compensating. An on_failure="continue" workflow's
        failed runs are swept as well, to end them completed_with_failures;
        and when it compensates on continue, its completed_with_failures
        runs."""
        compensates = any(step.compensate for step in flow._steps.values())
        states = ["failed"] if compensates or flow.on_failure == "continue" else []
        if compensates and flow.compensate_on_continue:
            states.append("completed_with_failures")
        if name in self._lost or self._stopped.is_set() or not states:
            return 0
        runs = []
        for state in states:
            page, self._sweep_after[(name, state)] = self._native.list_workflow_runs_after(
                definition_name=name, state=state, limit=SWEEP_PAGE, after=self._sweep_after.get((name, state)),
                owned_only=True)
            runs.extend(page)
        opened = 0
        for run in runs:
            if name in self._lost or self._stopped.is_set():
                break
            if run.id in self._settled or not self._is_registered_graph(flow, run):
                continue
            try:
                compensating = self._end_failed(flow, run.id)
            except Exception as failure:
                self._log_failure(run.id, f"workflow run {run.id} of {name!r}: resuming its compensation failed",
                                  failure)
                continue
            self._failing.pop(run.id, None)
            if compensating is None:
                self._settled[run.id] = True
                if len(self._settled) > SWEEP_MEMORY:
                    del self._settled[next(iter(self._settled))]
            elif compensating:
                opened += 1
        return opened

    def _log_failure(self, run_id: str, message: str, failure: BaseException) -> None:
        """Logs a failure of the tracker's work on a run, with its traceback;
        the same failure again on the same run (a lasting one, retried every
        pass) only once."""
        text = f"{message}: {failure}"
        self._failed_now.add(run_id)
        if self._failing.get(run_id) != text:
            self._failing[run_id] = text
            _log.error("%s", message, exc_info=failure)

    def _is_registered_graph(self, flow: Workflow, run: PyWorkflowRun) -> bool:
        known = self._checked.get(run.definition_id)
        if known is None:
            known = self._native.get_workflow_definition_dag(run.id) == flow.build()[0]
            self._checked[run.definition_id] = known
            if not known:
                _log.warning("workflow %r: the stored graph of definition %s is not the registered one; "
                             "its runs are left alone", flow.name, run.definition_id)
        return known

    def _nodes(self, run_id: str) -> tuple[PyWorkflowRun, dict[str, PyWorkflowRunNode]]:
        run, nodes = self._native.get_workflow_run_detail(run_id)
        return run, {node.node_name: node for node in nodes}

    def _read_open_jobs(self, nodes: Mapping[str, PyWorkflowRunNode]) -> None:
        """Reads the statuses of the jobs of the run's open nodes (fan-out
        children included) in one store call, and whole in a second the
        jobs among them that failed or were cancelled (their errors), for
        _job_outcome to answer from. Most of a large fan-out's children are
        still to run at each pass, and a completion's result is read only
        where a cached step hashes it (_whole_job): a pass reads no job's
        document that it does not use."""
        self._open_by_job = {node.job_id: name for name, node in nodes.items()
                             if node.status in ("pending", "running") and node.job_id}
        ids = list(self._open_by_job)
        self._read_jobs = {}
        if not ids:
            return
        ended: list[str] = []
        for job_id, status in zip(ids, self._native.get_job_statuses(ids)):
            if status in ("dead", "cancelled"):
                ended.append(job_id)
            else:
                self._read_jobs[job_id] = None if status is None else _JobStatus(status)
                if status in ("pending", "running"):
                    self._open_jobs += 1
        if ended:
            self._read_jobs.update(zip(ended, self._native.get_jobs(ended)))

    def _whole_job(self, job_id: str, job: Any) -> Any:
        """The job whole, for a job read as its status only."""
        return self._native.get_job(job_id) if isinstance(job, _JobStatus) else job

    def _mark_running(self, run_id: str, nodes: dict[str, PyWorkflowRunNode], status: dict[str, str]) -> None:
        """Sets running, in one write, the pending nodes (fan-out children
        included) whose job, as read with the run's open jobs, is running,
        and marks them so in `nodes` and `status`."""
        by_job = self._open_by_job
        names = [by_job[job_id] for job_id, job in self._read_jobs.items()
                 if job is not None and job.status == "running" and nodes[by_job[job_id]].status == "pending"]
        if not names:
            return
        self._native.set_workflow_nodes_running(run_id, names)
        for name in names:
            nodes[name] = cast(PyWorkflowRunNode, _Running(nodes[name]))
            status[name] = "running"

    def _job_completed(self, node: PyWorkflowRunNode) -> bool:
        """Whether an open node's job completed, as read with the run's open jobs."""
        open_job = node.job_id and node.status in ("pending", "running")
        job = self._read_jobs.get(node.job_id) if open_job and node.job_id else None
        return job is not None and job.status == "complete"

    def _job_moved(self, node: PyWorkflowRunNode) -> bool:
        """Whether _record_job has anything to do for the node: its job (as
        read with the run's open jobs) ended, or started on a pending node."""
        if not node.job_id or node.job_id not in self._read_jobs:
            return True
        job = self._read_jobs[node.job_id]
        if job is None:  # gone
            return True
        return bool(job.status != "pending" and not (job.status == "running" and node.status == "running"))

    def _job_outcome(self, job_id: str) -> tuple[str, Any] | None:
        """("complete", job), ("failed", error), ("cancelled", error),
        ("missing", error), or None while the job has not ended. A job read
        with the run's open jobs is answered from that read, once."""
        if job_id in self._read_jobs:
            job = self._read_jobs.pop(job_id)
        else:
            job = self._native.get_job(job_id)
        if job is None:
            return "missing", f"job {job_id} no longer exists"
        if job.status == "complete":
            return "complete", job
        if job.status in ("dead", "cancelled"):
            return job.status.replace("dead", "failed"), job.error
        return ("running", None) if job.status == "running" else None

    def _record_job(self, run_id: str, node: PyWorkflowRunNode, cascade: bool = True,
                    hash_result: bool = False) -> str | None:
        """Records the end of a node's job. Returns the run's final state
        when that finalized it, "" when it recorded something, else None.
        cascade: a failure skips the run's pending nodes (an
        on_failure="continue" run makes its own skips). hash_result: a
        success records the result's hash (a cached step)."""
        assert node.job_id is not None  # the callers pass nodes that have a job
        self._completed_now = False
        outcome = self._job_outcome(node.job_id)
        if outcome is None:
            return None
        kind, value = outcome
        if kind == "running":
            if node.status == "pending":  # shown as running; a cancellation then leaves it be
                # (the batch write leaves a node the cancellation skipped meanwhile skipped)
                self._native.set_workflow_nodes_running(run_id, [node.node_name])
            return None
        if kind == "missing":
            self._native.fail_workflow_node(run_id, node.node_name, value)
            return ""
        if kind == "cancelled" and self._native.get_workflow_run_detail(run_id)[0].state != "running":
            # The run was cancelled since the pass read it, cancelling this
            # job and skipping its node: the node stays as the cancellation
            # left it, and the run is read again.
            return ""
        succeeded = kind == "complete"
        result_hash = None
        if succeeded and hash_result:
            job = self._whole_job(node.job_id, value)
            if job is not None and job.result_bytes is not None:
                result_hash = _result_hash(node.job_id, job.result_bytes)
        marked = self._native.mark_workflow_node_result(node.job_id, succeeded, error=None if succeeded else value,
                                                        skip_cascade=not cascade, result_hash=result_hash)
        self._completed_now = succeeded
        return (marked[2] or "") if marked is not None else ""

    def _record_together(self, run_id: str, nodes: list[PyWorkflowRunNode],
                         hash_result: Callable[[PyWorkflowRunNode], bool] = lambda node: False
                         ) -> list[tuple[PyWorkflowRunNode, str | None]]:
        """Records the completions of nodes whose job (as read with the
        run's open jobs) completed, in a few batches; a node for which
        `hash_result` is true records its result's hash. Returns (node,
        result) pairs in order, as _record_job's: "" each, but the run's
        final state on the last when the records finalized it."""
        if not nodes:
            return []
        hashes: list[str | None] = []
        hashed = [node.job_id for node in nodes if node.job_id and hash_result(node)]
        whole = dict(zip(hashed, self._native.get_jobs(hashed))) if hashed else {}
        for node in nodes:
            assert node.job_id is not None  # read complete with the run's open jobs
            self._read_jobs.pop(node.job_id)
            job = whole.get(node.job_id)
            raw = job.result_bytes if job is not None else None
            hashes.append(None if raw is None else _result_hash(node.job_id, raw))
        names = [node.node_name for node in nodes]
        size = max(RECORD_BATCH, -(-len(nodes) // RECORDERS))
        batches = [(names[i:i + size], hashes[i:i + size]) for i in range(0, len(nodes), size)]
        if len(batches) == 1:
            finals = [self._native.record_workflow_node_completions(run_id, names, hashes)]
        else:
            if self._recorders is None:
                self._recorders = concurrent.futures.ThreadPoolExecutor(
                    RECORDERS, thread_name_prefix="tarvel-workflows-record")
            finals = list(self._recorders.map(
                lambda batch: self._native.record_workflow_node_completions(run_id, *batch), batches))
        results: list[tuple[PyWorkflowRunNode, str | None]] = [(node, "") for node in nodes]
        final = next((state for state in finals if state), None)
        if final:
            results[-1] = (nodes[-1], final)
        return results

    def _record_completed_steps(self, flow: Workflow, run_id: str, nodes: dict[str, Any],
                                status: dict[str, str]) -> str | None:
        """Records together the completions of the plain steps whose job (as
        read with the run's open jobs) completed, and marks them in `nodes`
        and `status`; failures are left to the pass over the steps, in step
        order (a failure skips the pending rest of the run). Returns the
        run's final state when a record finalized it, "marked" when it
        marked any, or None."""
        completed = [nodes[step.name] for step in flow._steps.values()
                     if step.kind == "step" and step.name in nodes and self._job_completed(nodes[step.name])]
        if len(completed) < 2:  # left to the pass over the steps
            return None
        cached = {step.name for step in flow._steps.values() if step.cache}
        for node, finished in self._record_together(run_id, completed,
                                                    hash_result=lambda node: node.node_name in cached):
            if finished:
                return finished
            if finished is not None:
                nodes[node.node_name] = _Completed(node)
                status[node.node_name] = "completed"
        return _MARKED

    def _drive_run(self, flow: Workflow, run_id: str) -> bool:
        """One pass over a running run; True while it stays open. A run no
        longer running when read (cancelled since it was listed) is left
        alone: acting on it would write its end over the cancellation. A
        view the last pass kept of the run (_keep_view) stands in for its
        whole read."""
        view = self._views.pop(run_id, None)
        if view is not None and time.monotonic() - view[0] < VIEW_MAX_AGE_S:
            read_at, run, nodes, status = view
        else:
            read_at = time.monotonic()
            run, nodes = self._nodes(run_id)
            if run.state != "running":
                return False
            status = {name: node.status for name, node in nodes.items()}
        continuing = flow.on_failure == "continue"
        self._read_open_jobs(nodes)
        self._mark_running(run_id, nodes, status)
        recorded = None if continuing else self._record_completed_steps(flow, run_id, nodes, status)
        if recorded and recorded != _MARKED:
            return self._after_finalized(flow, run_id, recorded)
        stale = recorded == _MARKED  # nodes completed in this pass are only marked so in `nodes`
        blocked: set[str] = set()
        deferred_payloads: dict[str, str] | None = None
        for step in flow._steps.values():
            node = nodes.get(step.name)
            if node is None:
                continue
            if continuing and self._skip_after_failure(run_id, step, status, blocked):
                continue
            if step.kind == "fan_out":
                finished = self._drive_fan_out(flow, run, step, node, nodes, status)
            elif step.kind == "sub_workflow":
                finished = self._drive_sub_workflow(flow, run, step, node, nodes, status)
            elif node.status in ("pending", "running") and node.job_id:
                if continuing and any(status.get(before) not in _DONE for before in step.after):
                    # its job was cancelled with a failed predecessor's, whose end this pass has not
                    # read yet: it is skipped for that failure at the next pass, not failed
                    finished = None
                else:
                    finished = self._record_job(run_id, node, cascade=not continuing, hash_result=step.cache)
            elif node.status == "pending" and self._decide(flow, run_id, step, nodes, status) == "start":
                if step.kind == "gate":
                    self._native.set_workflow_node_waiting_approval(run_id, step.name)
                else:
                    if deferred_payloads is None:
                        deferred_payloads = _deferred_payloads(run.params)
                    self._create_deferred(flow, run_id, step, nodes, deferred_payloads)
                finished = None
            else:
                finished = None
            if finished == _MARKED:  # completions only, marked in `nodes` and `status`
                stale = True
                continue
            if finished is not None:
                if finished:
                    return self._after_finalized(flow, run_id, finished)
                if step.kind == "step" and self._completed_now:
                    # A completion changes no other node: the run is read
                    # again once, after the pass over its steps, not per end.
                    nodes[step.name] = cast(PyWorkflowRunNode, _Completed(node))
                    status[step.name] = "completed"
                    stale = True
                    continue
                read_at = time.monotonic()
                run, nodes = self._nodes(run_id)
                stale = False
                if run.state != "running":
                    return False
                status = {name: node.status for name, node in nodes.items()}
        if stale and not self._may_end(status, continuing):
            # Completions marked in `status` leave a node open and no failure
            # to act on: reading the run again would change nothing here.
            self._keep_view(flow, run_id, (read_at, run, nodes, status))
            return True
        if stale:
            read_at = time.monotonic()
            run, nodes = self._nodes(run_id)
            if run.state != "running":
                return False
            status = {name: node.status for name, node in nodes.items()}
        if not continuing and any(value == "failed" for value in status.values()):
            for name, value in status.items():
                if value == "pending":
                    self._native.skip_workflow_node(run_id, name)
                    status[name] = "skipped"
        if all(value in _TERMINAL for value in status.values()):
            final = self._native.finalize_run_if_terminal(run_id)
            if final is not None:
                return self._after_finalized(flow, run_id, final)
            return True
        self._keep_view(flow, run_id, (read_at, run, nodes, status))
        return True

    def _keep_view(self, flow: Workflow, run_id: str,
                   view: tuple[float, PyWorkflowRun, dict[str, Any], dict[str, str]]) -> None:
        """Keeps the view a pass ends with of a running run, for the next
        pass to start from instead of reading the run whole, when that view
        is the run as stored and all the run waits on is jobs: every node
        shows the status this pass read or wrote (`nodes` agrees with
        `status`), and every open node is a step or fan-out child whose job
        is made, a running fan-out parent, or a pending step after an open
        one. Until one of those jobs ends nothing else writes the run but
        this tracker (a gate waiting for approval, a sub-workflow step or a
        step ready to start keeps no view; a cancellation takes the run out
        of the running ones listed, and a lock taken over drops every view;
        what a pass writes from a view after a cancellation that came
        between the listing and the drive, the store refuses: it ends only a
        running run, records jobs' starts and ends only on open nodes, and
        makes no step's job for a run no longer running);
        what the next pass then records it marks in the view as this one
        did, and anything else (a failure, a fan-out's end, a step made)
        reads the run whole again."""
        _, _, nodes, status = view
        for name, node in nodes.items():
            value = status.get(name)
            if node.status != value:
                return
            if value in _TERMINAL:
                continue
            step = flow._steps.get(name)
            if step is None:  # a fan-out child
                if not node.job_id:
                    return
            elif step.kind == "fan_out":
                if value != "running":
                    return
            elif step.kind != "step":
                return
            elif not node.job_id and (value != "pending"
                                      or all(status.get(before) in _TERMINAL for before in step.after)):
                return
        self._views[run_id] = view

    @staticmethod
    def _may_end(status: Mapping[str, str], continuing: bool) -> bool:
        """Whether the end of a pass has anything to do with the run as
        `status` shows it: every node ended, or (a run that stops on a
        failure) a failed node whose pending rest is skipped."""
        if all(value in _TERMINAL for value in status.values()):
            return True
        return not continuing and any(value == "failed" for value in status.values())

    def _skip_after_failure(self, run_id: str, step: _Step, status: dict[str, str], blocked: set[str]) -> bool:
        """An on_failure="continue" run: skips a pending step that depends
        on a failed step, directly or through steps skipped for one, and
        adds failed steps and those skipped for them to `blocked` (filled in
        step order). True when the step is settled so (skipped now or
        before)."""
        own = status.get(step.name)
        behind = any(before in blocked for before in step.after)
        if own == "failed" or (own == "skipped" and behind):
            blocked.add(step.name)
            return own == "skipped"
        if own == "pending" and behind:
            self._native.skip_workflow_node(run_id, step.name)
            for name in [step.name, *(n for n in status if _is_child_of(n, step.name))]:
                if status.get(name) == "pending":
                    status[name] = "skipped"
            blocked.add(step.name)
            return True
        return False

    def _decide(self, flow: Workflow, run_id: str, step: _Step, nodes: Mapping[str, Any],
                status: dict[str, str]) -> str:
        """Whether a pending step may start: "wait" (a predecessor has not
        ended, or failed), "start", or "ended" when it was skipped, or failed
        by its condition, just now."""
        befores = [status[before] for before in step.after if before in status]
        if any(value not in _DONE and value != "skipped" for value in befores):
            return "wait"
        skip = (bool(befores) and all(value == "skipped" for value in befores)) or (
            step.over is not None and status.get(step.over) == "skipped")
        if not skip and step.condition:
            try:
                skip = not self._condition_holds(flow, step, nodes, status)
            except Exception as failure:
                self._native.fail_workflow_node(run_id, step.name, f"condition {step.condition!r}: {failure!r}")
                status[step.name] = "failed"
                return "ended"
        if skip:
            self._native.skip_workflow_node(run_id, step.name)
            status[step.name] = "skipped"
            return "ended"
        return "start"

    def _condition_holds(self, flow: Workflow, step: _Step, nodes: Mapping[str, Any],
                         status: Mapping[str, str]) -> bool:
        predicate = self._queue._workflow_conditions.get(step.condition or "")
        if predicate is None:
            raise LookupError(f"no workflow condition {step.condition!r} is registered on this queue")
        results: dict[str, Any] = {}
        for before in step.after:
            if status.get(before) not in _DONE:
                results[before] = [] if flow._steps[before].kind == "fan_out" else None
            elif flow._steps[before].kind == "fan_out":
                results[before] = self._fan_out_results(before, nodes)
            else:
                results[before] = self._results([before], nodes)[0]
        return bool(predicate(results))

    def _child_run(self, run_id: str, node_name: str) -> Any | None:
        for child in self._native.get_child_workflow_runs(run_id):
            if child.parent_node_name == node_name:
                return child
        return None

    def _drive_sub_workflow(self, flow: Workflow, run: Any, step: _Step, node: Any, nodes: Mapping[str, Any],
                            status: dict[str, str]) -> str | None:
        """A sub-workflow step: submits the child run once its predecessors
        allow, sets the step running, and ends it when the child ends:
        ``resolve_workflow_gate`` approving it is the one call that sets a
        node without a job completed, ``fail_workflow_node`` fails it with
        the child's state and first failure. Neither finalizes the run; the
        pass does when every node has ended."""
        run_id = run.id
        if node.status == "pending":
            if self._decide(flow, run_id, step, nodes, status) != "start":
                return None
            child = self._child_run(run_id, step.name)
            if child is not None:  # submitted by a tracker that died since: not again
                child_id = child.id
            else:
                target = self._queue._workflows.get(step.sub_workflow or "")
                try:
                    if target is None:
                        raise ValueError(f"workflow {step.sub_workflow!r} is not registered on this queue")
                    child_id = target.submit(inputs=step.sub_inputs, params=step.sub_params,
                                             _parent=(run_id, step.name)).run_id
                except (ValueError, TypeError) as refusal:
                    self._native.fail_workflow_node(
                        run_id, step.name, f"sub-workflow {step.sub_workflow!r} could not be submitted: {refusal}")
                    status[step.name] = "failed"
                    return None
            # Only a step still pending is set running: one the run's cancellation skipped meanwhile stays so.
            self._native.set_workflow_nodes_running(run_id, [step.name])
            if self._native.get_workflow_run_detail(run_id)[0].state != "running":
                # Cancelled since the pass read it, perhaps before the child run existed for the
                # cancellation to find: the child run is cancelled too, and the run read again.
                self._native.cancel_workflow_run(child_id)
                return ""
            status[step.name] = "running"
            return None
        if node.status != "running":
            return None
        child = self._child_run(run_id, step.name)
        if child is None:
            self._native.fail_workflow_node(run_id, step.name, "its sub-workflow run no longer exists")
        elif child.state in _CHILD_COMPLETED:
            self._native.resolve_workflow_gate(run_id, step.name, True)
        elif child.state in _CHILD_FAILED:
            _, child_nodes = self._native.get_workflow_run_detail(child.id)
            failed = _first_failure(child_nodes)
            why = child.error or (f"step {failed.node_name!r} failed: {failed.error}" if failed is not None else None)
            self._native.fail_workflow_node(
                run_id, step.name, f"sub-workflow run {child.id} ended {child.state}" + (f": {why}" if why else ""))
        else:
            return None
        return ""

    def _job_settings(self, step: _Step) -> dict[str, Any]:
        """The job settings of a step the tracker creates: the step's own,
        else the queue's defaults, as at submission."""
        queue = self._queue
        return dict(
            task_name=step.task_name,
            queue=step.queue if step.queue is not None else "default",
            max_retries=step.max_retries if step.max_retries is not None else queue._default_retry,
            timeout_ms=step.timeout_ms if step.timeout_ms is not None else int(queue._default_timeout * 1000),
            priority=step.priority if step.priority is not None else queue._default_priority)

    def _step_call(self, step: _Step, deferred_payloads: Mapping[str, str]
                   ) -> tuple[Iterable[Any], Mapping[str, Any] | None]:
        """The step's (args, kwargs) for this run."""
        stored = deferred_payloads.get(step.name)
        if stored is None:
            return step.args, step.kwargs
        call: tuple[Iterable[Any], Mapping[str, Any] | None] = cloudpickle.loads(base64.b64decode(stored))
        return call

    def _results(self, node_names: Iterable[str], nodes: Mapping[str, PyWorkflowRunNode]) -> list[Any]:
        node_names = list(node_names)
        ids = [job_id for job_id in (_result_job_id(nodes[name]) for name in node_names) if job_id]
        jobs = dict(zip(ids, self._native.get_jobs(ids))) if ids else {}
        results: list[Any] = []
        for name in node_names:
            job_id = _result_job_id(nodes[name])
            job = jobs.get(job_id) if job_id else None
            raw = job.result_bytes if job is not None else None
            results.append(None if raw is None else cloudpickle.loads(raw))
        return results

    def _fan_out_results(self, parent: str, nodes: Mapping[str, PyWorkflowRunNode]) -> list[Any]:
        children = sorted((n for n in nodes if _is_child_of(n, parent)), key=_child_index)
        return self._results(children, nodes)

    def _create_deferred(self, flow: Workflow, run_id: str, step: _Step, nodes: Mapping[str, PyWorkflowRunNode],
                         deferred_payloads: Mapping[str, str]) -> None:
        args, kwargs = self._step_call(step, deferred_payloads)
        fanned = [before for before in step.after if flow._steps[before].kind == "fan_out"]
        leading = [self._fan_out_results(before, nodes) for before in fanned]
        payload = self._queue._serialize_payload((*leading, *args), kwargs)
        self._native.create_deferred_job(run_id, step.name, payload, **self._job_settings(step))
        self._made_jobs = True

    def _drive_fan_out(self, flow: Workflow, run: PyWorkflowRun, step: _Step, node: PyWorkflowRunNode,
                       nodes: dict[str, PyWorkflowRunNode], status: dict[str, str]) -> str | None:
        run_id = run.id
        assert step.over is not None  # every fan-out step has one
        if node.status == "pending":
            if self._decide(flow, run_id, step, nodes, status) != "start":
                return None
            children = sorted((n for n in nodes if _is_child_of(n, step.name)), key=_child_index)
            settings = self._job_settings(step)
            args, kwargs = self._step_call(step, _deferred_payloads(run.params))
            if children:  # an expansion cut short: make the missing jobs, then the count
                items = self._results([step.over], nodes)[0]
                for name in children:
                    if not nodes[name].job_id and nodes[name].status == "pending":
                        item = items[_child_index(name)]
                        self._native.create_deferred_job(
                            run_id, name, self._queue._serialize_payload((item, *args), kwargs), **settings)
                self._native.set_workflow_node_fan_out_count(run_id, step.name, len(children))
                return ""
            items = self._results([step.over], nodes)[0]
            try:
                items = list(items)
            except TypeError:
                self._native.fail_workflow_node(
                    run_id, step.name, f"fan-out over {step.over!r} needs a list, not {type(items).__name__}")
                return ""
            names = [f"{step.name}[{i}]" for i in range(len(items))]
            payloads = [self._queue._serialize_payload((item, *args), kwargs) for item in items]
            try:
                self._native.expand_fan_out(run_id, step.name, names, payloads, **settings)
            except ValueError as refusal:  # too many children: the step fails
                self._native.fail_workflow_node(run_id, step.name, str(refusal))
            except RuntimeError as failure:
                self._log_failure(run_id, f"workflow run {run_id}: expanding {step.name!r} failed", failure)
            return ""
        if node.status != "running":
            return None
        cascade = flow.on_failure != "continue"
        # Only the children still open, in child order: an ended child stays
        # ended, and a large fan-out's pass need not sort its ended ones.
        children = sorted((name for name, value in status.items()
                           if value not in _TERMINAL and _is_child_of(name, step.name)), key=_child_index)
        # Completions first, together; then, one by one in child order, the
        # rest (a failure skips the pending rest of the run).
        moved = [nodes[name] for name in children if nodes[name].status in ("pending", "running")
                 and nodes[name].job_id and self._job_moved(nodes[name])]
        completed = [child for child in moved if self._job_completed(child)]
        done = {child.node_name for child in completed}
        together = [finished for _, finished in self._record_together(run_id, completed)]
        rest = [self._record_job(run_id, child, cascade=cascade) for child in moved if child.node_name not in done]
        for finished in together + rest:
            if finished:
                return finished
        if any(finished is not None for finished in rest):
            # a failure may have skipped other nodes: the run is read again
            self._native.check_fan_out_completion(run_id, step.name)
            return ""
        # Only completions: they change no other node, so they are marked
        # here and the run is not read again for them.
        for child in completed:
            nodes[child.node_name] = cast(PyWorkflowRunNode, _Completed(child))
            status[child.node_name] = "completed"
        if any(status[name] not in _TERMINAL for name in children):
            return _MARKED if completed else None  # the parent waits on an open child
        ended = self._native.check_fan_out_completion(run_id, step.name)
        if ended is not None and ended[0]:
            # Every child succeeded and the parent is completed now, which
            # changes no other node: marked here like a step's completion.
            nodes[step.name] = cast(PyWorkflowRunNode, _Completed(node))
            status[step.name] = "completed"
            return _MARKED
        if ended is not None:
            return ""
        return "" if completed else None

    def _after_finalized(self, flow: Workflow, run_id: str, final: str) -> bool:
        """A run just finalized: when it failed, it ends as its workflow
        has it (see ``_end_failed``). True while it stays open."""
        return final == "failed" and bool(self._end_failed(flow, run_id))

    def _end_failed(self, flow: Workflow, run_id: str) -> bool | None:
        """Ends a run that finalized as failed. An on_failure="continue" run
        with both completed and failed nodes becomes
        completed_with_failures, and is compensated only when the workflow
        compensates on continue; any other failed run is compensated when a
        completed step of it has a compensation (or one began and was not
        recorded as ended). None when it needs nothing more, else True while
        it stays compensating."""
        run, nodes = self._nodes(run_id)
        if run.state not in ("failed", "completed_with_failures"):  # cancelled meanwhile, or already taken up
            return None
        if flow.on_failure == "continue":
            if run.state == "failed":
                values = {node.status for node in nodes.values()}
                if not (values & _DONE and "failed" in values):
                    return self._compensate(flow, run_id, nodes)
                self._native.set_workflow_run_completed_with_failures(run_id)
            if not flow.compensate_on_continue:
                return None
            return self._compensate(flow, run_id, nodes)
        if run.state != "failed":
            return None
        return self._compensate(flow, run_id, nodes)

    def _compensate(self, flow: Workflow, run_id: str, nodes: Mapping[str, Any]) -> bool | None:
        if not any(step.compensate and nodes.get(step.name) is not None
                   and nodes[step.name].status in ("completed", "compensating") for step in flow._steps.values()):
            return None
        self._native.set_workflow_run_compensating(run_id)
        return bool(self._drive_compensation(flow, run_id))

    def _drive_compensation(self, flow: Workflow, run_id: str) -> bool:
        """One step of a compensating run: compensations run one at a time,
        the latest step first. True while it stays compensating."""
        run, nodes = self._nodes(run_id)
        if run.state != "compensating":  # cancelled since it was listed
            return False
        to_undo = [step for step in reversed(list(flow._steps.values()))
                   if step.compensate and nodes.get(step.name) is not None
                   and nodes[step.name].status in ("completed", "compensating", "compensated",
                                                   "compensation_failed")]
        for step in to_undo:
            node = nodes[step.name]
            if node.status == "compensating":
                assert node.compensation_job_id is not None  # recorded with the status
                outcome = self._job_outcome(node.compensation_job_id)
                if outcome is None or outcome[0] == "running":
                    return True
                if outcome[0] == "complete":
                    self._native.set_workflow_node_compensated(run_id, step.name, _now_ms())
                else:
                    self._native.set_workflow_node_compensation_failed(run_id, step.name, outcome[1] or "failed",
                                                                       _now_ms())
                return self._drive_compensation(flow, run_id)
            if node.status == "completed" and step.compensate:
                result = self._results([step.name], nodes)[0]
                self._made_jobs = True
                job_id = self._queue.enqueue(step.compensate, (result,),
                                             unique_key=f"workflow-compensation:{run_id}:{step.name}")
                self._native.set_workflow_node_compensation_job(run_id, step.name, _job_id(job_id), _now_ms())
                return True
        failures = [nodes[step.name] for step in to_undo if nodes[step.name].status == "compensation_failed"]
        if failures:
            first = failures[0]
            self._native.set_workflow_run_compensation_failed(
                run_id, _now_ms(), f"compensation of {first.node_name!r} failed: {first.compensation_error}")
        else:
            self._native.set_workflow_run_compensated(run_id, _now_ms())
        return False

    # ---- the worker's thread ----------------------------------------------------------------------

    def _wait(self, seconds: float, woken: bool = True) -> None:
        """Waits `seconds`, or less when run()'s stop is set or, with
        `woken`, when the tracker is woken (the wake-up stays set for the
        caller). Waits in slices of PASS_INTERVAL_S, so that a stop is seen
        within one slice of the worker's."""
        wake = self._queue._workflow_wake
        until = time.monotonic() + seconds
        while not self._stopped.is_set() and not (woken and wake.is_set()):
            left = until - time.monotonic()
            if left <= 0:
                return
            (wake if woken else self._stopped).wait(min(PASS_INTERVAL_S, left))

    def run(self, stopped: threading.Event) -> None:
        """Passes until the event `stopped` is set: about every 100 ms while
        runs are open, every second otherwise, and at once after a run is
        submitted in this process or this process's worker goes idle after
        a completion, but while runs are open never before resting as long
        as the last pass took, three times as long while many of their jobs
        are left to run (MAX_REST_S, BUSY_REST_FACTOR),
        and after a pass that made a job with few others left to run, only
        until woken; then gives its locks up."""
        wake = self._queue._workflow_wake
        self._stopped = stopped
        last_failure: str | None = None
        try:
            while True:
                try:
                    began = time.monotonic()
                    open_runs = self.run_once()
                    spent = time.monotonic() - began
                    if open_runs:
                        busy = self._open_jobs > BUSY_OPEN_JOBS
                        rest = min(spent * (BUSY_REST_FACTOR if busy else 1.0), MAX_REST_S)
                        # After a pass that made a job (a step after a fan-out, say) and left few
                        # others to run, a worker here going idle ends the rest, its news likely
                        # being that job's end.
                        self._wait(rest, woken=self._made_jobs and not busy)
                    last_failure = None
                except Exception as failure:
                    if str(failure) != last_failure:  # a lasting failure (a store down) is logged once
                        _log.exception("the workflow tracker's pass failed")
                    last_failure = str(failure)
                    open_runs = 0
                self._wait(PASS_INTERVAL_S if open_runs else IDLE_INTERVAL_S)
                wake.clear()
                if stopped.is_set():
                    return
        finally:
            self.release()
            if self._recorders is not None:
                self._recorders.shutdown()
                self._recorders = None


class _JobStatus:
    """A job read as its status only."""
    __slots__ = ("status",)

    def __init__(self, status: str) -> None:
        self.status = status


class _Completed:
    """A node the tracker just recorded completed, as the run will read
    when read again."""
    __slots__ = ("_node",)
    status = "completed"

    def __init__(self, node: PyWorkflowRunNode) -> None:
        self._node = node

    def __getattr__(self, name: str) -> Any:
        return getattr(self._node, name)


class _Running(_Completed):
    """A node the tracker just set running, as the run will read when read
    again."""
    __slots__ = ()
    status = "running"


def _deferred_payloads(params: str | None) -> dict[str, str]:
    if not params:
        return {}
    try:
        stored = json.loads(params)
    except ValueError:
        return {}
    if isinstance(stored, dict):
        found = stored.get(_DEFERRED_KEY)
        if isinstance(found, dict):
            return found
    return {}


def _job_id(job: Any) -> str:
    found: str = getattr(job, "id", job)
    return found
