"""Workflows: a graph of steps, each a job of a registered task, submitted as
one run.

Define one on the queue and submit it::

    flow = queue.workflow("ingest")
    flow.step("fetch", fetch)
    flow.fan_out("parse", parse, over="fetch")        # parse(item) per item fetch returned
    flow.gate("review", after=["parse"])              # waits for queue.approve(run_id, "review")
    flow.step("index", index, after=["review"], compensate=unindex)
    handle = flow.submit(params={"source": "s3"})
    queue.workflow_status(handle.run_id)

A step whose predecessors are all plain steps is enqueued at submission with
dependencies on its predecessors' jobs, so a worker runs it in order by
itself. Gates, fan-out steps and every step after one are deferred: the
workflow tracker (``WorkflowTracker``, run by ``Queue.run_worker`` when the
queue has workflows) makes their jobs when their predecessors complete,
records every node's outcome, skips the rest of a run after a failure, and
runs the compensations of a failed run in reverse order.

A definition is stored once per name and version; submitting a changed graph
under a stored version is refused, so change the version with the graph.

The tracker keeps no state of its own: each pass reads the open runs and the
jobs they wait on from the store, so a tracker started after a crash carries
on where the last one stopped. A job the tracker makes (a fan-out child, a
deferred step, a compensation) may be made twice when the tracker dies
between creating it and recording it.
"""
import base64
import collections.abc
import concurrent.futures
import contextlib
import json
import logging
import threading
import time
import uuid

import cloudpickle

from tarvel import _tarvel

__all__ = ["Workflow", "WorkflowTracker"]

_log = logging.getLogger("tarvel.workflows")

# The lock only whose holder drives workflow runs, and how long one hold lasts.
TRACKER_LOCK = "tarvel:workflows"
TRACKER_LOCK_TTL_MS = 15000
# Seconds between passes while runs are open, and while none are.
PASS_INTERVAL_S = 0.1
IDLE_INTERVAL_S = 1.0
# Seconds between extensions of the lock while a pass lasts: a long pass (a
# large fan-out on a loaded store) keeps the lock, so that no other tracker
# takes it over and makes the same jobs again.
LOCK_RENEW_S = TRACKER_LOCK_TTL_MS / 3000
# Threads that record the ends of a fan-out's children together.
RECORDERS = 8
# The sweep for failed runs whose compensation never started: seconds
# between sweeps, failed runs of a workflow read per sweep, and how many runs
# found to need nothing the tracker remembers.
SWEEP_INTERVAL_S = 2.0
SWEEP_PAGE = 200
SWEEP_MEMORY = 100_000

# The key of the run's params text under which the deferred steps' inputs
# travel, beside the caller's own params.
_PARAMS_KEY = "params"
_DEFERRED_KEY = "tarvel_deferred_payloads"

_TERMINAL = frozenset({"completed", "failed", "skipped", "cache_hit", "compensated", "compensation_failed"})
_DONE = frozenset({"completed", "cache_hit"})


class _Step:
    __slots__ = ("name", "task_name", "after", "args", "kwargs", "queue", "max_retries", "timeout_ms", "priority",
                 "kind", "over", "compensate")

    def __init__(self, name, task_name, after, args, kwargs, queue, max_retries, timeout_ms, priority,
                 kind="step", over=None, compensate=None):
        self.name = name
        self.task_name = task_name
        self.after = after
        self.args = args
        self.kwargs = kwargs
        self.queue = queue
        self.max_retries = max_retries
        self.timeout_ms = timeout_ms
        self.priority = priority
        self.kind = kind  # "step", "fan_out" or "gate"
        self.over = over  # a fan-out step: the step whose list it fans out over
        self.compensate = compensate  # the task name run with the step's result on rollback


def _task_name_of(task, what="task"):
    name = task if isinstance(task, str) else getattr(task, "task_name", None)
    if not isinstance(name, str):
        raise TypeError(f"{what} must be a registered task or its name, not {type(task).__name__}")
    return name


class Workflow:
    """A named, versioned graph of steps on one queue; made by
    ``Queue.workflow(name, version=1)``."""

    def __init__(self, queue, name, version=1):
        self._queue = queue
        self.name = name
        self.version = version
        self._steps = {}

    def __repr__(self):
        return f"Workflow(name={self.name!r}, version={self.version}, steps={len(self._steps)})"

    @property
    def steps(self):
        """The step names in the order they were added."""
        return list(self._steps)

    def _check_new(self, name, after):
        if name in self._steps:
            raise ValueError(f"step {name!r} is already in workflow {self.name!r}")
        if "[" in name:
            raise ValueError(f"step name {name!r} may not contain '['")
        if isinstance(after, str):
            raise TypeError("after must be a sequence of step names, not str")
        after = list(after)
        for before in after:
            if before not in self._steps:
                raise ValueError(f"step {name!r} comes after {before!r}, which is not a step added before it")
        return after

    def step(self, name, task, after=(), args=(), kwargs=None, queue=None, max_retries=None, timeout_ms=None,
             priority=None, compensate=None):
        """Adds the step `name`, a job of `task` (a registered task or its
        name) called as ``task(*args, **kwargs)``. A step right after a
        fan-out step gets the list of its children's results, in child order,
        as its first argument (one list per such fan-out, in `after` order).

        after: names of steps added before this one that must complete
            first.
        queue, max_retries, timeout_ms (milliseconds), priority: the step's
            job settings; None leaves them to the queue's defaults.
        compensate: a task (or its name) run as ``compensate(result)`` with
            this step's result when a later failure rolls the run back.

        Returns the workflow, so steps can be chained."""
        task_name = _task_name_of(task)
        after = self._check_new(name, after)
        compensate = None if compensate is None else _task_name_of(compensate, "compensate")
        self._queue._serialize_payload(args, kwargs)  # refuses bad arguments now, not at submission
        self._steps[name] = _Step(name, task_name, after, tuple(args), None if kwargs is None else dict(kwargs),
                                  queue, max_retries, timeout_ms, priority, compensate=compensate)
        return self

    def fan_out(self, name, task, over, after=(), args=(), kwargs=None, queue=None, max_retries=None,
                timeout_ms=None, priority=None):
        """Adds the fan-out step `name`: when step `over` has completed, one
        child job "name[i]" of `task` per item of the list `over` returned,
        called as ``task(item, *args, **kwargs)``. The step completes when
        every child has; a failing child fails it. An empty list completes
        it at once.

        after: further steps that must complete first (`over` is always one).
        The job settings are those of ``step``, for every child."""
        task_name = _task_name_of(task)
        if over not in self._steps:
            raise ValueError(f"fan-out {name!r} is over {over!r}, which is not a step added before it")
        after = self._check_new(name, after)
        if over not in after:
            after.insert(0, over)
        self._queue._serialize_payload(args, kwargs)
        self._steps[name] = _Step(name, task_name, after, tuple(args), None if kwargs is None else dict(kwargs),
                                  queue, max_retries, timeout_ms, priority, kind="fan_out", over=over)
        return self

    def gate(self, name, after):
        """Adds the gate `name`: no job; once the steps `after` have
        completed it waits for ``Queue.approve(run_id, name)`` (it completes)
        or ``Queue.reject(run_id, name, reason)`` (it fails, and the run with
        it)."""
        after = self._check_new(name, after)
        self._steps[name] = _Step(name, "", after, (), None, None, None, None, None, kind="gate")
        return self

    def _deferred(self):
        """The steps the tracker creates: gates, fan-out steps and every step
        after one, in step order."""
        deferred = []
        for step in self._steps.values():
            if step.kind != "step" or any(before in deferred for before in step.after):
                deferred.append(step.name)
        return deferred

    def build(self):
        """The definition as the native builder serializes it:
        ``(dag_bytes, step_metadata_json)``. Equal definitions give equal
        DAG bytes."""
        builder = _tarvel.PyWorkflowBuilder()
        for step in self._steps.values():
            builder.add_step(step.name, step.task_name, after=step.after, queue=step.queue,
                             max_retries=step.max_retries, timeout_ms=step.timeout_ms, priority=step.priority,
                             fan_out=step.over)
        dag, metadata = builder.serialize()
        extra = {step.name: step for step in self._steps.values() if step.kind == "gate" or step.compensate}
        if extra:
            records = json.loads(metadata)
            for name, step in extra.items():
                if step.kind == "gate":
                    records[name]["gate"] = "approval"
                if step.compensate:
                    records[name]["compensate"] = step.compensate
            metadata = json.dumps(records, separators=(",", ":"))
        return dag, metadata

    def submit(self, inputs=None, params=None):
        """Submits one run and returns its handle (``run_id``, ``name``,
        ``definition_id``).

        inputs: for this run only, a step name -> its arguments in place of
            those given to ``step``: a tuple or list replaces the positional
            arguments, a dict the keyword arguments.
        params: the run's parameters, kept with the run: a str as it is,
            anything else as its JSON text. When the workflow has deferred
            steps, the run's params text is a JSON object holding the given
            text under "params" and the deferred steps' inputs beside it.
        """
        inputs = {} if inputs is None else dict(inputs)
        unknown = sorted(set(inputs) - set(self._steps))
        if unknown:
            raise ValueError(f"inputs name {unknown[0]!r}, which is not a step of workflow {self.name!r}")
        payloads = {}
        for step in self._steps.values():
            if step.kind == "gate":
                continue
            args, kwargs = step.args, step.kwargs
            given = inputs.get(step.name)
            if isinstance(given, collections.abc.Mapping):
                kwargs = dict(given)
            elif given is not None:
                args = given
            payloads[step.name] = self._queue._serialize_payload(args, kwargs)
        if params is not None and not isinstance(params, str):
            params = json.dumps(params)
        deferred = self._deferred()
        if deferred:
            params = json.dumps({
                _PARAMS_KEY: params,
                _DEFERRED_KEY: {name: base64.b64encode(payloads.pop(name)).decode()
                                for name in deferred if name in payloads}})
        dag_bytes, step_metadata = self.build()
        return self._queue.native.submit_workflow(self.name, self.version, dag_bytes, step_metadata, payloads,
                                                  params_json=params, deferred_node_names=deferred or None)


def _now_ms():
    return int(time.time() * 1000)


def _is_child_of(node_name, parent):
    return node_name.startswith(parent + "[") and node_name.endswith("]")


def _child_index(node_name):
    return int(node_name[node_name.rindex("[") + 1:-1])


class WorkflowTracker:
    """Drives the workflow runs of a queue's registered workflows: one
    ``run_once()`` is one pass over every running or compensating run.

    Only the holder of the lock "tarvel:workflows" acts, so that two workers
    never drive one run; `owner` names the holder (default: a new id).
    """

    def __init__(self, queue, owner=None):
        self._queue = queue
        self._native = queue.native
        self.owner = owner or f"workflow-tracker-{uuid.uuid4()}"
        self._holding = False
        self._lost = threading.Event()  # set when the lock was lost during a pass
        self._stopped = threading.Event()  # run()'s stop: a pass under way ends before its next run
        self._checked = {}  # definition id -> whether the stored graph is the registered one
        self._next_sweep = 0.0  # time.monotonic() of the next sweep
        self._sweep_after = {}  # workflow name -> where the sweep of its failed runs goes on
        self._settled = {}  # ids of failed runs that need no compensation (kept in insertion order)
        self._failing = {}  # run id -> the failure last logged for it, until a pass over it succeeds
        self._failed_now = set()  # the runs with a failure logged in this pass
        self._read_jobs = {}  # job id -> its job (None: not found), read together for the run being driven
        self._completed_now = False  # whether _record_job's last record was a completion
        self._recorders = None  # the threads of _record_children, made at its first use

    # ---- the lock ---------------------------------------------------------------------------

    def _hold_lock(self):
        if self._holding and self._queue.extend_lock(TRACKER_LOCK, self.owner, TRACKER_LOCK_TTL_MS):
            return True
        self._holding = self._queue.acquire_lock(TRACKER_LOCK, self.owner, TRACKER_LOCK_TTL_MS)
        return self._holding

    def release(self):
        """Gives the lock up when this tracker holds it."""
        if self._holding:
            self._holding = False
            try:
                self._queue.release_lock(TRACKER_LOCK, self.owner)
            except Exception:  # the lease runs out by itself
                _log.warning("releasing the workflow tracker lock failed", exc_info=True)

    @contextlib.contextmanager
    def _keeping_lock(self):
        """Extends the lock every few seconds while the pass runs; when an
        extension fails, the pass stops before its next run."""
        self._lost.clear()
        done = threading.Event()

        def keep():
            while not done.wait(LOCK_RENEW_S):
                try:
                    kept = self._queue.extend_lock(TRACKER_LOCK, self.owner, TRACKER_LOCK_TTL_MS)
                except Exception:
                    _log.warning("extending the workflow tracker lock failed", exc_info=True)
                    kept = False
                if not kept:
                    self._holding = False
                    self._lost.set()
                    return

        keeper = threading.Thread(target=keep, name="tarvel-workflows-lock", daemon=True)
        keeper.start()
        try:
            yield
        finally:
            done.set()
            keeper.join()

    # ---- a pass ------------------------------------------------------------------------------

    def run_once(self):
        """One pass, when this tracker holds (or takes) the lock. Returns the
        number of runs still open, or None when another holds the lock."""
        if not self._hold_lock():
            return None
        open_runs = 0
        self._failed_now.clear()
        sweep = time.monotonic() >= self._next_sweep
        if sweep:
            self._next_sweep = time.monotonic() + SWEEP_INTERVAL_S
        with self._keeping_lock():
            for name, flow in list(self._queue._workflows.items()):
                for state, drive in (("running", self._drive_run), ("compensating", self._drive_compensation)):
                    for run in self._runs(name, state):
                        if self._lost.is_set():
                            _log.warning("the workflow tracker lost its lock during a pass; the pass stops")
                            return open_runs
                        if self._stopped.is_set():
                            return open_runs
                        if not self._is_registered_graph(flow, run):
                            continue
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

    def _runs(self, name, state):
        after = None
        while True:
            runs, after = self._native.list_workflow_runs_after(definition_name=name, state=state, limit=500,
                                                                after=after)
            yield from runs
            if after is None:
                return

    def _sweep_failed(self, name, flow):
        """Compensates failed runs whose compensation never started: their
        tracker died, or a store call failed, between finalizing the run and
        setting it compensating. Only workflows with compensations are
        swept, a page of their failed runs per sweep, newest first, going on
        from the last page and starting over after the oldest; a run found
        to need nothing is remembered and not read again. Returns the number
        of runs it left compensating."""
        if self._lost.is_set() or self._stopped.is_set() or not any(step.compensate for step in flow._steps.values()):
            return 0
        runs, self._sweep_after[name] = self._native.list_workflow_runs_after(
            definition_name=name, state="failed", limit=SWEEP_PAGE, after=self._sweep_after.get(name))
        opened = 0
        for run in runs:
            if self._lost.is_set() or self._stopped.is_set():
                break
            if run.id in self._settled or not self._is_registered_graph(flow, run):
                continue
            try:
                compensating = self._compensate_failed(flow, run.id)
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

    def _log_failure(self, run_id, message, failure):
        """Logs a failure of the tracker's work on a run, with its traceback;
        the same failure again on the same run (a lasting one, retried every
        pass) only once."""
        text = f"{message}: {failure}"
        self._failed_now.add(run_id)
        if self._failing.get(run_id) != text:
            self._failing[run_id] = text
            _log.error("%s", message, exc_info=failure)

    def _is_registered_graph(self, flow, run):
        known = self._checked.get(run.definition_id)
        if known is None:
            known = self._native.get_workflow_definition_dag(run.id) == flow.build()[0]
            self._checked[run.definition_id] = known
            if not known:
                _log.warning("workflow %r: the stored graph of definition %s is not the registered one; "
                             "its runs are left alone", flow.name, run.definition_id)
        return known

    def _nodes(self, run_id):
        run, nodes = self._native.get_workflow_run_detail(run_id)
        return run, {node.node_name: node for node in nodes}

    def _read_open_jobs(self, nodes):
        """Reads the jobs of the run's open nodes (fan-out children
        included) in one store call, for _job_outcome to answer from."""
        ids = [node.job_id for node in nodes.values() if node.status in ("pending", "running") and node.job_id]
        self._read_jobs = dict(zip(ids, self._native.get_jobs(ids))) if ids else {}

    def _job_outcome(self, job_id):
        """("complete", job), ("failed", error), ("missing", error), or None
        while the job has not ended. A job read with the run's open jobs is
        answered from that read, once."""
        if job_id in self._read_jobs:
            job = self._read_jobs.pop(job_id)
        else:
            job = self._native.get_job(job_id)
        if job is None:
            return "missing", f"job {job_id} no longer exists"
        if job.status == "complete":
            return "complete", job
        if job.status in ("dead", "cancelled"):
            return "failed", job.error
        return ("running", None) if job.status == "running" else None

    def _record_job(self, run_id, node):
        """Records the end of a node's job. Returns the run's final state
        when that finalized it, "" when it recorded something, else None;
        _completed_now tells whether it recorded a completion."""
        self._completed_now = False
        outcome = self._job_outcome(node.job_id)
        if outcome is None:
            return None
        kind, value = outcome
        if kind == "running":
            if node.status == "pending":  # shown as running; a cancellation then leaves it be
                self._native.set_workflow_node_running(run_id, node.node_name)
            return None
        if kind == "missing":
            self._native.fail_workflow_node(run_id, node.node_name, value)
            return ""
        succeeded = kind == "complete"
        marked = self._native.mark_workflow_node_result(node.job_id, succeeded, error=None if succeeded else value)
        self._completed_now = succeeded
        return (marked[2] or "") if marked is not None else ""

    def _drive_run(self, flow, run_id):
        """One pass over a running run; True while it stays open. A run no
        longer running when read (cancelled since it was listed) is left
        alone: acting on it would write its end over the cancellation."""
        run, nodes = self._nodes(run_id)
        if run.state != "running":
            return False
        self._read_open_jobs(nodes)
        recorded = self._record_completed_steps(flow, run_id, nodes)
        if recorded and recorded != "marked":
            return self._after_finalized(flow, run_id, recorded)
        deferred_payloads = None
        stale = recorded == "marked"  # nodes completed in this pass are only marked so in `nodes`
        for step in flow._steps.values():
            node = nodes.get(step.name)
            if node is None:
                continue
            if step.kind == "fan_out":
                finished = self._drive_fan_out(flow, run, step, node, nodes)
            elif node.status in ("pending", "running") and node.job_id:
                finished = self._record_job(run_id, node)
            elif node.status == "pending" and all(nodes[b].status in _DONE for b in step.after if b in nodes):
                if step.kind == "gate":
                    self._native.set_workflow_node_waiting_approval(run_id, step.name)
                else:
                    if deferred_payloads is None:
                        deferred_payloads = _deferred_payloads(run.params)
                    self._create_deferred(flow, run_id, step, nodes, deferred_payloads)
                finished = None
            else:
                finished = None
            if finished is not None:
                if finished:
                    return self._after_finalized(flow, run_id, finished)
                if step.kind == "step" and self._completed_now:
                    # A completion changes no other node: the run is read
                    # again once, after the pass over its steps, not per end.
                    nodes[step.name] = _Completed(node)
                    stale = True
                    continue
                run, nodes = self._nodes(run_id)
                stale = False
                if run.state != "running":
                    return False
        if stale:
            run, nodes = self._nodes(run_id)
            if run.state != "running":
                return False
        if any(node.status == "failed" for node in nodes.values()):
            for node in nodes.values():
                if node.status == "pending":
                    self._native.skip_workflow_node(run_id, node.node_name)
            run, nodes = self._nodes(run_id)
            if run.state != "running":
                return False
        if all(node.status in _TERMINAL for node in nodes.values()):
            final = self._native.finalize_run_if_terminal(run_id)
            if final is not None:
                return self._after_finalized(flow, run_id, final)
        return True

    def _job_settings(self, step):
        """The job settings of a step the tracker creates: the step's own,
        else the queue's defaults, as at submission."""
        queue = self._queue
        return dict(
            task_name=step.task_name,
            queue=step.queue if step.queue is not None else "default",
            max_retries=step.max_retries if step.max_retries is not None else queue._default_retry,
            timeout_ms=step.timeout_ms if step.timeout_ms is not None else int(queue._default_timeout * 1000),
            priority=step.priority if step.priority is not None else queue._default_priority)

    def _step_call(self, step, deferred_payloads):
        """The step's (args, kwargs) for this run."""
        stored = deferred_payloads.get(step.name)
        if stored is None:
            return step.args, step.kwargs
        return cloudpickle.loads(base64.b64decode(stored))

    def _results(self, node_names, nodes):
        ids = [nodes[name].job_id for name in node_names if nodes[name].job_id]
        jobs = dict(zip(ids, self._native.get_jobs(ids))) if ids else {}
        results = []
        for name in node_names:
            job = jobs.get(nodes[name].job_id) if nodes[name].job_id else None
            raw = job.result_bytes if job is not None else None
            results.append(None if raw is None else cloudpickle.loads(raw))
        return results

    def _fan_out_results(self, parent, nodes):
        children = sorted((n for n in nodes if _is_child_of(n, parent)), key=_child_index)
        return self._results(children, nodes)

    def _create_deferred(self, flow, run_id, step, nodes, deferred_payloads):
        args, kwargs = self._step_call(step, deferred_payloads)
        fanned = [before for before in step.after if flow._steps[before].kind == "fan_out"]
        leading = [self._fan_out_results(before, nodes) for before in fanned]
        payload = self._queue._serialize_payload((*leading, *args), kwargs)
        self._native.create_deferred_job(run_id, step.name, payload, **self._job_settings(step))

    def _drive_fan_out(self, flow, run, step, node, nodes):
        run_id = run.id
        children = sorted((n for n in nodes if _is_child_of(n, step.name)), key=_child_index)
        if node.status == "pending":
            if not all(nodes[b].status in _DONE for b in step.after if b in nodes):
                return None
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
        recorded = None
        open_children = [nodes[name] for name in children
                         if nodes[name].status in ("pending", "running") and nodes[name].job_id]
        # Completions first, together; then, one by one in child order, the
        # rest (a failure skips the pending rest of the run).
        moved = [child for child in open_children if self._job_moved(child)]
        completed = [child for child in moved if self._job_completed(child)]
        done = {child.node_name for child in completed}
        together = [finished for _, finished in self._record_together(run_id, completed)]
        for finished in together + [self._record_job(run_id, c) for c in moved if c.node_name not in done]:
            if finished:
                return finished
            if finished is not None:
                recorded = ""
        if self._native.check_fan_out_completion(run_id, step.name) is not None:
            return ""
        return recorded

    def _record_together(self, run_id, nodes):
        """_record_job over nodes whose records are independent of each
        other (a fan-out's children, the plain steps of a run), RECORDERS
        threads at a time: each record is a few store round trips that wait
        on the store, not on Python. Returns (node, result) pairs in order."""
        if len(nodes) < 2:
            return [(node, self._record_job(run_id, node)) for node in nodes]
        if self._recorders is None:
            self._recorders = concurrent.futures.ThreadPoolExecutor(RECORDERS,
                                                                    thread_name_prefix="tarvel-workflows-record")
        return list(zip(nodes, self._recorders.map(lambda node: self._record_job(run_id, node), nodes)))

    def _record_completed_steps(self, flow, run_id, nodes):
        """Records together the completions of the plain steps whose job (as
        read with the run's open jobs) completed, and marks them in `nodes`;
        failures are left to the pass over the steps, in step order (a
        failure skips the pending rest of the run). Returns the run's final
        state when a record finalized it, "marked" when it marked any, or
        None."""
        completed = [nodes[step.name] for step in flow._steps.values()
                     if step.kind == "step" and step.name in nodes and self._job_completed(nodes[step.name])]
        if len(completed) < 2:  # left to the pass over the steps
            return None
        for node, finished in self._record_together(run_id, completed):
            if finished:
                return finished
            if finished is not None:
                nodes[node.node_name] = _Completed(node)
        return "marked"

    def _job_completed(self, node):
        """Whether an open node's job completed, as read with the run's open jobs."""
        job = self._read_jobs.get(node.job_id) if node.job_id and node.status in ("pending", "running") else None
        return job is not None and job.status == "complete"

    def _job_moved(self, node):
        """Whether _record_job has anything to do for the node: its job (as
        read with the run's open jobs) ended, or started on a pending node."""
        job = self._read_jobs.get(node.job_id, False)
        if job is False or job is None:  # not read, or gone
            return True
        return job.status != "pending" and not (job.status == "running" and node.status == "running")

    def _after_finalized(self, flow, run_id, final):
        """A run just finalized: when it failed and completed steps have a
        compensation, it starts compensating. True while it stays open."""
        return final == "failed" and bool(self._compensate_failed(flow, run_id))

    def _compensate_failed(self, flow, run_id):
        """Sets a failed run compensating when a completed step of it has a
        compensation (or one began and was not recorded as ended), and
        takes the first compensation step. None when it needs none, else
        True while it stays compensating."""
        run, nodes = self._nodes(run_id)
        if run.state != "failed":  # cancelled meanwhile, or already taken up
            return None
        if not any(step.compensate and nodes.get(step.name) is not None
                   and nodes[step.name].status in ("completed", "compensating") for step in flow._steps.values()):
            return None
        self._native.set_workflow_run_compensating(run_id)
        return self._drive_compensation(flow, run_id)

    def _drive_compensation(self, flow, run_id):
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
                outcome = self._job_outcome(node.compensation_job_id)
                if outcome is None or outcome[0] == "running":
                    return True
                if outcome[0] == "complete":
                    self._native.set_workflow_node_compensated(run_id, step.name, _now_ms())
                else:
                    self._native.set_workflow_node_compensation_failed(run_id, step.name, outcome[1] or "failed",
                                                                       _now_ms())
                return self._drive_compensation(flow, run_id)
            if node.status == "completed":
                result = self._results([step.name], nodes)[0]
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

    def run(self, stopped):
        """Passes until the event `stopped` is set: about every 100 ms while
        runs are open, every second otherwise; then gives the lock up."""
        self._stopped = stopped
        last_failure = None
        try:
            while True:
                try:
                    open_runs = self.run_once()
                    last_failure = None
                except Exception as failure:
                    if str(failure) != last_failure:  # a lasting failure (a store down) is logged once
                        _log.exception("the workflow tracker's pass failed")
                    last_failure = str(failure)
                    open_runs = 0
                if stopped.wait(PASS_INTERVAL_S if open_runs else IDLE_INTERVAL_S):
                    return
        finally:
            self.release()
            if self._recorders is not None:
                self._recorders.shutdown()
                self._recorders = None


class _Completed:
    """A node the tracker just recorded completed, as the run will read
    when read again."""
    __slots__ = ("_node",)
    status = "completed"

    def __init__(self, node):
        self._node = node

    def __getattr__(self, name):
        return getattr(self._node, name)


def _deferred_payloads(params):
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


def _job_id(job):
    return getattr(job, "id", job)
