"""PyQueue's periodic schedules on every store."""
import time

import pytest


@pytest.fixture
def queue(store):
    return store.open()


@pytest.mark.parametrize(
    "cron_expr,timezone,text",
    [
        # The zone is checked first, even when the expression is bad too.
        ("* * * * *", "Mars/Base", "config error: invalid timezone 'Mars/Base'"),
        ("* * * * *", None, "config error: invalid cron expression '* * * * *': expected 6 or 7 fields, got 5"),
        ("0 61 * * * *", "UTC",
         "config error: invalid cron expression '0 61 * * * *': value 61 out of range 0-59 in the minutes field"),
        ("@often", None, "config error: invalid cron expression '@often': unknown shortcut '@often'"),
        ("0 0 0 30 2 *", None, "config error: no next run time for '0 0 0 30 2 *'"),
        ("0 0 0 1 1 * 1999", "Europe/Berlin", "config error: no next run time for '0 0 0 1 1 * 1999'"),
    ],
)
def test_register_refusals_store_nothing(queue, cron_expr, timezone, text):
    with pytest.raises(ValueError) as err:
        queue.register_periodic("p", "t", cron_expr, timezone=timezone)
    assert str(err.value) == text
    assert queue.list_periodic() == []


def test_args_must_be_bytes_like(store, queue):
    with pytest.raises(TypeError) as err:
        queue.register_periodic("p", "t", "@daily", args="x")
    assert "while processing 'args'" in err.value.__notes__
    with pytest.raises(TypeError) as err:
        queue.register_periodic("p", "t", "@daily", kwargs="x")
    assert "while processing 'kwargs'" in err.value.__notes__
    queue.register_periodic("p", "t", "@daily", args=bytearray(b"\x00a"), kwargs=b"k")
    assert len(queue.list_periodic()) == 1
    assert store.periodic_call_arguments("p") == (b"\x00a", b"k")


def test_register_and_list(store, queue):
    assert queue.list_periodic() == []
    before = int(time.time() * 1000)
    queue.register_periodic("hourly", "report", "0 0 * * * *", args=b"\x01", kwargs=b"\x02", queue="reports",
                            timezone="Europe/Berlin")
    after = int(time.time() * 1000)
    [entry] = queue.list_periodic()
    assert list(entry) == ["name", "task_name", "cron_expr", "queue", "enabled", "last_run", "next_run",
                           "timezone"]
    assert entry["name"] == "hourly"
    assert entry["task_name"] == "report"
    assert entry["cron_expr"] == "0 0 * * * *"
    assert entry["queue"] == "reports"
    assert entry["enabled"] is True
    assert entry["last_run"] is None
    assert entry["timezone"] == "Europe/Berlin"
    # The first whole hour after registration.
    next_run = entry["next_run"]
    assert next_run % 3600000 == 0
    assert before < next_run <= after + 3600000
    assert store.periodic_call_arguments("hourly") == (b"\x01", b"\x02")


def test_pause_resume_delete_results(queue):
    queue.register_periodic("p", "t", "* * * * * *")
    next_run = queue.list_periodic()[0]["next_run"]
    assert queue.pause_periodic("p") is True
    assert queue.pause_periodic("p") is True  # already paused: still a schedule of that name
    assert queue.list_periodic()[0]["enabled"] is False
    assert queue.resume_periodic("p") is True
    assert queue.list_periodic()[0]["enabled"] is True
    assert queue.list_periodic()[0]["next_run"] == next_run  # resuming keeps next_run
    for call in (queue.pause_periodic, queue.resume_periodic, queue.delete_periodic):
        assert call("missing") is False
    assert queue.delete_periodic("p") is True
    assert queue.delete_periodic("p") is False
    assert queue.list_periodic() == []


def test_re_registering_a_paused_schedule_redefines_and_enables_it(store, queue):
    queue.register_periodic("p", "t", "@daily", args=b"old", timezone="Europe/Berlin")
    store.set_periodic_last_run("p", 42)
    assert queue.pause_periodic("p") is True
    queue.register_periodic("p", "t2", "@hourly", queue="q2")
    [entry] = queue.list_periodic()
    assert (entry["task_name"], entry["cron_expr"], entry["queue"]) == ("t2", "@hourly", "q2")
    assert entry["enabled"] is True
    assert entry["timezone"] is None
    assert entry["last_run"] == 42
    assert entry["next_run"] % 3600000 == 0
    assert store.periodic_call_arguments("p")[0] is None


def test_the_name_due_is_reserved_on_redis_only(store, queue):
    if store.backend == "redis":
        with pytest.raises(RuntimeError) as err:
            queue.register_periodic("due", "t", "@daily")
        assert str(err.value) == "config error: the schedule name 'due' is reserved on the Redis store"
        assert queue.list_periodic() == []
    else:
        queue.register_periodic("due", "t", "@daily")
        assert [entry["name"] for entry in queue.list_periodic()] == ["due"]
