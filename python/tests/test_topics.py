"""PyQueue's topics on every store: publish routing and
the delivery jobs it makes, the argument refusals, subscriptions, the log's
cursor reads and leases as tuples, and the sweep of ephemeral subscriptions."""
import json
import math
import re
import time

import pytest


@pytest.fixture
def queue(store):
    return store.open(default_priority=3, default_retry=4, default_timeout=60)


def _now_ms():
    return int(time.time() * 1000)


# ---- publish routing --------------------------------------------------------------------


def test_publish_without_subscribers_stores_nothing(store, queue):
    assert queue.publish("orders", b"x") == []
    assert store.count_topic_messages() == 0
    assert store.count_jobs() == 0


def test_publish_to_log_subscribers_only_appends_one_message(store, queue):
    queue.register_subscription("orders", "audit", "t", mode="log")
    queue.register_subscription("orders", "audit2", "t", mode="log")
    assert queue.publish("orders", b"x") == []
    [(created_at, expires_at)] = store.topic_messages("orders")
    assert expires_at is None


def test_publish_to_a_declared_log_topic_expires_by_retention_or_expires(store, queue):
    queue.declare_topic("events", "log", retention_ms=60000)
    before = _now_ms()
    assert queue.publish("events", b"x") == []
    assert queue.publish("events", b"y", expires=5) == []
    after = _now_ms()
    [(c1, e1), (c2, e2)] = store.topic_messages("events")
    assert e1 - c1 == 60000 and before <= c1 <= after
    assert before + 5000 <= e2 <= after + 5000


def test_paused_and_log_subscriptions_get_no_job(store, queue):
    queue.register_subscription("orders", "billing", "bill", queue="money")
    queue.register_subscription("orders", "shipping", "ship")
    queue.register_subscription("orders", "audit", "audit", mode="log")
    queue.register_subscription("orders", "paused", "p")
    assert queue.set_subscription_active("orders", "paused", False) is True
    jobs = queue.publish("orders", b"x")
    assert sorted((j.task_name, j.queue) for j in jobs) == [("bill", "money"), ("ship", "default")]
    assert len(store.topic_messages("orders")) == 1
    assert store.count_jobs() == 2


def test_delivery_job_fields(queue):
    queue.register_subscription("orders", "billing", "bill", priority=9, max_retries=7, timeout_ms=1500)
    queue.register_subscription("orders", "plain", "plain")
    by_name = lambda jobs: {json.loads(j.notes)["subscription"]: j for j in jobs}  # noqa: E731

    jobs = by_name(queue.publish("orders", b"x"))
    assert (jobs["billing"].priority, jobs["billing"].max_retries, jobs["billing"].timeout_ms) == (9, 7, 1500)
    assert (jobs["plain"].priority, jobs["plain"].max_retries, jobs["plain"].timeout_ms) == (3, 4, 60000)

    jobs = by_name(queue.publish("orders", b"x", priority=5, max_retries=1, timeout=-5, idempotency_key="k",
                                 notes='{"z": 1, "a": [1, 2], "topic": "spoof"}', metadata="m"))
    billing = jobs["billing"]
    assert (billing.priority, billing.max_retries, billing.timeout_ms) == (5, 1, -5000)
    assert billing.unique_key == "k::6:7:ordersbilling"
    assert billing.metadata == "m"
    assert billing.notes == '{"a":[1,2],"subscription":"billing","topic":"orders","z":1}'
    assert billing.payload_bytes == b"x"

    plain = by_name(queue.publish("orders", b"x", notes="not json"))["plain"]
    assert plain.notes == '{"subscription":"plain","topic":"orders"}'
    assert plain.unique_key is None


def test_idempotent_publish_returns_the_pending_jobs(store, queue):
    queue.register_subscription("orders", "a", "t")
    queue.register_subscription("orders", "b", "t")
    first = queue.publish("orders", b"x", idempotency_key="k")
    again = queue.publish("orders", b"y", idempotency_key="k")
    assert [j.id for j in again] == [j.id for j in first]
    assert store.count_jobs() == 2
    assert len(queue.publish("orders", b"x", idempotency_key="other")) == 2


@pytest.mark.parametrize(
    "kwargs,text",
    [
        ({"delay_seconds": math.nan}, "delay_seconds must be a finite non-negative number"),
        ({"delay_seconds": -1.0, "expires": math.nan}, "delay_seconds must be a finite non-negative number"),
        ({"delay_seconds": 1e300}, "delay_seconds too large, would overflow"),
        ({"expires": math.inf}, "expires must be a finite non-negative number"),
        ({"expires": 1e300, "result_ttl": 2**62}, "expires too large, would overflow"),
        ({"result_ttl": 2**62, "timeout": 2**62}, "result_ttl too large, would overflow"),
        ({"timeout": 2**62}, "timeout too large, would overflow"),
    ],
)
def test_publish_refusals_in_order_store_nothing(store, queue, kwargs, text):
    queue.register_subscription("orders", "a", "t")
    queue.declare_topic("orders", "log")
    with pytest.raises(ValueError) as err:
        queue.publish("orders", b"x", **kwargs)
    assert str(err.value) == text
    assert store.count_jobs() == 0
    assert store.count_topic_messages() == 0


def test_publish_accepts_minus_zero_delay_and_refuses_a_str_payload(queue):
    queue.register_subscription("orders", "a", "t")
    [job] = queue.publish("orders", b"x", delay_seconds=-0.0)
    assert job.scheduled_at == job.created_at
    with pytest.raises(TypeError):
        queue.publish("orders", "text")


# ---- subscriptions and declarations ------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs,text",
    [
        # The ephemeral rule comes before the mode.
        ({"durable": False, "mode": "bogus"}, "an ephemeral subscription (durable=false) requires owner_worker_id"),
        ({"mode": "LOG"}, "unknown subscription mode 'LOG' (expected 'fanout' or 'log')"),
    ],
)
def test_register_subscription_refusals(queue, kwargs, text):
    with pytest.raises(ValueError) as err:
        queue.register_subscription("orders", "s", "t", **kwargs)
    assert str(err.value) == text
    assert queue.list_subscriptions() == []


def test_declare_topic_refusals_and_listing(queue):
    with pytest.raises(RuntimeError) as err:
        queue.declare_topic("t", "fanout")
    assert str(err.value) == 'config error: only "log" topics are declarable, got Fanout'
    with pytest.raises(RuntimeError) as err:
        queue.declare_topic("t", "log", retention_ms=-1)
    assert str(err.value) == "config error: topic retention_ms must be non-negative"
    with pytest.raises(ValueError) as err:
        queue.declare_topic("t", "Log")
    assert str(err.value) == "unknown subscription mode 'Log' (expected 'fanout' or 'log')"
    assert queue.list_declared_topics() == []

    before = _now_ms()
    queue.declare_topic("t", "log", retention_ms=0)
    queue.declare_topic("t", "log")
    [(name, mode, retention, created_at)] = queue.list_declared_topics()
    assert (name, mode, retention) == ("t", "log", None)
    assert before <= created_at <= _now_ms()


def test_subscription_tuples_and_registry(queue):
    queue.register_subscription("orders", "b", "tb", queue="q1", durable=False, owner_worker_id="w")
    queue.register_subscription("orders", "a", "ta")
    queue.register_subscription("other", "c", "tc")
    assert queue.set_subscription_active("orders", "b", False) is True
    assert queue.set_subscription_active("orders", "missing", False) is False
    assert sorted(queue.list_subscriptions()) == [
        ("orders", "a", "ta", "default", True, True),
        ("orders", "b", "tb", "q1", False, False),
        ("other", "c", "tc", "default", True, True),
    ]
    assert queue.list_subscriptions("orders") == [("orders", "a", "ta", "default", True, True)]
    # A re-registration updates the settings and keeps the pause.
    queue.register_subscription("orders", "b", "tb2", queue="q2")
    assert ("orders", "b", "tb2", "q2", False, True) in queue.list_subscriptions()
    assert queue.unsubscribe("orders", "b") is True
    assert queue.unsubscribe("orders", "b") is False


def test_backlog_tuples(queue):
    queue.register_subscription("orders", "billing", "bill")
    queue.publish("orders", b"x")
    [(topic, name, task, q, active, durable, pending, running, dead, age)] = queue.topic_backlog_stats()
    assert (topic, name, task, q, active, durable, pending, running, dead) == (
        "orders", "billing", "bill", "default", True, True, 1, 0, 0)
    assert isinstance(age, int) and age >= 0


# ---- the log ----------------------------------------------------------------------------


def test_cursor_reads_leases_and_log_stats(store, queue):
    queue.register_subscription("orders", "reader", "t", mode="log")
    queue.register_subscription("orders", "worker", "t", mode="log")
    queue.publish("orders", b"1", metadata="m", notes="n")
    queue.publish("orders", b"2")
    queue.publish("orders", b"3")

    messages = queue.read_topic_messages("orders", "reader", 10)
    assert [m[1] for m in messages] == [b"1", b"2", b"3"]
    mid, payload, metadata, notes, created_at = messages[0]
    assert (payload, metadata, notes) == (b"1", "m", "n")
    # A UUID on the SQL stores, a stream id ("<ms>-<seq>") on Redis.
    if store.backend == "redis":
        assert re.fullmatch(r"\d+-\d+", mid), mid
    else:
        assert len(mid) == 36
    assert isinstance(created_at, int)
    assert queue.read_topic_messages("orders", "reader", 0) == []
    assert queue.ack_topic_cursor("orders", "reader", messages[1][0]) is True
    assert queue.ack_topic_cursor("orders", "reader", messages[0][0]) is False
    assert [m[1] for m in queue.read_topic_messages("orders", "reader", 10)] == [b"3"]

    leased = queue.lease_topic_messages("orders", "worker", 2, 60000)
    assert leased == messages[:2]
    assert [m[1] for m in queue.lease_topic_messages("orders", "worker", 5, 60000)] == [b"3"]
    assert queue.lease_topic_messages("orders", "worker", 5, 60000) == []
    assert queue.nack_message("orders", "worker", leased[0][0]) is True
    assert queue.lease_topic_messages("orders", "worker", 5, 60000) == [leased[0]]
    assert queue.ack_message("orders", "worker", leased[0][0]) is True
    assert queue.ack_message("orders", "worker", leased[0][0]) is False
    # A lease that has run out gives the message back.
    assert queue.lease_topic_messages("orders", "worker", 5, -1) == []
    assert queue.nack_message("orders", "worker", messages[2][0]) is True
    assert queue.lease_topic_messages("orders", "worker", 5, -1) == [messages[2]]
    assert queue.lease_topic_messages("orders", "worker", 5, 60000) == [messages[2]]

    stats = sorted(queue.topic_log_stats())
    assert stats[0] == ("orders", "reader", messages[1][0], 1, stats[0][4])
    assert stats[0][4] >= 0
    assert stats[1][:4] == ("orders", "worker", None, 3)


# ---- the ephemeral sweep ---------------------------------------------------------------------


def test_reap_ephemeral_subscriptions_by_election(store, queue):
    now = _now_ms()
    store.put_worker("live", now, queues="")

    def owned(name, owner):
        queue.register_subscription("orders", name, "t", durable=False, owner_worker_id=owner)
        store.set_subscription_created_at("orders", name, now - 61000)

    owned("gone1", "dead")
    owned("kept", "live")
    queue.register_subscription("orders", "young", "t", durable=False, owner_worker_id="dead")

    # Another worker holds the reaper role: a non-leader sweeps nothing.
    assert queue.acquire_lock("tarvel:reaper", "other", 15000) is True
    assert queue.reap_ephemeral_subscriptions("w2") == 0
    # Without a worker id the sweep runs regardless of the role.
    assert queue.reap_ephemeral_subscriptions() == 1
    owned("gone2", "dead")
    assert queue.release_lock("tarvel:reaper", "other") is True
    # The leader (taking the free role) sweeps.
    assert queue.reap_ephemeral_subscriptions("w2") == 1
    assert sorted(s[1] for s in queue.list_subscriptions()) == ["kept", "young"]
    assert queue.get_lock_info("tarvel:reaper")["owner_id"] == "w2"
