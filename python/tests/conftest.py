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
    """The Redis test server, in a database of this test process's own."""
    url = stores.server_url("TARVEL_TEST_REDIS_URL")
    return stores.redis_database_url(url, stores.redis_database(stores.REDIS_URL_DATABASE))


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
