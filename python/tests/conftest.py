import importlib.machinery
import importlib.util

import pytest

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
# exports their URLs. Without a URL a test that needs the server is skipped,
# except under CI=true, where it fails: a missing server must never turn a
# red run green.

import os
import sqlite3
import subprocess
import uuid


def _server_url(variable):
    url = os.environ.get(variable)
    if url:
        return url
    if os.environ.get("CI") == "true":
        pytest.fail(f"{variable} is not set; under CI=true the test servers are required")
    pytest.skip(f"{variable} is not set")


@pytest.fixture
def pg_url():
    return _server_url("TARVEL_TEST_PG_URL")


@pytest.fixture
def redis_url():
    return _server_url("TARVEL_TEST_REDIS_URL")


def _scalar(text):
    """A value read back by psql as the SQLite module would give it."""
    if text == "":
        return None
    try:
        return int(text)
    except ValueError:
        return text


class SqliteStore:
    """A queue store in an SQLite file of the test's temporary folder."""

    backend = "sqlite"

    def __init__(self, tmp_path):
        self.path = str(tmp_path / "tarvel.db")

    def open(self, **kwargs):
        return _tarvel.PyQueue(db_path=self.path, **kwargs)

    def open_args(self):
        return {"db_path": self.path}

    def query(self, sql):
        """Runs one statement directly on the store; returns its rows as tuples."""
        with sqlite3.connect(self.path) as conn:
            rows = conn.execute(sql).fetchall()
        conn.close()
        return rows


class PgStore:
    """A queue store in a PostgreSQL schema of its own, dropped afterwards."""

    backend = "postgres"

    def __init__(self, url):
        self.url = url
        self.schema = "t_" + uuid.uuid4().hex[:16]

    def open(self, **kwargs):
        return _tarvel.PyQueue(backend="postgres", db_url=self.url, schema=self.schema, **kwargs)

    def open_args(self):
        return {"backend": "postgres", "db_url": self.url, "schema": self.schema}

    def query(self, sql):
        out = subprocess.run(
            ["psql", "-X", "-q", "-A", "-t", "-F", "\x1f", "-v", "ON_ERROR_STOP=1", self.url,
             "-c", f'SET search_path TO "{self.schema}"', "-c", sql],
            check=True, capture_output=True, text=True,
        ).stdout
        return [tuple(_scalar(v) for v in line.split("\x1f")) for line in out.splitlines() if line]

    def drop(self):
        subprocess.run(["psql", "-X", "-q", self.url, "-c", f'DROP SCHEMA IF EXISTS "{self.schema}" CASCADE'],
                       check=False, capture_output=True)


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    """An empty store on each SQL backend; `store.open(...)` opens a queue on it."""
    if request.param == "sqlite":
        yield SqliteStore(tmp_path)
        return
    pg = PgStore(_server_url("TARVEL_TEST_PG_URL"))
    try:
        yield pg
    finally:
        pg.drop()
