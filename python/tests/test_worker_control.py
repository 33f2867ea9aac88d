import time

import pytest


def _workers(queue):
    return {w["worker_id"]: w for w in queue.list_workers()}


def test_heartbeat_elects_one_reaper_which_alone_reports_the_dead(store):
    queue = store.open()
    now = int(time.time() * 1000)
    store.put_worker("leader", now)
    store.put_worker("follower", now)
    # Quiet for a while, but well inside the 30 s window even when this test
    # is slow to reach the heartbeat (the exact edge is the C++ suites' part).
    store.put_worker("quiet", now - 20000)
    store.put_worker("gone", now - 30001)

    assert queue.worker_heartbeat("leader", resource_health='{"gpu": "ok"}') == ["gone"]
    assert queue.worker_heartbeat("follower") == []  # the lock is the leader's
    assert queue.worker_heartbeat("leader") == []    # reported once
    workers = _workers(queue)
    assert sorted(workers) == ["follower", "leader", "quiet"]
    assert workers["leader"]["last_heartbeat"] >= now
    assert queue.get_lock_info("tarvel:reaper")["owner_id"] == "leader"

    # The leader goes quiet: once its lock lapses the next heartbeat takes over.
    store.set_lock_expiry("tarvel:reaper", 0)
    for worker_id in ("leader", "quiet"):
        store.set_worker_heartbeat(worker_id, now - 30001)
    assert sorted(queue.worker_heartbeat("follower")) == ["leader", "quiet"]


def test_set_worker_status_takes_two_exact_words(store):
    queue = store.open()
    store.put_worker("w", int(time.time() * 1000))
    queue.set_worker_status("w", "draining")
    assert _workers(queue)["w"]["status"] == "draining"
    queue.set_worker_status("w", "active")
    assert _workers(queue)["w"]["status"] == "active"
    for status in ["Draining", "", "stopped"]:
        with pytest.raises(ValueError) as e:
            queue.set_worker_status("w", status)
        assert str(e.value) == f"unknown worker status '{status}' (expected 'active' or 'draining')"
    assert _workers(queue)["w"]["status"] == "active"


def test_worker_control_signatures(store):
    queue = store.open()
    cls = type(queue)
    assert cls.worker_heartbeat.__text_signature__ == "($self, worker_id, resource_health=None)"
    assert cls.set_worker_status.__text_signature__ == "($self, worker_id, status)"
    assert cls.worker_heartbeat.__doc__.startswith(
        "Update the heartbeat for a running worker. Called from Python every 5s.")
    for name, first in [("request_shutdown", "Signal the worker to shut down gracefully."),
                        ("begin_run", "Register a `run_worker` call as live."),
                        ("end_run", "Retire a `run_worker` call, clearing the request once the last one ends.")]:
        method = getattr(cls, name)
        assert method.__text_signature__ == "($self)"
        assert method.__doc__.startswith(first)
        assert getattr(queue, name)() is None
