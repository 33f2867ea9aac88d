import importlib.machinery
import importlib.util
import os
import shutil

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
    "test_workflows.py::test_submission_refusals_name_their_cause": "get_workflow_definition_by_name",
    "test_workflows.py::test_definitions_are_reused_when_equal_and_a_changed_graph_is_refused": "get_workflow_definition_by_name",
    "test_workflows.py::test_status_detail_and_base_run_data": "get_workflow_definition_by_name",
    "test_workflows.py::test_not_found_texts": "get_workflow_definition_by_name",
    "test_workflows.py::test_listings_clamp_filter_and_page_by_created_at_then_id": "get_workflow_definition_by_name",
    "test_workflows.py::test_child_runs_and_namespace_isolation": "get_workflow_definition_by_name",
    "test_workflows.py::test_a_workflow_defined_on_the_queue_runs_in_graph_order": "get_workflow_definition_by_name",
    "test_workflows.py::test_two_processes_submitting_a_new_definition_share_it": "get_workflow_definition_by_name",
    "test_workflow_transitions.py::test_jobs_of_no_workflow_give_none_and_write_nothing": "get_workflow_definition_by_name",
    "test_workflow_transitions.py::test_a_failure_skips_the_pending_rest_and_finalizes_with_the_callers_error": "get_workflow_definition_by_name",
    "test_workflow_transitions.py::test_open_nodes_keep_the_run_open_and_a_late_success_still_fails_it": "get_workflow_definition_by_name",
    "test_workflow_transitions.py::test_skip_cascade_leaves_pending_nodes_and_success_completes": "get_workflow_definition_by_name",
    "test_workflow_transitions.py::test_double_finalization_agrees": "get_workflow_definition_by_name",
    "test_workflow_transitions.py::test_gates_skips_and_missing_nodes": "get_workflow_definition_by_name",
    "test_workflow_transitions.py::test_fan_out_expands_finishes_once_and_counts_skips_as_success": "get_workflow_definition_by_name",
    "test_workflow_transitions.py::test_fan_out_children_are_found_by_their_exact_prefix": "get_workflow_definition_by_name",
    "test_workflow_transitions.py::test_an_unknown_run_makes_no_job": "get_workflow_definition_by_name",
    "test_workflow_transitions.py::test_a_deferred_job_is_recorded_on_its_node": "get_workflow_definition_by_name",
    "test_workflow_transitions.py::test_cancel_walks_unfinished_children_and_ends_on_cycles": "get_workflow_definition_by_name",
    "test_workflow_transitions.py::test_finalize_and_completed_with_failures": "get_workflow_definition_by_name",
    "test_workflow_transitions.py::test_compensation_setters_write_exactly_their_fields": "get_workflow_definition_by_name",
    "test_workflow_tracker.py::test_definitions_carry_gates_fan_outs_and_compensations_and_defer_what_the_tracker_makes": "get_workflow_definition_by_name",
    "test_workflow_tracker.py::test_a_diamond_and_a_fan_out_into_a_step_receiving_the_results": "get_workflow_definition_by_name",
    "test_workflow_tracker.py::test_an_empty_fan_out_completes_and_the_next_step_gets_an_empty_list": "get_workflow_definition_by_name",
    "test_workflow_tracker.py::test_gates_approved_and_rejected": "get_workflow_definition_by_name",
    "test_workflow_tracker.py::test_a_failing_step_compensates_the_completed_ones_latest_first": "get_workflow_definition_by_name",
    "test_workflow_tracker.py::test_cancelling_a_running_run_cancels_its_pending_jobs_and_descendant_runs": "get_workflow_definition_by_name",
    "test_workflow_tracker.py::test_run_once_acts_only_for_the_lock_holder": "get_workflow_definition_by_name",
    "test_workflow_tracker.py::test_a_second_worker_finishes_a_run_after_the_first_is_killed": "get_workflow_definition_by_name",
    "test_workflow_tracker.py::test_two_workers_share_the_jobs_and_one_tracker_drives_the_runs": "get_workflow_definition_by_name",
    "test_examples.py::test_the_workflow_example_runs_on_redis": "get_workflow_definition_by_name",
    "test_workflows.py::test_an_empty_redis_store_lists_nothing_and_migrate_reports_no_workflow_versions": (
        "list_workflow_runs_after", "get_child_workflow_runs"),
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


def pytest_terminal_summary(terminalreporter, exitstatus):
    """After a failing run, what the shared servers and the disk said: a
    server that went away leaves every later test of its store failing on
    setup, and only its own log tells why."""
    folder = os.environ.get("TARVEL_SERVERS_DIR")
    if exitstatus == 0 or not folder:
        return
    write = terminalreporter.write_line
    usage = shutil.disk_usage(folder)
    write(f"test servers: {usage.free // 2**20} MiB free on the disk of {folder}")
    for name, log in (("PostgreSQL", "pg/server.log"), ("Redis", "redis/redis.log")):
        try:
            with open(os.path.join(folder, log), errors="replace") as f:
                tail = f.readlines()[-15:]
        except OSError:
            continue
        write(f"test servers: the last lines of the {name} log")
        for line in tail:
            write("  " + line.rstrip())
