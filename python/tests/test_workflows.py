"""Workflows from Python: the builder, submission through PyQueue, the run
queries, the queue's workflow store and migrate, and Queue.workflow driving
a graph through run_worker. Stored records are read and arranged through the
store readers (stores.py); the workflow schema and its migrations are the
SQL stores' own."""
import json
import threading
import time

import pytest

from tarvel import Queue, _tarvel, context

def graph(*steps):
    """(dag_bytes, step_metadata_json) of steps given as (name, [after...])."""
    builder = _tarvel.PyWorkflowBuilder()
    for name, after in steps:
        builder.add_step(name, f"task_{name}", after=after)
    return builder.serialize()


def chain(*names):
    return graph(*[(name, [names[i - 1]] if i else []) for i, name in enumerate(names)])


def submit(queue, name="w", steps=("a", "b", "c"), **kwargs):
    dag, meta = chain(*steps)
    payloads = kwargs.pop("node_payloads", {step: step.encode() for step in steps})
    return queue.submit_workflow(name, 1, dag, meta, payloads, **kwargs)


# ---- the builder ------------------------------------------------------------------------


def test_builder_writes_the_graph_and_compact_metadata():
    empty = _tarvel.PyWorkflowBuilder()
    assert (empty.step_count(), empty.step_names(), empty.serialize()) == (
        0, [], (json.dumps({"nodes": [], "edges": []}, indent=2).encode(), "{}"))

    builder = _tarvel.PyWorkflowBuilder()
    builder.add_step("a", "ta")
    builder.add_step("b", "tb", after=["a"], max_retries=0, priority=0, timeout_ms=1500, queue="q")
    builder.add_step("c", "tc", after=["a", "b"])
    dag, meta = builder.serialize()
    assert dag == json.dumps({
        "nodes": [{"name": "a"}, {"name": "b"}, {"name": "c"}],
        "edges": [{"from": "a", "to": "b", "weight": 1.0}, {"from": "a", "to": "c", "weight": 1.0},
                  {"from": "b", "to": "c", "weight": 1.0}]}, indent=2).encode()
    assert builder.serialize()[0] == dag
    assert json.loads(meta) == {"a": {"task_name": "ta"}, "c": {"task_name": "tc"},
                                "b": {"task_name": "tb", "queue": "q", "max_retries": 0, "timeout_ms": 1500,
                                      "priority": 0}}
    assert " " not in meta and '"queue":"q","max_retries":0,"timeout_ms":1500,"priority":0' in meta
    assert builder.step_names() == ["a", "b", "c"] and builder.step_names() is not builder.step_names()


def test_builder_refusals_leave_the_node_and_no_step():
    builder = _tarvel.PyWorkflowBuilder()
    builder.add_step("a", "ta")
    with pytest.raises(ValueError, match=r"^add_edge failed: Node not found: x$"):
        builder.add_step("b", "tb", after=["a", "x"])
    assert builder.step_count() == 1
    with pytest.raises(ValueError, match=r"^add_node failed: Duplicate node: b$"):
        builder.add_step("b", "tb")
    with pytest.raises(ValueError, match=r"^add_edge failed: Cycle detected: Edge c -> c would create a cycle: c$"):
        builder.add_step("c", "tc", after=["c"])
    with pytest.raises(ValueError, match=r"^add_node failed: Duplicate node: c$"):
        builder.add_step("c", "tc")
    assert builder.step_names() == ["a"]
    # The leftover nodes are in the graph, without metadata.
    dag, meta = builder.serialize()
    assert [n["name"] for n in json.loads(dag)["nodes"]] == ["a", "b", "c"] and list(json.loads(meta)) == ["a"]
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        builder.add_step("d", "td", after="a")
    with pytest.raises(OverflowError):
        builder.add_step("d", "td", priority=2**31)


# ---- Redis: no schema -------------------------------------------------------------------


@pytest.mark.parametrize("store", ["redis"], indirect=True)
def test_an_empty_redis_store_lists_nothing_and_migrate_reports_no_workflow_versions(store):
    queue = store.open()
    assert queue.migrate() == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": True}
    assert queue.list_workflow_runs() == [] and queue.list_workflow_runs_after() == ([], None)
    assert queue.get_child_workflow_runs("r") == [] and queue.get_base_run_node_data("r") == []


# ---- submission refusals ----------------------------------------------------------------


def test_submission_refusals_name_their_cause(store):
    queue = store.open(namespace="a")
    other = store.open(namespace="b")
    foreign = submit(other, name="p")
    dag, meta = chain("a", "b")
    cyclic = json.dumps({"nodes": [{"name": "a"}, {"name": "b"}],
                         "edges": [{"from": "a", "to": "b", "weight": 1.0}, {"from": "b", "to": "a", "weight": 1.0}]}).encode()
    payloads = {"a": b"", "b": b""}
    cases = [
        (ValueError, r"^invalid step_metadata: invalid JSON: ", dict(step_metadata_json="{")),
        (ValueError, r"^step 'b' missing from node_payloads$", dict(node_payloads={"a": b""})),
        (ValueError, r"^step 'b' missing from step_metadata$",
         dict(step_metadata_json=json.dumps({"a": json.loads(meta)["a"]}))),
        (ValueError, r"^name must be at most 255 bytes \(got 256\)$", dict(name="n" * 256)),
        (RuntimeError, r"^serialization error: workflow DAG is not valid UTF-8: ", dict(dag_bytes=b"\xff")),
        (RuntimeError, r"^serialization error: failed to build DAG: ", dict(name="cyc", dag_bytes=cyclic)),
        (RuntimeError, rf"^parent workflow run not found: {foreign.run_id}$",
         dict(parent_run_id=foreign.run_id, parent_node_name="x")),
        (TypeError, r"Can't extract `str` to `Vec`", dict(deferred_node_names="b")),
        (TypeError, r"not an instance of 'bytes'", dict(dag_bytes="text")),
        (TypeError, r"not an instance of 'bytes'", dict(node_payloads={"a": "text", "b": b""})),
        (OverflowError, r"out of range integral type conversion attempted", dict(version=2**31)),
    ]
    for error, pattern, change in cases:
        args = dict(name="w", version=1, dag_bytes=dag, step_metadata_json=meta, node_payloads=payloads)
        args.update(change)
        with pytest.raises(error, match=pattern):
            queue.submit_workflow(**args)
    # No refusal stored a run (the parent refusal comes after the definition is stored).
    assert store.count_workflow_runs() == 1
    # A deferred step needs neither payload nor metadata.
    handle = queue.submit_workflow("w2", 1, dag, json.dumps({"a": json.loads(meta)["a"]}), {"a": b""},
                                   deferred_node_names=["b"])
    assert queue.get_workflow_run_status(handle.run_id).node_statuses()["b"] == {
        "status": "pending", "job_id": None, "error": None}


def test_a_bad_version_fails_before_storage_is_touched(sql_store):
    # Without auto_migrate the workflow tables are missing: any storage call
    # would fail with the store's error.
    queue = sql_store.open(auto_migrate=False)
    dag, meta = chain("a")
    with pytest.raises(OverflowError):
        queue.submit_workflow("w", 2**31, dag, meta, {"a": b""})
    with pytest.raises(RuntimeError):
        queue.submit_workflow("w", 1, dag, meta, {"a": b""})


def test_definitions_are_reused_when_equal_and_a_changed_graph_is_refused(store):
    queue = store.open()
    dag, meta = chain("a", "b")
    first = queue.submit_workflow("w", 1, dag, meta, {"a": b"", "b": b""})
    reformatted = json.dumps({k: dict(reversed(list(v.items()))) for k, v in reversed(json.loads(meta).items())},
                             indent=1)
    second = queue.submit_workflow("w", 1, dag, reformatted, {"a": b"", "b": b""})
    assert (second.definition_id, second.name) == (first.definition_id, "w") and second.run_id != first.run_id
    with pytest.raises(ValueError) as err:
        queue.submit_workflow("w", 1, dag + b" ", meta, {"a": b"", "b": b""})
    assert str(err.value) == ("workflow 'w' version 1 already exists with a different graph; "
                              "submit under a new version instead of reusing this one")
    assert store.count_workflow_definitions() == 1 and store.count_workflow_runs() == 2
    assert queue.get_workflow_definition_dag(second.run_id) == dag


# ---- queries ----------------------------------------------------------------------------


def test_status_detail_and_base_run_data(store):
    queue = store.open(default_retry=5)
    handle = submit(queue, params_json='{"k": 1}', cache_hit_nodes={"a": "h1"}, deferred_node_names=["c"])
    assert repr(handle) == f"PyWorkflowHandle(run_id='{handle.run_id}', name='w')"

    status = queue.get_workflow_run_status(handle.run_id)
    assert repr(status) == f"PyWorkflowRunStatus(run_id='{handle.run_id}', state='running', nodes=3)"
    assert (status.run_id, status.state, status.completed_at, status.error) == (handle.run_id, "running", None, None)
    nodes = status.node_statuses()
    assert nodes is not status.node_statuses() and nodes == status.node_statuses()
    # Nodes come in the store's order, which no store defines.
    assert sorted(nodes) == ["a", "b", "c"] and [list(v) for v in nodes.values()] == [["status", "job_id", "error"]] * 3
    assert nodes["a"] == {"status": "cache_hit", "job_id": None, "error": None}
    assert nodes["b"]["status"] == "pending" and nodes["c"]["job_id"] is None
    # b's job, without dependencies (its predecessor was a cache hit).
    job = queue.get_job(nodes["b"]["job_id"])
    assert (job.task_name, job.max_retries, job.payload_bytes) == ("task_b", 5, b"b")
    assert json.loads(job.metadata) == {"workflow_node_name": "b", "workflow_run_id": handle.run_id}
    assert queue.get_dependencies(job.id) == []

    run, detail = queue.get_workflow_run_detail(handle.run_id)
    assert repr(run) == f"PyWorkflowRun(id='{handle.run_id}', state='running')"
    assert (run.definition_id, run.params, run.started_at, run.parent_run_id) == (
        handle.definition_id, '{"k": 1}', run.created_at, None)
    detail = sorted(detail, key=lambda n: n.node_name)
    assert [(n.node_name, n.status, n.job_id, n.result_hash) for n in detail] == [
        ("a", "cache_hit", None, "h1"), ("b", "pending", nodes["b"]["job_id"], None), ("c", "pending", None, None)]
    assert repr(detail[0]) == "PyWorkflowRunNode(node_name='a', status='cache_hit')"
    assert detail[0].completed_at == run.created_at and detail[1].compensation_error is None
    assert sorted(queue.get_base_run_node_data(handle.run_id)) == [("a", "cache_hit", "h1"), ("b", "pending", None),
                                                                   ("c", "pending", None)]
    assert queue.get_base_run_node_data("unknown") == []

    for obj, attribute in [(handle, "run_id"), (status, "state"), (run, "id"), (detail[0], "status")]:
        with pytest.raises(AttributeError):
            setattr(obj, attribute, "x")


def test_not_found_texts(store):
    queue = store.open()
    handle = submit(queue)
    for call, error, text in [
        (queue.get_workflow_run_status, ValueError, "workflow run 'x' not found"),
        (queue.get_workflow_run_detail, ValueError, "workflow run 'x' not found"),
        (queue.get_workflow_definition_dag, ValueError, "run 'x' not found"),
        (queue.get_workflow_run_status, ValueError, f"workflow run '{'x' * 300}' not found"),
    ]:
        run_id = text.split("'")[1]
        with pytest.raises(error) as err:
            call(run_id)
        assert str(err.value) == text
    store.delete_workflow_definitions()
    with pytest.raises(RuntimeError) as err:
        queue.get_workflow_definition_dag(handle.run_id)
    assert str(err.value) == f"definition '{handle.definition_id}' not found"


def test_listings_clamp_filter_and_page_by_created_at_then_id(store):
    queue = store.open()
    runs = [submit(queue, name="w" if i < 4 else "v", steps=("a",)).run_id for i in range(5)]
    # Three runs share one created_at: the id orders them.
    for run in runs[:3]:
        store.set_workflow_run(run, created_at=1000)
    store.set_workflow_run(runs[3], state="completed")
    newest_first = [runs[4], runs[3]] + sorted(runs[:3], reverse=True)

    assert [r.id for r in queue.list_workflow_runs()] == newest_first
    for limit, expected in [(0, 1), (-7, 1), (2, 2), (501, 5)]:
        assert len(queue.list_workflow_runs(limit=limit)) == expected
    assert [r.id for r in queue.list_workflow_runs(offset=-1)] == newest_first
    assert [r.id for r in queue.list_workflow_runs(limit=2, offset=3)] == newest_first[3:]
    assert [r.id for r in queue.list_workflow_runs(definition_name="v")] == [runs[4]]
    assert [r.id for r in queue.list_workflow_runs(state="completed")] == [runs[3]]
    assert queue.list_workflow_runs(definition_name="") == []
    for call in (queue.list_workflow_runs, queue.list_workflow_runs_after):
        with pytest.raises(ValueError, match=r"^invalid workflow state: Completed$"):
            call(state="Completed")
    with pytest.raises(ValueError, match=r"^invalid cursor: junk$"):
        queue.list_workflow_runs_after(after="junk")

    seen, after = [], None
    while True:
        page, after = queue.list_workflow_runs_after(limit=2, after=after)
        seen += [r.id for r in page]
        if after is None:
            break
        assert after == f"{page[-1].created_at}:{page[-1].id}"
    assert seen == newest_first
    # A full last page carries a cursor; the page after it is empty.
    page, after = queue.list_workflow_runs_after(state="running", limit=4)
    assert len(page) == 4 and after is not None
    assert queue.list_workflow_runs_after(state="running", limit=4, after=after) == ([], None)

    store.put_workflow_runs([{"id": f"bulk{i}", "definition_id": "d", "state": "running", "created_at": i}
                             for i in range(1, 502)])
    assert len(queue.list_workflow_runs(limit=501)) == 500
    page, after = queue.list_workflow_runs_after(limit=501)
    assert len(page) == 500 and after == f"{page[-1].created_at}:{page[-1].id}"


def test_child_runs_and_namespace_isolation(store):
    queue_a, queue_b, queue_all = (store.open(namespace="a"), store.open(namespace="b"), store.open())
    parent = submit(queue_a, name="p")
    child = submit(queue_a, name="c", parent_run_id=parent.run_id, parent_node_name="b")
    other = submit(queue_b, name="p")
    [listed] = queue_a.get_child_workflow_runs(parent.run_id)
    assert (listed.id, listed.parent_run_id, listed.parent_node_name) == (child.run_id, parent.run_id, "b")
    assert queue_a.get_child_workflow_runs(child.run_id) == []
    assert queue_b.get_child_workflow_runs(parent.run_id) == []

    assert {r.id for r in queue_a.list_workflow_runs()} == {parent.run_id, child.run_id}
    assert [r.id for r in queue_b.list_workflow_runs()] == [other.run_id]
    assert {r.id for r in queue_all.list_workflow_runs()} == {parent.run_id, child.run_id, other.run_id}
    with pytest.raises(ValueError, match="^workflow run '.*' not found$"):
        queue_b.get_workflow_run_status(parent.run_id)
    with pytest.raises(ValueError, match="^run '.*' not found$"):
        queue_b.get_workflow_definition_dag(parent.run_id)
    # Nodes are seen through their run.
    assert queue_b.get_base_run_node_data(parent.run_id) == []
    assert len(queue_all.get_base_run_node_data(parent.run_id)) == 3
    assert queue_all.get_workflow_run_status(other.run_id).state == "running"
    assert store.workflow_run_namespace(other.run_id) == "b" and store.workflow_run_namespace(child.run_id) == "a"


# ---- the store handle and migrate -------------------------------------------------------


def test_only_the_first_workflow_call_migrates(sql_store):
    queue = sql_store.open()
    assert queue.list_workflow_runs() == []
    assert len(sql_store.query("SELECT version FROM workflow_schema_migrations")) == 4
    sql_store.query("DELETE FROM workflow_schema_migrations")
    submit(queue)
    assert sql_store.query("SELECT COUNT(*) FROM workflow_schema_migrations") == [(0,)]
    # migrate still applies them (the tables' own statements tolerate what exists).
    assert sql_store.open().migrate()["workflow_applied"] == [
        "0001_workflow_initial", "0002_workflow_indexes", "0003_workflow_run_namespace",
        "0004_workflow_drop_fan_in_data"]


def test_without_auto_migrate_workflow_calls_wait_for_migrate(sql_store):
    queue = sql_store.open(auto_migrate=False)
    with pytest.raises(RuntimeError):
        queue.list_workflow_runs()
    report = queue.migrate()
    assert report["workflow_applied"] == ["0001_workflow_initial", "0002_workflow_indexes",
                                          "0003_workflow_run_namespace", "0004_workflow_drop_fan_in_data"]
    assert queue.migrate()["workflow_applied"] == []
    handle = submit(queue)
    assert [r.id for r in queue.list_workflow_runs()] == [handle.run_id]


def test_a_failed_first_build_raises_and_the_next_call_builds_again(sql_store):
    sql_store.open().migrate()
    # The bookkeeping table replaced by a view: recording a migration fails.
    sql_store.query("DROP TABLE workflow_schema_migrations")
    sql_store.query("CREATE VIEW workflow_schema_migrations AS SELECT 'x' AS version, 0 AS applied_at")
    queue = sql_store.open()
    with pytest.raises(RuntimeError):
        queue.list_workflow_runs()
    sql_store.query("DROP VIEW workflow_schema_migrations")
    assert queue.list_workflow_runs() == []
    assert len(sql_store.query("SELECT version FROM workflow_schema_migrations")) == 4


# ---- from Python ------------------------------------------------------------------------


@pytest.fixture
def queue(store):
    q = Queue(workers=2, **store.open_args())
    yield q
    context._queue_ref = None


def test_a_workflow_defined_on_the_queue_runs_in_graph_order(queue):
    calls = {}
    lock = threading.Lock()

    spans = {}

    def record(name):
        def body(*args, **kwargs):
            began = time.monotonic()
            with lock:
                calls[name] = (args, kwargs)
            time.sleep(0.05)
            spans[name] = (began, time.monotonic())
        return body

    tasks = {name: queue.task(f"wf.{name}")(record(name)) for name in "abcd"}
    flow = queue.workflow("diamond")
    flow.step("a", tasks["a"], args=(1,))
    flow.step("b", "wf.b", after=["a"], args=(2,), kwargs={"x": "b"})
    flow.step("c", tasks["c"], after=["a"], kwargs={"y": 3})
    flow.step("d", tasks["d"], after=["b", "c"])
    assert queue._workflows["diamond"] is flow
    handle = flow.submit(inputs={"b": (20, 21)}, params={"p": 1})

    job_ids = {name: node["job_id"] for name, node in queue.workflow_status(handle).node_statuses().items()}

    def done():
        return all(queue.get_job(job_id).status == "complete" for job_id in job_ids.values())

    from test_run_worker import run_until
    run_until(queue, done)
    assert calls == {"a": ((1,), {}), "b": ((20, 21), {"x": "b"}), "c": ((), {"y": 3}), "d": ((), {})}
    # Each step began after its predecessors' bodies returned (the stored
    # millisecond stamps are taken at different moments of a claim and a
    # completion, so the bodies' own clock decides).
    for later, earlier in [("b", "a"), ("c", "a"), ("d", "b"), ("d", "c")]:
        assert spans[later][0] >= spans[earlier][1]
    assert queue.native.get_workflow_run_detail(handle.run_id)[0].params == '{"p": 1}'
    # The same definition submitted again reuses it.
    assert flow.submit().definition_id == handle.definition_id


RACER = """
import json, sys
from tarvel import _tarvel
open_args, dag, meta, rounds = json.loads(sys.argv[1])
queue = _tarvel.PyQueue(**open_args)
queue.list_workflow_runs()  # the store built before the start
print("ready", flush=True)
sys.stdin.readline()
out = [queue.submit_workflow(f"race{i}", 1, dag.encode(), meta, {"a": b"", "b": b""}).definition_id
       for i in range(rounds)]
print(json.dumps(out), flush=True)
"""


def test_two_processes_submitting_a_new_definition_share_it(store):
    import subprocess
    import sys
    store.open().migrate()
    dag, meta = chain("a", "b")
    rounds = 40
    argv = [sys.executable, "-c", RACER, json.dumps([store.open_args(), dag.decode(), meta, rounds])]
    racers = [subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(2)]
    for racer in racers:
        assert racer.stdout.readline() == "ready\n"
    for racer in racers:
        racer.stdin.write("go\n")
        racer.stdin.flush()
    results = [json.loads(racer.communicate(timeout=120)[0]) for racer in racers]
    assert [racer.returncode for racer in racers] == [0, 0]
    assert results[0] == results[1]
    assert store.count_workflow_definitions() == rounds
    assert store.count_workflow_runs() == 2 * rounds
