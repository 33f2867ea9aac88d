import importlib.machinery
import importlib.util

import pytest

import stores
from tarvel import _tarvel


@pytest.fixture(scope="session")
def hooks():
    """The test-only module that lives in the extension's own file."""
    loader = importlib.machinery.ExtensionFileLoader("_tarvel_testhooks", _tarvel.__file__)
    spec = importlib.util.spec_from_loader("_tarvel_testhooks", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


# ---- test servers and stores -------------------------------------------------
#
# The harness (scripts/test) starts throwaway PostgreSQL and Redis servers and
# exports their URLs; see stores.server_url for a test that finds none.


@pytest.fixture
def pg_url():
    return stores.server_url("TARVEL_TEST_PG_URL")


@pytest.fixture
def redis_url():
    return stores.server_url("TARVEL_TEST_REDIS_URL")


# Every store kind a store-parameterised test runs on, and its class.
STORE_KINDS = {"sqlite": stores.SqliteStore, "postgres": stores.PgStore, "redis": stores.RedisStore}
# The kinds that speak SQL.
SQL_STORE_KINDS = [kind for kind, cls in STORE_KINDS.items() if issubclass(cls, stores.SqlStore)]


def _store(kind, tmp_path):
    store = STORE_KINDS[kind].create(tmp_path)
    try:
        yield store
    finally:
        store.close()


@pytest.fixture(params=list(STORE_KINDS))
def store(request, tmp_path):
    """An empty store of each kind; `store.open(...)` opens a queue on it, and
    its StoreReaders methods read and arrange records directly."""
    yield from _store(request.param, tmp_path)


@pytest.fixture
def redis_store(tmp_path):
    """An empty Redis store, for the tests of what only the Redis store does."""
    yield from _store("redis", tmp_path)


@pytest.fixture(params=SQL_STORE_KINDS)
def sql_store(request, tmp_path):
    """An empty store of each SQL kind, for the tests about the SQL stores
    themselves (schema, migrations, SQL-only behaviour): `query` runs raw SQL."""
    yield from _store(request.param, tmp_path)


# ---- what the Redis store does not have yet -------------------------------------
#
# The store-parameterised tests that need operations the Redis store does not
# have yet, by module and test function (every parameter set of it), with the
# operation (or operations) they wait for. On Redis such a test is checked,
# not run: while one of its operations still refuses with "config error:
# {operation} is not available on the Redis store yet" (reached by its call in
# stores.REDIS_REFUSED_CALLS), it is reported as an expected failure; once
# none refuses, the test runs, and passing fails it until its entry is gone.
# So the table costs a call per entry, and shrinks as the families are built.
REDIS_WAITS = {
    "test_enqueue.py::test_a_debounce_window_takes_the_debounced_route_over_the_unique_key": "enqueue_debounced",
    "test_enqueue.py::test_a_repeated_parent_is_one_edge": "enqueue_debounced",
    "test_enqueue.py::test_debounce_checks_of_storage_and_the_cap": "enqueue_debounced",
    "test_enqueue.py::test_debounced_enqueue_collapses_a_burst": "enqueue_debounced",
    "test_job_operations.py::test_replay_copies_the_job_and_records_history": "get_replay_history",
    "test_listings.py::test_bulk_cancels_and_the_archive_sweep_reach_every_namespace": "purge_queue",
    "test_listings.py::test_counts": "stats",
    "test_listings.py::test_cursor_texts_accepted": "list_jobs_after",
    "test_listings.py::test_keyset_pages_carry_a_cursor_while_full": "list_jobs_after",
    "test_listings.py::test_status_filters_and_namespaces": "archive_old_jobs",
    "test_listings.py::test_the_archive_cursor_is_the_completion_time": "archive_old_jobs",
    "test_observability.py::test_job_errors_and_replay_history_keys": "get_replay_history",
    "test_observability.py::test_metric_rows_window_and_key_order": "get_metrics",
    "test_observability.py::test_task_logs_namespace_rule_and_query": "write_task_log",
    "test_periodic.py::test_args_must_be_bytes_like": "register_periodic",
    "test_periodic.py::test_pause_resume_delete_results": "register_periodic",
    "test_periodic.py::test_re_registering_a_paused_schedule_redefines_and_enables_it": "register_periodic",
    "test_periodic.py::test_register_and_list": "list_periodic",
    "test_periodic.py::test_register_refusals_store_nothing": "list_periodic",
    "test_prefork_chaos.py::test_a_killed_worker_leaves_no_child_and_a_fresh_worker_finishes_its_jobs": "archive_old_jobs",
    "test_prefork_chaos.py::test_killed_children_lose_no_job_and_run_none_twice": "archive_old_jobs",
    "test_prefork_child.py::test_durable_steps_commit_under_the_inherited_claim": "load_job_steps",
    "test_queue_api.py::test_a_periodic_schedule_runs_its_task_with_its_args_and_kwargs": "register_periodic",
    "test_queue_api.py::test_a_publish_runs_every_fanout_subscriber_with_its_arguments": "register_subscription",
    "test_queue_api.py::test_declared_task_defaults_reach_the_stored_job_and_explicit_options_win": "register_periodic",
    "test_run_worker.py::test_steps_of_a_worker_job_are_memoized_across_its_attempts": "load_job_steps",
    "test_settings_retention.py::test_dry_run_counts_what_retention_would_delete": "retention_counts",
    "test_settings_retention.py::test_purge_completed_takes_old_complete_jobs_with_their_history": "archive_old_jobs",
    "test_steps.py::test_error_mapping": "load_job_steps",
    "test_steps.py::test_memoized_runs_and_the_idempotency_key": "load_job_steps",
    "test_steps.py::test_opening_refuses_a_gone_job_and_another_attempt": "load_job_steps",
    "test_steps.py::test_sleep_ends_the_attempt_then_elapses_with_its_deadline": "load_job_steps",
    "test_steps.py::test_step_api_replays_runs_and_raises_the_sleep_signal": "load_job_steps",
    "test_text_limits.py::test_names_and_keys_up_to_their_limit": "enqueue_debounced",
    "test_topics.py::test_backlog_tuples": "register_subscription",
    "test_topics.py::test_cursor_reads_leases_and_log_stats": "register_subscription",
    "test_topics.py::test_declare_topic_refusals_and_listing": "declare_topic",
    "test_topics.py::test_delivery_job_fields": "register_subscription",
    "test_topics.py::test_idempotent_publish_returns_the_pending_jobs": "register_subscription",
    "test_topics.py::test_paused_and_log_subscriptions_get_no_job": "register_subscription",
    "test_topics.py::test_publish_accepts_minus_zero_delay_and_refuses_a_str_payload": "register_subscription",
    "test_topics.py::test_publish_refusals_in_order_store_nothing": "register_subscription",
    "test_topics.py::test_publish_to_a_declared_log_topic_expires_by_retention_or_expires": "declare_topic",
    "test_topics.py::test_publish_to_log_subscribers_only_appends_one_message": "register_subscription",
    "test_topics.py::test_publish_without_subscribers_stores_nothing": "publish",
    "test_topics.py::test_reap_ephemeral_subscriptions_by_election": "register_subscription",
    "test_topics.py::test_register_subscription_refusals": "list_subscriptions",
    "test_topics.py::test_subscription_tuples_and_registry": "register_subscription",
    "test_worker_chaos.py::test_a_job_killed_between_two_steps_resumes_after_the_committed_one": "load_job_steps",
    "test_worker_chaos.py::test_killed_workers_lose_no_job_and_run_none_twice": "archive_old_jobs",
    "test_worker_freeze.py::test_a_worker_frozen_past_the_window_registers_again_and_keeps_what_it_takes_after": "archive_old_jobs",
    "test_worker_freeze.py::test_frozen_workers_lose_no_job_and_run_again_only_what_they_held": "archive_old_jobs",
    "test_worker_stop.py::test_a_second_ctrl_c_ends_at_once_and_gives_every_claim_back": "archive_old_jobs",
    "test_worker_stop.py::test_a_stop_starts_none_of_the_jobs_still_buffered": "archive_old_jobs",
    "test_worker_stop.py::test_bodies_stopped_at_the_drain_limit_are_put_back_at_once": "archive_old_jobs",
    "test_worker_timeouts.py::test_a_job_is_failed_at_its_deadline_by_the_worker_that_runs_it": "archive_old_jobs",
    "test_worker_timeouts.py::test_a_late_result_of_a_timed_out_attempt_never_completes_its_retry": "archive_old_jobs",
    "test_worker_timeouts.py::test_a_timed_out_body_keeps_its_place_and_sees_its_cancel_flag": "archive_old_jobs",
}

REFUSAL = "config error: {} is not available on the Redis store yet"


def _redis_wait(item):
    """The operations a test waits for on Redis; None for any other test."""
    callspec = getattr(item, "callspec", None)
    if callspec is None or callspec.params.get("store") != "redis":
        return None
    operations = REDIS_WAITS.get(f"{item.module.__name__}.py::{item.originalname}")
    return (operations,) if isinstance(operations, str) else operations


def _still_refused(store, operation):
    queue = store.open()
    for name, call in stores.REDIS_REFUSED_CALLS:
        if name != operation:
            continue
        try:
            call(queue)
        except RuntimeError as err:
            return str(err) == REFUSAL.format(operation)
        return False
    raise LookupError(f"REDIS_WAITS names {operation}, which stores.REDIS_REFUSED_CALLS has no call for")


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    operations = _redis_wait(pyfuncitem)
    if operations is None:
        return None
    refused = [op for op in operations if _still_refused(pyfuncitem.funcargs["store"], op)]
    if refused:
        pytest.xfail("waits on the Redis store for " + ", ".join(refused))
    return None  # all built: the test runs


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    if call.when != "call" or call.excinfo is not None or _redis_wait(item) is None:
        return
    report = outcome.get_result()
    report.outcome = "failed"
    report.longrepr = f"{item.nodeid} passes on Redis now: remove its entry from REDIS_WAITS"
