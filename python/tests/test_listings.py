"""Job listings, counts, bulk controls and the dead-letter queue of PyQueue,
on the SQLite and PostgreSQL stores."""
import time

import pytest


@pytest.fixture
def queue(store):
    return store.open()


def archive(store, queue, job_id):
    """Finishes a live job and lets the archive sweep move it."""
    store.update_job(job_id, status="complete", completed_at=1000)
    assert queue.archive_old_jobs(0) == 1


def put_dead(store, entry_id, failed_at=1000, task="t", namespace=None, metadata=None, error="boom"):
    store.put_dead_letter(entry_id, original_job_id=f"orig-{entry_id}", task_name=task, error=error, retry_count=2,
                          failed_at=failed_at, metadata=metadata, max_retries=3, timeout_ms=1000,
                          namespace=namespace)


# ---- argument checks ---------------------------------------------------------


def test_argument_refusals_come_in_their_order(queue):
    cases = [
        (lambda: queue.list_jobs(limit=-1, status="Pending"), "limit and offset must be non-negative"),
        (lambda: queue.list_jobs(offset=-1), "limit and offset must be non-negative"),
        (lambda: queue.list_jobs_filtered(offset=-1), "limit and offset must be non-negative"),
        (lambda: queue.list_archived(limit=-1), "limit and offset must be non-negative"),
        (lambda: queue.dead_letters(limit=-1), "limit and offset must be non-negative"),
        (lambda: queue.dead_letters_by_task("t", offset=-1), "limit and offset must be non-negative"),
        (lambda: queue.list_jobs(status="Pending"),
         "Invalid status: Pending. Use: pending, running, complete, failed, dead, cancelled"),
        (lambda: queue.list_jobs_after(status="Pending", after="junk"),
         "Invalid status: Pending. Use: pending, running, complete, failed, dead, cancelled"),
        (lambda: queue.list_jobs_after(limit=-5, after="junk"), "limit must be non-negative"),
        (lambda: queue.dead_letters_after(limit=-1, after="junk"), "limit must be non-negative"),
        (lambda: queue.list_archived_after(limit=-1, after="junk"), "limit must be non-negative"),
        (lambda: queue.list_jobs_after(after="junk"), "invalid cursor: junk"),
        (lambda: queue.list_jobs_filtered_after(after="junk"), "invalid cursor: junk"),
        (lambda: queue.list_archived_after(after="junk"), "invalid cursor: junk"),
        (lambda: queue.dead_letters_after(after="junk"), "invalid cursor: junk"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == text


@pytest.mark.parametrize("cursor", [":abc", "12:", "-1:abc", "1.5:abc", "abc", "9" * 20 + ":abc"])
def test_cursor_texts_refused(queue, cursor):
    with pytest.raises(ValueError) as err:
        queue.list_jobs_after(after=cursor)
    assert str(err.value) == f"invalid cursor: {cursor}"


def test_cursor_texts_accepted(store, queue):
    job = queue.enqueue("t", b"")
    store.update_job(job.id, created_at=200)
    # 123:abc is a cursor at 123; the job at 200 lies before it.
    assert queue.list_jobs_after(after="123:abc") == ([], None)
    jobs, _ = queue.list_jobs_after(after="+500:a:b")
    assert [j.id for j in jobs] == [job.id]


# ---- job listings ------------------------------------------------------------


def test_keyset_pages_carry_a_cursor_while_full(store, queue):
    ids = []
    for created in (100, 200, 300):
        job = queue.enqueue("t", b"")
        store.update_job(job.id, created_at=created)
        ids.append(job.id)
    jobs, cursor = queue.list_jobs_after(limit=2)
    assert [j.id for j in jobs] == [ids[2], ids[1]]
    assert cursor == f"200:{ids[1]}"
    jobs, cursor = queue.list_jobs_after(limit=2, after=cursor)
    assert ([j.id for j in jobs], cursor) == ([ids[0]], None)

    # Two jobs, limit 2: a full page has a cursor, the next is empty.
    store.delete_job(ids[0])
    jobs, cursor = queue.list_jobs_filtered_after(limit=2)
    assert len(jobs) == 2 and cursor == f"200:{ids[1]}"
    assert queue.list_jobs_filtered_after(limit=2, after=cursor) == ([], None)
    assert queue.list_jobs_after(limit=0) == ([], None)


def test_status_filters_and_namespaces(store):
    queue = store.open(namespace="a")
    pending = queue.enqueue("t", b"", metadata='{"k":"abc"}')
    done = queue.enqueue("t", b"")
    archive(store, queue, done.id)
    other = store.open(namespace="b").enqueue("t", b"")

    assert {j.id for j in queue.list_jobs()} == {pending.id, done.id, other.id}
    assert [j.id for j in queue.list_jobs(namespace="b")] == [other.id]
    assert {j.id for j in queue.list_jobs(status="pending")} == {pending.id, other.id}
    assert [j.id for j in queue.list_jobs(status="completed")] == [done.id]
    assert [j.id for j in queue.list_jobs(status="complete")] == [done.id]
    assert [j.status for j in queue.list_jobs(status="complete")] == ["complete"]
    # metadata_like is a LIKE pattern on the SQL stores, a plain substring on Redis.
    assert [j.id for j in queue.list_jobs_filtered(metadata_like="a_c")] == (
        [] if store.backend == "redis" else [pending.id])
    assert [j.id for j in queue.list_jobs_filtered(metadata_like="abc")] == [pending.id]
    created = queue.get_job(pending.id).created_at
    assert [j.id for j in queue.list_jobs_filtered(created_after=created, created_before=created,
                                                   namespace="a", status="pending")] == [pending.id]
    # The archive keeps to the queue's own namespace.
    assert [j.id for j in queue.list_archived()] == [done.id]
    assert store.open(namespace="b").list_archived() == []


def test_the_archive_cursor_is_the_completion_time(store, queue):
    first = queue.enqueue("t", b"")
    second = queue.enqueue("t", b"")
    store.update_job(first.id, status="complete", completed_at=700)
    store.update_job(second.id, status="dead", completed_at=500)
    assert queue.archive_old_jobs(0) == 2
    jobs, cursor = queue.list_archived_after(limit=1)
    assert ([j.id for j in jobs], cursor) == ([first.id], f"700:{first.id}")
    jobs, cursor = queue.list_archived_after(limit=1, after=cursor)
    assert ([j.id for j in jobs], cursor) == ([second.id], f"500:{second.id}")
    assert queue.list_archived_after(limit=1, after=cursor) == ([], None)
    assert [j.id for j in queue.list_archived(limit=1, offset=1)] == [second.id]


# ---- counts and bulk controls ------------------------------------------------


def test_counts(store):
    queue = store.open(namespace="a")
    assert list(queue.stats().items()) == [
        ("pending", 0), ("running", 0), ("completed", 0), ("failed", 0), ("dead", 0), ("cancelled", 0)]
    assert queue.stats_all_queues() == {}
    queue.enqueue("t", b"", queue="q")
    done = queue.enqueue("t", b"", queue="done")
    archive(store, queue, done.id)
    store.open(namespace="b").enqueue("t", b"", queue="q")

    assert queue.stats()["pending"] == 1
    assert queue.stats_by_queue("q") == {"pending": 1, "running": 0, "completed": 0, "failed": 0, "dead": 0,
                                         "cancelled": 0}
    assert queue.stats_all_queues()["done"]["completed"] == 1
    assert set(queue.stats_all_queues()) == {"q", "done"}
    assert store.open().stats()["pending"] == 2
    # The pending count reaches every namespace.
    assert queue.count_pending_by_queue("q") == 2


def test_bulk_cancels_and_the_archive_sweep_reach_every_namespace(store):
    queue = store.open(namespace="a")
    queue.enqueue("t", b"", queue="q")
    store.open(namespace="b").enqueue("t", b"", queue="q")
    keep = queue.enqueue("other", b"", queue="keep")
    assert queue.purge_queue("q") == 2
    assert queue.purge_queue("q") == 0
    assert queue.revoke_task("other") == 1
    assert queue.revoke_task("none") == 0
    assert queue.get_job(keep.id).status == "cancelled"
    assert len(queue.list_jobs(status="cancelled")) == 3

    # Jobs finished just now: an age of an hour leaves them, a huge age
    # saturates to the far past, a negative one puts the cutoff in the
    # future; a failed job is never swept.
    now_ms = int(time.time() * 1000)
    done = queue.enqueue("t", b"")
    failed = queue.enqueue("t", b"")
    store.update_job(done.id, status="complete", completed_at=now_ms)
    store.update_job(failed.id, status="failed", completed_at=now_ms)
    assert queue.archive_old_jobs(3600) == 0
    assert queue.archive_old_jobs(2**62) == 0
    assert queue.archive_old_jobs(-60) == 1
    assert [j.id for j in queue.list_jobs(status="complete")] == [done.id]
    assert store.job_status(failed.id) == "failed"
    with pytest.raises(OverflowError):
        queue.archive_old_jobs(2**63)


def test_purge_and_revoke_cancel_only_pending_jobs_and_their_dependents(store):
    queue = store.open(namespace="a")
    pending = queue.enqueue("t", b"", queue="q")
    elsewhere_ns = store.open(namespace="b").enqueue("t", b"", queue="q")
    running = queue.enqueue("t", b"", queue="q")
    store.claim_job(running.id, "w", 1)
    waiting = queue.enqueue("w", b"", queue="other", depends_on=[pending.id])
    assert queue.purge_queue("q") == 2
    for job_id in (pending.id, elsewhere_ns.id):
        job = store.open().get_job(job_id)
        assert (job.status, job.error) == ("cancelled", "purged")
    assert store.job_status(running.id) == "running"
    job = queue.get_job(waiting.id)
    assert (job.status, job.error) == ("cancelled", f"dependency cancelled: {pending.id}")
    assert queue.revoke_task("w") == 0
    late = queue.enqueue("w", b"", queue="other")
    assert queue.revoke_task("w") == 1
    assert (queue.get_job(late.id).status, queue.get_job(late.id).error) == ("cancelled", "revoked")


def test_revoking_delayed_jobs_moves_their_counts(store, queue):
    ids = [queue.enqueue("t", b"", queue="q1", delay_seconds=3600).id for _ in range(3)]
    assert queue.stats()["pending"] == 3
    assert queue.revoke_task("t") == 3
    stats = queue.stats()
    assert (stats["pending"], stats["cancelled"]) == (0, 3)
    assert queue.stats_all_queues()["q1"]["cancelled"] == 3
    if store.backend == "redis":
        for job_id in ids:
            assert b'"error":"revoked"' in store.call("GET", f"tarvel:archived:{job_id}")


# ---- the dead-letter queue ---------------------------------------------------


def test_dead_letter_entries_and_pages(store, queue):
    assert queue.dead_letters() == []
    assert queue.dead_letters_after() == ([], None)
    put_dead(store, "e1", failed_at=100, error=None)
    put_dead(store, "e2", failed_at=200, metadata='{"m":1}')
    put_dead(store, "e3", failed_at=300, task="other")

    entries = queue.dead_letters()
    assert [e["id"] for e in entries] == ["e3", "e2", "e1"]
    assert list(entries[1]) == ["id", "original_job_id", "queue", "task_name", "error", "retry_count",
                                "failed_at", "metadata", "dlq_retry_count"]
    assert entries[1] == {"id": "e2", "original_job_id": "orig-e2", "queue": "q", "task_name": "t",
                          "error": "boom", "retry_count": 2, "failed_at": 200, "metadata": '{"m":1}',
                          "dlq_retry_count": 0}
    assert (entries[2]["error"], entries[2]["metadata"]) == (None, None)

    page, cursor = queue.dead_letters_after(limit=2)
    assert ([e["id"] for e in page], cursor) == (["e3", "e2"], "200:e2")
    page, cursor = queue.dead_letters_after(limit=2, after=cursor)
    assert ([e["id"] for e in page], cursor) == (["e1"], None)
    assert [e["id"] for e in queue.dead_letters_by_task("t", limit=1, offset=1)] == ["e1"]
    assert queue.dead_letters_by_task("t", limit=0) == []


def test_retry_and_delete_dead(store, queue):
    put_dead(store, "e1")
    put_dead(store, "e2")
    new_id = queue.retry_dead("e1")
    assert new_id not in ("e1", "orig-e1")
    job = queue.get_job(new_id)
    assert (job.status, job.metadata) == ("pending", '{"__dlq_retry_count":1,"__origin_job_id":"orig-e1"}')
    with pytest.raises(RuntimeError) as err:
        queue.retry_dead("e1")
    assert str(err.value) == "job not found: e1"
    assert [e["id"] for e in queue.dead_letters()] == ["e2"]
    assert queue.delete_dead("e2") is True
    assert queue.delete_dead("e2") is False
    assert queue.delete_dead("never") is False


def test_dead_letter_namespaces(store):
    queue = store.open(namespace="a")
    put_dead(store, "in-a", namespace="a")
    put_dead(store, "in-b", namespace="b")
    put_dead(store, "bare")
    assert [e["id"] for e in queue.dead_letters()] == ["in-a"]
    assert queue.delete_dead("in-b") is False
    with pytest.raises(RuntimeError) as err:
        queue.retry_dead("bare")
    assert str(err.value) == "job not found: bare"
    # A queue without a namespace reaches every entry.
    assert store.open().retry_dead("in-b")
    # The purge by task reaches every namespace.
    assert queue.purge_dead_by_task("t") == 2
    assert queue.purge_dead_by_task("t") == 0
    assert store.open().dead_letters() == []


def test_dead_letter_ids_no_entry_can_have(queue):
    for dead_id in ("a\0b", "x" * 10_000):
        assert queue.delete_dead(dead_id) is False
        with pytest.raises(RuntimeError) as err:
            queue.retry_dead(dead_id)
        assert str(err.value) == f"job not found: {dead_id}"
