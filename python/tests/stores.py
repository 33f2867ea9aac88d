"""The stores the tests run on, and what tests read and arrange on them
directly: `StoreReaders` names it in terms of the stored records, one class
per store kind implements it (the SQL stores share `SqlStore`). The fixtures
that hand them to tests live in conftest.py."""
import abc
import json
import os
import sqlite3
import subprocess
import uuid

import pytest

from tarvel import _tarvel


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
