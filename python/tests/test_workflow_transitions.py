"""The PyQueue methods that move workflow nodes and runs, on every store:
node results and the fail-fast skip, gates, fan-out and deferred jobs, the
ends of a run, and the compensation records. Nodes and runs are read back
through the queue's run detail and arranged through the store readers; the
faults made with triggers are the SQL stores' own."""
import json
import logging

import pytest

from tarvel import _tarvel

import stores

NOT_FOUND = "node '{}' not found in workflow run {}"


def submit(queue, steps, deferred=(), name="w"):
    """A run of steps given as (name, [after...]); deferred steps get no job."""
    builder = _tarvel.PyWorkflowBuilder()
    for step, after in steps:
        builder.add_step(step, f"task_{step}", after=after)
    dag, meta = builder.serialize()
    payloads = {step: b"" for step, _ in steps if step not in deferred}
    return queue.submit_workflow(name, 1, dag, meta, payloads, deferred_node_names=list(deferred)).run_id


def detail(queue, run_id):
    """node_name -> the stored node, every field of it."""
    return {node.node_name: node for node in queue.get_workflow_run_detail(run_id)[1]}


def nodes(queue, run_id):
    """node_name -> (status, job_id, error) of a run's nodes."""
    return {name: (node.status, node.job_id, node.error) for name, node in detail(queue, run_id).items()}


def run_row(queue, run_id):
    run = queue.get_workflow_run_detail(run_id)[0]
    return run.state, run.error, run.completed_at


def statuses(queue, run_id):
    return {name: row[0] for name, row in nodes(queue, run_id).items()}


def job_of(queue, run_id, node):
    return nodes(queue, run_id)[node][1]


# ---- node results -----------------------------------------------------------------------


def test_jobs_of_no_workflow_give_none_and_write_nothing(store):
    queue = store.open()
    run = submit(queue, [("a", [])])
    for metadata in [None, "not json", "[1]", '{"workflow_run_id": "%s"}' % run,
                     '{"workflow_run_id": "%s", "workflow_node_name": 3}' % run]:
        job = queue.enqueue("t", b"").id
        if metadata:
            store.update_job(job, metadata=metadata)
        assert queue.mark_workflow_node_result(job, False) is None
    assert statuses(queue, run) == {"a": "pending"} and run_row(queue, run)[0] == "running"
    with pytest.raises(ValueError, match=r"^job 'nope' not found$"):
        queue.mark_workflow_node_result("nope", True)


def test_a_failure_skips_the_pending_rest_and_finalizes_with_the_callers_error(store):
    queue = store.open()
    run = submit(queue, [("a", []), ("b", ["a"]), ("c", ["b"])])
    a, b, c = (job_of(queue, run, n) for n in "abc")
    assert queue.mark_workflow_node_result(a, False) == (run, "a", "failed")
    assert nodes(queue, run)["a"][2] == "failed"
    assert statuses(queue, run) == {"a": "failed", "b": "skipped", "c": "skipped"}
    state, error, completed_at = run_row(queue, run)
    assert (state, error) == ("failed", None) and completed_at
    # Only pending nodes' jobs were cancelled.
    assert queue.get_job(b).status == "cancelled" and queue.get_job(c).status == "cancelled"


def test_open_nodes_keep_the_run_open_and_a_late_success_still_fails_it(store):
    queue = store.open()
    run = submit(queue, [("a", []), ("b", []), ("g", [])], deferred=["g"])
    a, b = job_of(queue, run, "a"), job_of(queue, run, "b")
    queue.set_workflow_node_running(run, "b")
    queue.set_workflow_node_waiting_approval(run, "g")
    assert queue.mark_workflow_node_result(a, False, error="boom") == (run, "a", None)
    assert statuses(queue, run) == {"a": "failed", "b": "running", "g": "waiting_approval"}
    assert queue.get_job(b).status == "pending"  # a running node's job is left alone
    queue.resolve_workflow_gate(run, "g", True)
    assert queue.mark_workflow_node_result(b, True, result_hash="h") == (run, "b", "failed")
    assert run_row(queue, run)[:2] == ("failed", None)


def test_skip_cascade_leaves_pending_nodes_and_success_completes(store):
    queue = store.open()
    run = submit(queue, [("a", []), ("b", ["a"])])
    a, b = job_of(queue, run, "a"), job_of(queue, run, "b")
    assert queue.mark_workflow_node_result(a, False, skip_cascade=True) == (run, "a", None)
    assert statuses(queue, run) == {"a": "failed", "b": "pending"}

    ok = submit(queue, [("a", []), ("b", ["a"])], name="ok")
    assert queue.mark_workflow_node_result(job_of(queue, ok, "a"), True) == (ok, "a", None)
    assert queue.mark_workflow_node_result(job_of(queue, ok, "b"), True, result_hash="h") == (ok, "b", "completed")
    assert detail(queue, ok)["b"].result_hash == "h"


def test_the_run_is_read_whole_once_its_final_steps_have_ended(store):
    # A recorded end first asks the nodes of the run's final steps (here "z"
    # and "c"): while one is open the run stays open. Once they have all
    # ended (a skip included), the rest of the run decides: an open inner
    # node or fan-out child still keeps it open.
    queue = store.open()
    run = submit(queue, [("a", []), ("b", ["a"]), ("c", ["b"]), ("z", [])], deferred=["b"])
    a, c, z = (job_of(queue, run, n) for n in "acz")
    assert queue.mark_workflow_node_result(a, True) == (run, "a", None)
    queue.skip_workflow_node(run, "c")
    assert queue.mark_workflow_node_result(z, True) == (run, "z", None)  # "b" is open
    child = fan_out(queue, run, "b", 1)[0]
    queue.resolve_workflow_gate(run, "b", True)  # the parent ended before its child
    assert queue.mark_workflow_node_result(z, True) == (run, "z", None)  # the child "b[0]" is open
    assert queue.mark_workflow_node_result(child, True) == (run, "b[0]", "completed")
    assert statuses(queue, run) == {"a": "completed", "b": "completed", "b[0]": "completed", "c": "skipped",
                                    "z": "completed"}
    assert queue.get_job(c).status == "cancelled"


def test_a_run_is_ended_once(store):
    # Both last nodes end "at once": each call sees every node terminal, and
    # only the first ends the run; the second leaves that end as it is.
    queue = store.open()
    run = submit(queue, [("a", []), ("b", [])])
    queue.fail_workflow_node(run, "a", "x")
    queue.fail_workflow_node(run, "b", "y")
    first = queue.mark_workflow_node_result(job_of(queue, run, "a"), False, error="x")
    ended = run_row(queue, run)
    second = queue.mark_workflow_node_result(job_of(queue, run, "b"), True)
    assert first[2] == "failed" and second == (run, "b", None)
    assert ended[:2] == ("failed", "x") and run_row(queue, run) == ended


# ---- gates, skips and node setters ------------------------------------------------------


def test_gates_skips_and_missing_nodes(store):
    queue = store.open()
    run = submit(queue, [("a", []), ("g", []), ("h", [])], deferred=["g", "h"])
    queue.resolve_workflow_gate(run, "g", False)
    queue.resolve_workflow_gate(run, "h", False, error="no")
    assert nodes(queue, run)["g"][::2] == ("failed", "rejected") and nodes(queue, run)["h"][2] == "no"
    a = job_of(queue, run, "a")
    assert queue.skip_workflow_node(run, "a") is None
    assert statuses(queue, run)["a"] == "skipped" and queue.get_job(a).status == "cancelled"
    assert queue.skip_workflow_node(run, "missing") is None
    calls = [
        lambda: queue.set_workflow_node_running(run, "missing"),
        lambda: queue.set_workflow_node_waiting_approval(run, "missing"),
        lambda: queue.fail_workflow_node(run, "missing", "e"),
        lambda: queue.resolve_workflow_gate(run, "missing", True),
        lambda: queue.set_workflow_node_fan_out_count(run, "missing", 2),
        lambda: queue.set_workflow_node_compensation_job(run, "missing", "j", 1),
        lambda: queue.set_workflow_node_compensated(run, "missing", 1),
        lambda: queue.set_workflow_node_compensation_failed(run, "missing", "e", 1),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=f"^{NOT_FOUND.format('missing', run)}$"):
            call()
    assert len(detail(queue, run)) == 3


# ---- fan-out ----------------------------------------------------------------------------


def fan_out(queue, run, parent, count, **kwargs):
    names = [f"{parent}[{i}]" for i in range(count)]
    args = dict(task_name="t", queue="default", max_retries=0, timeout_ms=1000, priority=0)
    args.update(kwargs)
    return queue.expand_fan_out(run, parent, names, [str(i).encode() for i in range(count)], **args)


def test_fan_out_limits_are_checked_before_storage(sql_store):
    queue = sql_store.open(auto_migrate=False)  # any storage call would fail
    args = ("r", "p")
    tail = ("t", "default", 0, 1000, 0)
    with pytest.raises(ValueError, match="^child_names and child_payloads must have the same length$"):
        queue.expand_fan_out(*args, ["x"] * 10002, [b""] * 10001, *tail)
    with pytest.raises(ValueError, match="^fan-out of 10001 children exceeds the limit of 10000$"):
        queue.expand_fan_out(*args, ["x"] * 10001, [b""] * 10001, *tail)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        queue.expand_fan_out(*args, "x", [b""], *tail)
    # 10000 passes the checks and reaches the store (whose tables are missing here).
    with pytest.raises(RuntimeError):
        queue.expand_fan_out(*args, ["x"] * 10000, [b""] * 10000, *tail)


def test_fan_out_expands_finishes_once_and_counts_skips_as_success(store):
    queue = store.open(result_ttl=60)
    run = submit(queue, [("p", []), ("e", [])], deferred=["p", "e"])
    assert queue.check_fan_out_completion(run, "p") is None
    ids = fan_out(queue, run, "p", 3, priority=7)
    assert len(ids) == 3 and [job_of(queue, run, f"p[{i}]") for i in range(3)] == ids
    assert (detail(queue, run)["p"].status, detail(queue, run)["p"].fan_out_count) == ("running", 3)
    job = queue.get_job(ids[1])
    assert (job.priority, job.max_retries, job.timeout_ms, job.payload_bytes) == (7, 0, 1000, b"1")
    assert json.loads(job.metadata) == {"workflow_run_id": run, "workflow_node_name": "p[1]"}
    queue.mark_workflow_node_result(ids[0], True)
    assert queue.check_fan_out_completion(run, "p") is None
    queue.skip_workflow_node(run, "p[1]")
    store.set_workflow_node(run, "p[2]", status="cache_hit")
    done, child_ids = queue.check_fan_out_completion(run, "p")  # the store's order of the children
    assert done is True and sorted(child_ids) == sorted(ids)
    assert queue.check_fan_out_completion(run, "p") is None
    assert statuses(queue, run)["p"] == "completed"
    # An empty fan-out completes its parent at once.
    assert fan_out(queue, run, "e", 0) == []
    assert (detail(queue, run)["e"].status, detail(queue, run)["e"].fan_out_count) == ("completed", 0)


def test_fan_out_children_are_found_by_their_exact_prefix(store):
    queue = store.open()
    parents = ["a_b", "aXb", "c%", "cd", "e\\", "P", "p"]
    run = submit(queue, [(p, []) for p in parents], deferred=parents)
    ids = {p: fan_out(queue, run, p, 1) for p in parents}
    for p in parents:
        queue.mark_workflow_node_result(ids[p][0], p not in ("aXb", "cd", "p"), skip_cascade=True)
    for p in parents:
        assert queue.check_fan_out_completion(run, p) == (p not in ("aXb", "cd", "p"), ids[p]), p


def test_an_unknown_run_makes_no_job(store):
    queue = store.open()
    for call in [lambda: fan_out(queue, "nope", "p", 2),
                 lambda: queue.create_deferred_job("nope", "a", b"", "t", "default", 0, 1000, 0)]:
        with pytest.raises(RuntimeError, match="^workflow run not found: nope$"):
            call()
    assert store.count_jobs() == 0


# The children whose jobs the expansion makes in one store call.
FAN_OUT_CHUNK = 500


def test_a_failed_child_enqueue_fails_its_chunk_and_the_rest(sql_store):
    # Child 501 is refused: the second chunk (children 500-502) gets no job
    # and fails; the first chunk's jobs stay and run.
    queue = sql_store.open()
    run = submit(queue, [("p", [])], deferred=["p"])
    if sql_store.backend == "sqlite":
        sql_store.query("CREATE TRIGGER refuse BEFORE INSERT ON jobs WHEN NEW.payload = X'353031' "
                        "BEGIN SELECT RAISE(ABORT, 'refused child'); END")
    else:
        sql_store.query("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.payload = '\\x353031'::bytea "
                        "THEN RAISE EXCEPTION 'refused child'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql")
        sql_store.query("CREATE TRIGGER refuse BEFORE INSERT ON jobs FOR EACH ROW EXECUTE FUNCTION refuse()")
    count = FAN_OUT_CHUNK + 3
    with pytest.raises(RuntimeError, match="refused child"):
        fan_out(queue, run, "p", count)
    found = nodes(queue, run)
    first = [f"p[{i}]" for i in range(FAN_OUT_CHUNK)]
    assert {found[name][0] for name in first} == {"pending"} and all(found[name][1] for name in first)
    for i in range(FAN_OUT_CHUNK, count):
        status, job_id, error = found[f"p[{i}]"]
        assert status == "failed" and job_id is None and "refused child" in error
    assert detail(queue, run)["p"].fan_out_count == count
    assert queue.check_fan_out_completion(run, "p") is None
    assert queue.record_workflow_node_completions(run, first, [None] * len(first)) is None
    done, child_ids = queue.check_fan_out_completion(run, "p")
    assert done is False and sorted(child_ids) == sorted(found[name][1] for name in first)
    assert nodes(queue, run)["p"][::2] == ("failed", "fan-out child failed")


def test_a_deferred_job_is_recorded_on_its_node(store):
    queue = store.open(namespace="ns", result_ttl=60)
    run = submit(queue, [("a", []), ("b", ["a"])], deferred=["b"])
    job_id = queue.create_deferred_job(run, "b", b"x", "task_b", "q", 2, 5000, 3)
    child = fan_out(queue, run, "a", 1)[0]
    assert nodes(queue, run)["b"][:2] == ("pending", job_id)
    job = queue.get_job(job_id)
    assert (job.queue, job.max_retries, job.timeout_ms, job.priority, job.task_name) == ("q", 2, 5000, 3, "task_b")
    for made in (job_id, child):
        assert store.job_fields(made, "namespace", "result_ttl_ms") == ("ns", 60000)
    with pytest.raises(RuntimeError, match=f"^{NOT_FOUND.format('zz', run)}$"):
        queue.create_deferred_job(run, "zz", b"x", "t", "q", 0, 1, 0)
    # A run no longer running starts no step.
    for ended in ("cancelled", "failed", "completed"):
        store.set_workflow_run(run, state=ended)
        jobs = store.count_jobs()
        assert queue.create_deferred_job(run, "b", b"x", "task_b", "q", 2, 5000, 3) is None
        assert store.count_jobs() == jobs and nodes(queue, run)["b"][1] == job_id


# ---- ends of a run ----------------------------------------------------------------------


def test_cancel_walks_unfinished_children_and_ends_on_cycles(store):
    queue = store.open()
    parent = submit(queue, [("a", []), ("b", ["a"])])
    queue.set_workflow_node_running(parent, "a")
    a = job_of(queue, parent, "a")
    dag = _tarvel.PyWorkflowBuilder()
    dag.add_step("x", "tx")
    d, m = dag.serialize()
    children = [queue.submit_workflow("child", 1, d, m, {"x": b""}, parent_run_id=parent, parent_node_name="a").run_id
                for _ in range(3)]
    done, paused, running = children
    store.set_workflow_run(done, state="completed", completed_at=5)
    store.set_workflow_run(paused, state="paused")
    grandchild = queue.submit_workflow("child", 1, d, m, {"x": b""}, parent_run_id=running,
                                       parent_node_name="x").run_id
    assert queue.cancel_workflow_run(parent) is None
    assert statuses(queue, parent) == {"a": "running", "b": "skipped"} and queue.get_job(a).status == "pending"
    for run in (parent, paused, running, grandchild):
        assert run_row(queue, run)[0] == "cancelled", run
    assert run_row(queue, done) == ("completed", None, 5) and statuses(queue, done) == {"x": "pending"}
    # A cycle of parent links ends.
    store.set_workflow_run(parent, parent_run_id=grandchild, parent_node_name="x", state="running")
    for run in (running, grandchild):
        store.set_workflow_run(run, state="running")
    queue.cancel_workflow_run(parent)
    assert run_row(queue, grandchild)[0] == "cancelled"
    assert queue.cancel_workflow_run("no-such-run") is None


def test_finalize_and_completed_with_failures(store):
    queue = store.open()
    run = submit(queue, [("a", []), ("b", [])])
    for status in ("pending", "running", "waiting_approval", "compensating"):
        store.set_workflow_node(run, "b", status=status)
        assert queue.finalize_run_if_terminal(run) is None
    queue.fail_workflow_node(run, "a", "x")
    queue.skip_workflow_node(run, "b")
    assert queue.finalize_run_if_terminal(run) == "failed"
    assert run_row(queue, run)[:2] == ("failed", "fan-out child failed")
    queue.set_workflow_run_completed_with_failures(run)
    assert run_row(queue, run)[:2] == ("completed_with_failures", None)
    # A run without nodes is complete.
    empty = submit(queue, [("a", [])], name="e")
    store.delete_workflow_nodes(empty)
    assert queue.finalize_run_if_terminal(empty) == "completed"


# ---- compensation records ---------------------------------------------------------------


def test_compensation_setters_write_exactly_their_fields(store):
    queue = store.open()
    run = submit(queue, [("a", []), ("b", [])])
    queue.mark_workflow_node_result(job_of(queue, run, "a"), False, error="boom", skip_cascade=True)
    queue.fail_workflow_node(run, "b", "x")
    queue.mark_workflow_node_result(job_of(queue, run, "a"), False, error="boom", skip_cascade=True)
    assert run_row(queue, run)[:2] == ("failed", "boom")
    queue.set_workflow_run_compensating(run)
    assert run_row(queue, run)[:2] == ("compensating", None)
    queue.set_workflow_node_compensation_job(run, "a", "j1", 10)
    queue.set_workflow_node_compensation_job(run, "a", "j2", 11)
    queue.set_workflow_node_compensated(run, "a", 12)
    queue.set_workflow_node_compensation_failed(run, "b", "bad", 13)
    cols = ("status", "error", "compensation_job_id", "compensation_started_at", "compensation_completed_at",
            "compensation_error")
    rows = {name: tuple(getattr(node, c) for c in cols) for name, node in detail(queue, run).items()}
    assert rows == {"a": ("compensated", "boom", "j2", 11, 12, None),
                    "b": ("compensation_failed", "x", None, None, 13, "bad")}
    queue.set_workflow_run_compensation_failed(run, 20, error="undo failed")
    assert run_row(queue, run) == ("compensation_failed", "undo failed", 20)
    queue.set_workflow_run_compensating("no-such-run")


def test_run_state_setters_change_only_the_states_they_follow(store):
    # A run cancelled (or ended) meanwhile keeps its state: the tracker
    # decides these writes from a read of the run that may be stale.
    queue = store.open()
    setters = [
        ("completed_with_failures", lambda run: queue.set_workflow_run_completed_with_failures(run), {"failed"}),
        ("compensating", lambda run: queue.set_workflow_run_compensating(run), {"failed", "completed_with_failures"}),
        ("compensated", lambda run: queue.set_workflow_run_compensated(run, 21), {"compensating"}),
        ("compensation_failed", lambda run: queue.set_workflow_run_compensation_failed(run, 22, error="e"),
         {"compensating"}),
    ]
    for to, setter, follows in setters:
        for before in ("running", "failed", "completed_with_failures", "compensating", "cancelled", "compensated"):
            run = submit(queue, [("a", [])], name=f"{to}-{before}")
            store.set_workflow_run(run, state=before, error="kept", completed_at=5)
            setter(run)
            state, error, completed_at = run_row(queue, run)
            if before in follows:
                assert state == to, (to, before)
            else:
                assert (state, error, completed_at) == (before, "kept", 5), (to, before)
    # finalize_run_if_terminal ends only a running run.
    run = submit(queue, [("a", [])], name="final")
    queue.skip_workflow_node(run, "a")
    queue.cancel_workflow_run(run)
    cancelled = run_row(queue, run)
    assert queue.finalize_run_if_terminal(run) is None and run_row(queue, run) == cancelled


# ---- logged failures --------------------------------------------------------------------


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []

    def emit(self, record):
        self.records.append(record)


def test_a_failing_cancel_is_logged_and_the_node_still_skipped(tmp_path, hooks):
    # SQLite: a trigger makes the store refuse to cancel one job.
    store = stores.SqliteStore.create(tmp_path)
    handlers = {}
    for name in ("_tarvel.py_queue.workflow_ops", "_tarvel.py_queue.workflow_ops.nodes"):
        logger = logging.getLogger(name)
        logger.setLevel(logging.DEBUG)
        logger.propagate = False
        handlers[name] = Collect()
        logger.addHandler(handlers[name])
    _tarvel._init_rust_logging()
    try:
        queue = store.open()
        run = submit(queue, [("a", []), ("b", ["a"]), ("c", ["a"])])
        a, b, c = (job_of(queue, run, n) for n in "abc")
        for event in ("UPDATE", "DELETE"):
            store.query(f"CREATE TRIGGER keep_{event} BEFORE {event} ON jobs WHEN OLD.id = '{b}' "
                        "BEGIN SELECT RAISE(ABORT, 'kept'); END")
        assert queue.mark_workflow_node_result(a, False) == (run, "a", "failed")
        assert statuses(queue, run) == {"a": "failed", "b": "skipped", "c": "skipped"}
        queue.skip_workflow_node(run, "b")
        hooks.flush_logs()
        [cascade] = handlers["_tarvel.py_queue.workflow_ops"].records
        assert cascade.levelno == logging.WARNING
        assert cascade.getMessage().startswith(f"[tarvel] cancel_job({b}) failed during cascade skip for run {run}: ")
        assert "kept" in cascade.getMessage()
        [skip] = handlers["_tarvel.py_queue.workflow_ops.nodes"].records
        assert skip.getMessage().startswith(f"[tarvel] cancel_job({b}) failed while skipping node 'b' in run {run}: ")
    finally:
        for name, handler in handlers.items():
            logging.getLogger(name).removeHandler(handler)
