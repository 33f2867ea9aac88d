"""Workflows driven end to end by run_worker and its tracker: plain graphs,
fan-out, gates, compensation and cancellation, on every store."""
import threading
import time

import pytest

from tarvel import Queue, _tarvel, context
from tarvel.workflows import Workflow, WorkflowTracker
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


def run_to_end(queue, *runs, timeout=60.0, also=lambda: True):
    run_until(queue, lambda: also() and all(state(queue, run) in FINISHED for run in runs), timeout=timeout)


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
    run_to_end(queue, run)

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
def test_run_once_acts_only_for_the_lock_holder(queue):
    queue.task("wf.quick")(lambda: 1)
    flow = queue.workflow("locked")
    flow.step("a", "wf.quick")
    flow.gate("g", after=["a"])
    run = flow.submit()
    first, second = WorkflowTracker(queue, owner="one"), WorkflowTracker(queue, owner="two")
    run_until(queue, lambda: queue.get_job(nodes(queue, run)["a"].job_id).status == "complete")
    assert first.run_once() == 1
    assert second.run_once() is None
    assert statuses(queue, run) == {"a": "completed", "g": "waiting_approval"}
    queue.approve(run, "g")
    assert second.run_once() is None and state(queue, run) == "running"
    assert first.run_once() == 0 and state(queue, run) == "completed"
    first.release()
    assert second.run_once() == 0 and queue.get_lock_info("tarvel:workflows")["owner_id"] == "two"


KILLED_APP = """
import time

from tarvel import Queue


def define(queue):
    queue.task("k.source")(lambda n: list(range(n)))

    def child(item):
        time.sleep(0.05)
        return item

    queue.task("k.child")(child)
    queue.task("k.sum")(lambda results: sum(results))
    flow = queue.workflow("killed")
    flow.step("source", "k.source", args=(40,))
    flow.fan_out("each", "k.child", over="source")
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
            lock = queue.get_lock_info("tarvel:workflows")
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
