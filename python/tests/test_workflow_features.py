"""Conditions, on_failure="continue", sub-workflows and cached resubmission
driven end to end by a worker in its own process, on every store; and the
run handle: listing runs, step results, failures, approve/reject checks."""
import collections
import json
import subprocess
import sys
import time

import pytest

from tarvel import Queue, context
from tarvel.workflows import tracker_lock

APP = """
import time

from tarvel import Queue


def define(queue, log_path):
    def mark(name):
        with open(log_path, "a") as log:
            log.write(name + "\\n")

    def value(name, result):
        mark(name)
        return result

    def boom(name):
        mark(name)
        raise RuntimeError(name + " broke")

    def slow(name):
        mark("slow:" + name)  # its own mark: the other children run a c1 too
        time.sleep(30)

    queue.task("f.value")(value)
    queue.task("f.boom", max_retries=0)(boom)
    queue.task("f.slow", timeout=60)(slow)
    queue.task("f.each")(lambda item: value("each", item * 10))
    queue.task("f.total")(lambda results: value("total", sum(results)))
    queue.task("f.undo")(lambda result: mark(f"undo:{result}"))
    queue.workflow_condition("big")(lambda results: results["score"] > 10)

    cond = queue.workflow("cond")
    cond.step("score", "f.value", args=("score", 5))
    cond.step("bonus", "f.value", after=["score"], args=("bonus", "B"), condition="big")
    cond.step("after_bonus", "f.value", after=["bonus"], args=("after_bonus", 1))
    cond.step("report", "f.value", after=["score", "bonus"], args=("report", "R"))

    for name, compensating in (("cont", False), ("cont_comp", True)):
        flow = queue.workflow(name, on_failure="continue", compensate_on_continue=compensating)
        flow.step("a", "f.value", args=("a", "A"), compensate="f.undo", cache=True)
        flow.step("bad", "f.boom", args=("bad",), max_retries=0)
        flow.step("after_bad", "f.value", after=["bad"], args=("after_bad", 1))
        flow.step("later", "f.value", after=["after_bad"], args=("later", 1))
        flow.step("b", "f.value", after=["a"], args=("b", "B"))

    children = {"child": ("f.value", ("c1", "C")), "bad_child": ("f.boom", ("c1",)), "slow_child": ("f.slow", ("c1",))}
    for child_name, (task, args) in children.items():
        child = queue.workflow(child_name)
        child.step("c1", task, args=args, max_retries=0, queue="children")
        parent = queue.workflow("parent_" + child_name)
        parent.step("p0", "f.value", args=("p0", 0))
        parent.sub_workflow("sub", child, after=["p0"])
        parent.step("p1", "f.value", after=["sub"], args=("p1", "P"))
    orphan = queue.workflow("parent_missing")
    orphan.sub_workflow("sub", "no_such_workflow")

    cached = queue.workflow("cached")
    cached.step("load", "f.value", args=("load", [1, 2, 3]), cache=True)
    cached.fan_out("each", "f.each", over="load")
    cached.step("total", "f.total", after=["each"])
"""

WORKER = APP + """
import json, sys
queue = Queue(workers=4, **json.loads(sys.argv[1]))
define(queue, sys.argv[2])
queue.run_worker(worker_id=sys.argv[3], queues=["default", "children"])
"""

ENDED = {"completed", "completed_with_failures", "failed", "cancelled", "compensated", "compensation_failed"}

# name: (inputs, run state, node statuses, bodies run (by name), step -> result)
SCENARIOS = {
    "cond": ({"score": ("score", 50)}, "completed",
             {"score": "completed", "bonus": "completed", "after_bonus": "completed", "report": "completed"},
             {"score": 1, "bonus": 1, "after_bonus": 1, "report": 1}, {"bonus": "B", "report": "R"}),
    "cond_false": (None, "completed",
                   {"score": "completed", "bonus": "skipped", "after_bonus": "skipped", "report": "completed"},
                   {"score": 1, "report": 1}, {"report": "R"}),
    "cont": (None, "completed_with_failures",
             {"a": "completed", "bad": "failed", "after_bad": "skipped", "later": "skipped", "b": "completed"},
             {"a": 1, "bad": 1, "b": 1}, {"b": "B"}),
    "cont_comp": (None, "compensated",
                  {"a": "compensated", "bad": "failed", "after_bad": "skipped", "later": "skipped", "b": "completed"},
                  {"a": 1, "bad": 1, "b": 1, "undo:A": 1}, {"b": "B"}),
    "parent_child": (None, "completed", {"p0": "completed", "sub": "completed", "p1": "completed"},
                     {"p0": 1, "c1": 1, "p1": 1}, {"p1": "P"}),
    "parent_bad_child": (None, "failed", {"p0": "completed", "sub": "failed", "p1": "skipped"},
                         {"p0": 1, "c1": 1}, {}),
    "parent_missing": (None, "failed", {"sub": "failed"}, {}, {}),
}


def flow_of(scenario):
    return "cond" if scenario.startswith("cond") else scenario


@pytest.fixture
def queue(store):
    q = Queue(**store.open_args())
    yield q
    context._queue_ref = None


def bodies(log_path):
    return collections.Counter(log_path.read_text().split()) if log_path.exists() else collections.Counter()


def wait_for(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def start_worker(store, tmp_path, log_path, worker_id):
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    with open(tmp_path / f"{worker_id}.log", "w") as err:
        return subprocess.Popen([sys.executable, str(script), json.dumps(store.open_args()), str(log_path),
                                 worker_id], stdout=subprocess.DEVNULL, stderr=err)


def stop(proc):
    proc.kill()  # the slow child's job would hold a graceful stop for its whole sleep
    proc.wait()


def test_conditions_continue_sub_workflows_and_caching_end_to_end(store, queue, tmp_path):
    app = {}
    exec(APP, app)
    # every body run by the worker writes its name in this log
    log_path = tmp_path / "bodies.log"
    app["define"](queue, str(log_path))
    runs = {}
    for scenario, (inputs, *_rest) in SCENARIOS.items():
        runs[scenario] = queue._workflows[flow_of(scenario)].submit(inputs=inputs)
    cancelled = queue._workflows["parent_slow_child"].submit()
    base = queue._workflows["cached"].submit()
    worker = start_worker(store, tmp_path, log_path, "w1")
    try:
        def children_of(run):
            return queue.native.get_child_workflow_runs(run.run_id)

        # the cancelled parent: cancelled once its child runs
        wait_for(lambda: any(c.state == "running" for c in children_of(cancelled))
                 and "slow:c1" in bodies(log_path), 60, "the slow child to start")
        queue.cancel_workflow(cancelled)
        wait_for(lambda: all(run.state in ENDED for run in [*runs.values(), base]), 90, "the scenarios to end")
        for scenario, (_inputs, state, statuses, _bodies, results) in SCENARIOS.items():
            run = runs[scenario]
            assert (scenario, run.state) == (scenario, state), run.error
            assert run.node_statuses() == statuses, scenario
            for step, value in results.items():
                assert run.result(step) == value, (scenario, step)
        assert cancelled.state == "cancelled"
        assert [c.state for c in children_of(cancelled)] == ["cancelled"]
        child_of = {name: children_of(runs[name]) for name in ("parent_child", "parent_bad_child")}
        assert [(c.parent_node_name, c.state) for c in child_of["parent_child"]] == [("sub", "completed")]
        assert [c.state for c in child_of["parent_bad_child"]] == ["failed"]
        assert not children_of(runs["parent_missing"])

        # failures read from the nodes, the run's own error cleared or not
        for name in ("cont", "cont_comp"):
            assert runs[name].failed_step == "bad" and "RuntimeError: bad broke" in runs[name].error
        assert runs["parent_bad_child"].failed_step == "sub"
        assert "ended failed" in runs["parent_bad_child"].error and "c1 broke" in runs["parent_bad_child"].error
        assert "no_such_workflow" in runs["parent_missing"].error
        assert runs["cond"].failed_step is None and runs["cond"].error is None
        # the bodies over all scenarios: every body of a ran step once per run that ran it
        expected = collections.Counter()
        for _inputs, _state, _statuses, ran, _results in SCENARIOS.values():
            expected.update(ran)
        expected.update({"p0": 1, "slow:c1": 1, "load": 1, "each": 3, "total": 1})  # the cancelled parent, the base
        assert bodies(log_path) == expected

        # a result compensated in its run is not taken from it
        same = {"a": queue._serialize_payload(("a", "A"), None)}
        assert set(queue._workflows["cont"]._cache_hits(runs["cont"], same)) == {"a"}
        assert queue._workflows["cont_comp"]._cache_hits(runs["cont_comp"], same) == {}
        # a resubmission against the base: load is not run, its result feeds the fan-out
        assert base.state == "completed" and base.result("total") == 60
        hit = queue._workflows["cached"].submit(base_run=base)
        wait_for(lambda: hit.state in ENDED, 60, "the cached run to end")
        assert hit.state == "completed" and hit.node_statuses()["load"] == "cache_hit"
        assert hit.result("load") == [1, 2, 3] and hit.result("total") == 60
        expected.update({"each": 3, "total": 1})
        assert bodies(log_path) == expected
        # other arguments: not a hit
        changed = queue._workflows["cached"].submit(base_run=base, inputs={"load": ("load", [1, 2])})
        wait_for(lambda: changed.state in ENDED, 60, "the run with changed arguments to end")
        assert changed.node_statuses()["load"] == "completed" and changed.result("total") == 30
        expected.update({"load": 1, "each": 2, "total": 1})
        assert bodies(log_path) == expected
        listed = queue.workflow_runs(name="cond")
        assert {run.run_id for run in listed} == {runs["cond"].run_id, runs["cond_false"].run_id}
        assert [run.run_id for run in queue.workflow_runs(name="cont", state="completed_with_failures")] == [
            runs["cont"].run_id]
        assert listed[0].result("report") == "R"
        # a base whose result is no longer stored: load runs again
        queue.archive_old_jobs(0)
        queue.purge_completed(0)
        miss = queue._workflows["cached"].submit(base_run=base)
        wait_for(lambda: miss.state in ENDED, 60, "the uncached run to end")
        assert miss.state == "completed" and miss.node_statuses()["load"] == "completed"
        assert miss.result("total") == 60
        expected.update({"load": 1, "each": 3, "total": 1})
        assert bodies(log_path) == expected
    finally:
        stop(worker)



def test_approve_and_reject_refuse_what_is_not_a_waiting_gate(queue):
    queue.task("g.step")(lambda: None)
    flow = queue.workflow("gated")
    flow.step("a", "g.step")
    flow.gate("review", after=["a"])
    run = flow.submit()
    for act in (lambda: queue.approve(run, "a"), lambda: queue.reject(run, "review")):
        with pytest.raises(ValueError, match="is pending, not a gate waiting for approval"):
            act()
    with pytest.raises(ValueError, match="has no step 'nope'"):
        queue.approve(run, "nope")
    queue.cancel_workflow(run)
    with pytest.raises(ValueError, match="is cancelled, not running"):
        queue.approve(run, "review")
    with pytest.raises(ValueError, match="has no step"):
        run.result("nope")
    with pytest.raises(ValueError, match="is skipped, not completed"):
        run.result("review")


# A worker whose tracker is SIGKILLed the moment it calls the native method
# argv[4] for the step argv[5]: right after submitting a sub-workflow's child
# run and before recording its step running, or right before writing a
# condition's skip.
DIES_AT = APP + """
import json, os, signal, sys

import tarvel.workflows as workflows


class Dying:
    def __init__(self, native):
        self.native = native

    def __getattr__(self, name):
        method = getattr(self.native, name)
        if name != sys.argv[4]:
            return method

        def call(run_id, node_name, *args, **kwargs):
            if sys.argv[5] in (node_name if isinstance(node_name, list) else [node_name]):
                os.kill(os.getpid(), signal.SIGKILL)
            return method(run_id, node_name, *args, **kwargs)

        return call


class DiesAt(workflows.WorkflowTracker):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._native = Dying(self._native)


workflows.WorkflowTracker = DiesAt
queue = Queue(workers=2, **json.loads(sys.argv[1]))
define(queue, sys.argv[2])
# The victim takes no child step: the child run's step waits for the fresh
# worker, so the kill never leaves it in flight (its loss would fail the
# child, which has no retries).
queue.run_worker(worker_id=sys.argv[3], queues=["default"])
"""


@pytest.mark.parametrize("flow_name, dies_at, node, statuses, ran", [
    ("parent_child", "set_workflow_nodes_running", "sub", {"p0": "completed", "sub": "completed", "p1": "completed"},
     {"p0": 1, "c1": 1, "p1": 1}),
    ("cond", "skip_workflow_node", "bonus",
     {"score": "completed", "bonus": "skipped", "after_bonus": "skipped", "report": "completed"},
     {"score": 1, "report": 1}),
])
def test_a_fresh_worker_finishes_a_run_whose_tracker_was_killed(store, queue, tmp_path, flow_name, dies_at, node,
                                                                 statuses, ran):
    app = {}
    exec(APP, app)
    log_path = tmp_path / "bodies.log"
    app["define"](queue, str(log_path))
    run = queue._workflows[flow_name].submit()
    script = tmp_path / "victim.py"
    script.write_text(DIES_AT)
    with open(tmp_path / "victim.log", "w") as err:
        victim = subprocess.Popen([sys.executable, str(script), json.dumps(store.open_args()), str(log_path),
                                   "victim", dies_at, node], stdout=subprocess.DEVNULL, stderr=err)
    assert victim.wait(timeout=90) == -9, (tmp_path / "victim.log").read_text()[-2000:]
    assert run.state == "running"
    # what the victim's lease and heartbeat would show once they ran out
    for flow in queue._workflows.values():
        if queue.get_lock_info(tracker_lock(flow)) is not None:
            store.set_lock_expiry(tracker_lock(flow), 0)
    store.set_worker_heartbeat("victim", 0)
    worker = start_worker(store, tmp_path, log_path, "fresh")
    try:
        wait_for(lambda: run.state in ENDED, 90, "the fresh worker to finish the run")
    finally:
        stop(worker)
    assert (run.state, run.node_statuses()) == ("completed", statuses)
    assert bodies(log_path) == ran  # each body once; the child run submitted once
    assert len(queue.native.get_child_workflow_runs(run.run_id)) == (1 if flow_name == "parent_child" else 0)


def test_definitions_store_the_new_settings_and_refuse_bad_ones(queue):
    queue.task("d.t")(lambda: None)
    queue.workflow_condition("holds")(lambda results: True)
    child = queue.workflow("d.child")
    child.step("x", "d.t")
    flow = queue.workflow("d.parent", on_failure="continue", compensate_on_continue=True)
    flow.step("a", "d.t", cache=True)
    flow.step("b", "d.t", after=["a"], condition="holds")
    flow.sub_workflow("c", child, after=["a"])
    flow.step("d", "d.t", after=["a"])
    meta = json.loads(flow.build()[1])
    assert (meta["a"]["cache"], meta["b"]["condition"], meta["c"]["sub_workflow"]) == ("result", "holds", "d.child")
    assert flow._deferred() == ["b", "c"]  # d, after plain a only, is enqueued at submission
    for bad, error, text in [
            (lambda: queue.workflow("w", on_failure="retry"), ValueError, "on_failure"),
            (lambda: queue.workflow("w", compensate_on_continue=True), ValueError, "continue"),
            (lambda: flow.step("e", "d.t", condition=lambda results: True), TypeError, "workflow_condition"),
            (lambda: flow.sub_workflow("e", flow), ValueError, "itself")]:
        with pytest.raises(error, match=text):
            bad()
