"""Workflows driven end to end by run_worker and its tracker: plain graphs,
fan-out, gates, compensation and cancellation, on every store."""
import logging
import threading
import time

import pytest

from tarvel import Queue, _tarvel, context
from tarvel.workflows import Workflow, WorkflowTracker, tracker_lock
from test_run_worker import run_until

# The node and run transitions the tracker calls; the tests that drive runs
# wait for them.
drives_runs = pytest.mark.skipif(not hasattr(_tarvel.PyQueue, "mark_workflow_node_result"),
                                 reason="the workflow transition methods are not built yet")

FINISHED = {"completed", "failed", "cancelled", "compensated", "compensation_failed"}


@pytest.fixture
def queue(store):
    q = Queue(workers=4, **store.open_args())
    yield q
    context._queue_ref = None


def state(queue, run):
    return queue.workflow_status(run).state


def nodes(queue, run):
    return {node.node_name: node for node in queue.native.get_workflow_run_detail(run.run_id)[1]}


def statuses(queue, run):
    return {name: node.status for name, node in nodes(queue, run).items()}


def run_to_end(queue, *runs, timeout=60.0, also=lambda: True, states=FINISHED):
    run_until(queue, lambda: also() and all(state(queue, run) in states for run in runs), timeout=timeout)


def test_definitions_carry_gates_fan_outs_and_compensations_and_defer_what_the_tracker_makes(queue):
    import json
    flow = queue.workflow("shape")
    flow.step("a", "t.a", compensate="t.undo")
    flow.fan_out("f", "t.f", over="a", args=(1,))
    flow.gate("g", after=["a"])
    flow.step("b", "t.b", after=["a"])
    flow.step("c", "t.c", after=["b", "g"], args=("c",))
    meta = json.loads(flow.build()[1])
    assert meta["a"] == {"task_name": "t.a", "compensate": "t.undo"}
    assert meta["f"] == {"task_name": "t.f", "fan_out": "a"} and meta["g"]["gate"] == "approval"
    for bad, text in [(lambda: flow.step("b", "t.b"), "already"), (lambda: flow.gate("x", after=["nope"]), "nope"),
                      (lambda: flow.fan_out("y", "t.f", over="nope"), "nope"),
                      (lambda: flow.step("z[0]", "t.z"), "may not contain")]:
        with pytest.raises(ValueError, match=text):
            bad()

    run = flow.submit(params={"p": 1})
    found = nodes(queue, run)
    assert {name for name, node in found.items() if node.job_id} == {"a", "b"}
    assert {node.status for node in found.values()} == {"pending"}
    params = json.loads(queue.native.get_workflow_run_detail(run.run_id)[0].params)
    assert params["params"] == '{"p": 1}' and set(params["tarvel_deferred_payloads"]) == {"f", "c"}
    flow.step("late", "t.late", after=["b"])  # a step added after a build is in the next one
    assert json.loads(flow.build()[1])["late"] == {"task_name": "t.late"}


@drives_runs
def test_a_diamond_and_a_fan_out_into_a_step_receiving_the_results(queue):
    seen = []
    queue.task("wf.source")(lambda n: list(range(n)))
    queue.task("wf.square")(lambda item, offset: item * item + offset)
    queue.task("wf.total")(lambda results, label: seen.append((label, results)) or sum(results))
    queue.task("wf.mark")(lambda name: seen.append(name))

    diamond = queue.workflow("diamond")
    diamond.step("a", "wf.mark", args=("a",))
    diamond.step("b", "wf.mark", after=["a"], args=("b",))
    diamond.step("c", "wf.mark", after=["a"], args=("c",))
    diamond.step("d", "wf.mark", after=["b", "c"], args=("d",))

    fan = queue.workflow("fan")
    fan.step("source", "wf.source", args=(100,))
    fan.fan_out("sq", "wf.square", over="source", args=(1,))
    fan.step("total", "wf.total", after=["sq"], args=("sum",))

    diamond_run = diamond.submit()
    fan_run = fan.submit()
    run_to_end(queue, diamond_run, fan_run)

    assert state(queue, diamond_run) == "completed"
    assert set(statuses(queue, diamond_run).values()) == {"completed"}
    assert seen.index("a") < seen.index("b") < seen.index("d") and seen.index("c") < seen.index("d")

    assert state(queue, fan_run) == "completed"
    fan_nodes = nodes(queue, fan_run)
    assert len(fan_nodes) == 103 and {node.status for node in fan_nodes.values()} == {"completed"}
    assert fan_nodes["sq"].fan_out_count == 100
    assert ("sum", [i * i + 1 for i in range(100)]) in seen
    assert queue.result(fan_nodes["total"].job_id) == sum(i * i + 1 for i in range(100))


@drives_runs
def test_an_empty_fan_out_completes_and_the_next_step_gets_an_empty_list(queue):
    got = []
    queue.task("wf.none")(lambda: [])
    queue.task("wf.each")(lambda item: item)
    queue.task("wf.after")(lambda results: got.append(results))
    flow = queue.workflow("empty")
    flow.step("src", "wf.none")
    flow.fan_out("each", "wf.each", over="src")
    flow.step("after", "wf.after", after=["each"])
    run = flow.submit()
    run_to_end(queue, run)
    assert state(queue, run) == "completed" and got == [[]]


@drives_runs
def test_gates_approved_and_rejected(queue):
    ran = []
    queue.task("wf.step")(lambda name: ran.append(name))
    flow = queue.workflow("gated")
    flow.step("a", "wf.step", args=("a",))
    flow.gate("review", after=["a"])
    flow.step("b", "wf.step", after=["review"], args=("b",))
    approved, rejected = flow.submit(), flow.submit()

    def decide():
        waiting = [run for run in (approved, rejected) if statuses(queue, run)["review"] == "waiting_approval"]
        for run in waiting:
            if run is approved:
                queue.approve(run, "review")
            else:
                queue.reject(run.run_id, "review", reason="not today")
        return True

    run_to_end(queue, approved, rejected, also=decide)
    assert state(queue, approved) == "completed"
    assert statuses(queue, approved) == {"a": "completed", "review": "completed", "b": "completed"}
    assert state(queue, rejected) == "failed"
    assert statuses(queue, rejected) == {"a": "completed", "review": "failed", "b": "skipped"}
    assert nodes(queue, rejected)["review"].error == "not today"
    assert ran.count("b") == 1


@drives_runs
@pytest.mark.parametrize("undo_fails", [False, True])
def test_a_failing_step_compensates_the_completed_ones_latest_first(queue, undo_fails):
    undone = []
    queue.task("wf.do")(lambda name: name.upper())

    def undo(result):
        undone.append(result)
        if undo_fails and result == "A":
            raise RuntimeError("cannot undo A")

    def boom():
        raise RuntimeError("boom")

    queue.task("wf.undo", max_retries=0)(undo)
    queue.task("wf.boom", max_retries=0)(boom)
    flow = queue.workflow("saga")
    flow.step("a", "wf.do", args=("a",), compensate="wf.undo")
    flow.step("b", "wf.do", after=["a"], args=("b",), compensate="wf.undo")
    flow.step("plain", "wf.do", after=["a"], args=("plain",))
    flow.step("c", "wf.boom", after=["b", "plain"], max_retries=0)
    flow.step("d", "wf.do", after=["c"], args=("d",), compensate="wf.undo")
    run = flow.submit()
    # Not "failed": the run passes through it on its way to compensating.
    run_to_end(queue, run, states={"compensated", "compensation_failed"})

    assert undone == ["B", "A"]
    found = nodes(queue, run)
    assert found["c"].status == "failed" and found["d"].status == "skipped"
    assert found["plain"].status == "completed" and found["plain"].compensation_job_id is None
    assert found["b"].status == "compensated" and found["b"].compensation_job_id is not None
    if undo_fails:
        assert state(queue, run) == "compensation_failed"
        assert found["a"].status == "compensation_failed" and "cannot undo A" in found["a"].compensation_error
        assert "cannot undo A" in queue.workflow_status(run).error
    else:
        assert state(queue, run) == "compensated" and found["a"].status == "compensated"
        assert found["a"].compensation_started_at >= found["b"].compensation_completed_at


@drives_runs
def test_cancelling_a_running_run_cancels_its_pending_jobs_and_descendant_runs(queue):
    started, release = threading.Event(), threading.Event()

    def slow():
        started.set()
        release.wait(30)
        return "done"

    queue.task("wf.slow")(slow)
    queue.task("wf.quick")(lambda: None)
    flow = queue.workflow("cancel")
    flow.step("a", "wf.slow")
    flow.step("b", "wf.quick", after=["a"])
    run = flow.submit()
    # A sub-workflow run the tracker does not drive (its workflow is not registered here).
    dag, meta = Workflow(queue, "sub").step("x", "wf.quick").step("y", "wf.quick", after=["x"]).build()
    child = queue.native.submit_workflow("sub", 1, dag, meta, {"x": b"", "y": b""}, parent_run_id=run.run_id,
                                         deferred_node_names=["x", "y"])
    b_job = nodes(queue, run)["b"].job_id

    def cancel_once_started():
        if started.is_set() and state(queue, run) == "running" and statuses(queue, run)["a"] == "running":
            queue.cancel_workflow(run)
            release.set()
        return queue.get_job(nodes(queue, run)["a"].job_id).status == "complete"

    run_until(queue, cancel_once_started, timeout=60)
    assert state(queue, run) == "cancelled"
    assert statuses(queue, run) == {"a": "running", "b": "skipped"}
    assert queue.get_job(b_job).status == "cancelled"
    assert queue.workflow_status(child.run_id).state == "cancelled"
    assert set(statuses(queue, child).values()) == {"skipped"}


@drives_runs
def test_a_run_cancelled_during_a_pass_keeps_the_nodes_its_cancellation_skipped(queue):
    # The pass reads the run while it is running; the run is cancelled before
    # the pass reads the step's job, which the cancellation cancelled. The
    # node stays skipped: the cancelled job is not recorded as a failure.
    queue.task("wf.quick")(lambda: None)
    flow = queue.workflow("cancelled-mid-pass")
    flow.step("a", "wf.quick")
    run = flow.submit()
    tracker = WorkflowTracker(queue)
    native = tracker._native

    class CancelAfterFirstRunRead:
        cancelled = False

        def __getattr__(self, name):
            return getattr(native, name)

        def get_workflow_run_detail(self, run_id):
            detail = native.get_workflow_run_detail(run_id)
            if not self.cancelled:
                self.cancelled = True
                queue.cancel_workflow(run)
            return detail

    tracker._native = CancelAfterFirstRunRead()
    tracker.run_once()
    assert state(queue, run) == "cancelled"
    assert statuses(queue, run) == {"a": "skipped"}
    assert queue.get_job(nodes(queue, run)["a"].job_id).status == "cancelled"


@drives_runs
@pytest.mark.parametrize("last_end", ["complete", "dead"])
def test_a_run_cancelled_before_a_pass_drives_it_from_its_kept_view_stays_cancelled(store, queue, last_end):
    # The pass starts the run from the view the last pass kept; the run is
    # cancelled after the pass listed it, while both steps' jobs were under
    # way (so the cancellation skips their nodes and leaves the jobs to end).
    # Their ends are recorded from that view, and decide an end of the run
    # that must not be written over the cancellation.
    queue.task("wf.quick")(lambda: None)
    flow = queue.workflow("cancelled-from-view")
    flow.step("a", "wf.quick")
    flow.step("b", "wf.quick")
    run = flow.submit()
    tracker = WorkflowTracker(queue)
    assert tracker.run_once() == 1 and run.run_id in tracker._views
    jobs = {name: node.job_id for name, node in nodes(queue, run).items()}
    for job in jobs.values():
        store.update_job(job, status="running")
    drive = tracker._drive_run

    def cancelled_first(flow, run_id):
        queue.cancel_workflow(run)
        store.update_job(jobs["a"], status="complete")
        store.update_job(jobs["b"], status=last_end, error="boom" if last_end == "dead" else None)
        return drive(flow, run_id)

    tracker._drive_run = cancelled_first
    cancelled = queue.native.get_workflow_run_detail(run.run_id)[0]
    assert tracker.run_once() == 0
    after = queue.native.get_workflow_run_detail(run.run_id)[0]
    assert (after.state, after.error) == ("cancelled", None)
    assert after.completed_at is not None
    assert cancelled.state == "running"
    assert statuses(queue, run) == {"a": "skipped", "b": "skipped"}
    assert tracker.run_once() == 0 and state(queue, run) == "cancelled"


@drives_runs
def test_a_run_cancelled_before_a_pass_drives_it_from_its_kept_view_starts_no_step(store, queue):
    # As above, with a fan-out: its children's ends, recorded from the kept
    # view, end the fan-out and would start the step after it; the run,
    # cancelled meanwhile, makes no job for that step.
    import cloudpickle

    queue.task("wf.source")(lambda: [1, 2])
    queue.task("wf.item")(lambda item: item)
    queue.task("wf.gather")(lambda results: results)
    flow = queue.workflow("cancelled-fan-out")
    flow.step("src", "wf.source")
    flow.fan_out("f", "wf.item", over="src")
    flow.step("c", "wf.gather", after=["f"])
    run = flow.submit()
    store.update_job(nodes(queue, run)["src"].job_id, status="complete", result=cloudpickle.dumps([1, 2]))
    tracker = WorkflowTracker(queue)
    assert tracker.run_once() == 1 and run.run_id in tracker._views
    children = [node.job_id for name, node in nodes(queue, run).items() if name.startswith("f[")]
    assert len(children) == 2
    for job in children:
        store.update_job(job, status="running")
    drive = tracker._drive_run

    def cancelled_first(flow, run_id):
        queue.cancel_workflow(run)
        for job in children:
            store.update_job(job, status="complete", result=cloudpickle.dumps(1))
        return drive(flow, run_id)

    tracker._drive_run = cancelled_first
    jobs = store.count_jobs()
    tracker.run_once()
    assert state(queue, run) == "cancelled"
    assert nodes(queue, run)["c"].job_id is None and store.count_jobs() == jobs == 3
    assert {name: value for name, value in statuses(queue, run).items() if name != "f"} == {
        "src": "completed", "f[0]": "skipped", "f[1]": "skipped", "c": "skipped"}


@drives_runs
@pytest.mark.parametrize("first_app, second_app, shared", [
    (("shop", "locked"), ("shop", "locked"), True),    # the same workflow, another worker: one of them drives
    (("shop", "locked"), ("other", "locked"), False),  # the same app in another namespace drives its own runs
    (("shop", "locked"), ("shop", "audit"), False),    # another program's workflow in the same namespace
    # A queue without a namespace reads every namespace's runs, but drives
    # only the runs stored without one.
    ((None, "locked"), ("shop", "locked"), False),
])
def test_run_once_acts_only_for_the_lock_holder(store, first_app, second_app, shared, monkeypatch):
    import tarvel.workflows as workflows

    monkeypatch.setattr(workflows, "LOCK_RETRY_S", 0.0)  # a tracker tries a lock held elsewhere at every pass

    def app(namespace, name):
        queue = Queue(namespace=namespace, **store.open_args())
        queue.task("wf.quick")(lambda: 1)
        flow = queue.workflow(name)
        flow.step("a", "wf.quick")
        flow.gate("g", after=["a"])
        return queue, flow

    (one_queue, one_flow), (two_queue, two_flow) = app(*first_app), app(*second_app)
    runs = [one_flow.submit(), two_flow.submit()]
    first, second = WorkflowTracker(one_queue, owner="one"), WorkflowTracker(two_queue, owner="two")
    try:
        for queue, run in zip((one_queue, two_queue), runs):
            run_until(queue, lambda: queue.get_job(nodes(queue, run)["a"].job_id).status == "complete")
    finally:
        context._queue_ref = None
    assert first.run_once() == (2 if shared else 1)
    assert second.run_once() == (None if shared else 1)
    for queue, run in zip((one_queue, two_queue), runs):
        assert statuses(queue, run) == {"a": "completed", "g": "waiting_approval"}
        queue.approve(run, "g")
    assert second.run_once() == (None if shared else 0)
    assert state(two_queue, runs[1]) == ("running" if shared else "completed")
    assert first.run_once() == 0 and state(one_queue, runs[0]) == state(two_queue, runs[1]) == "completed"
    first.release()
    assert second.run_once() == 0
    assert one_queue.get_lock_info(tracker_lock(two_flow))["owner_id"] == "two"
    given_up = one_queue.get_lock_info(tracker_lock(one_flow))  # by "one": the same lock, else its own
    assert (given_up and given_up["owner_id"]) == ("two" if shared else None)


@drives_runs
def test_a_tracker_that_takes_the_lock_again_reads_its_runs_whole(queue):
    # Tracker "one" keeps its view of a run that waits on step a's job, then
    # gives the lock up. Another tracker (the worker's) records a and makes
    # b's job (on a queue no worker serves). When "one" takes the lock again
    # its kept view (a open, b without a job) no longer stands: it reads the
    # run and makes no second job for b.
    queue.task("wf.quick")(lambda: 1)
    queue.workflow_condition("always")(lambda results: True)
    flow = queue.workflow("taken-over")
    flow.step("a", "wf.quick")
    flow.step("b", "wf.quick", after=["a"], queue="parked", condition="always")
    run = flow.submit()
    first = WorkflowTracker(queue, owner="one")
    assert first.run_once() == 1 and run.run_id in first._views
    first.release()
    run_until(queue, lambda: nodes(queue, run)["b"].job_id is not None)
    made = nodes(queue, run)["b"].job_id
    assert first.run_once() == 1
    assert nodes(queue, run)["b"].job_id == made and queue.native.count_pending_by_queue("parked") == 1


KILLED_APP = """
import time

from tarvel import Queue, context


def define(queue, runs=None, fail_first=False):
    queue.task("k.source")(lambda n: list(range(n)))

    def child(item):
        time.sleep(0.05)
        # fail_first: every third child's first attempt fails (its job goes back to pending)
        if fail_first and item % 3 == 0 and context.current_job().retry_count == 0:
            raise RuntimeError("a first attempt fails")
        if runs:  # a line per run of the body that succeeded
            with open(runs, "a") as f:
                f.write(f"{item}\\n")
        return item

    queue.task("k.child", retry_backoff=0.0)(child)
    queue.task("k.sum")(lambda results: sum(results))
    flow = queue.workflow("killed")
    flow.step("source", "k.source", args=(40,))
    flow.fan_out("each", "k.child", over="source", max_retries=10)
    flow.step("sum", "k.sum", after=["each"])
    return flow
"""

KILLED_WORKER = KILLED_APP + """
import json, sys
queue = Queue(workers=2, scheduler_reap_interval=5, **json.loads(sys.argv[1]))
define(queue)
queue.run_worker(worker_id=sys.argv[2])
"""


@drives_runs
def test_a_second_worker_finishes_a_run_after_the_first_is_killed(store, tmp_path):
    import json
    import subprocess
    import sys

    script = tmp_path / "worker.py"
    script.write_text(KILLED_WORKER)
    app = {}
    exec(KILLED_APP, app)
    queue = Queue(workers=2, scheduler_reap_interval=5, **store.open_args())
    run = app["define"](queue).submit()
    with open(tmp_path / "victim.log", "w") as log:
        victim = subprocess.Popen([sys.executable, str(script), json.dumps(store.open_args()), "victim"],
                                  stdout=subprocess.DEVNULL, stderr=log)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            done = [node for name, node in nodes(queue, run).items() if name.startswith("each[")
                    and node.status == "completed"]
            if len(done) >= 5:
                break
            time.sleep(0.02)
        assert len(done) >= 5, (tmp_path / "victim.log").read_text()[-2000:]
    finally:
        victim.kill()
        victim.wait()
    store.set_worker_heartbeat("victim", 0)  # its claims are taken over at the next reap pass
    assert state(queue, run) == "running"

    try:
        run_to_end(queue, run, timeout=90)
    finally:
        context._queue_ref = None
    found = nodes(queue, run)
    assert state(queue, run) == "completed", {name: node.status for name, node in found.items()}
    assert len(found) == 43 and {node.status for node in found.values()} == {"completed"}
    assert queue.result(found["sum"].job_id) == sum(range(40))


@drives_runs
def test_two_workers_share_the_jobs_and_one_tracker_drives_the_runs(store, tmp_path):
    import json
    import subprocess
    import sys

    script = tmp_path / "worker.py"
    script.write_text(KILLED_WORKER)
    app = {}
    exec(KILLED_APP, app)
    queue = Queue(**store.open_args())
    flow = app["define"](queue)
    runs = [flow.submit() for _ in range(3)]
    workers = {}
    for wid in ("w1", "w2"):
        with open(tmp_path / f"{wid}.log", "w") as log:
            workers[wid] = subprocess.Popen([sys.executable, str(script), json.dumps(store.open_args()), wid],
                                            stdout=subprocess.DEVNULL, stderr=log)
    owners = set()
    try:
        deadline = time.monotonic() + 60
        while any(state(queue, run) == "running" for run in runs) and time.monotonic() < deadline:
            lock = queue.get_lock_info(tracker_lock(flow))
            if lock is not None:
                owners.add(lock["owner_id"])
            time.sleep(0.02)
    finally:
        for proc in workers.values():
            proc.terminate()
        for proc in workers.values():
            proc.wait(timeout=60)
    assert len(owners) == 1 and owners <= {"w1", "w2"}
    for run in runs:
        found = nodes(queue, run)
        assert state(queue, run) == "completed" and len(found) == 43
        assert {node.status for node in found.values()} == {"completed"}
        assert queue.result(found["sum"].job_id) == sum(range(40))


ONE_STEP_WORKER = """
import json, sys
from tarvel import Queue
args, namespace, name, worker_id = json.loads(sys.argv[1]), sys.argv[2] or None, sys.argv[3], sys.argv[4]
queue = Queue(workers=2, namespace=namespace, **args)
queue.task("one." + name)(lambda: name)
queue.workflow(name).step("only", "one." + name, queue=name)
queue.run_worker(worker_id=worker_id, queues=[name])
"""


@drives_runs
@pytest.mark.parametrize("apps", [
    [("a", "orders"), ("b", "billing")],  # two apps, each in a namespace of its own
    [("a", "orders"), ("b", "orders")],   # one app in two namespaces
    [("", "orders"), ("", "billing")],    # two programs sharing the store's jobs
])
def test_each_program_drives_the_workflows_it_defines(store, tmp_path, apps):
    import json
    import subprocess
    import sys

    script = tmp_path / "worker.py"
    script.write_text(ONE_STEP_WORKER)
    runs = []
    for namespace, name in apps:
        queue = Queue(namespace=namespace or None, **store.open_args())
        queue.task("one." + name)(lambda: None)
        flow = queue.workflow(name)
        flow.step("only", "one." + name, queue=name)
        runs.append((queue, flow.submit()))
    workers = []
    try:
        for i, (namespace, name) in enumerate(apps):
            with open(tmp_path / f"w{i}.log", "w") as log:
                workers.append(subprocess.Popen(
                    [sys.executable, str(script), json.dumps(store.open_args()), namespace, name, f"w{i}"],
                    stdout=subprocess.DEVNULL, stderr=log))
        deadline = time.monotonic() + 60
        while any(state(queue, run) == "running" for queue, run in runs) and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        for proc in workers:
            proc.terminate()
        for proc in workers:
            proc.wait(timeout=60)
    for (queue, run), (_, name) in zip(runs, apps):
        assert state(queue, run) == "completed" and run.result("only") == name


SAGA_APP = """
from tarvel import Queue


def define(queue, undone_path):
    queue.task("s.do")(lambda name: name.upper())

    def undo(result):
        with open(undone_path, "a") as undone:
            undone.write(result + "\\n")

    def boom():
        raise RuntimeError("boom")

    queue.task("s.undo", max_retries=0)(undo)
    queue.task("s.boom", max_retries=0)(boom)
    flow = queue.workflow("saga-crash")
    flow.step("a", "s.do", args=("a",), compensate="s.undo")
    flow.step("b", "s.do", after=["a"], args=("b",), compensate="s.undo")
    flow.step("c", "s.boom", after=["b"], max_retries=0)
    return flow
"""

# A worker whose tracker is SIGKILLed the moment it would set a run it has
# just finalized as failed compensating.
DIES_BEFORE_COMPENSATING = SAGA_APP + """
import json, os, signal, sys

import tarvel.workflows as workflows


class Dying:
    def __init__(self, native):
        self.native = native

    def __getattr__(self, name):
        if name == "set_workflow_run_compensating":
            os.kill(os.getpid(), signal.SIGKILL)
        return getattr(self.native, name)


class DiesBeforeCompensating(workflows.WorkflowTracker):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._native = Dying(self._native)


workflows.WorkflowTracker = DiesBeforeCompensating
queue = Queue(workers=2, scheduler_reap_interval=5, **json.loads(sys.argv[1]))
define(queue, sys.argv[2])
queue.run_worker(worker_id="victim")
"""


@drives_runs
def test_a_run_left_failed_by_a_tracker_killed_before_compensating_is_compensated_once(sql_store, tmp_path):
    import json
    import signal
    import subprocess
    import sys

    script = tmp_path / "victim.py"
    script.write_text(DIES_BEFORE_COMPENSATING)
    undone = tmp_path / "undone.txt"
    undone.touch()
    app = {}
    exec(SAGA_APP, app)
    queue = Queue(workers=2, scheduler_reap_interval=5, **sql_store.open_args())
    flow = app["define"](queue, str(undone))
    runs = []
    try:
        for round_ in range(6):
            batch = [flow.submit(inputs={step: (f"{round_}.{i}.{step}",) for step in "ab"}) for i in range(2)]
            runs += batch
            with open(tmp_path / "victim.log", "w") as log:
                victim = subprocess.Popen([sys.executable, str(script), json.dumps(sql_store.open_args()),
                                           str(undone)], stdout=subprocess.DEVNULL, stderr=log)
            assert victim.wait(timeout=90) == -signal.SIGKILL, (tmp_path / "victim.log").read_text()[-2000:]
            # It died between the two calls: one run failed, its completed steps not compensated.
            left = [run for run in batch if state(queue, run) == "failed"]
            assert len(left) == 1 and statuses(queue, left[0]) == {"a": "completed", "b": "completed",
                                                                   "c": "failed"}
            # What its lease and heartbeat would show once they ran out.
            sql_store.set_lock_expiry(tracker_lock(flow), 0)
            sql_store.set_worker_heartbeat("victim", 0)
            run_to_end(queue, *batch, timeout=90, states={"compensated"})
    finally:
        context._queue_ref = None

    for run in runs:
        assert state(queue, run) == "compensated"
        assert statuses(queue, run) == {"a": "compensated", "b": "compensated", "c": "failed"}
    lines = undone.read_text().split()
    expected = [f"{r}.{i}.{step}".upper() for r in range(6) for i in range(2) for step in "ab"]
    assert sorted(lines) == sorted(expected)  # each compensation ran exactly once


class _Calls:
    """A queue's native methods, with `before[name]` run ahead of the call."""

    def __init__(self, native, **before):
        self.native = native
        self.before = before

    def __getattr__(self, name):
        method = getattr(self.native, name)
        hook = self.before.get(name)
        if hook is None:
            return method

        def call(*args, **kwargs):
            hook(*args, **kwargs)
            return method(*args, **kwargs)

        return call



def _run_jobs(sql_store, job_ids, **tasks):
    """Runs jobs until those given are complete, with a worker of a queue that
    has no workflows (so no tracker of its own)."""
    worker = Queue(workers=2, **sql_store.open_args())
    for name, body in tasks.items():
        worker.task(name)(body)
    try:
        run_until(worker, lambda: all(worker.get_job(job).status == "complete" for job in job_ids))
    finally:
        context._queue_ref = None


@drives_runs
def test_a_pass_that_outlasts_the_lease_keeps_the_lock(sql_store, monkeypatch):
    import tarvel.workflows as workflows

    monkeypatch.setattr(workflows, "TRACKER_LOCK_TTL_MS", 1500)
    monkeypatch.setattr(workflows, "LOCK_RENEW_S", 0.2)
    queue = Queue(**sql_store.open_args())
    flow = queue.workflow("slow-pass")
    flow.step("src", "sp.src")
    flow.fan_out("each", "sp.each", over="src")
    run = flow.submit()
    _run_jobs(sql_store, [nodes(queue, run)["src"].job_id], **{"sp.src": lambda: [1, 2, 3]})

    expanding = threading.Event()

    def stall(*args, **kwargs):
        expanding.set()
        time.sleep(3.0)

    slow = WorkflowTracker(queue, owner="slow")
    slow._native = _Calls(queue.native, expand_fan_out=stall)
    other = WorkflowTracker(queue, owner="other")
    passes = threading.Thread(target=slow.run_once)
    passes.start()
    assert expanding.wait(60)  # the slow pass holds the lock and is under way
    seen = []
    while passes.is_alive():
        seen.append(other.run_once())
        time.sleep(0.05)
    passes.join()
    assert set(seen) == {None}  # the other never took the lock over mid-pass
    found = nodes(queue, run)
    children = sorted(name for name in found if name.startswith("each["))
    assert children == ["each[0]", "each[1]", "each[2]"] and found["each"].fan_out_count == 3
    assert all(found[name].job_id for name in children)


@drives_runs
def test_a_lock_lost_during_a_pass_leaves_that_workflows_runs_and_no_other(store, queue, monkeypatch):
    import tarvel.workflows as workflows

    monkeypatch.setattr(workflows, "LOCK_RENEW_S", 0.2)
    flows = {name: queue.workflow(name) for name in ("lost", "kept")}
    for flow in flows.values():
        flow.gate("g", after=[])
    runs = {name: [flow.submit() for _ in range(2 if name == "lost" else 1)] for name, flow in flows.items()}
    tracker = WorkflowTracker(queue, owner="slow")
    lost = tracker_lock(flows["lost"])

    def taken_over_at_first_read(run_id):
        if queue.get_lock_info(lost)["owner_id"] == "slow":
            store.set_lock_expiry(lost, 0)
            assert queue.acquire_lock(lost, "thief", 60000)
            deadline = time.monotonic() + 30
            while "lost" not in tracker._lost and time.monotonic() < deadline:  # the next extension fails
                time.sleep(0.01)

    tracker._native = _Calls(queue.native, get_workflow_run_detail=taken_over_at_first_read)
    tracker.run_once()
    driven = {name: sorted(statuses(queue, run)["g"] for run in found) for name, found in runs.items()}
    assert driven == {"lost": ["pending", "waiting_approval"], "kept": ["waiting_approval"]}
    assert queue.get_lock_info(lost)["owner_id"] == "thief"
    assert queue.get_lock_info(tracker_lock(flows["kept"]))["owner_id"] == "slow"


@drives_runs
def test_a_run_cancelled_after_the_listing_is_left_cancelled(sql_store):
    queue = Queue(**sql_store.open_args())
    flow = queue.workflow("cancel-mid-pass")
    flow.step("a", "cm.a")
    flow.gate("g", after=["a"])
    flow.step("b", "cm.b", after=["g"])
    runs = [flow.submit() for _ in range(2)]
    _run_jobs(sql_store, [nodes(queue, run)["a"].job_id for run in runs], **{"cm.a": lambda: 1})

    tracker = WorkflowTracker(queue)
    cancelled = []

    def cancel_first_read(run_id):
        if not cancelled:  # the user's cancel lands between the listing and the tracker's read
            cancelled.append(run_id)
            queue.cancel_workflow(run_id)

    tracker._native = _Calls(queue.native, get_workflow_run_detail=cancel_first_read)
    tracker.run_once()
    for run in runs:
        if run.run_id in cancelled:
            assert state(queue, run) == "cancelled"
            assert statuses(queue, run) == {"a": "skipped", "g": "skipped", "b": "skipped"}
        else:
            assert state(queue, run) == "running"
            assert statuses(queue, run) == {"a": "completed", "g": "waiting_approval", "b": "pending"}


@drives_runs
def test_a_sub_workflow_started_as_its_run_is_cancelled_is_cancelled_with_it(store):
    # The cancellation lands after the pass read the run and before it
    # submits the child run: the cancellation found no child to cancel and
    # skipped the step, which the pass must not set running again.
    queue = Queue(**store.open_args())
    child = queue.workflow("late-child")
    child.step("c", "lc.c")
    parent = queue.workflow("late-parent")
    parent.sub_workflow("sub", child)
    run = parent.submit()
    tracker = WorkflowTracker(queue)
    cancelled = []

    def cancel_before_the_child_is_looked_for(run_id):
        if not cancelled:
            cancelled.append(run_id)
            queue.cancel_workflow(run_id)

    tracker._native = _Calls(queue.native, get_child_workflow_runs=cancel_before_the_child_is_looked_for)
    tracker.run_once()
    assert cancelled == [run.run_id]
    assert state(queue, run) == "cancelled" and statuses(queue, run) == {"sub": "skipped"}
    [child_run] = queue.native.get_child_workflow_runs(run.run_id)
    assert child_run.state == "cancelled"
    [child_node] = queue.native.get_workflow_run_detail(child_run.id)[1]
    assert child_node.status == "skipped" and queue.get_job(child_node.job_id).status == "cancelled"


@drives_runs
def test_a_lasting_failure_on_a_run_is_logged_once_not_every_pass(sql_store, caplog):
    import json

    queue = Queue(**sql_store.open_args())
    flow = queue.workflow("bad-input")
    flow.gate("g", after=[])
    flow.step("after", "bi.after", after=["g"], args=(1,))
    run = flow.submit()
    params = json.loads(queue.native.get_workflow_run_detail(run.run_id)[0].params)
    params["tarvel_deferred_payloads"]["after"] = "bm90IGEgcGlja2xl"  # not a pickle
    sql_store.query(f"UPDATE workflow_runs SET params = '{json.dumps(params)}' WHERE id = '{run.run_id}'")
    tracker = WorkflowTracker(queue)
    tracker.run_once()
    queue.approve(run, "g")
    with caplog.at_level(logging.ERROR, logger="tarvel.workflows"):
        for _ in range(4):
            assert tracker.run_once() == 1
    failures = [record for record in caplog.records if "the tracker's pass failed" in record.getMessage()]
    assert len(failures) == 1 and failures[0].exc_info is not None
    assert statuses(queue, run) == {"g": "completed", "after": "pending"}


@drives_runs
def test_a_stop_ends_the_pass_under_way_before_its_next_run(queue):
    flow = queue.workflow("stop-mid-pass")
    flow.gate("g", after=[])
    runs = [flow.submit() for _ in range(3)]
    stopped = threading.Event()
    read = []

    def stop_at_first_read(run_id):
        read.append(run_id)
        stopped.set()  # the worker stops while the pass is on its first run

    tracker = WorkflowTracker(queue)
    tracker._native = _Calls(queue.native, get_workflow_run_detail=stop_at_first_read)
    tracker.run(stopped)
    assert len(read) == 1
    assert queue.acquire_lock(tracker_lock(flow), "next", 1000)  # and the lock was given up
    assert sum(statuses(queue, run) == {"g": "waiting_approval"} for run in runs) == 1
