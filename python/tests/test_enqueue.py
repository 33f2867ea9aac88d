"""PyQueue.enqueue and enqueue_batch on the SQLite and PostgreSQL stores."""
import math

import pytest

I64_MAX = 2**63 - 1
# The largest seconds whose milliseconds could fit: INT64_MAX / 1000 as a double.
MAX_SECONDS = 9223372036854776.0

SUPPLIED_TOGETHER = "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"
REQUIRE_WINDOW = (
    "debounce_replace_payload and debounce_max_pending require debounce_key, "
    "debounce_window_ms and debounce_max_wait_ms"
)


@pytest.fixture
def queue(store):
    return store.open(default_priority=7, default_retry=4, default_timeout=30, result_ttl=100)


def test_minimal_enqueue_takes_queue_defaults(store, queue):
    job = queue.enqueue("send", b"")
    assert (job.queue, job.task_name, job.status) == ("default", "send", "pending")
    assert (job.priority, job.max_retries, job.timeout_ms) == (7, 4, 30_000)
    assert job.payload_bytes == b""
    # Due now: scheduled_at is read before the job stamps created_at.
    assert 0 <= job.created_at - job.scheduled_at < 5_000
    # The queue's result_ttl is not copied into the job.
    assert store.job_fields(job.id, "expires_at", "result_ttl_ms") == (None, None)
    assert queue.get_job(job.id).id == job.id


def test_explicit_values_and_negative_numbers_pass_through(store, queue):
    job = queue.enqueue("t", b"p", queue="mail", priority=-2, max_retries=-1, timeout=-1,
                        metadata='{"a":1}', notes="n", result_ttl=-5)
    assert (job.queue, job.priority, job.max_retries, job.timeout_ms) == ("mail", -2, -1, -1000)
    assert (job.metadata, job.notes) == ('{"a":1}', "n")
    assert store.job_fields(job.id, "result_ttl_ms") == (-5000,)


@pytest.mark.parametrize(
    "payload,expected",
    [(b"\x00\xff", b"\x00\xff"), (bytearray(b"ab"), b"ab"), ([1, 2, 255], b"\x01\x02\xff"), ((), b"")],
)
def test_payload_forms(queue, payload, expected):
    assert queue.enqueue("t", payload).payload_bytes == expected


@pytest.mark.parametrize("payload,exc", [("text", TypeError), ([256], OverflowError), (None, TypeError)])
def test_payload_refusals(queue, payload, exc):
    with pytest.raises(exc) as err:
        queue.enqueue("t", payload)
    assert "while processing 'payload'" in err.value.__notes__


def test_delay_and_expiry_count_from_now(store, queue):
    for delay in (0, -0.0):
        job = queue.enqueue("t", b"", delay_seconds=delay)
        assert 0 <= job.created_at - job.scheduled_at < 5_000
    job = queue.enqueue("t", b"", delay_seconds=60, expires=10.5)
    expires_at, scheduled_at, created_at = store.job_fields(job.id, "expires_at", "scheduled_at", "created_at")
    # Both from the same now, so their distance is exact; the expiry lies
    # before the due time.
    assert scheduled_at - expires_at == 60_000 - 10_500
    assert 0 <= created_at - (scheduled_at - 60_000) < 5_000
    # A fraction of a millisecond is truncated.
    job = queue.enqueue("t", b"", delay_seconds=1.0009, expires=0)
    expires_at, scheduled_at = store.job_fields(job.id, "expires_at", "scheduled_at")
    assert scheduled_at - expires_at == 1000
    # Far, but within the range: stored as the sum, not wrapped into the past.
    job = queue.enqueue("t", b"", delay_seconds=9.2e15)
    assert job.scheduled_at - job.created_at > 9.1e18
    job = queue.enqueue("t", b"", result_ttl=3, timeout=2)
    assert job.timeout_ms == 2000
    assert store.job_fields(job.id, "result_ttl_ms") == (3000,)


@pytest.mark.parametrize("name", ["delay_seconds", "expires"])
@pytest.mark.parametrize(
    "seconds,suffix",
    [
        (-1, "must be a finite non-negative number"),
        (-1e-9, "must be a finite non-negative number"),
        (math.inf, "must be a finite non-negative number"),
        (math.nan, "must be a finite non-negative number"),
        (1e16, "too large"),
        (math.nextafter(MAX_SECONDS, math.inf), "too large"),
        # Within the conversion's range, but now is added on top.
        (MAX_SECONDS, "too large, would overflow"),
        (9223372036854775.0, "too large, would overflow"),
        # Milliseconds that fit exactly; the sum with now does not.
        (9223371000000000.0, "too large, would overflow"),
    ],
)
def test_time_refusals(store, queue, name, seconds, suffix):
    with pytest.raises(ValueError) as err:
        queue.enqueue("t", b"", **{name: seconds})
    assert str(err.value) == f"{name} {suffix}"
    assert store.count_jobs() == 0


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"result_ttl": 2**62}, "result_ttl too large, would overflow"),
        ({"result_ttl": -(2**62)}, "result_ttl too large, would overflow"),
        ({"timeout": 2**62}, "timeout too large, would overflow"),
        # The delay is checked before the duration conversions.
        ({"delay_seconds": -1, "timeout": 2**62}, "delay_seconds must be a finite non-negative number"),
        ({"expires": math.inf, "result_ttl": 2**62}, "expires must be a finite non-negative number"),
    ],
)
def test_duration_refusals(store, queue, kwargs, message):
    with pytest.raises(ValueError) as err:
        queue.enqueue("t", b"", **kwargs)
    assert str(err.value) == message
    assert store.count_jobs() == 0


def test_queue_default_timeout_that_overflows_refuses_every_enqueue(store):
    q = store.open(default_timeout=2**62)
    for call in (lambda: q.enqueue("t", b""), lambda: q.enqueue_batch(["t"], [b""])):
        with pytest.raises(ValueError, match="^timeout too large, would overflow$"):
            call()
    assert q.enqueue("t", b"", timeout=1).timeout_ms == 1000


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"debounce_key": "k"}, SUPPLIED_TOGETHER),
        ({"debounce_key": "k", "debounce_window_ms": 10}, SUPPLIED_TOGETHER),
        ({"debounce_key": "k", "debounce_max_wait_ms": 10}, SUPPLIED_TOGETHER),
        ({"debounce_window_ms": 10}, SUPPLIED_TOGETHER),
        ({"debounce_max_wait_ms": 10, "debounce_replace_payload": True}, SUPPLIED_TOGETHER),
        ({"debounce_replace_payload": True}, REQUIRE_WINDOW),
        ({"debounce_max_pending": 0}, REQUIRE_WINDOW),
        # Checked before the times.
        ({"debounce_key": "k", "delay_seconds": -1}, SUPPLIED_TOGETHER),
    ],
)
def test_debounce_arguments_travel_together(store, queue, kwargs, message):
    with pytest.raises(ValueError) as err:
        queue.enqueue("t", b"", **kwargs)
    assert str(err.value) == message
    assert store.count_jobs() == 0


def debounce(**extra):
    return {"debounce_key": "k", "debounce_window_ms": 60_000, "debounce_max_wait_ms": 120_000, **extra}


def test_debounced_enqueue_collapses_a_burst(store, queue):
    first = queue.enqueue("t", b"1", **debounce())
    assert first.scheduled_at - first.created_at in range(59_000, 60_001)
    again = queue.enqueue("t", b"2", **debounce())
    assert again.id == first.id and again.payload_bytes == b"1"
    replaced = queue.enqueue("t", b"3", **debounce(debounce_replace_payload=True))
    assert replaced.id == first.id and replaced.payload_bytes == b"3"
    assert store.count_jobs() == 1


def test_debounce_checks_of_storage_and_the_cap(queue):
    with pytest.raises(RuntimeError) as err:
        queue.enqueue("t", b"", **debounce(debounce_key=""))
    assert str(err.value) == "config error: enqueue_debounced requires a non-empty debounce_key"
    with pytest.raises(RuntimeError) as err:
        queue.enqueue("t", b"", **debounce(debounce_window_ms=0))
    assert str(err.value) == "config error: debounce window_ms must be positive, got 0"
    # A cap of 0 passes the method and is enforced by storage.
    with pytest.raises(RuntimeError) as err:
        queue.enqueue("t", b"", **debounce(debounce_max_pending=0))
    assert str(err.value) == "queue 'default' is full: 0 pending >= max_pending 0"


def test_unique_key_routes(queue):
    a = queue.enqueue("t", b"1", unique_key="u")
    assert queue.enqueue("t", b"2", unique_key="u").id == a.id
    assert queue.enqueue("t", b"2", unique_key="v").id != a.id


def test_a_debounce_window_takes_the_debounced_route_over_the_unique_key(queue):
    # With the window arguments the debounced route wins: it slides the open
    # job and replaces its payload, where the unique route would hand back
    # the holder unchanged.
    d = queue.enqueue("t", b"3", unique_key="w", **debounce())
    slid = queue.enqueue("t", b"4", unique_key="w", **debounce(debounce_replace_payload=True))
    assert slid.id == d.id and slid.payload_bytes == b"4"


def test_dependent_enqueue(store, queue):
    parent = queue.enqueue("t", b"")
    child = queue.enqueue("t", b"", depends_on=[parent.id])
    assert store.job_fields(child.id, "has_deps") == (True,)
    assert store.dependency_edges(child.id) == [parent.id]
    with pytest.raises(RuntimeError) as err:
        queue.enqueue("t", b"", depends_on=["missing"])
    assert str(err.value) == "dependency not found: dependency not found or already dead/cancelled"
    with pytest.raises(TypeError) as err:
        queue.enqueue("t", b"", depends_on=parent.id)
    assert "while processing 'depends_on'" in err.value.__notes__
    assert store.count_jobs() == 2


def test_a_repeated_parent_is_one_edge(store, queue):
    a = queue.enqueue("t", b"")
    b = queue.enqueue("t", b"")
    parents = [a.id, b.id, a.id, a.id, b.id]
    children = [
        queue.enqueue("t", b"", depends_on=parents),
        queue.enqueue("t", b"", depends_on=parents, unique_key="u"),
        queue.enqueue("t", b"", depends_on=parents, debounce_key="d", debounce_window_ms=1000,
                      debounce_max_wait_ms=1000),
    ]
    for child in children:
        assert sorted(queue.get_dependencies(child.id)) == sorted([a.id, b.id])
        assert len(store.dependency_edges(child.id)) == 2
    assert sorted(queue.get_dependents(a.id)) == sorted(c.id for c in children)


def test_namespace_is_the_queues(store):
    q = store.open(namespace="tenant")
    job = q.enqueue("t", b"")
    assert job.namespace == "tenant"
    assert store.open(namespace="other").get_job(job.id) is None
    assert store.open().get_job(job.id).id == job.id


# ---- batches -----------------------------------------------------------------


def test_batch_fills_each_job_from_its_lists(store, queue):
    jobs = queue.enqueue_batch(
        ["a", "b", "c"],
        [b"1", b"2", b"3"],
        queues=["q1"],
        priorities=[1, None, 3],
        max_retries_list=[None, 9],
        timeouts=[5],
        delay_seconds_list=[-5, math.nan, 2],
        unique_keys=[None, "u"],
        metadata_list=["{}"],
        notes_list=[None, None, "n", "ignored beyond the job count"],
        expires_list=[math.inf, 1, None],
        result_ttl_list=[None, 2**62, 1],
    )
    assert [j.task_name for j in jobs] == ["a", "b", "c"]
    assert [j.payload_bytes for j in jobs] == [b"1", b"2", b"3"]
    assert [j.queue for j in jobs] == ["q1", "default", "default"]
    assert [j.priority for j in jobs] == [1, 7, 3]
    assert [j.max_retries for j in jobs] == [4, 9, 4]
    assert [j.timeout_ms for j in jobs] == [5000, 30_000, 30_000]
    assert [j.unique_key for j in jobs] == [None, "u", None]
    assert [j.metadata for j in jobs] == ["{}", None, None]
    assert [j.notes for j in jobs] == [None, None, "n"]
    rows = [store.job_fields(j.id, "scheduled_at", "expires_at", "result_ttl_ms") for j in jobs]
    now = rows[0][0]  # an ignored delay means due now, and now is shared
    assert rows[1] == (now, now + 1000, I64_MAX)
    assert rows[2] == (now + 2000, None, 1000)
    assert rows[0] == (now, None, None)


def test_batch_saturates_where_a_single_enqueue_refuses(store, queue):
    jobs = queue.enqueue_batch(["t", "t"], [b"", b""], delay_seconds_list=[1e300, MAX_SECONDS],
                               expires_list=[1e300, None], result_ttl_list=[-(2**62), None])
    assert [j.scheduled_at for j in jobs] == [I64_MAX, I64_MAX]
    assert store.job_fields(jobs[0].id, "expires_at", "result_ttl_ms") == (I64_MAX, -(2**63))


def test_batch_refusals_write_nothing(store, queue):
    with pytest.raises(ValueError, match="^task_names and payloads must have the same length$"):
        queue.enqueue_batch(["a", "b"], [b""])
    with pytest.raises(ValueError, match="^timeout too large, would overflow$"):
        queue.enqueue_batch(["a", "b"], [b"", b""], timeouts=[1, 2**62])
    with pytest.raises(TypeError) as err:
        queue.enqueue_batch("ab", [b"", b""])
    assert "while processing 'task_names'" in err.value.__notes__
    with pytest.raises(TypeError):
        queue.enqueue_batch(["a"], [bytearray(b"x")])
    with pytest.raises(TypeError):
        queue.enqueue_batch(["a"], [b""], queues=[None])
    assert store.count_jobs() == 0


def test_empty_batch(queue):
    assert queue.enqueue_batch([], []) == []


def test_batch_unique_keys_are_stored(store, queue):
    jobs = queue.enqueue_batch(["t", "t"], [b"", b""], unique_keys=["k1", "k2"])
    assert [j.unique_key for j in jobs] == ["k1", "k2"]
    later = queue.enqueue("t", b"", unique_key="k1").id
    if store.backend == "redis":
        # The Redis batch keeps the keys in the documents only: no job of
        # it holds its key, so the later enqueue starts a holder of its own.
        assert later != jobs[0].id
        assert store.call("GET", "tarvel:jobs:unique:-:k1") == later.encode()
    else:
        assert later == jobs[0].id
