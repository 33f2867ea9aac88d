"""Paused queues and named locks through PyQueue, on the SQLite and PostgreSQL
stores; several handles on one store stand for several processes."""
import pytest


def test_lock_sequence_across_two_handles(store):
    one, two = store.open(), store.open()
    assert one.get_lock_info("L") is None
    assert one.acquire_lock("L", "a") is True
    assert one.acquire_lock("L", "a") is False  # a live lease, its own owner included
    assert two.acquire_lock("L", "b") is False
    assert two.extend_lock("L", "b") is False
    assert one.release_lock("L", "a") is True
    assert one.get_lock_info("L") is None
    assert two.acquire_lock("L", "b") is True
    info = one.get_lock_info("L")
    assert list(info) == ["lock_name", "owner_id", "acquired_at", "expires_at"]
    assert (info["lock_name"], info["owner_id"]) == ("L", "b")
    assert info["expires_at"] - info["acquired_at"] == 30000  # the default ttl
    assert two.extend_lock("L", "b", ttl_ms=90000) is True
    assert one.get_lock_info("L")["expires_at"] >= info["acquired_at"] + 90000
    assert one.release_lock("L", "a") is False


def test_lock_after_expiry_is_taken_over(store):
    queue = store.open()
    assert queue.acquire_lock("L", "a", ttl_ms=60000) is True
    store.set_lock_expiry("L", 5)
    assert queue.get_lock_info("L")["expires_at"] == 5  # shown until swept or taken over
    assert queue.acquire_lock("L", "b", 2**63 - 1) is True
    info = queue.get_lock_info("L")
    assert (info["owner_id"], info["expires_at"]) == ("b", 2**63 - 1)  # saturated


@pytest.mark.parametrize("ttl", [0, -5])
def test_non_positive_ttl_is_refused_before_the_store(store, ttl):
    queue = store.open()
    for call in (lambda: queue.acquire_lock("L", "a", ttl), lambda: queue.extend_lock("L", "a", ttl_ms=ttl)):
        with pytest.raises(ValueError, match="^ttl_ms must be positive$"):
            call()
    assert queue.get_lock_info("L") is None
    assert store.lock_names() == []


def test_pauses_hold_across_namespaces(store):
    plain, red, blue = store.open(), store.open(namespace="red"), store.open(namespace="blue")
    assert plain.list_paused_queues() == []
    red.pause_queue("emails")
    red.pause_queue("emails")
    blue.pause_queue("reports")
    for queue in (plain, red, blue):
        assert sorted(queue.list_paused_queues()) == ["emails", "reports"]
    assert store.pause_records("emails") == 1
    blue.resume_queue("emails")
    plain.resume_queue("never-paused")
    assert red.list_paused_queues() == ["reports"]
