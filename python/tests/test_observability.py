"""The observability reads of PyQueue (metrics, job errors, replays, task logs,
circuit breakers, workers) on every store: the dict keys in order, the time
window, the namespace rule and the argument refusals."""
import time

import pytest

I64_MAX = 2**63 - 1


def now_ms():
    return int(time.time() * 1000)


def test_metric_rows_window_and_key_order(store):
    queue = store.open()
    now = now_ms()
    rows = [("m-old", "send", now - 7_200_000, 1), ("m-new", "send", now - 1000, 0),
            ("m-recv", "recv", now - 2000, 1), ("m-far", "send", -10**15, 1)]
    for mid, task, at, ok in rows:
        store.put_metric(mid, task, "j", bool(ok), at, wall_time_ns=12)
    got = queue.get_metrics()
    assert [m["id"] for m in got] == ["m-new", "m-recv"]  # the last hour, newest first
    assert list(got[0]) == ["id", "task_name", "job_id", "wall_time_ns", "memory_bytes", "succeeded",
                            "recorded_at"]
    assert (got[0]["succeeded"], got[1]["succeeded"], got[0]["wall_time_ns"]) == (False, True, 12)
    assert [m["id"] for m in queue.get_metrics("send", since_seconds=3 * 3600)] == ["m-new", "m-old"]
    # The window saturates both ways: everything, then nothing.
    assert len(queue.get_metrics(since_seconds=I64_MAX)) == 4
    assert queue.get_metrics(since_seconds=-(2**63)) == []


def test_task_logs_namespace_rule_and_query(store):
    plain, ns = store.open(), store.open(namespace="ns")
    plain.write_task_log("j1", "send", "info", "bare")
    ns.write_task_log("j1", "send", "error", "scoped", extra='{"k": 1}')
    ns.write_task_log("j2", "recv", "info", "other job")
    lines = plain.get_task_logs("j1")
    assert sorted(line["message"] for line in lines) == ["bare", "scoped"]  # every namespace
    assert list(lines[0]) == ["id", "job_id", "task_name", "level", "message", "extra", "logged_at"]
    assert [line["message"] for line in ns.get_task_logs("j1")] == ["scoped"]
    assert ns.get_task_logs("j1")[0]["extra"] == '{"k": 1}'
    assert plain.get_task_logs("missing") == []

    assert sorted(line["message"] for line in plain.query_task_logs()) == ["bare", "other job", "scoped"]
    assert [line["message"] for line in plain.query_task_logs(task_name="send", level="error")] == ["scoped"]
    assert sorted(line["message"] for line in ns.query_task_logs()) == ["other job", "scoped"]
    assert plain.query_task_logs(limit=0) == []
    assert len(plain.query_task_logs(limit=1)) == 1
    assert len(plain.query_task_logs(since_seconds=I64_MAX)) == 3
    assert plain.query_task_logs(since_seconds=-(2**63)) == []
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        plain.query_task_logs(limit=-1)


def test_job_errors_and_replay_history_keys(store):
    queue = store.open()
    job = queue.enqueue("t", b"x")
    store.put_job_error("e1", job.id, 2, "boom", 77)
    assert queue.get_job_errors(job.id) == [
        {"id": "e1", "job_id": job.id, "attempt": 2, "error": "boom", "failed_at": 77}]
    assert list(queue.get_job_errors(job.id)[0]) == ["id", "job_id", "attempt", "error", "failed_at"]
    replay_id = queue.replay_job(job.id)
    history = store.open(namespace="elsewhere").get_replay_history(job.id)
    assert len(history) == 1
    assert list(history[0]) == ["id", "original_job_id", "replay_job_id", "replayed_at", "original_error",
                                "replay_error"]
    assert (history[0]["replay_job_id"], history[0]["original_error"]) == (replay_id, None)


def test_circuit_breaker_state_texts_and_keys(store):
    queue = store.open()
    for task, code in [("a", 0), ("b", 1), ("c", 2), ("d", 7)]:
        store.put_breaker(task, code, failure_count=3, last_failure_at=10, half_open_max_probes=2,
                          half_open_success_rate=0.5)
    breakers = sorted(queue.list_circuit_breakers(), key=lambda b: b["task_name"])
    assert [b["state"] for b in breakers] == ["closed", "open", "half_open", "closed"]
    assert breakers[0] == {"task_name": "a", "state": "closed", "failure_count": 3, "last_failure_at": 10,
                           "opened_at": None, "threshold": 5, "window_ms": 60000, "cooldown_ms": 30000}
    assert list(breakers[0]) == ["task_name", "state", "failure_count", "last_failure_at", "opened_at",
                                 "threshold", "window_ms", "cooldown_ms"]


def test_worker_rows_keys_and_absent_values(store):
    queue = store.open()
    assert queue.list_workers() == []
    store.put_worker("w1", 5, queues="a,b", threads=4)
    # A Redis worker hash without started_at lists it as 0.
    started_at = 0 if store.backend == "redis" else None
    assert queue.list_workers() == [{
        "worker_id": "w1", "last_heartbeat": 5, "queues": "a,b", "status": "active", "tags": None,
        "resources": None, "resource_health": None, "threads": 4, "started_at": started_at, "hostname": None,
        "pid": None, "pool_type": None, "sdk": None, "sdk_version": None, "registry_fingerprint": None}]
    assert list(queue.list_workers()[0]) == [
        "worker_id", "last_heartbeat", "queues", "status", "tags", "resources", "resource_health", "threads",
        "started_at", "hostname", "pid", "pool_type", "sdk", "sdk_version", "registry_fingerprint"]
