"""tarvel.Queue as a user meets it: task defaults and enqueue options,
Python arguments for periodic schedules and publishes, the queues a worker
takes, its log records, opening by URL, and the help it gives."""
import functools
import importlib.metadata
import inspect
import logging
import os
import pydoc
import threading
import time
import uuid

import pytest

import stores
import tarvel
from tarvel import Queue, context
from tarvel.queue import TaskCall
from test_run_worker import run_until


@pytest.fixture
def queue(store):
    # Short scheduler passes: periodic schedules are checked every 60.
    q = Queue(workers=2, scheduler_poll_interval_ms=10, **store.open_args())
    yield q
    context._queue_ref = None


def finished(queue, jobs):
    return lambda: all(queue.get_job(j).status in ("complete", "dead", "cancelled") for j in jobs)


# ---- task settings and enqueue options ---------------------------------------------------------

def test_declared_task_defaults_reach_the_stored_job_and_explicit_options_win(store, queue):
    @queue.task("report", queue="reports", priority=7, max_retries=0, timeout=12)
    def report(n):
        return n

    @queue.task("plain")
    def plain():
        pass

    fields = ("queue", "priority", "max_retries", "timeout_ms")
    declared = ("reports", 7, 0, 12000)
    given = dict(queue="other", priority=1, max_retries=5, timeout=3)
    cases = [
        (report.enqueue(1), declared),
        (queue.enqueue("report", (1,)), declared),
        (report.options(**given).enqueue(1), ("other", 1, 5, 3000)),
        (queue.enqueue("report", (1,), priority=-2), ("reports", -2, 0, 12000)),
        (plain.enqueue(), ("default", 0, 3, 300000)),  # the queue's defaults
    ]
    batch = queue.enqueue_batch([("report", (1,)), ("report", (2,), None, {"priority": 9}), ("plain", ())],
                                max_retries=4)
    cases += [(batch[0], ("reports", 7, 4, 12000)), (batch[1], ("reports", 9, 4, 12000)),
              (batch[2], ("default", 0, 4, 300000))]
    for job, expected in cases:
        assert store.job_fields(job.id, *fields) == expected

    # Schedules and subscriptions of the task take its queue too.
    queue.register_periodic("nightly", "report", "0 0 0 * * *", args=(1,))
    queue.register_subscription("done", "report-on-done", "report")
    assert [p["queue"] for p in queue.list_periodic()] == ["reports"]
    assert [s[3] for s in queue.list_subscriptions("done")] == ["reports"]


def test_enqueue_options_never_reach_the_task(queue):
    @queue.task("echo")
    def echo(*args, **kwargs):
        return args, kwargs

    first = echo.enqueue(0)
    jobs = [
        echo.enqueue(1, priority=3, queue="mine", delay_seconds="x"),
        echo.options(priority=5, unique_key=f"u-{uuid.uuid4()}", metadata='{"a": 1}', notes="n",
                     depends_on=[first]).enqueue(2, timeout="own"),
        echo.options(priority=5).options(max_retries=1).enqueue(),
        queue.enqueue("echo", (4,), {"notes": "own"}, notes="job's"),
    ]
    assert queue.get_dependencies(jobs[1]) == [first.id]
    run_until(queue, finished(queue, [first] + jobs))
    assert [queue.result(j) for j in jobs] == [
        ((1,), {"priority": 3, "queue": "mine", "delay_seconds": "x"}),
        ((2,), {"timeout": "own"}),
        ((), {}),
        ((4,), {"notes": "own"}),
    ]
    assert [queue.get_job(j).priority for j in jobs] == [0, 5, 5, 0]
    assert queue.get_job(jobs[2]).max_retries == 1


def test_what_task_and_options_do_not_know_is_refused(queue):
    with pytest.raises(TypeError, match="unexpected keyword argument 'retries'.*max_retries"):
        queue.task("t", retries=3)
    # A filter that is no list of exception classes would match nothing:
    # the task's every failure would dead-letter at once.
    for bad in (ValueError, ["ValueError"], "ValueError"):
        with pytest.raises(TypeError, match=r"retry_on must be a list of exception classes, like retry_on=\["):
            queue.task("t", retry_on=bad)
    with pytest.raises(TypeError, match="dont_retry_on must be a list"):
        queue.task("t", dont_retry_on=[KeyError, 3])
    with pytest.raises(TypeError, match="a method cannot be one: register a function that calls it"):
        queue.task("t")(logging.Logger("x").info)
    with pytest.raises(TypeError, match=r"a partial has no qualified name .* @queue.task\("):
        queue.task()(functools.partial(print))
    assert "t" not in queue._tasks

    @queue.task
    def bare():
        pass

    assert bare.task_name.endswith("bare") and isinstance(bare.options(), TaskCall)
    with pytest.raises(TypeError, match="unexpected enqueue option 'prio'"):
        bare.options(prio=1)
    with pytest.raises(TypeError, match="unexpected enqueue option 'depends_on'"):
        queue.enqueue_batch([("t", ())], depends_on=["x"])
    with pytest.raises(TypeError, match="args must be a sequence"):
        queue.enqueue("t", "abc")
    with pytest.raises(TypeError, match="kwargs must be a dict"):
        queue.register_periodic("p", "t", "* * * * * *", kwargs=[1])
    with pytest.raises(TypeError, match="arguments cannot be pickled, so nothing was stored: cannot pickle"):
        queue.enqueue_batch([("t", (1,)), ("t", (threading.Lock(),))])
    # The function itself where its name goes, an event's text (its handler
    # was never called), and a pool that is no text.
    for enqueue in (lambda: queue.enqueue(bare, ()), lambda: queue.enqueue_batch([(bare, ())])):
        with pytest.raises(TypeError, match=r"not function; a registered task enqueues itself: fn\.enqueue"):
            enqueue()
    with pytest.raises(TypeError, match="a job .* or its id .* is wanted, not int"):
        queue.get_job(5)
    with pytest.raises(TypeError, match=r"event_type must be a tarvel.events.EventType .* not str"):
        queue.on("job.dead", print)
    with pytest.raises(TypeError, match="pool must be a str .* not int"):
        queue.run_worker(pool=1)
    assert queue.list_jobs() == [] and queue.list_workers() == []


# ---- task arguments of schedules and publishes ------------------------------------------------

def test_a_periodic_schedule_runs_its_task_with_its_args_and_kwargs(queue):
    calls = []
    expected = [(("a", 1), {"k": {"n": 2}}), ((), {})]

    def both_ran():
        return all(call in calls for call in expected)

    @queue.task("tick")
    def tick(*args, **kwargs):
        calls.append((args, kwargs))

    # An idle scheduler slows its passes down to 200 ms, and checks the
    # schedules every 60 passes; a job that re-enqueues itself keeps it busy.
    @queue.task("spin")
    def spin():
        if not both_ran():
            spin.enqueue()

    queue.register_periodic("every-second", "tick", "* * * * * *", args=["a", 1], kwargs={"k": {"n": 2}})
    queue.register_periodic("bare", "tick", "* * * * * *")
    spin.enqueue()
    run_until(queue, both_ran)
    assert {repr(call) for call in calls} == {repr(call) for call in expected}


def test_a_publish_runs_every_fanout_subscriber_with_its_arguments(queue):
    seen = []

    @queue.task("thumbnail", queue="images")
    def thumbnail(path, size=0):
        seen.append(("thumbnail", path, size))
        return size

    @queue.task("index")
    def index(path, **rest):
        seen.append(("index", path, rest))

    queue.register_subscription("uploads", "thumbs", "thumbnail")
    queue.register_subscription("uploads", "search", "index")
    jobs = queue.publish("uploads", ("a.png",), {"size": 64}, priority=4)
    assert sorted((j.task_name, j.queue, j.priority) for j in jobs) == [("index", "default", 4),
                                                                       ("thumbnail", "images", 4)]
    run_until(queue, finished(queue, jobs))
    assert sorted(seen, key=repr) == [("index", "a.png", {"size": 64}), ("thumbnail", "a.png", 64)]
    assert [queue.get_job(j).status for j in jobs] == ["complete", "complete"]


# ---- the worker ----------------------------------------------------------------------------------

def test_run_worker_takes_the_queues_of_every_registered_task(queue):
    @queue.task("a")
    def a(x):
        return x

    @queue.task("b", queue="reports")
    def b(x):
        return x

    @queue.task("c", queue="mail")
    async def c(x):
        return x

    jobs = [a.enqueue(1), b.enqueue(2), c.enqueue(3), queue.enqueue("b", (4,), queue="elsewhere")]
    run_until(queue, lambda: all(queue.get_job(j).status == "complete" for j in jobs[:3]))
    assert [queue.result(j) for j in jobs[:3]] == [1, 2, 3]
    # A queue no task declares is taken only when named.
    assert queue.get_job(jobs[3]).status == "pending"
    run_until(queue, lambda: queue.get_job(jobs[3]).status == "complete", queues=["elsewhere"])


def test_a_failing_task_and_the_worker_s_start_and_stop_reach_logging(store, queue, caplog):
    caplog.set_level(logging.INFO, logger="tarvel.worker")

    @queue.task("broken", max_retries=0)
    def broken():
        raise ValueError("the disk is on fire 4711")

    @queue.task("broken_async", max_retries=0)
    async def broken_async():
        raise ValueError("the disk is on fire 4712")

    # The marks are the errors' whole texts: a bare number may also stand in
    # the start line's store (a schema name of random hex digits).
    jobs = {"on fire 4711": broken.enqueue(), "on fire 4712": broken_async.enqueue()}
    run_until(queue, lambda: all(queue.get_job(j).status == "dead" for j in jobs.values()))

    def failures(mark):
        return [r for r in caplog.records if mark in r.getMessage()]

    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not all(failures(mark) for mark in jobs):
        time.sleep(0.02)
    for mark, job in jobs.items():
        [failure] = failures(mark)
        assert failure.levelno == logging.ERROR and failure.name == "_tarvel.py_worker"
        assert f"[tarvel] Task {job.task_name}[{job.id}] failed: Traceback" in failure.getMessage()
    lines = [r.getMessage() for r in caplog.records if r.name == "tarvel.worker"]
    assert len(lines) == 2 and "starting" in lines[0] and "stopped" in lines[1]
    assert f"store {store.backend}" in lines[0] and "queues default" in lines[0]
    assert "pool threads" in lines[0] and "concurrency 2 threads" in lines[0]


# ---- opening ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("scheme", ["postgresql", "postgres"])
def test_a_postgres_url_alone_opens_postgresql(tmp_path, monkeypatch, scheme):
    store = stores.PgStore.create(tmp_path)
    monkeypatch.chdir(tmp_path)
    try:
        url = scheme + store.url[store.url.index("://"):]
        q = Queue(db_url=url, schema=store.schema)
        job = q.enqueue("t", (1,))
        assert store.job_ids() == [job.id]
        assert not os.path.exists(tmp_path / ".tarvel")
    finally:
        store.close()


def test_a_redis_url_alone_opens_redis(redis_url):
    q = Queue(db_url=redis_url)
    key = f"test:{uuid.uuid4()}"
    q.set_setting(key, "on redis")  # a throwaway server: the key may stay
    assert q.get_setting(key) == "on redis"
    assert repr(q).startswith("Queue(redis redis://")


@pytest.mark.parametrize("url, shown", [
    ("mysql://u:secret@h/db", "scheme 'mysql'"),
    ("sqlite:///tmp/x.db", "scheme 'sqlite'"),
    ("host=localhost dbname=x", "no scheme"),
    ("", "no scheme"),
])
def test_a_url_of_another_scheme_is_refused(tmp_path, monkeypatch, url, shown):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as refused:
        Queue(db_url=url)
    text = str(refused.value)
    assert shown in text and "secret" not in text
    assert all(s in text for s in ("postgres://", "postgresql://", "redis://"))
    assert os.listdir(tmp_path) == []


def test_a_url_that_would_open_another_store_than_meant_is_refused(tmp_path, monkeypatch):
    # It would have opened a SQLite file under a folder named after the scheme.
    monkeypatch.chdir(tmp_path)
    for url, scheme in [("postgresql://app:secret@db/app", "postgresql"), ("redis://h:6379/0", "redis"),
                        ("sqlite:///x.db", "sqlite")]:
        with pytest.raises(ValueError) as refused:
            Queue(url)
        assert f"db_path has scheme '{scheme}'" in str(refused.value) and "secret" not in str(refused.value)
        assert "db_url=" in str(refused.value)
    # Nor a URL that names another store than the backend given.
    for backend, url in [("sqlite", "postgresql://app:secret@db/app"), ("postgres", "redis://h:6379/0"),
                         ("redis", "postgres://h/db")]:
        with pytest.raises(ValueError, match=f"but backend is '{backend}'"):
            Queue(db_url=url, backend=backend)
    assert os.listdir(tmp_path) == []
    # A path object and an SQLite "file:" URI are paths (the URI's folder is
    # not made).
    assert repr(Queue(tmp_path / "sub" / "p.db")).startswith(f"Queue(sqlite {tmp_path / 'sub' / 'p.db'},")
    Queue(f"file://{tmp_path}/u.db").enqueue("t", ())
    assert sorted(os.listdir(tmp_path)) == ["sub", "u.db"]


def test_a_worker_with_no_task_registered_warns_at_start(store, caplog):
    # Every job it takes fails as not registered: the usual cause is a worker
    # script that does not import the module registering the tasks.
    queue = Queue(workers=1, scheduler_poll_interval_ms=10, **store.open_args())
    caplog.set_level(logging.INFO, logger="tarvel.worker")
    job = queue.enqueue("ghost", (), max_retries=0)
    try:
        run_until(queue, lambda: queue.get_job(job).status == "dead")
    finally:
        context._queue_ref = None
    assert "task 'ghost' not registered" in queue.get_job(job).error
    [warning] = [r for r in caplog.records if r.levelno == logging.WARNING and r.name == "tarvel.worker"]
    assert warning.getMessage().startswith("no task is registered on this queue")


# ---- help --------------------------------------------------------------------------------------------

def test_help_names_every_option_unit_and_status():
    text = pydoc.render_doc(Queue, renderer=pydoc.plaintext)
    options = [name for name in inspect.signature(Queue).parameters]
    assert len(options) == 20
    for word in options + ["Unix milliseconds", "Higher runs first", "seconds", "milliseconds", "one per CPU",
                           '"pending"', '"running"', '"complete"', '"failed"', '"dead"', '"cancelled"',
                           "threads:", "async_concurrency", "JOB_RETRYING", "JOB_DEAD", "JOB_CANCELLED",
                           "on_retry", "on_dead_letter", "on_timeout", "on_cancel", "fn.options"]:
        assert word in text, word
    for method in ("task", "enqueue", "run_worker", "on", "add_middleware", "result"):
        assert f"{method}(" in text


def test_every_public_method_has_a_docstring():
    for cls in (Queue, TaskCall):
        public = [(name, member) for name, member in vars(cls).items() if not name.startswith("_")]
        assert public
        undocumented = [name for name, member in public if not (inspect.getdoc(member) or "").strip()]
        assert undocumented == [], cls.__name__
    assert inspect.getdoc(Queue).startswith("A durable job queue")


def test_the_version_is_the_installed_package_s():
    assert tarvel.__version__ == importlib.metadata.version("tarvel")
    assert "__version__" in tarvel.__all__


def test_the_store_a_queue_names_tells_where_its_jobs_are(store, tmp_path, monkeypatch):
    # A worker's start line names its store so: a relative SQLite path as the
    # absolute one it opened, the others with their schema or key prefix.
    monkeypatch.chdir(tmp_path)
    if store.backend == "sqlite":
        shown = f"sqlite {os.path.realpath('here.db')}"
        q = Queue(db_path="here.db", workers=1)
    else:
        q = Queue(workers=1, **store.open_args())
        shown = f"schema {store.schema}" if store.backend == "postgres" else "key prefix tarvel:"
    assert shown in repr(q)
