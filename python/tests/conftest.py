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
STORE_KINDS = {"sqlite": stores.SqliteStore, "postgres": stores.PgStore}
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


@pytest.fixture(params=SQL_STORE_KINDS)
def sql_store(request, tmp_path):
    """An empty store of each SQL kind, for the tests about the SQL stores
    themselves (schema, migrations, SQL-only behaviour): `query` runs raw SQL."""
    yield from _store(request.param, tmp_path)
