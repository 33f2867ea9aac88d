"""Opening a PostgreSQL store that cannot be reached says why: a refused port
is retried for the whole pool wait (10 s) and then named as refused; a role
or a database the server does not know ends the wait at once, naming it."""
import time
import urllib.parse
import uuid

import pytest

from private_postgres import free_port
from tarvel._tarvel import PyQueue

POOL_WAIT = 10.0


def _open_failure(url):
    start = time.monotonic()
    with pytest.raises(RuntimeError) as err:
        PyQueue(backend="postgres", db_url=url)
    return str(err.value), time.monotonic() - start


def test_a_refused_port_is_retried_until_the_wait_ends_and_named():
    port = free_port()
    message, elapsed = _open_failure(f"postgresql://postgres@127.0.0.1:{port}/tarvel_test")
    assert message.startswith(
        "connection pool error: timed out waiting for connection: "
        f'connection to server at "127.0.0.1", port {port} failed: Connection refused'
    ), message
    assert "timeout expired" not in message
    assert elapsed >= POOL_WAIT


def test_an_unknown_role_or_database_ends_the_wait_at_once(pg_url):
    parts = urllib.parse.urlsplit(pg_url)
    role = f"no_role_{uuid.uuid4().hex[:10]}"
    database = f"no_db_{uuid.uuid4().hex[:10]}"
    server = f'connection to server at "{parts.hostname}", port {parts.port} failed: FATAL:  '
    joiner = "&" if parts.query else "?"
    cases = [
        (f"{pg_url}{joiner}user={role}", f'role "{role}" does not exist'),
        (f"{pg_url}{joiner}dbname={database}", f'database "{database}" does not exist'),
    ]
    for url, cause in cases:
        message, elapsed = _open_failure(url)
        assert message == f"connection pool error: {server}{cause}"
        assert elapsed < POOL_WAIT / 2, (url, elapsed)
