"""The examples a user copies (examples/*.py) run to completion on each SQL
store and print what they promise, and the quickstart and the workflows on
Redis too. Each runs as its own program, as a user runs it, with the store
given through the environment or its first argument
(examples/example_store.py)."""
import os
import pathlib
import re
import subprocess
import sys
import urllib.parse

import pytest

import stores

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# Each example's standard output, line by line.
EXPECTED = {
    "tasks.py": [
        "invoice: queue=billing priority=5 max_retries=1 timeout_ms=30000",
        "invoice: queue=billing priority=9 max_retries=1 timeout_ms=30000",
        "same unique key, same job: True",
        "complete: 'invoice for ada: 120.00 EUR'",
        "complete: 'invoice for bob: 80.50 USD'",
        "complete: 'invoice for carol: 10.00 EUR'",
        "complete: 210.5",
    ],
    "worker_queues.py": [
        "worker on emails: emails complete, complete; reports pending, pending, pending",
        "worker on every queue: reports complete, complete, complete",
        "sent to ada@example.com",
        "sent to bob@example.com",
        "sales report built",
        "stock report built",
        "staff report built",
    ],
    "periodic.py": [
        "schedule sales-digest: report at '*/5 * * * * *', queue reports",
        "ran: sales report for ada, bob",
        "schedules left: 0",
    ],
    "topics.py": [
        "published to uploads: 2 jobs",
        "indexed cat.png under ada",
        "thumbnail of cat.png for ada",
    ],
    "dead_letters.py": [
        "event: job of charge is dead",
        "event: job of charge is dead",
        "dead: order-1 after 1 retries: RuntimeError: card declined for order-1",
        "dead: order-2 after 1 retries: RuntimeError: card declined for order-2",
        "retried: order-1 charged",
        "dead letters left: 0",
    ],
    "workflow.py": [
        "submitted run <id>",
        "approving the review gate",
        "refunding 180.0",
        "  charge: compensated",
        "  orders: completed",
        "  prices: completed",
        "  prices[0]: completed",
        "  prices[1]: completed",
        "  prices[2]: completed",
        "  prices[3]: completed",
        "  prices[4]: completed",
        "  review: completed",
        "  ship: failed",
        "run compensated",
    ],
    "workflow_features.py": [
        "loading the price list",
        "  discount: skipped",
        "  lines: completed",
        "  lines[0]: completed",
        "  lines[1]: completed",
        "  prices: completed",
        "  ship: completed",
        "  total: completed",
        "run completed, total 34",
        "shipping run completed: sent",
        "mailing a discount",
        "  discount: completed",
        "  lines: completed",
        "  lines[0]: completed",
        "  lines[1]: completed",
        "  prices: cache_hit",
        "  ship: completed",
        "  total: completed",
        "run completed, total 1700",
    ],
}

# What an example's standard error must show besides (its log lines).
EXPECTED_LOGS = {
    "worker_queues.py": [
        "INFO tarvel.worker: tarvel worker ",
        ", queues emails, pool threads, concurrency 3 threads + 100 coroutines, tasks 2",
        ", queues default,emails,reports, pool threads, concurrency 3 threads + 100 coroutines, tasks 2",
        "INFO _tarvel.native_async.task_executor: [tarvel] Task build_report[",
    ],
}


def printed(done):
    """The example's standard output, line by line, with ids as "<id>"."""
    return [re.sub(r"\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b", "<id>", line)
            for line in done.stdout.splitlines()]


def run_example(name, cwd, *args, **env):
    environ = {key: value for key, value in os.environ.items() if not key.startswith("TARVEL_DB_")}
    environ.pop("TARVEL_SCHEMA", None)
    environ.update(env)
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=cwd, env=environ,
                          capture_output=True, text=True, timeout=120)


def test_every_example_is_covered():
    shipped = {path.name for path in EXAMPLES.glob("*.py")} - {"example_store.py", "quickstart.py"}
    assert shipped == set(EXPECTED)


@pytest.mark.parametrize("name", list(EXPECTED))
def test_example_prints_what_it_promises(name, sql_store, tmp_path):
    env = {}
    if sql_store.backend == "postgres":
        env = {"TARVEL_DB_URL": sql_store.url, "TARVEL_SCHEMA": sql_store.schema}
    done = run_example(name, tmp_path, **env)
    assert done.returncode == 0, done.stderr
    assert printed(done) == EXPECTED[name], done.stderr
    for text in EXPECTED_LOGS.get(name, ()):
        assert text in done.stderr
    if name in EXPECTED_LOGS:  # the worker's start line names the store it opened
        assert f"starting: store {sql_store.backend} " in done.stderr
    # On SQLite the store is a temporary folder of the example's own, gone
    # when it ends; nothing is left in the working directory.
    assert list(tmp_path.iterdir()) == []


def assert_quickstart_ran(done):
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "enqueued 4 jobs; running a worker until they are done"
    assert [line.split()[0] for line in lines[1:]] == ["add", "add", "greet", "greet"]
    assert [line.split("status=")[1] for line in lines[1:]] == [
        "complete  result=5", "complete  result=42", "complete  result='hello, ada!'",
        "complete  result='hello, bob?'"]


def test_quickstart_runs_on_the_default_sqlite_file(tmp_path):
    done = run_example("quickstart.py", tmp_path)
    assert_quickstart_ran(done)
    assert (tmp_path / ".tarvel" / "tarvel.db").is_file()


@pytest.mark.parametrize("given_as", ["argument", "environment"])
def test_quickstart_runs_on_redis_given_its_url(redis_url, tmp_path, given_as):
    # A logical database of the test server that no other suite or test
    # process uses.
    database = stores.redis_database(stores.REDIS_EXAMPLES_DATABASE)
    parts = urllib.parse.urlsplit(redis_url)
    url = stores.redis_database_url(redis_url, database)
    server = stores._Resp(parts.hostname, parts.port or 6379, database)
    server.call("FLUSHDB")
    try:
        if given_as == "argument":
            done = run_example("quickstart.py", tmp_path, url)
        else:
            done = run_example("quickstart.py", tmp_path, TARVEL_DB_URL=url)
        assert_quickstart_ran(done)
        # The jobs went through that database: four archived complete, none live.
        assert server.call("SCARD", "tarvel:archived:status:2") == 4
        assert server.call("ZCARD", "tarvel:archived:all") == 4
        assert server.call("ZCARD", "tarvel:jobs:all") == 0
    finally:
        server.call("FLUSHDB")
        server.close()
    assert list(tmp_path.iterdir()) == []  # no SQLite file beside it


# The stores' fixture, on Redis only: its database is flushed around the run.
@pytest.mark.parametrize("store", ["redis"], indirect=True)
@pytest.mark.parametrize("name", ["workflow.py", "workflow_features.py"])
def test_the_workflow_examples_run_on_redis(store, tmp_path, name):
    done = run_example(name, tmp_path, store.url)
    assert done.returncode == 0, done.stderr
    assert printed(done) == EXPECTED[name], done.stderr
    assert list(tmp_path.iterdir()) == []
