"""Opening a PyQueue: argument checks in their order, backends, contract floor."""
import inspect
import os
import subprocess
import uuid

import pytest

import stores

from tarvel._tarvel import PyQueue

CONTRACT_TEXT = (
    "storage requires contract 3, but this build speaks contract 2:          "
    "upgrade this process, or lower the floor from one that is already current"
)

# Each case breaks the check under test and every check after it, so the
# first check in the constructor's order must be the one reported.
VALUE_ERRORS = [
    ({"result_ttl": -1, "dlq_auto_retry_delay": -1}, "result_ttl must be non-negative"),
    ({"dlq_auto_retry_delay": -1, "dlq_auto_retry_max": -1}, "dlq_auto_retry_delay must be non-negative"),
    ({"dlq_auto_retry_max": -1, "result_ttl": 2**62}, "dlq_auto_retry_max must be non-negative"),
    ({"result_ttl": 2**62, "retention": {"nope": -1}}, "result_ttl too large, would overflow"),
    ({"retention": {"nope": -1}, "dlq_auto_retry_delay": 2**62}, "retention windows must be non-negative"),
    ({"retention": {"nope": 2**62}}, "retention window too large, would overflow"),
    ({"retention": {"archived_jobs": 2**62}}, "retention window too large, would overflow"),
    ({"retention": {"nope": 1}, "dlq_auto_retry_delay": 2**62}, "unknown retention table 'nope'"),
    ({"dlq_auto_retry_delay": 2**62, "backend": "nope"}, "dlq_auto_retry_delay too large, would overflow"),
]


@pytest.mark.parametrize("kwargs,message", VALUE_ERRORS)
def test_value_checks_in_order(store, kwargs, message):
    args = {**store.open_args(), **kwargs}
    with pytest.raises(ValueError) as err:
        PyQueue(**args)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "kwargs,exc,param",
    [
        ({"workers": -1}, OverflowError, "workers"),
        ({"default_retry": 2**31}, OverflowError, "default_retry"),
        ({"pool_size": 2**32}, OverflowError, "pool_size"),
        ({"scheduler_reap_interval": -1}, OverflowError, "scheduler_reap_interval"),
        ({"default_timeout": 1.5}, TypeError, "default_timeout"),
        ({"backend": None}, TypeError, "backend"),
        ({"retention": {"archived_jobs": "1"}}, TypeError, "retention"),
        ({"auto_migrate": 1}, TypeError, "auto_migrate"),
    ],
)
def test_conversion_errors_name_the_argument(tmp_path, kwargs, exc, param):
    with pytest.raises(exc) as err:
        PyQueue(str(tmp_path / "q.db"), **kwargs)
    assert f"while processing '{param}'" in getattr(err.value, "__notes__", [])


def test_positional_count_and_signature():
    with pytest.raises(TypeError) as err:
        PyQueue(*range(21))
    assert str(err.value) == "PyQueue.__new__() takes from 0 to 20 positional arguments but 21 were given"
    params = inspect.signature(PyQueue).parameters
    assert list(params)[:3] == ["db_path", "workers", "default_retry"]
    assert params["db_path"].default == ".tarvel/tarvel.db"
    assert params["auto_migrate"].default is True
    assert len(params) == 20


def test_defaults_open_sqlite_in_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    q = PyQueue()
    assert (tmp_path / ".tarvel" / "tarvel.db").exists()
    assert repr(q) == f"PyQueue(db_path='.tarvel/tarvel.db', workers={os.cpu_count()})"


def test_workers_resolution_and_repr(store):
    path = store.open_args().get("db_path", ".tarvel/tarvel.db")
    assert repr(store.open()) == f"PyQueue(db_path='{path}', workers={os.cpu_count()})"
    assert repr(store.open(workers=3)) == f"PyQueue(db_path='{path}', workers=3)"


@pytest.mark.parametrize(
    "backend,message",
    [
        ("postgres", "db_url is required for postgres backend"),
        ("postgresql", "db_url is required for postgres backend"),
        ("redis", "db_url is required for redis backend"),
        ("Redis", "Unknown backend: 'Redis'. Available backends: sqlite, postgres, redis."),
        ("", "Unknown backend: ''. Available backends: sqlite, postgres, redis."),
    ],
)
def test_backend_refusals(tmp_path, backend, message):
    with pytest.raises(ValueError) as err:
        PyQueue(str(tmp_path / "q.db"), backend=backend)
    assert str(err.value) == message


def test_postgres_refusals_before_connecting(pg_url):
    with pytest.raises(RuntimeError) as err:
        PyQueue(backend="postgresql", db_url=pg_url, pool_size=0)
    assert str(err.value) == "config error: max_size must be positive"
    with pytest.raises(RuntimeError) as err:
        PyQueue(backend="postgres", db_url=pg_url, schema="bad-name")
    assert str(err.value).startswith("config error: ")


@pytest.mark.parametrize("path", ["", ":memory:", "file::memory:", "file:", "file:q.db?mode=memory"])
def test_sqlite_needs_a_file_every_connection_shares(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as err:
        PyQueue(db_path=path)
    assert str(err.value) == f"db_path must be a file path: '{path}' gives each pooled connection its own private database"
    assert list(tmp_path.iterdir()) == []


def _psql(url, *commands):
    args = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", url]
    for command in commands:
        args += ["-c", command]
    subprocess.run(args, check=True, capture_output=True, text=True)


def test_a_schema_this_role_may_not_use_reports_the_servers_permission_error(pg_url):
    suffix = uuid.uuid4().hex[:12]
    owner, user, schema = f"owner_{suffix}", f"user_{suffix}", f"s_{suffix}"
    database = pg_url.rsplit("/", 1)[1].split("?")[0]
    _psql(pg_url, f"CREATE ROLE {owner}", f"CREATE ROLE {user} LOGIN",
          f"CREATE SCHEMA {schema} AUTHORIZATION {owner}",
          # May create schemas, so the schema's own privileges are what stops it.
          f'GRANT CREATE ON DATABASE "{database}" TO {user}')
    try:
        user_url = pg_url.replace("://postgres@", f"://{user}@", 1)
        assert user_url != pg_url
        with pytest.raises(RuntimeError) as err:
            PyQueue(backend="postgres", db_url=user_url, schema=schema)
        assert str(err.value) == f"storage error: permission denied for schema {schema}"
    finally:
        _psql(pg_url, f"DROP SCHEMA IF EXISTS {schema} CASCADE", f"DROP OWNED BY {user}", f"DROP ROLE {user}",
              f"DROP ROLE {owner}")


def test_contract_floor_at_construction(store):
    # The floor is written through a handle opened before it was raised.
    first = store.open()
    first.set_setting("contract:min_sdk", " +2 ")
    store.open()
    first.set_setting("contract:min_sdk", "3")
    for auto_migrate in (True, False):
        with pytest.raises(RuntimeError) as err:
            store.open(auto_migrate=auto_migrate)
        assert str(err.value) == CONTRACT_TEXT
    first.set_setting("contract:min_sdk", "abc")
    with pytest.raises(RuntimeError) as err:
        store.open(auto_migrate=False)
    assert str(err.value) == (
        'config error: contract:min_sdk holds "abc", which is not a contract level;'
        "              set it to a whole number to repair the floor"
    )


def test_unmigrated_store_opens_without_reading_a_floor(sql_store):
    q = sql_store.open(auto_migrate=False)
    assert repr(q).startswith("PyQueue(")
    # Nothing was created: the store is still without its schema (SQL only:
    # the schema tables are what it reads).
    tables = sql_store.query(
        "SELECT name FROM sqlite_master WHERE name = 'schema_migrations'"
        if sql_store.backend == "sqlite"
        else "SELECT table_name FROM information_schema.tables WHERE table_name = 'schema_migrations' "
        "AND table_schema = current_schema()"
    )
    assert tables == []


# ---- Redis -------------------------------------------------------------------


def _redis_cli(url, *args):
    return subprocess.run(["redis-cli", "-u", url, *args], check=True, capture_output=True, text=True).stdout


def test_redis_opens(redis_store):
    q = PyQueue(backend="redis", db_url=redis_store.url)
    assert repr(q).startswith("PyQueue(db_path='.tarvel/tarvel.db', ")


def test_redis_serves_the_built_topic_operations(redis_store):
    q = PyQueue(backend="redis", db_url=redis_store.url)
    for operation, call in stores.REDIS_SERVED_CALLS:
        try:
            call(q)
        except RuntimeError as err:
            pytest.fail(f"{operation} on Redis: {err}")


def test_redis_contract_floor_and_unreachable_server(redis_store):
    redis_url = redis_store.url
    key = "tarvel:dashboard:settings"
    _redis_cli(redis_url, "HSET", key, "contract:min_sdk", "3")
    try:
        with pytest.raises(RuntimeError) as err:
            PyQueue(backend="redis", db_url=redis_url)
        assert str(err.value) == CONTRACT_TEXT
    finally:
        _redis_cli(redis_url, "HDEL", key, "contract:min_sdk")
    with pytest.raises(RuntimeError) as err:
        PyQueue(backend="redis", db_url="redis://127.0.0.1:1/")
    assert "Redis connection error" in str(err.value)
