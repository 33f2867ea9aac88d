"""Workflows: a graph of steps, each a job of a registered task, submitted as
one run.

Define one on the queue and submit it::

    flow = queue.workflow("ingest")
    flow.step("fetch", fetch)
    flow.step("parse", parse, after=["fetch"])
    flow.step("index", index, after=["fetch"])
    flow.step("report", report, after=["parse", "index"])
    handle = flow.submit(inputs={"parse": ("utf-8",)})
    queue.workflow_status(handle.run_id)

Every step's job is enqueued at submission with dependencies on its
predecessors' jobs, so a worker runs the graph in order. A definition is
stored once per name and version; submitting a changed graph under a stored
version is refused, so change the version with the graph.
"""
import collections.abc
import json

from tarvel import _tarvel

__all__ = ["Workflow"]


class _Step:
    __slots__ = ("name", "task_name", "after", "args", "kwargs", "queue", "max_retries", "timeout_ms", "priority")

    def __init__(self, name, task_name, after, args, kwargs, queue, max_retries, timeout_ms, priority):
        self.name = name
        self.task_name = task_name
        self.after = after
        self.args = args
        self.kwargs = kwargs
        self.queue = queue
        self.max_retries = max_retries
        self.timeout_ms = timeout_ms
        self.priority = priority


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

    def step(self, name, task, after=(), args=(), kwargs=None, queue=None, max_retries=None, timeout_ms=None,
             priority=None):
        """Adds the step `name`, a job of `task` (a registered task or its
        name) called as ``task(*args, **kwargs)``.

        after: names of steps added before this one that must complete
            first.
        queue, max_retries, timeout_ms (milliseconds), priority: the step's
            job settings; None leaves them to the queue's defaults.

        Returns the workflow, so steps can be chained."""
        task_name = task if isinstance(task, str) else getattr(task, "task_name", None)
        if not isinstance(task_name, str):
            raise TypeError(f"task must be a registered task or its name, not {type(task).__name__}")
        if name in self._steps:
            raise ValueError(f"step {name!r} is already in workflow {self.name!r}")
        if isinstance(after, str):
            raise TypeError("after must be a sequence of step names, not str")
        after = list(after)
        for before in after:
            if before not in self._steps:
                raise ValueError(f"step {name!r} comes after {before!r}, which is not a step added before it")
        self._queue._serialize_payload(args, kwargs)  # refuses bad arguments now, not at submission
        self._steps[name] = _Step(name, task_name, after, tuple(args), None if kwargs is None else dict(kwargs),
                                  queue, max_retries, timeout_ms, priority)
        return self

    def build(self):
        """The definition as the native builder serializes it:
        ``(dag_bytes, step_metadata_json)``. Equal definitions give equal
        DAG bytes."""
        builder = _tarvel.PyWorkflowBuilder()
        for step in self._steps.values():
            builder.add_step(step.name, step.task_name, after=step.after, queue=step.queue,
                             max_retries=step.max_retries, timeout_ms=step.timeout_ms, priority=step.priority)
        return builder.serialize()

    def submit(self, inputs=None, params=None):
        """Submits one run and returns its handle (``run_id``, ``name``,
        ``definition_id``).

        inputs: for this run only, a step name -> its arguments in place of
            those given to ``step``: a tuple or list replaces the positional
            arguments, a dict the keyword arguments.
        params: the run's parameters, kept with the run: a str as it is,
            anything else as its JSON text.
        """
        inputs = {} if inputs is None else dict(inputs)
        unknown = sorted(set(inputs) - set(self._steps))
        if unknown:
            raise ValueError(f"inputs name {unknown[0]!r}, which is not a step of workflow {self.name!r}")
        payloads = {}
        for step in self._steps.values():
            args, kwargs = step.args, step.kwargs
            given = inputs.get(step.name)
            if isinstance(given, collections.abc.Mapping):
                kwargs = dict(given)
            elif given is not None:
                args = given
            payloads[step.name] = self._queue._serialize_payload(args, kwargs)
        if params is not None and not isinstance(params, str):
            params = json.dumps(params)
        dag_bytes, step_metadata = self.build()
        return self._queue.native.submit_workflow(self.name, self.version, dag_bytes, step_metadata, payloads,
                                                  params_json=params)
