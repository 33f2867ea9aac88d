"""The settings store, migrations, the contract floor, the retention preview
and the purges by age through PyQueue, on the SQLite and PostgreSQL stores,
and what of it the Redis store serves today."""
import json
import time

import pytest

from tarvel._tarvel import PyQueue

HOUR_MS = 3600 * 1000
DAY_MS = 24 * HOUR_MS


def _now_ms():
    return int(time.time() * 1000)


def _archived(store, q, status, completed_at):
    """A job finished at `completed_at` and moved to the archive by the sweep."""
    job = q.enqueue("t", b"")
    store.update_job(job.id, status=status, completed_at=completed_at)
    assert q.archive_old_jobs(0) == 1
    return job.id


# ---- settings --------------------------------------------------------------------


def test_settings_get_set_compare_and_set_delete_list(store):
    q = store.open()
    assert q.get_setting("k") is None
    assert q.delete_setting("k") is False
    # expected None: only while the key is absent
    assert q.set_setting_if("k", None, "v1") is True
    assert q.set_setting_if("k", None, "v2") is False
    assert q.get_setting("k") == "v1"
    # expected text: only while the key holds exactly that text
    assert q.set_setting_if("absent", "v1", "x") is False
    assert q.set_setting_if("k", "other", "x") is False
    assert q.set_setting_if("k", "v1", "v3") is True
    assert q.get_setting("k") == "v3"
    q.set_setting("k", "v4")
    q.set_setting("retention:effective:zz", "reserved prefixes are ordinary keys here")
    assert q.list_settings() == {"k": "v4", "retention:effective:zz": "reserved prefixes are ordinary keys here"}
    assert q.delete_setting("k") is True
    assert q.get_setting("k") is None
    with pytest.raises(TypeError):
        q.set_setting_if("k", 1, "v")


# ---- contract floor and migrations ------------------------------------------------

FLOOR_TEXT = ('config error: contract:min_sdk holds "abc", which is not a contract level;'
              '              set it to a whole number to repair the floor')


def test_contract_floor(store):
    q = store.open()
    assert q.min_contract() == 2
    q.set_min_contract(2)
    assert q.get_setting("contract:min_sdk") == "2"
    refusals = [
        (3, "config error: cannot require contract 3: this build speaks contract 2, so the write would lock it "
            "out of its own storage"),
        (1, "config error: cannot require contract 1: 2 is the oldest level any build speaks, so a lower floor "
            "admits nothing extra and only obscures the dial"),
    ]
    for level, text in refusals:
        with pytest.raises(ValueError) as err:
            q.set_min_contract(level)
        assert str(err.value) == text
    assert q.get_setting("contract:min_sdk") == "2"
    with pytest.raises(OverflowError):
        q.set_min_contract(-1)

    q.set_setting("contract:min_sdk", "abc")
    with pytest.raises(RuntimeError) as err:
        q.min_contract()
    assert str(err.value) == FLOOR_TEXT

    q.set_setting("contract:min_sdk", "3")
    assert q.min_contract() == 3
    with pytest.raises(RuntimeError) as err:
        q.migrate()
    assert str(err.value).startswith("storage requires contract 3, but this build speaks contract 2:")


def test_migrate_reports_then_has_nothing_left(sql_store):
    # The SQL stores' migrations (Redis has none: its report is checked below).
    store = sql_store
    q = store.open(auto_migrate=False)
    assert q.is_migrated() is False
    report = q.migrate()
    assert list(report) == ["applied", "workflow_applied", "archived_jobs", "schemaless"]
    assert report["applied"][0] == "0001_initial" and len(report["applied"]) == 18
    assert report["applied"] == sorted(report["applied"])
    assert (report["workflow_applied"], report["archived_jobs"], report["schemaless"]) == (
        ["0001_workflow_initial", "0002_workflow_indexes", "0003_workflow_run_namespace",
         "0004_workflow_drop_fan_in_data"], 0, False)
    assert q.is_migrated() is True
    # A job finished since: the next migrate archives it and applies nothing.
    job = q.enqueue("t", b"x")
    store.update_job(job.id, status="complete", completed_at=5)
    assert q.migrate() == {"applied": [], "workflow_applied": [], "archived_jobs": 1, "schemaless": False}


# ---- retention preview and published windows ---------------------------------------


def test_effective_retention_reads_back_the_published_document(store):
    q = store.open()
    assert q.effective_retention() is None
    windows = ('"windows":{"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":5,"task_logs_ttl_ms":null,'
               '"task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}')
    q.set_setting("retention:effective:default",
                  '{"x":1,"windows":{"dead_letter_ttl_ms":5},"reported_at":7,"namespace":"default",'
                  '"defaulted":false,"enabled":true}')
    assert q.effective_retention() == (
        '{"enabled":true,"defaulted":false,"namespace":"default","reported_at":7,' + windows + "}")
    q.set_setting("retention:effective:default", '{"enabled":true}')
    assert q.effective_retention() is None
    # Another namespace has its own key.
    assert store.open(namespace="ns").effective_retention() is None


def test_dry_run_counts_what_retention_would_delete(store):
    q = store.open()
    now = _now_ms()
    store.put_dead_letter("old", failed_at=now - 2 * HOUR_MS)
    store.put_dead_letter("old-long-ttl", failed_at=now - 2 * HOUR_MS, result_ttl_ms=10 * DAY_MS)
    store.put_dead_letter("recent-short-ttl", failed_at=now - 10_000, result_ttl_ms=1000)
    report = q.dry_run_retention({"dead_letter": 3600})
    doc = json.loads(report)
    assert " " not in report
    assert list(doc) == ["enabled", "defaulted", "namespace", "reference_time", "windows", "counts", "total"]
    assert doc["counts"] == {"archived_jobs": 0, "dead_letter": 2, "task_logs": 0, "task_metrics": 0,
                             "job_errors": 0}
    assert doc["total"] == 2
    assert doc["windows"]["dead_letter_ttl_ms"] == 3_600_000
    assert doc["windows"]["archived_jobs_ttl_ms"] is None
    assert (doc["enabled"], doc["defaulted"], doc["namespace"]) == (True, False, "default")
    assert abs(doc["reference_time"] - now) < 60_000

    # All windows off: the entry past its own TTL still counts.
    off = json.loads(q.dry_run_retention({}))
    assert (off["enabled"], off["defaulted"]) == (False, False)
    assert set(off["windows"].values()) == {None}
    assert off["counts"]["dead_letter"] == 1 and off["total"] == 1

    # The queue's own inputs: none at all means the defaults.
    default = json.loads(q.dry_run_retention())
    assert default["defaulted"] is True
    assert list(default["windows"].values()) == [7 * DAY_MS, 30 * DAY_MS, 3 * DAY_MS, 7 * DAY_MS, 7 * DAY_MS]
    assert json.loads(store.open(result_ttl=60, namespace='a"b').dry_run_retention())["windows"] == {
        k: 60_000 for k in default["windows"]}
    assert json.loads(store.open(namespace='a"b').dry_run_retention())["namespace"] == 'a"b'


def test_purge_dead_goes_by_age_alone(store):
    q = store.open()
    now = _now_ms()
    store.put_dead_letter("old", failed_at=now - 2 * HOUR_MS)
    store.put_dead_letter("old-long-ttl", failed_at=now - 2 * HOUR_MS, result_ttl_ms=10 * DAY_MS)
    store.put_dead_letter("recent-short-ttl", failed_at=now - 10_000, result_ttl_ms=1000)
    # The entry with a long TTL goes too.
    assert q.purge_dead(3600) == 2
    assert store.dead_letter_ids() == ["recent-short-ttl"]
    assert q.purge_dead(0) == 1
    assert store.dead_letter_ids() == []


@pytest.mark.parametrize("windows, error, text", [
    ({"jobs": 1}, ValueError, "unknown retention table 'jobs'"),
    ({"task_logs": -1}, ValueError, "retention windows must be non-negative"),
    ({"task_logs": 2**62}, ValueError, "retention window too large, would overflow"),
    ({"task_logs": "1"}, TypeError, None),
    ([("task_logs", 1)], TypeError, None),
])
def test_dry_run_refuses_bad_windows_before_the_store(store, windows, error, text):
    q = store.open()
    with pytest.raises(error) as err:
        q.dry_run_retention(windows)
    if text is not None:
        assert str(err.value) == text


def test_purge_completed_takes_old_complete_jobs_with_their_history(store):
    q = store.open()
    now = _now_ms()
    old_done = _archived(store, q, "complete", now - 2 * HOUR_MS)
    old_dead = _archived(store, q, "dead", now - 2 * HOUR_MS)
    new_done = _archived(store, q, "complete", now - 1000)
    store.put_job_error("e", old_done, 1, "x", 1)
    store.put_dependency("other", old_done)
    assert q.purge_completed(3600) == 1
    assert sorted(j.id for j in q.list_archived()) == sorted([new_done, old_dead])
    assert store.job_errors() == []
    # Redis deletes the purged job's own edge sets; another job's set naming
    # it keeps the id, which reads as a met dependency.
    assert store.dependency_edges("other") == ([old_done] if store.backend == "redis" else [])
    # A huge age saturates: nothing is that old.
    assert q.purge_completed(2**62) == 0


# ---- Redis --------------------------------------------------------------------------


def test_redis_serves_settings_contract_schema_and_the_purges(redis_store):
    redis_url = redis_store.url
    q = PyQueue(backend="redis", db_url=redis_url)
    key = "i21-test-setting"
    q.set_setting(key, "v")
    assert q.get_setting(key) == "v"
    assert q.min_contract() == 2
    q.set_min_contract(2)
    with pytest.raises(ValueError):
        q.set_min_contract(3)
    assert q.is_migrated() is True
    assert q.migrate() == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": True}
    assert PyQueue(backend="redis", db_url=redis_url, namespace="i21-none").effective_retention() is None
    assert q.set_setting_if(key, None, "w") is False
    assert q.set_setting_if(key, "v", "w") is True
    assert q.list_settings() == {key: "w", "contract:min_sdk": "2"}
    assert q.delete_setting(key) is True
    assert json.loads(q.dry_run_retention({}))["counts"]["archived_jobs"] == 0
    assert q.purge_completed(0) == 0
