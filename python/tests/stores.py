"""The stores the tests run on, and what tests read and arrange on them
directly: `StoreReaders` names it in terms of the stored records, one class
per store kind implements it (the SQL stores share `SqlStore`). The fixtures
that hand them to tests live in conftest.py."""
import abc
import json
import os
import sqlite3
import subprocess
import urllib.parse
import uuid

import pytest

from tarvel import _tarvel


def worker_index():
    """The index of this pytest-xdist worker process ("gw3" is 3); 0 when
    the suite runs in one process."""
    name = os.environ.get("PYTEST_XDIST_WORKER", "")
    return int(name[2:]) if name.startswith("gw") and name[2:].isdigit() else 0


# The logical Redis databases of one test process: the C++ suites keep to
# database 0, and each pytest-xdist worker to a block of its own past it, so
# that its flushes never reach another's keys (scripts/lib/servers.sh starts
# the server with enough of them).
REDIS_DATABASES_PER_WORKER = 4
REDIS_URL_DATABASE, REDIS_STORE_DATABASE, REDIS_EXAMPLES_DATABASE, REDIS_README_DATABASE = range(4)


def redis_database(use):
    """The number of this process's Redis database for one use."""
    return 1 + REDIS_DATABASES_PER_WORKER * worker_index() + use


def redis_database_url(url, database):
    """The Redis URL given with its database replaced."""
    parsed = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit((parsed.scheme, parsed.netloc, f"/{database}", "", ""))


def server_url(variable):
    """The URL of a test server from the harness. Without one the test is
    skipped, except under CI=true, where it fails: a missing server must
    never turn a red run green."""
    url = os.environ.get(variable)
    if url:
        return url
    if os.environ.get("CI") == "true":
        pytest.fail(f"{variable} is not set; under CI=true the test servers are required")
    pytest.skip(f"{variable} is not set")


# A job status as the host names it; its position is the code the stores keep.
JOB_STATUSES = ("pending", "running", "complete", "failed", "dead", "cancelled")


def _status_code(status):
    return None if status is None else JOB_STATUSES.index(status)


class StoreReaders(abc.ABC):
    """A store under test, and what tests read or arrange on it directly, in
    terms of the stored records rather than of one store's layout.

    Readers return plain Python values: ints, texts, bytes, bools, None, and
    tuples, lists or dicts of them; a job's status is its host text
    ("running"). Arrangers write records as given, past the queue's rules, so
    a test can start from the state a worker or a sweep would have left (or
    from one they never would)."""

    backend: str

    @classmethod
    @abc.abstractmethod
    def create(cls, tmp_path):
        """An empty store for one test."""

    def close(self):
        """Gives back what `create` took."""

    @abc.abstractmethod
    def open(self, **kwargs):
        """A PyQueue on this store."""

    @abc.abstractmethod
    def open_args(self):
        """The keyword arguments that open a queue on this store."""

    # -- live jobs (every job not yet archived)

    @abc.abstractmethod
    def count_jobs(self, status=None, task_name=None):
        """Live jobs, of a status and a task when given."""

    @abc.abstractmethod
    def job_ids(self):
        """The ids of every live job."""

    @abc.abstractmethod
    def job_fields(self, job_id, *fields):
        """The named fields of a live job's record, as a tuple; None when no
        live job has the id."""

    def job_status(self, job_id):
        """A live job's status; None when no live job has the id."""
        row = self.job_fields(job_id, "status")
        return None if row is None else row[0]

    @abc.abstractmethod
    def update_job(self, job_id, **fields):
        """Sets fields of a live job's record (status, times, error,
        retry_count, ...)."""

    @abc.abstractmethod
    def delete_job(self, job_id):
        """Removes a live job and its execution claim."""

    @abc.abstractmethod
    def age_unclaimed_running_jobs(self):
        """Moves the start of every Running job without an execution claim to
        0, past every window that counts from it, in one step."""

    @abc.abstractmethod
    def put_dependency(self, job_id, depends_on_job_id):
        """Records that `job_id` waits for `depends_on_job_id`."""

    @abc.abstractmethod
    def dependency_edges(self, job_id):
        """The jobs `job_id` waits for, one entry per stored edge, sorted."""

    # -- execution claims

    @abc.abstractmethod
    def put_claim(self, job_id, worker_id, claimed_at, epoch=None):
        """Gives the job an execution claim of `worker_id`, in place of any
        it had."""

    def claim_job(self, job_id, worker_id, claimed_at, epoch=None):
        """Puts a job in the Running state under a claim, as a dispatch
        leaves it."""
        self.update_job(job_id, status="running")
        self.put_claim(job_id, worker_id, claimed_at, epoch)

    @abc.abstractmethod
    def claim_owner(self, job_id):
        """The worker holding the job's claim; None when it has none."""

    @abc.abstractmethod
    def count_claims(self):
        """Execution claims of every job."""

    @abc.abstractmethod
    def claimed_job_ids(self, worker_id):
        """The ids of the jobs whose claim the worker holds, as a set."""

    # -- durable steps

    @abc.abstractmethod
    def step_keys(self, job_id):
        """The committed step keys of a job, in sequence order."""

    @abc.abstractmethod
    def break_step_store(self):
        """Makes every later step read and write fail as a store outage."""

    # -- the archive, the dead-letter queue and job errors

    @abc.abstractmethod
    def count_archived(self, status=None):
        """Archived jobs, of a status when given."""

    @abc.abstractmethod
    def put_dead_letter(self, entry_id, **fields):
        """Writes a dead-letter entry; fields not given take plain values
        (its own id as the original job's, queue "q", task "t", zeros, no
        texts)."""

    @abc.abstractmethod
    def dead_letter_ids(self):
        """The ids of every dead-letter entry, oldest failure first."""

    @abc.abstractmethod
    def put_job_error(self, error_id, job_id, attempt, error, failed_at):
        """Records a failed attempt of a job."""

    @abc.abstractmethod
    def job_errors(self, job_id=None):
        """The error texts recorded for a job (or for every job), by attempt."""

    @abc.abstractmethod
    def failures_with_error(self, error):
        """(job id, failed_at) of every recorded error with exactly this text."""

    @abc.abstractmethod
    def replays_of(self, original_job_id):
        """The replay records of a job, as dicts of their fields."""

    # -- observability

    @abc.abstractmethod
    def put_metric(self, metric_id, task_name, job_id, succeeded, recorded_at, wall_time_ns=0, memory_bytes=0):
        """Records one run of a task."""

    @abc.abstractmethod
    def metric_job_ids(self, succeeded):
        """The job of each task metric with that outcome, one entry per metric."""

    @abc.abstractmethod
    def put_breaker(self, task_name, state, **fields):
        """Writes a circuit breaker with its raw state code; fields not given
        take the breaker's defaults."""

    # -- workers, locks and pauses

    @abc.abstractmethod
    def put_worker(self, worker_id, last_heartbeat, queues="default", threads=1):
        """Writes the record of an active worker with only its required fields."""

    @abc.abstractmethod
    def worker_heartbeat(self, worker_id):
        """A worker's last heartbeat; None when it has no record."""

    @abc.abstractmethod
    def set_worker_heartbeat(self, worker_id, last_heartbeat):
        """Moves a worker's last heartbeat."""

    @abc.abstractmethod
    def lock_names(self):
        """The names of every stored lock, live or lapsed, sorted."""

    @abc.abstractmethod
    def set_lock_expiry(self, lock_name, expires_at):
        """Moves the expiry of a lock."""

    @abc.abstractmethod
    def pause_records(self, queue_name):
        """How many pause records the store keeps for a queue name."""

    # -- periodic schedules and topics

    @abc.abstractmethod
    def periodic_call_arguments(self, name):
        """A schedule's stored (args, kwargs), each bytes or None."""

    @abc.abstractmethod
    def set_periodic_last_run(self, name, last_run):
        """Moves a schedule's last run."""

    @abc.abstractmethod
    def topic_messages(self, topic):
        """(created_at, expires_at) of each stored message of a topic, in
        publish order."""

    @abc.abstractmethod
    def count_topic_messages(self):
        """Stored messages of every topic."""

    @abc.abstractmethod
    def set_subscription_created_at(self, topic, subscription_name, created_at):
        """Moves the creation time of a subscription."""

    # -- workflows: definitions, runs and nodes

    @abc.abstractmethod
    def count_workflow_definitions(self):
        """Stored workflow definitions, of every name and version."""

    @abc.abstractmethod
    def count_workflow_runs(self):
        """Stored workflow runs, of every namespace."""

    @abc.abstractmethod
    def workflow_run_namespace(self, run_id):
        """The namespace a run was stored under; None without one."""

    @abc.abstractmethod
    def put_workflow_runs(self, runs):
        """Stores bare runs: dicts of id, definition_id, state and created_at."""

    @abc.abstractmethod
    def set_workflow_run(self, run_id, **fields):
        """Writes fields of a stored run (state, completed_at, created_at,
        parent_run_id, ...) over their values; the run stays listed under its
        new state, created_at and parent."""

    @abc.abstractmethod
    def set_workflow_node(self, run_id, node_name, **fields):
        """Writes fields of a stored node (status, ...) over their values."""

    @abc.abstractmethod
    def delete_workflow_nodes(self, run_id):
        """Removes every node of a run."""

    @abc.abstractmethod
    def delete_workflow_definitions(self):
        """Removes every definition."""


class SqlStore(StoreReaders):
    """The readers in SQL, once for both SQL stores. Values are written into
    the statements as literals (tests choose them; none holds a NUL).

    `query` runs a statement as it stands, for the tests that are about the
    SQL stores themselves (schema, migrations, SQL-only behaviour)."""

    @abc.abstractmethod
    def query(self, sql):
        """Runs one statement directly on the store; returns its rows as tuples."""

    @abc.abstractmethod
    def _rows(self, sql):
        """The rows of a SELECT as dicts of typed values (bytes as `_bytes` reads them)."""

    @abc.abstractmethod
    def _run(self, *statements):
        """Runs statements in order."""

    @abc.abstractmethod
    def _bytes_literal(self, value):
        """A binary value as an SQL literal."""

    @abc.abstractmethod
    def _bytes(self, value):
        """Bytes from what `_rows` gives for a binary column."""

    def _literal(self, value):
        if value is None:
            return "NULL"
        if isinstance(value, bool):
            return "TRUE" if value else "FALSE"
        if isinstance(value, (int, float)):
            return repr(value)
        if isinstance(value, (bytes, bytearray)):
            return self._bytes_literal(bytes(value))
        return "'" + value.replace("'", "''") + "'"

    def _where(self, **equal):
        """A WHERE clause of equalities; a None value is left out."""
        terms = [f"{column} = {self._literal(value)}" for column, value in equal.items() if value is not None]
        return " WHERE " + " AND ".join(terms) if terms else ""

    def _values(self, sql):
        return [next(iter(row.values())) for row in self._rows(sql)]

    def _count(self, table, **equal):
        return self._values(f"SELECT COUNT(*) FROM {table}{self._where(**equal)}")[0]

    def _insert(self, table, row):
        values = ", ".join(self._literal(v) for v in row.values())
        self._run(f"INSERT INTO {table} ({', '.join(row)}) VALUES ({values})")

    def _update(self, table, fields, **equal):
        assignments = ", ".join(f"{column} = {self._literal(value)}" for column, value in fields.items())
        self._run(f"UPDATE {table} SET {assignments}{self._where(**equal)}")

    # -- live jobs

    def count_jobs(self, status=None, task_name=None):
        return self._count("jobs", status=_status_code(status), task_name=task_name)

    def job_ids(self):
        return self._values("SELECT id FROM jobs ORDER BY id")

    def job_fields(self, job_id, *fields):
        rows = self._rows(f"SELECT {', '.join(fields)} FROM jobs{self._where(id=job_id)}")
        if not rows:
            return None
        values = dict(rows[0])
        if "status" in values:
            values["status"] = JOB_STATUSES[values["status"]]
        for field in ("payload", "result"):
            if field in values:
                values[field] = self._bytes(values[field])
        return tuple(values.values())

    def update_job(self, job_id, **fields):
        if "status" in fields:
            fields["status"] = _status_code(fields["status"])
        self._update("jobs", fields, id=job_id)

    def delete_job(self, job_id):
        self._run(f"DELETE FROM execution_claims{self._where(job_id=job_id)}",
                  f"DELETE FROM jobs{self._where(id=job_id)}")

    def age_unclaimed_running_jobs(self):
        self._run("UPDATE jobs SET started_at = 0 WHERE status = 1 AND id NOT IN "
                  "(SELECT job_id FROM execution_claims)")

    def put_dependency(self, job_id, depends_on_job_id):
        self._insert("job_dependencies", {"id": str(uuid.uuid4()), "job_id": job_id,
                                          "depends_on_job_id": depends_on_job_id})

    def dependency_edges(self, job_id):
        return self._values(f"SELECT depends_on_job_id FROM job_dependencies{self._where(job_id=job_id)} "
                            "ORDER BY depends_on_job_id")

    # -- execution claims

    def put_claim(self, job_id, worker_id, claimed_at, epoch=None):
        self._run(f"DELETE FROM execution_claims{self._where(job_id=job_id)}")
        self._insert("execution_claims", {"job_id": job_id, "worker_id": worker_id, "claimed_at": claimed_at,
                                          "epoch": epoch})

    def claim_owner(self, job_id):
        owners = self._values(f"SELECT worker_id FROM execution_claims{self._where(job_id=job_id)}")
        return owners[0] if owners else None

    def count_claims(self):
        return self._count("execution_claims")

    def claimed_job_ids(self, worker_id):
        return set(self._values(f"SELECT job_id FROM execution_claims{self._where(worker_id=worker_id)}"))

    # -- durable steps

    def step_keys(self, job_id):
        return self._values(f"SELECT step_key FROM job_steps{self._where(job_id=job_id)} ORDER BY seq")

    def break_step_store(self):
        self._run("DROP TABLE job_steps")

    # -- the archive, the dead-letter queue and job errors

    def count_archived(self, status=None):
        return self._count("archived_jobs", status=_status_code(status))

    def put_dead_letter(self, entry_id, **fields):
        row = {"id": entry_id, "original_job_id": entry_id, "queue": "q", "task_name": "t", "payload": b"",
               "error": None, "retry_count": 0, "failed_at": 0, "metadata": None, "priority": 0,
               "max_retries": 0, "timeout_ms": 0, "result_ttl_ms": None, "namespace": None,
               "dlq_retry_count": 0, "shed": False}
        self._insert("dead_letter", {**row, **fields})

    def dead_letter_ids(self):
        return self._values("SELECT id FROM dead_letter ORDER BY failed_at, id")

    def put_job_error(self, error_id, job_id, attempt, error, failed_at):
        self._insert("job_errors", {"id": error_id, "job_id": job_id, "attempt": attempt, "error": error,
                                    "failed_at": failed_at})

    def job_errors(self, job_id=None):
        return self._values(f"SELECT error FROM job_errors{self._where(job_id=job_id)} "
                            "ORDER BY job_id, attempt, failed_at")

    def failures_with_error(self, error):
        return [(row[0], row[1]) for row in self.query(f"SELECT job_id, failed_at FROM job_errors{self._where(error=error)}")]

    def replays_of(self, original_job_id):
        rows = self._rows(f"SELECT * FROM replay_history{self._where(original_job_id=original_job_id)} "
                          "ORDER BY replayed_at, id")
        for row in rows:
            for column in ("original_result", "replay_result"):
                row[column] = self._bytes(row[column])
        return rows

    # -- observability

    def put_metric(self, metric_id, task_name, job_id, succeeded, recorded_at, wall_time_ns=0, memory_bytes=0):
        self._insert("task_metrics", {"id": metric_id, "task_name": task_name, "job_id": job_id,
                                      "wall_time_ns": wall_time_ns, "memory_bytes": memory_bytes,
                                      "succeeded": succeeded, "recorded_at": recorded_at})

    def metric_job_ids(self, succeeded):
        return self._values(f"SELECT job_id FROM task_metrics{self._where(succeeded=succeeded)} ORDER BY job_id")

    def put_breaker(self, task_name, state, **fields):
        row = {"task_name": task_name, "state": state, "failure_count": 0, "last_failure_at": None,
               "opened_at": None, "half_open_at": None, "threshold": 5, "window_ms": 60000, "cooldown_ms": 30000,
               "half_open_max_probes": 5, "half_open_success_rate": 0.8, "half_open_probe_count": 0,
               "half_open_success_count": 0, "half_open_failure_count": 0}
        self._insert("circuit_breakers", {**row, **fields})

    # -- workers, locks and pauses

    def put_worker(self, worker_id, last_heartbeat, queues="default", threads=1):
        self._insert("workers", {"worker_id": worker_id, "last_heartbeat": last_heartbeat, "queues": queues,
                                 "status": "active", "threads": threads})

    def worker_heartbeat(self, worker_id):
        beats = self._values(f"SELECT last_heartbeat FROM workers{self._where(worker_id=worker_id)}")
        return beats[0] if beats else None

    def set_worker_heartbeat(self, worker_id, last_heartbeat):
        self._update("workers", {"last_heartbeat": last_heartbeat}, worker_id=worker_id)

    def lock_names(self):
        return self._values("SELECT lock_name FROM distributed_locks ORDER BY lock_name")

    def set_lock_expiry(self, lock_name, expires_at):
        self._update("distributed_locks", {"expires_at": expires_at}, lock_name=lock_name)

    def pause_records(self, queue_name):
        return self._count("queue_state", queue_name=queue_name)

    # -- periodic schedules and topics

    def periodic_call_arguments(self, name):
        [row] = self._rows(f"SELECT args, kwargs FROM periodic_tasks{self._where(name=name)}")
        return self._bytes(row["args"]), self._bytes(row["kwargs"])

    def set_periodic_last_run(self, name, last_run):
        self._update("periodic_tasks", {"last_run": last_run}, name=name)

    def topic_messages(self, topic):
        rows = self._rows(f"SELECT created_at, expires_at FROM topic_messages{self._where(topic=topic)} ORDER BY id")
        return [tuple(row.values()) for row in rows]

    def count_topic_messages(self):
        return self._count("topic_messages")

    def set_subscription_created_at(self, topic, subscription_name, created_at):
        self._update("topic_subscriptions", {"created_at": created_at}, topic=topic,
                     subscription_name=subscription_name)

    def count_workflow_definitions(self):
        return self._count("workflow_definitions")

    def count_workflow_runs(self):
        return self._count("workflow_runs")

    def workflow_run_namespace(self, run_id):
        return self._values(f"SELECT namespace FROM workflow_runs{self._where(id=run_id)}")[0]

    def put_workflow_runs(self, runs):
        columns = ("id", "definition_id", "state", "created_at")
        rows = ", ".join("(" + ", ".join(self._literal(run[c]) for c in columns) + ")" for run in runs)
        self._run(f"INSERT INTO workflow_runs ({', '.join(columns)}) VALUES {rows}")

    def set_workflow_run(self, run_id, **fields):
        self._update("workflow_runs", fields, id=run_id)

    def set_workflow_node(self, run_id, node_name, **fields):
        self._update("workflow_nodes", fields, run_id=run_id, node_name=node_name)

    def delete_workflow_nodes(self, run_id):
        self._run(f"DELETE FROM workflow_nodes{self._where(run_id=run_id)}")

    def delete_workflow_definitions(self):
        self._run("DELETE FROM workflow_definitions")


# SQLite keeps a boolean as an integer; the declared type says which are.
sqlite3.register_converter("boolean", lambda text: text != b"0")


class SqliteStore(SqlStore):
    """A queue store in an SQLite file of the test's temporary folder."""

    backend = "sqlite"

    def __init__(self, tmp_path):
        self.path = str(tmp_path / "tarvel.db")

    @classmethod
    def create(cls, tmp_path):
        return cls(tmp_path)

    def open(self, **kwargs):
        return _tarvel.PyQueue(db_path=self.path, **kwargs)

    def open_args(self):
        return {"db_path": self.path}

    def _connect(self, **kwargs):
        return sqlite3.connect(self.path, **kwargs)

    def query(self, sql):
        conn = self._connect()
        try:
            with conn:
                return conn.execute(sql).fetchall()
        finally:
            conn.close()

    def _rows(self, sql):
        conn = self._connect(detect_types=sqlite3.PARSE_DECLTYPES)
        try:
            cursor = conn.execute(sql)
            names = [d[0] for d in cursor.description]
            return [dict(zip(names, row)) for row in cursor.fetchall()]
        finally:
            conn.close()

    def _run(self, *statements):
        conn = self._connect()
        try:
            with conn:
                for statement in statements:
                    conn.execute(statement)
        finally:
            conn.close()

    def _bytes_literal(self, value):
        return f"X'{value.hex()}'"

    def _bytes(self, value):
        return value


def _scalar(text):
    """A value read back by psql as the SQLite module would give it."""
    if text == "":
        return None
    try:
        return int(text)
    except ValueError:
        return text


class PgStore(SqlStore):
    """A queue store in a PostgreSQL schema of its own, dropped afterwards."""

    backend = "postgres"

    def __init__(self, url):
        self.url = url
        self.schema = "t_" + uuid.uuid4().hex[:16]

    @classmethod
    def create(cls, tmp_path):
        return cls(server_url("TARVEL_TEST_PG_URL"))

    def close(self):
        subprocess.run(["psql", "-X", "-q", self.url, "-c", f'DROP SCHEMA IF EXISTS "{self.schema}" CASCADE'],
                       check=False, capture_output=True)

    def open(self, **kwargs):
        return _tarvel.PyQueue(backend="postgres", db_url=self.url, schema=self.schema, **kwargs)

    def open_args(self):
        return {"backend": "postgres", "db_url": self.url, "schema": self.schema}

    def _psql(self, *statements):
        """Runs statements in the store's schema, each in a transaction of its
        own; returns the output: unaligned, rows only, fields split by US."""
        args = ["psql", "-X", "-q", "-A", "-t", "-F", "\x1f", "-v", "ON_ERROR_STOP=1", self.url,
                "-c", f'SET search_path TO "{self.schema}"']
        for statement in statements:
            args += ["-c", statement]
        return subprocess.run(args, check=True, capture_output=True, text=True).stdout

    def query(self, sql):
        out = self._psql(sql)
        return [tuple(_scalar(v) for v in line.split("\x1f")) for line in out.splitlines() if line]

    def _rows(self, sql):
        # As JSON, so the values come back typed (and texts whole).
        return json.loads(self._psql(f"SELECT COALESCE(json_agg(r), '[]') FROM ({sql}) AS r"))

    def _run(self, *statements):
        self._psql(*statements)

    def _bytes_literal(self, value):
        return f"decode('{value.hex()}', 'hex')"

    def _bytes(self, value):
        # bytea reaches JSON in its hex output form: \x and two digits a byte.
        return None if value is None else bytes.fromhex(value[2:])


# The topic operations the Redis store serves, each with a queue call that
# reaches it; test_queue_open.py checks that every one works there.
REDIS_SERVED_CALLS = [
    ("declare_topic", lambda q: q.declare_topic("t", "log")),
    ("list_declared_topics", lambda q: q.list_declared_topics()),
    ("register_subscription", lambda q: q.register_subscription("t", "s", "task")),
    ("set_subscription_active", lambda q: q.set_subscription_active("t", "s", False)),
    ("list_subscriptions", lambda q: q.list_subscriptions()),
    ("list_topic_subscriptions", lambda q: q.list_subscriptions("t")),
    ("topic_backlog_stats", lambda q: q.topic_backlog_stats()),
    ("topic_log_stats", lambda q: q.topic_log_stats()),
    ("reap_ephemeral_subscriptions", lambda q: q.reap_ephemeral_subscriptions()),
    ("unsubscribe", lambda q: q.unsubscribe("t", "s")),
    ("publish", lambda q: q.publish("t", b"")),
    ("read_topic_messages", lambda q: q.read_topic_messages("t", "s", 1)),
    ("ack_topic_cursor", lambda q: q.ack_topic_cursor("t", "s", "c")),
    ("lease_topic_messages", lambda q: q.lease_topic_messages("t", "s", 1, 1000)),
    ("ack_message", lambda q: q.ack_message("t", "s", "m")),
    ("nack_message", lambda q: q.nack_message("t", "s", "m")),
]

class _Resp:
    """A small client of the Redis protocol over one socket: commands as
    argument lists (binary-safe), replies as ints, bytes, None, lists, or a
    raised RuntimeError for an error reply."""

    def __init__(self, host, port, db):
        import socket
        self._sock = socket.create_connection((host, port), timeout=30)
        self._file = self._sock.makefile("rb")
        if db:
            self.call("SELECT", db)

    def close(self):
        self._file.close()
        self._sock.close()

    def call(self, *args):
        out = [b"*%d\r\n" % len(args)]
        for arg in args:
            if isinstance(arg, str):
                arg = arg.encode()
            elif isinstance(arg, (int, float)):
                arg = repr(arg).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(arg), arg))
        self._sock.sendall(b"".join(out))
        return self._read()

    def _read(self):
        line = self._file.readline()[:-2]
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self._file.read(n + 2)[:-2]
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._read() for _ in range(n)]
        raise RuntimeError(f"unexpected reply {line!r}")


# The Job document's status texts, by code.
_JOB_VARIANTS = ("Pending", "Running", "Complete", "Failed", "Dead", "Cancelled")


def _pending_score(job):
    p = min(max(job["priority"], 0), 999)
    return float((1000 - p) * 10**13 + job["scheduled_at"])


def _document_status(value):
    """The status of a stored Job document: its variant name, or the
    one-member object {"Pending": null}."""
    if isinstance(value, dict):
        [value] = value
    return _JOB_VARIANTS.index(value)


def _publication(notes):
    try:
        value = json.loads(notes) if notes is not None else None
    except ValueError:
        return None
    if isinstance(value, dict) and isinstance(value.get("topic"), str) and isinstance(value.get("subscription"), str):
        return value["topic"], value["subscription"]
    return None


class RedisStore(StoreReaders):
    """A queue store in a logical database of the Redis test server that no
    other suite or test process uses (see `redis_database`), flushed before
    and after each test. Readers go by the key layout of the store: documents
    and index keys under "tarvel:"."""

    backend = "redis"
    PREFIX = "tarvel:"

    def __init__(self, url):
        parsed = urllib.parse.urlsplit(url)
        self.host, self.port = parsed.hostname, parsed.port or 6379
        database = redis_database(REDIS_STORE_DATABASE)
        self.url = redis_database_url(url, database)
        self._conn = _Resp(self.host, self.port, database)
        self._conn.call("FLUSHDB")

    @classmethod
    def create(cls, tmp_path):
        return cls(server_url("TARVEL_TEST_REDIS_URL"))

    def close(self):
        try:
            self._conn.call("FLUSHDB")
        finally:
            self._conn.close()

    def open(self, **kwargs):
        return _tarvel.PyQueue(backend="redis", db_url=self.url, **kwargs)

    def open_args(self):
        return {"backend": "redis", "db_url": self.url}

    def call(self, *args):
        """One command on the store's database; keys are given whole."""
        return self._conn.call(*args)

    def _key(self, *parts):
        return self.PREFIX + ":".join(parts)

    def _keys(self, pattern):
        found, cursor = set(), b"0"
        while True:
            cursor, batch = self.call("SCAN", cursor, "MATCH", self.PREFIX + pattern, "COUNT", 1000)
            found.update(k.decode() for k in batch)
            if cursor == b"0":
                return sorted(found)

    # -- live jobs

    def _job(self, job_id):
        doc = self.call("GET", self._key("job", job_id))
        return None if doc is None else json.loads(doc)

    def _live_index_commands(self, job, add):
        """The index entries of a live job (the store's INDEX MEMBERSHIP), as
        the commands that add or remove them."""
        job_id, status = job["id"], _document_status(job["status"])
        pair = _publication(job.get("notes"))
        out = [("SADD" if add else "SREM", self._key("jobs", "status", str(status)), job_id),
               ("SADD" if add else "SREM", self._key("jobs", "by_queue", job["queue"]), job_id),
               ("SADD" if add else "SREM", self._key("jobs", "by_task", job["task_name"]), job_id)]
        out.append(("ZADD", self._key("jobs", "all"), float(-job["created_at"]), job_id) if add
                   else ("ZREM", self._key("jobs", "all"), job_id))
        if status == 0 or not add:
            out.append(("ZADD", self._key("queue", job["queue"], "pending"), _pending_score(job), job_id) if add
                       else ("ZREM", self._key("queue", job["queue"], "pending"), job_id))
        if job.get("debounce_key") is not None and (status == 0 or not add):
            ns = job.get("namespace")
            scope = "-" if ns is None else f"{len(ns.encode())}:{ns}"
            key = self._key("jobs", "debounce", scope, job["debounce_key"])
            out.append(("ZADD", key, float(job["created_at"]), job_id) if add else ("ZREM", key, job_id))
        if pair and (status == 0 or not add):
            key = self._key("sub", "pending", *pair)
            out.append(("ZADD", key, float(job["created_at"]), job_id) if add else ("ZREM", key, job_id))
        if pair and (status == 1 or not add):
            out.append(("SADD" if add else "SREM", self._key("sub", "running", *pair), job_id))
        return out

    def _transaction(self, commands):
        """Runs commands as one transaction; None when a watched key changed
        and nothing ran."""
        self.call("MULTI")
        for command in commands:
            self.call(*command)
        return self.call("EXEC")

    def count_jobs(self, status=None, task_name=None):
        if task_name is None:
            if status is None:
                return self.call("ZCARD", self._key("jobs", "all"))
            return self.call("SCARD", self._key("jobs", "status", str(_status_code(status))))
        ids = set(self.call("SMEMBERS", self._key("jobs", "by_task", task_name)))
        if status is not None:
            ids &= set(self.call("SMEMBERS", self._key("jobs", "status", str(_status_code(status)))))
        return len(ids)

    def job_ids(self):
        return sorted(i.decode() for i in self.call("ZRANGE", self._key("jobs", "all"), 0, -1))

    def job_fields(self, job_id, *fields):
        job = self._job(job_id)
        if job is None:
            return None
        values = []
        for field in fields:
            value = job.get(field)
            if field == "status":
                value = JOB_STATUSES[_document_status(value)]
            elif field in ("payload", "result") and value is not None:
                value = bytes(value)
            values.append(value)
        return tuple(values)

    def update_job(self, job_id, **fields):
        if "status" in fields:
            fields["status"] = _JOB_VARIANTS[_status_code(fields["status"])]
        for field in ("payload", "result"):
            if isinstance(fields.get(field), (bytes, bytearray)):
                fields[field] = list(fields[field])
        # Running workers may finish or archive the job between the read and
        # the write: the write goes through only on the document as read (a
        # job archived meanwhile must not come back as a live one).
        key = self._key("job", job_id)
        while True:
            self.call("WATCH", key)
            job = self._job(job_id)
            if job is None:
                self.call("UNWATCH")
                return
            commands = self._live_index_commands(job, add=False)
            job.update(fields)
            commands.append(("SET", key, json.dumps(job, separators=(",", ":"))))
            if self._transaction(commands + self._live_index_commands(job, add=True)) is not None:
                return

    def delete_job(self, job_id):
        job = self._job(job_id)
        commands = [("DEL", self._key("exec_claim", job_id)), ("ZREM", self._key("exec_claims", "by_time"), job_id)]
        if job is not None:
            commands += self._live_index_commands(job, add=False) + [("DEL", self._key("job", job_id))]
        self._transaction(commands)

    def age_unclaimed_running_jobs(self):
        for raw in self.call("SMEMBERS", self._key("jobs", "status", "1")):
            job_id = raw.decode()
            if not self.call("EXISTS", self._key("exec_claim", job_id)):
                self.update_job(job_id, started_at=0)

    def put_dependency(self, job_id, depends_on_job_id):
        self._transaction([("SADD", self._key("job", job_id, "depends_on"), depends_on_job_id),
                           ("SADD", self._key("job", depends_on_job_id, "dependents"), job_id)])

    def dependency_edges(self, job_id):
        return sorted(m.decode() for m in self.call("SMEMBERS", self._key("job", job_id, "depends_on")))

    # -- execution claims: "<owner>:<claimed_at>.<epoch>"

    def put_claim(self, job_id, worker_id, claimed_at, epoch=None):
        value = f"{worker_id}:{claimed_at}" + ("" if epoch is None else f".{epoch}")
        self._transaction([("SET", self._key("exec_claim", job_id), value, "PX", 86400000),
                           ("ZADD", self._key("exec_claims", "by_time"), float(claimed_at), job_id)])

    def claim_owner(self, job_id):
        value = self.call("GET", self._key("exec_claim", job_id))
        return None if value is None else value.decode().rsplit(":", 1)[0]

    def count_claims(self):
        return len(self._keys("exec_claim:*"))

    def claimed_job_ids(self, worker_id):
        claim_prefix = self._key("exec_claim", "")
        held = set()
        for key in self._keys("exec_claim:*"):
            value = self.call("GET", key)
            if value is not None and value.decode().rsplit(":", 1)[0] == worker_id:
                held.add((key if isinstance(key, str) else key.decode())[len(claim_prefix):])
        return held

    # -- durable steps: a "k:<step key>" field per step, holding its position

    def step_keys(self, job_id):
        flat = self.call("HGETALL", self._key("job_steps", job_id))
        pairs = dict(zip(flat[::2], flat[1::2]))
        keyed = [(int(v), k.decode()[2:]) for k, v in pairs.items() if k.startswith(b"k:")]
        return [key for _, key in sorted(keyed)]

    def break_step_store(self):
        # A text where each live job's step hash belongs: every step command
        # on it then fails with the server's WRONGTYPE error.
        prefix = len(self._key("job", ""))
        for key in self._keys("job:*"):
            job_id = key[prefix:]
            if ":" not in job_id:  # not a job's dependency set
                self.call("SET", self._key("job_steps", job_id), "broken")

    # -- the archive, the dead-letter queue and job errors

    def count_archived(self, status=None):
        if status is None:
            return self.call("ZCARD", self._key("archived", "all"))
        return self.call("SCARD", self._key("archived", "status", str(_status_code(status))))

    def put_dead_letter(self, entry_id, **fields):
        doc = {"id": entry_id, "original_job_id": entry_id, "queue": "q", "task_name": "t", "payload": b"",
               "error": None, "retry_count": 0, "failed_at": 0, "metadata": None, "notes": None, "priority": 0,
               "max_retries": 0, "timeout_ms": 0, "result_ttl_ms": None, "namespace": None,
               "dlq_retry_count": 0, "shed": False, "origin_job_id": None, "job_metadata": None}
        doc.update(fields)
        doc["payload"] = list(doc["payload"])
        self._transaction([("SET", self._key("dlq", entry_id), json.dumps(doc, separators=(",", ":"))),
                           ("ZADD", self._key("dlq", "all"), float(doc["failed_at"]), entry_id)])

    def dead_letter_ids(self):
        return [i.decode() for i in self.call("ZRANGE", self._key("dlq", "all"), 0, -1)]

    def put_job_error(self, error_id, job_id, attempt, error, failed_at):
        doc = {"id": error_id, "job_id": job_id, "attempt": attempt, "error": error, "failed_at": failed_at}
        self.call("RPUSH", self._key("job_errors", job_id), json.dumps(doc, separators=(",", ":")))

    def job_errors(self, job_id=None):
        keys = [self._key("job_errors", job_id)] if job_id is not None else self._keys("job_errors:*")
        docs = [json.loads(d) for key in keys for d in self.call("LRANGE", key, 0, -1)]
        docs.sort(key=lambda d: (d["job_id"], d["attempt"], d["failed_at"]))
        return [d["error"] for d in docs]

    def failures_with_error(self, error):
        docs = [json.loads(d) for key in self._keys("job_errors:*") for d in self.call("LRANGE", key, 0, -1)]
        return [(d["job_id"], d["failed_at"]) for d in docs if d["error"] == error]

    def replays_of(self, original_job_id):
        rows = []
        for raw in self.call("LRANGE", self._key("replay", "by_original", original_job_id), 0, -1):
            doc = self.call("GET", self._key("replay", raw.decode()))
            if doc is None:
                continue
            row = json.loads(doc)
            for column in ("original_result", "replay_result"):
                row[column] = None if row.get(column) is None else bytes(row[column])
            rows.append(row)
        rows.sort(key=lambda r: (r["replayed_at"], r["id"]))
        return rows

    # -- observability

    def put_metric(self, metric_id, task_name, job_id, succeeded, recorded_at, wall_time_ns=0, memory_bytes=0):
        doc = {"id": metric_id, "task_name": task_name, "job_id": job_id, "wall_time_ns": wall_time_ns,
               "memory_bytes": memory_bytes, "succeeded": succeeded, "recorded_at": recorded_at, "namespace": None}
        self._transaction([("SET", self._key("metric", metric_id), json.dumps(doc, separators=(",", ":"))),
                           ("ZADD", self._key("metrics", "all"), float(recorded_at), metric_id),
                           ("ZADD", self._key("metrics", "by_task", task_name), float(recorded_at), metric_id)])

    def metric_job_ids(self, succeeded):
        out = []
        for raw in self.call("ZRANGE", self._key("metrics", "all"), 0, -1):
            doc = self.call("GET", self._key("metric", raw.decode()))
            if doc is not None and json.loads(doc)["succeeded"] == succeeded:
                out.append(json.loads(doc)["job_id"])
        return sorted(out)

    def put_breaker(self, task_name, state, **fields):
        doc = {"task_name": task_name, "state": state, "failure_count": 0, "last_failure_at": None,
               "opened_at": None, "half_open_at": None, "threshold": 5, "window_ms": 60000, "cooldown_ms": 30000,
               "half_open_max_probes": 5, "half_open_success_rate": 0.8, "half_open_probe_count": 0,
               "half_open_success_count": 0, "half_open_failure_count": 0}
        doc.update(fields)
        self._transaction([("SET", self._key("cb", task_name), json.dumps(doc, separators=(",", ":"))),
                           ("SADD", self._key("cb", "all"), task_name)])

    # -- workers, locks and pauses

    def put_worker(self, worker_id, last_heartbeat, queues="default", threads=1):
        self._transaction([("HSET", self._key("worker", worker_id), "worker_id", worker_id, "last_heartbeat",
                            last_heartbeat, "queues", queues, "status", "active", "threads", threads),
                           ("SADD", self._key("workers", "all"), worker_id)])

    def worker_heartbeat(self, worker_id):
        beat = self.call("HGET", self._key("worker", worker_id), "last_heartbeat")
        return None if beat is None else int(beat)

    def set_worker_heartbeat(self, worker_id, last_heartbeat):
        self.call("HSET", self._key("worker", worker_id), "last_heartbeat", last_heartbeat)

    def lock_names(self):
        return sorted(self.call("HGET", key, "lock_name").decode() for key in self._keys("lock:*"))

    def set_lock_expiry(self, lock_name, expires_at):
        # The stored expiry only: the server keeps the key until the expiry the
        # lock's last write gave it, so a lease lapsed for its callers stays
        # visible as on the other stores.
        self.call("HSET", self._key("lock", lock_name), "expires_at", expires_at)

    def pause_records(self, queue_name):
        return self.call("SISMEMBER", self._key("queues", "paused"), queue_name)

    # -- periodic schedules and topics

    def periodic_call_arguments(self, name):
        doc = json.loads(self.call("GET", self._key("periodic", name)))
        return tuple(None if doc[field] is None else bytes(doc[field]) for field in ("args", "kwargs"))

    def set_periodic_last_run(self, name, last_run):
        key = self._key("periodic", name)
        doc = json.loads(self.call("GET", key))
        doc["last_run"] = last_run
        self.call("SET", key, json.dumps(doc, separators=(",", ":")))

    def topic_messages(self, topic):
        out = []
        for _, flat in self.call("XRANGE", self._key("topic", topic), "-", "+"):
            fields = dict(zip(flat[::2], flat[1::2]))
            expires = fields.get(b"expires_at")
            out.append((int(fields[b"created_at"]), None if expires is None else int(expires)))
        return out

    def count_topic_messages(self):
        return sum(self.call("XLEN", key) for key in self._keys("topic:*") if self.call("TYPE", key) == b"stream")

    def set_subscription_created_at(self, topic, subscription_name, created_at):
        key = self._key("sub", topic, subscription_name)
        doc = json.loads(self.call("GET", key))
        doc["created_at"] = created_at
        self.call("SET", key, json.dumps(doc, separators=(",", ":")))

    # -- workflows: a hash per definition, run and node under "wf:", with the
    # run indexes (all, by definition, by state: scored by created_at), the
    # definitions of a name (scored by version), a run's node names and a
    # parent's child runs

    def _wf(self, *parts):
        return self.PREFIX + "wf:" + ":".join(parts)

    def count_workflow_definitions(self):
        return sum(self.call("ZCARD", key) for key in self._keys("wf:def:by_name:*"))

    def count_workflow_runs(self):
        return self.call("ZCARD", self._wf("runs", "all"))

    def workflow_run_namespace(self, run_id):
        value = self.call("HGET", self._wf("run", run_id), "namespace")
        return None if value is None else value.decode()

    def _run_index_commands(self, run, add):
        """The index entries of a run (a dict of its hash's fields), as the
        commands that add or remove them."""
        run_id = run["id"]
        keys = [self._wf("runs", "all"), self._wf("runs", "by_def", run["definition_id"]),
                self._wf("runs", "by_state", run["state"])]
        out = [("ZADD", key, int(run["created_at"]), run_id) if add else ("ZREM", key, run_id) for key in keys]
        if run.get("parent_run_id") is not None:
            out.append(("SADD" if add else "SREM", self._wf("children", run["parent_run_id"]), run_id))
        return out

    def put_workflow_runs(self, runs):
        commands = []
        for run in runs:
            fields = [x for item in run.items() for x in item]
            commands += [("HSET", self._wf("run", run["id"]), *fields)] + self._run_index_commands(run, add=True)
        self._transaction(commands)

    def _hash(self, key):
        flat = self.call("HGETALL", key)
        return {k.decode(): v.decode() for k, v in zip(flat[::2], flat[1::2])}

    def set_workflow_run(self, run_id, **fields):
        key = self._wf("run", run_id)
        run = self._hash(key)
        assert run, f"no run {run_id}"
        updated = {**run, **{name: value for name, value in fields.items() if value is not None}}
        for name, value in fields.items():
            if value is None:
                updated.pop(name, None)
        commands = self._run_index_commands(run, add=False) + [("DEL", key)]
        commands.append(("HSET", key, *[x for item in updated.items() for x in item]))
        self._transaction(commands + self._run_index_commands(updated, add=True))

    def set_workflow_node(self, run_id, node_name, **fields):
        key = self._wf("node", run_id, node_name)
        assert self.call("EXISTS", key), f"no node {node_name} in run {run_id}"
        self.call("HSET", key, *[x for item in fields.items() for x in item])

    def delete_workflow_nodes(self, run_id):
        names = [n.decode() for n in self.call("SMEMBERS", self._wf("run_nodes", run_id))]
        self._transaction([("DEL", self._wf("node", run_id, name)) for name in names]
                          + [("DEL", self._wf("run_nodes", run_id))])

    def delete_workflow_definitions(self):
        keys = self._keys("wf:def:*")
        if keys:
            self.call("DEL", *keys)
