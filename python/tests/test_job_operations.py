"""PyQueue's operations on one job, on the SQLite and PostgreSQL stores."""
import json

import pytest


@pytest.fixture
def queue(store):
    return store.open()


def mark_running(store, job):
    """What a worker's claim does to a job, done directly on the store."""
    store.update_job(job.id, status="running", started_at=job.created_at)


def test_get_job_and_replay_of_unknown_id(queue):
    assert queue.get_job("no-such-job") is None
    with pytest.raises(ValueError) as err:
        queue.replay_job("no-such-job")
    assert str(err.value) == "Job not found: no-such-job"
    with pytest.raises(TypeError) as err:
        queue.get_job()
    assert str(err.value) == "PyQueue.get_job() missing 1 required positional argument: 'job_id'"


def test_get_jobs_answers_each_id_as_get_job_in_order(store, queue):
    a = queue.enqueue("t", b"a")
    b = queue.enqueue("t", b"b")
    c = queue.enqueue("t", b"c")
    assert queue.cancel_job(b.id) is True  # archived
    mark_running(store, c)
    ids = [b.id, "no-such-job", a.id, a.id, c.id]
    got = queue.get_jobs(ids)
    assert [job and (job.id, job.status) for job in got] == [
        (b.id, "cancelled"), None, (a.id, "pending"), (a.id, "pending"), (c.id, "running")]
    assert queue.get_job_statuses(ids) == ["cancelled", None, "pending", "pending", "running"]
    assert queue.get_jobs([]) == [] and queue.get_job_statuses([]) == []
    with pytest.raises(TypeError):
        queue.get_jobs(a.id)


def test_cancel_job_cascades_to_waiting_dependents(store, queue):
    a = queue.enqueue("t", b"")
    b = queue.enqueue("t", b"", depends_on=[a.id])
    c = queue.enqueue("t", b"", depends_on=[b.id])
    other = queue.enqueue("t", b"")
    assert queue.get_dependents(a.id) == [b.id]
    assert queue.get_dependencies(c.id) == [b.id]
    assert queue.get_dependencies("no-such-job") == []

    assert queue.cancel_job(a.id) is True
    assert queue.get_job(a.id).status == "cancelled"
    assert queue.get_job(a.id).error is None
    assert (queue.get_job(b.id).status, queue.get_job(b.id).error) == ("cancelled", f"dependency cancelled: {a.id}")
    assert queue.get_job(c.id).status == "cancelled"
    assert queue.get_job(other.id).status == "pending"
    # Finished, running and unknown jobs are not cancelled.
    assert queue.cancel_job(a.id) is False
    mark_running(store, other)
    assert queue.cancel_job(other.id) is False
    assert queue.cancel_job("no-such-job") is False


def test_request_cancel_only_for_running_jobs(store, queue):
    job = queue.enqueue("t", b"")
    assert queue.request_cancel(job.id) is False
    assert queue.is_cancel_requested(job.id) is False
    mark_running(store, job)
    assert queue.request_cancel(job.id) is True
    assert queue.is_cancel_requested(job.id) is True
    assert queue.request_cancel("no-such-job") is False


def test_redis_cancel_flag_is_read_with_the_live_job(redis_store):
    # The flag is the job's id in jobs:cancel_requested; it counts only while
    # the job is live and, for a queue with a namespace, of that namespace.
    plain, billing = redis_store.open(), redis_store.open(namespace="billing")
    running, finished = billing.enqueue("t", b""), billing.enqueue("t", b"")
    for job in (running, finished):
        mark_running(redis_store, job)
        redis_store.call("SADD", "tarvel:jobs:cancel_requested", job.id)
    redis_store.call("SADD", "tarvel:jobs:cancel_requested", "no-such-job")
    redis_store.delete_job(finished.id)
    assert billing.is_cancel_requested(running.id) is True
    assert plain.is_cancel_requested(job_id=running.id) is True
    assert redis_store.open(namespace="sales").is_cancel_requested(running.id) is False
    assert plain.is_cancel_requested(finished.id) is False
    assert plain.is_cancel_requested("no-such-job") is False


def test_update_progress_bounds(store, queue):
    job = queue.enqueue("t", b"")
    for progress in (-1, 101):
        with pytest.raises(ValueError) as err:
            queue.update_progress(job.id, progress)
        assert str(err.value) == "progress must be between 0 and 100"
    with pytest.raises(OverflowError) as err:
        queue.update_progress(job.id, 2**31)
    assert "while processing 'progress'" in err.value.__notes__
    mark_running(store, job)
    queue.update_progress(job.id, 0)
    assert queue.get_job(job.id).progress == 0
    queue.update_progress(job_id=job.id, progress=100)
    assert queue.get_job(job.id).progress == 100
    with pytest.raises(RuntimeError) as err:
        queue.update_progress("no-such-job", 5)
    assert str(err.value) == "job not found: no-such-job"


def test_requeue_job_frees_a_running_job_of_any_namespace(store):
    owner = store.open(namespace="a")
    job = owner.enqueue("t", b"")
    mark_running(store, job)
    store.put_claim(job.id, "w1", 0)
    stranger = store.open(namespace="b")
    assert stranger.get_job(job.id) is None
    assert stranger.request_cancel(job.id) is False
    assert stranger.requeue_job(job.id) is True
    again = owner.get_job(job.id)
    assert (again.status, again.started_at) == ("pending", None)
    assert store.claim_owner(job.id) is None
    # Pending now, so there is nothing to requeue.
    assert stranger.requeue_job(job.id) is False


def test_replay_copies_the_job_and_records_history(store):
    queue = store.open(namespace="n")
    original = queue.enqueue("report", b"payload", queue="q", priority=3, max_retries=6, timeout=9,
                             notes='{"k":"v"}', result_ttl=11, unique_key="u", metadata='{"x":1}',
                             expires=1000)
    store.update_job(original.id, error="boom")
    replay_id = queue.replay_job(original.id)
    replay = queue.get_job(replay_id)
    assert replay_id != original.id
    assert json.loads(replay.metadata) == {"replayed_from": original.id}
    assert replay.metadata == '{"replayed_from":"%s"}' % original.id
    assert (replay.status, replay.task_name, replay.payload_bytes, replay.queue) == (
        "pending", "report", b"payload", "q")
    assert (replay.priority, replay.max_retries, replay.timeout_ms) == (3, 6, 9000)
    assert (replay.notes, replay.namespace, replay.unique_key) == ('{"k":"v"}', "n", None)
    assert store.job_fields(replay_id, "result_ttl_ms", "expires_at") == (11000, None)
    history = [(r["replay_job_id"], r["original_result"], r["original_error"], r["replay_result"], r["replay_error"])
               for r in store.replays_of(original.id)]
    assert history == [(replay_id, None, "boom", None, None)]
