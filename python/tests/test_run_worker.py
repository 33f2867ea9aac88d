"""run_worker end to end on each store: a Queue registers tasks, enqueues
jobs, and a worker in this thread runs them until it is asked to stop."""
import contextvars
import importlib.util
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import cloudpickle
import pytest

import stores
from tarvel import Queue, context


def run_until(queue, done, timeout=30.0, **options):
    """Runs a worker until `done()` holds (checked from another thread), then
    stops it; fails when that takes longer than `timeout`."""
    finished = threading.Event()

    def watch():
        # The worker stops even when done() raises: the assertion below then
        # raises it again, where a watcher gone without a stop left the
        # worker running for good.
        try:
            deadline = time.monotonic() + timeout
            while not done() and time.monotonic() < deadline:
                time.sleep(0.02)
        finally:
            finished.set()
            queue.request_shutdown()

    watcher = threading.Thread(target=watch)
    watcher.start()
    queue.run_worker(**options)
    watcher.join()
    assert done(), "the worker did not get there in time"


def status(queue, job):
    return queue.get_job(job).status


@pytest.fixture
def queue(store):
    q = Queue(workers=2, **store.open_args())
    yield q
    context._queue_ref = None


def test_sync_and_async_tasks_round_trip_their_results(queue):
    @queue.task("add")
    def add(a, b=0):
        return a + b

    @queue.task("mul")
    async def mul(a, b):
        return a * b

    @queue.task("nothing")
    def nothing():
        return None

    jobs = [add.enqueue(i, b=1) for i in range(10)] + [mul.enqueue(i, 3) for i in range(5)]
    empty = nothing.enqueue()
    run_until(queue, lambda: all(status(queue, j) == "complete" for j in jobs + [empty]))
    assert [queue.result(j) for j in jobs] == list(range(1, 11)) + [0, 3, 6, 9, 12]
    assert queue.get_job(empty).result_bytes is None
    assert mul._tarvel_is_async is True and add._tarvel_is_async is False


def test_a_main_module_name_runs_the_task_registered_under_its_tail(queue):
    @queue.task("app.jobs.double")
    def double(x):
        return 2 * x

    job = queue.enqueue("__main__.double", (21,))
    run_until(queue, lambda: status(queue, job) == "complete")
    assert queue.result(job) == 42


TASKS_SCRIPT = textwrap.dedent("""
    import os, sys
    from tarvel import Queue

    queue = Queue(os.path.join(os.path.dirname(os.path.abspath(__file__)), "jobs.db"), workers=1)

    @queue.task
    def double(x):
        return 2 * x

    if __name__ == "__main__":
        queue.run_worker(pool=None if sys.argv[1] == "threads" else sys.argv[1])
""")


@pytest.mark.parametrize("pool", ["threads", "prefork"])
def test_an_unnamed_task_of_a_script_run_as_the_worker_runs_the_jobs_its_importers_enqueue(tmp_path, pool):
    # The worker is `python tasks.py`; the producer imports `tasks`. Both
    # must name the task "tasks.double" (the worker once named it
    # "__main__.double" and dead-lettered every job).
    (tmp_path / "tasks.py").write_text(TASKS_SCRIPT)
    spec = importlib.util.spec_from_file_location("tasks", tmp_path / "tasks.py")
    tasks = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tasks)
    job = tasks.double.enqueue(21)
    assert job.task_name == "tasks.double"
    env = {k: v for k, v in os.environ.items() if k != "TARVEL_PYTHON"}
    proc = subprocess.Popen([sys.executable, "tasks.py", pool], cwd=tmp_path, env=env, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while status(tasks.queue, job) not in ("complete", "dead") and time.monotonic() < deadline:
            assert proc.poll() is None
            time.sleep(0.05)
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
    assert (status(tasks.queue, job), tasks.queue.result(job)) == ("complete", 42), err


def test_failures_retry_then_dead_letter_with_the_encoded_error(store, queue):
    class Permanent(Exception):
        tarvel_should_retry = False

    @queue.task("flaky", retry_backoff=0.0)
    def flaky():
        raise RuntimeError("still broken")

    @queue.task("fatal", retry_backoff=0.0)
    def fatal():
        raise Permanent("no point")

    retried = queue.enqueue("flaky", max_retries=2)  # a job carries its own limit
    once = queue.enqueue("fatal", max_retries=5)
    missing = queue.enqueue("nope", max_retries=0)
    run_until(queue, lambda: all(status(queue, j) == "dead" for j in (retried, once, missing)))

    def errors(job):
        return len(store.job_errors(job.id))

    assert errors(retried) == 3  # the first attempt and two retries
    assert errors(once) == 1
    assert "RuntimeError: still broken" in queue.get_job(retried).error
    assert queue.get_job(retried).error.startswith("Traceback (most recent call last):")
    assert "task 'nope' not registered" in queue.get_job(missing).error
    # The job, or its id, where its dead-letter entry's id goes.
    with pytest.raises(TypeError, match=r"dead_id is a dead-letter entry's id, entry\["):
        queue.retry_dead(retried)
    with pytest.raises(RuntimeError) as err:
        queue.retry_dead(retried.id)
    assert str(err.value) == f"job not found: {retried.id}"
    assert "not the job's id" in err.value.__notes__[0]


def test_each_attempt_starts_without_what_an_earlier_one_left_on_its_thread(store):
    # One task thread runs every job: what a job leaves in a thread-local or
    # a context variable is gone when the next one starts.
    queue = Queue(workers=1, **store.open_args())
    local, var, seen = threading.local(), contextvars.ContextVar("v", default=None), []

    @queue.task("leave")
    def leave(i):
        seen.append((threading.get_ident(), getattr(local, "value", None), var.get()))
        local.value = i
        var.set(i)

    jobs = [leave.enqueue(i) for i in range(5)]
    try:
        run_until(queue, lambda: all(status(queue, j) == "complete" for j in jobs))
    finally:
        context._queue_ref = None
    assert len({ident for ident, _, _ in seen}) == 1
    assert [(value, var_value) for _, value, var_value in seen] == [(None, None)] * 5


def test_the_pool_threads_run_jobs_side_by_side_among_runs_of_quick_ones(store):
    # Runs of quick jobs, where a thread keeps the interpreter lock from one
    # job to the next, around jobs that meet at a barrier only all of the
    # pool's threads together can pass; and a coroutine job among them.
    queue = Queue(workers=4, scheduler_batch_size=32, **store.open_args())
    barrier = threading.Barrier(4, timeout=20)

    @queue.task("quick")
    def quick(i):
        return i

    @queue.task("meet")
    def meet():
        return barrier.wait()

    @queue.task("later")
    async def later(i):
        return -i

    jobs = [quick.enqueue(i) for i in range(150)] + [meet.enqueue() for _ in range(4)] + [later.enqueue(1)]
    jobs += [quick.enqueue(i) for i in range(150, 300)]
    try:
        run_until(queue, lambda: all(status(queue, j) == "complete" for j in jobs), timeout=60)
    finally:
        context._queue_ref = None
    results = [queue.result(j) for j in jobs]
    assert results[:150] + results[155:] == list(range(300))
    assert sorted(results[150:154]) == [0, 1, 2, 3]
    assert results[154] == -1


def test_a_worker_of_plain_tasks_starts_its_event_loop_only_when_a_coroutine_task_comes(tmp_path):
    # No coroutine task at the start: no event loop thread. A coroutine task
    # registered while the worker runs starts it with its first job.
    queue = Queue(workers=2, **stores.SqliteStore(tmp_path).open_args())
    loops = []

    def async_threads():
        return [t for t in threading.enumerate() if t.name == "tarvel-async"]

    @queue.task("plain")
    def plain():
        loops.append(len(async_threads()))

    @queue.task("register")
    def register():
        @queue.task("late")
        async def late():
            return len(async_threads())

        return late.enqueue().id

    first, adder = plain.enqueue(), register.enqueue()
    try:
        run_until(queue, lambda: status(queue, first) == "complete" and status(queue, adder) == "complete"
                  and status(queue, queue.result(adder)) == "complete")
    finally:
        context._queue_ref = None
    assert loops == [0]
    assert queue.result(queue.result(adder)) == 1
    assert async_threads() == []  # the stop joined it


def test_the_worker_record_lives_while_the_worker_runs(store, queue):
    seen = []

    @queue.task("abc")
    def f():
        seen.extend(queue._inner.list_workers())

    job = f.enqueue()
    run_until(queue, lambda: status(queue, job) == "complete", worker_id="w-1", queues=["default", "other"],
              tags="t", threads=3)
    [record] = seen
    assert record["worker_id"] == "w-1"
    assert record["queues"] == "default,other"
    assert record["registry_fingerprint"] == "05fb74c3a27e1d84"
    assert (record["sdk"], record["sdk_version"], record["threads"], record["tags"]) == ("python", "2.0.0", 3, "t")
    assert record["status"] == "active"
    assert queue._inner.list_workers() == []


def test_a_stop_requested_before_the_run_ends_it_at_once(queue):
    queue._inner.begin_run()
    queue.request_shutdown()
    started = time.monotonic()
    queue.run_worker()  # its own begin_run and end_run; the request is still held
    assert time.monotonic() - started < 10
    queue._inner.end_run()


def test_two_runs_on_one_queue_each_stop_cleanly(queue):
    @queue.task("sleepy")
    def sleepy(i):
        time.sleep(0.01)
        return i

    jobs = [sleepy.enqueue(i) for i in range(40)]
    errors = []

    def second():
        try:
            queue.run_worker(worker_id="second")
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    other = threading.Thread(target=second)
    other.start()
    run_until(queue, lambda: all(status(queue, j) == "complete" for j in jobs), worker_id="first")
    other.join(30)
    assert not other.is_alive() and errors == []
    assert sorted(queue.result(j) for j in jobs) == list(range(40))


def test_bad_run_options_refuse_before_anything_runs(queue):
    @queue.task("t", rate_limit="100/mins")
    def t():
        pass

    with pytest.raises(ValueError) as e:
        queue.run_worker()
    assert str(e.value) == 'invalid rate_limit 100/mins for task t: expected a rate like "100/m"'
    assert queue._inner.list_workers() == []
    with pytest.raises(TypeError):
        queue._inner.run_worker({}, "abc")


def test_events_and_middleware_hooks_follow_each_outcome(queue, caplog):
    from tarvel.events import EventType
    from tarvel.exceptions import TaskCancelledError

    calls = []

    class Recorder:
        def __init__(self, name, fail=False):
            self.name, self.fail = name, fail

        def on_retry(self, job, error, retry_count):
            calls.append((self.name, "on_retry", job.id, job.task_name, job.queue_name, job.retry_count,
                          str(error).splitlines()[0], retry_count))
            if self.fail:
                raise ValueError("bad hook")

        def on_dead_letter(self, job, error):
            calls.append((self.name, "on_dead_letter", job.id))

        def on_cancel(self, job):
            calls.append((self.name, "on_cancel", job.id))

    queue.add_middleware(Recorder("first", fail=True))
    queue.add_middleware(Recorder("second"))
    for event in (EventType.JOB_RETRYING, EventType.JOB_DEAD, EventType.JOB_CANCELLED):
        queue.on(event, lambda payload, event=event: calls.append((event, dict(payload))))

    @queue.task("boom", retry_backoff=0.0)
    def boom():
        raise RuntimeError("boom")

    @queue.task("quit")
    def quit_():
        raise TaskCancelledError()

    failing = queue.enqueue("boom", max_retries=1)
    cancelled = queue.enqueue("quit")
    with caplog.at_level("WARNING", logger="tarvel"):
        run_until(queue, lambda: status(queue, failing) == "dead" and status(queue, cancelled) == "cancelled")

    mine = [c for c in calls if failing.id in str(c)]
    retrying, first, second, dead, dead_first, dead_second = mine
    assert retrying[0] == EventType.JOB_RETRYING
    assert list(retrying[1]) == ["job_id", "task_name", "error", "retry_count", "duration_ms"]
    assert retrying[1]["retry_count"] == 0 and retrying[1]["task_name"] == "boom"
    assert retrying[1]["duration_ms"] is None or isinstance(retrying[1]["duration_ms"], int)
    assert first[:2] == ("first", "on_retry") and second[:2] == ("second", "on_retry")
    assert second[3:6] == ("boom", "default", 0)  # the view's retry_count is always 0
    assert second[6] == "Traceback (most recent call last):"
    assert dead[0] == EventType.JOB_DEAD and list(dead[1]) == ["job_id", "task_name", "error", "duration_ms"]
    assert (dead_first[1], dead_second[1]) == ("on_dead_letter", "on_dead_letter")
    [cancel_event] = [c for c in calls if c[0] == EventType.JOB_CANCELLED]
    assert list(cancel_event[1]) == ["job_id", "task_name", "duration_ms"]
    assert [c[:2] for c in calls if c[-1] == cancelled.id] == [("first", "on_cancel"), ("second", "on_cancel")]
    assert [r.getMessage() for r in caplog.records if r.name == "tarvel"] == [
        "middleware on_retry() error: ValueError: bad hook"]


def test_a_cancel_request_reaches_every_pool_and_a_stopping_run_removes_only_its_own(hooks, queue):
    first = hooks.add_recording_pool(queue._inner)
    second = hooks.add_recording_pool(queue._inner)
    started = threading.Semaphore(0)
    release = threading.Event()

    @queue.task("hold")
    def hold():
        started.release()
        release.wait(30)

    jobs = [hold.enqueue(), hold.enqueue()]
    answers = []

    def cancel_both():
        started.acquire()
        started.acquire()  # both run now
        answers.append(queue._inner.request_cancel(jobs[0].id))
        hooks.remove_recording_pool(queue._inner, first)
        answers.append(queue._inner.request_cancel(jobs[1].id))
        release.set()

    canceller = threading.Thread(target=cancel_both)
    canceller.start()
    run_until(queue, lambda: all(status(queue, j) == "complete" for j in jobs))
    canceller.join()
    assert answers == [True, True]
    assert hooks.heard_cancels(first) == [jobs[0].id]
    assert hooks.heard_cancels(second) == [jobs[0].id, jobs[1].id]
    hooks.remove_recording_pool(queue._inner, second)


def test_steps_of_a_worker_job_are_memoized_across_its_attempts(queue):
    from tarvel import steps

    runs = {"charge": 0, "ship": 0}

    @queue.task("checkout", retry_backoff=0.0)
    def checkout(order):
        def charge():
            runs["charge"] += 1
            return f"charged {order}"

        charged = steps.run("charge", charge)
        runs["ship"] += 1
        if runs["ship"] == 1:
            raise RuntimeError("the shipper was down")  # the retry replays "charge"
        return steps.run("ship", lambda: f"{charged}, shipped")

    @queue.task("nap")
    async def nap():
        steps.sleep_for(0)  # ends this attempt; the next finds the sleep elapsed
        return "rested"

    job = checkout.enqueue(7)
    napper = nap.enqueue()
    run_until(queue, lambda: all(status(queue, j) == "complete" for j in (job, napper)))
    assert queue.result(job) == "charged 7, shipped"
    assert runs == {"charge": 1, "ship": 2}
    assert queue.result(napper) == "rested"


def test_a_breaker_success_rate_outside_zero_to_one_is_refused_before_the_worker_registers(queue):
    from tarvel._tarvel import PyTaskConfig

    for rate, shown in ((float("nan"), "nan"), (1.5, "1.5"), (-0.1, "-0.1")):
        config = PyTaskConfig("t", circuit_breaker_threshold=3, circuit_breaker_half_open_success_rate=rate)
        with pytest.raises(ValueError) as refused:
            queue._inner.run_worker({}, [config], worker_id="w-rate")
        assert str(refused.value) == (
            f"invalid circuit_breaker_half_open_success_rate {shown} for task t: expected a number from 0 to 1"
        )
        assert queue._inner.list_workers() == []


def test_a_breaker_for_a_task_named_all_is_refused_on_redis_before_the_worker_registers(redis_store):
    from tarvel._tarvel import PyTaskConfig

    queue = redis_store.open()
    config = PyTaskConfig("all", circuit_breaker_threshold=3)
    with pytest.raises(ValueError) as refused:
        queue.run_worker({}, [config], worker_id="w-all")
    assert str(refused.value) == (
        "task 'all' cannot have a circuit breaker on the Redis store: cb:all is the breaker index"
    )
    assert redis_store.worker_heartbeat("w-all") is None


@pytest.mark.parametrize("batch_size", [1, 32])
def test_a_worker_drains_a_thousand_jobs_on_redis_into_one_complete_archived_copy_each(redis_store, batch_size):
    # Single claims and completions at batch size 1; the claiming batch
    # dequeue and the batch completion at 32.
    queue = Queue(workers=4, scheduler_batch_size=batch_size, **redis_store.open_args())
    runs, lock = {}, threading.Lock()

    @queue.task("square")
    def square(i):
        with lock:
            runs[i] = runs.get(i, 0) + 1
        return i * i

    jobs = []
    for start in range(0, 1000, 250):
        jobs += queue.enqueue_batch([("square", (i,)) for i in range(start, start + 250)])
    try:
        run_until(queue, lambda: redis_store.count_jobs() == 0, timeout=120)
    finally:
        context._queue_ref = None

    key = redis_store._key
    assert runs == {i: 1 for i in range(1000)}
    for i, job in enumerate(jobs):
        assert redis_store.call("EXISTS", key("job", job.id)) == 0, job.id
        assert redis_store.call("EXISTS", key("exec_claim", job.id)) == 0, job.id
        archived = json.loads(redis_store.call("GET", key("archived", job.id)))
        assert archived["status"] == "Complete" and archived["retry_count"] == 0, job.id
        assert cloudpickle.loads(bytes(archived["result"])) == i * i, job.id
        assert [n for n in range(6) if redis_store.call("SISMEMBER", key("archived", "status", str(n)), job.id)] == [2]
        assert redis_store.call("ZSCORE", key("archived", "all"), job.id) is not None, job.id
        assert redis_store.call("SISMEMBER", key("archived", "by_queue", "default"), job.id) == 1, job.id
    # Nothing is left live, pending, running or claimed, and nothing failed.
    live = [("ZCARD", key("jobs", "all")), ("SCARD", key("jobs", "status", "0")),
            ("SCARD", key("jobs", "status", "1")), ("SCARD", key("jobs", "by_queue", "default")),
            ("SCARD", key("jobs", "by_task", "square")), ("ZCARD", key("queue", "default", "pending")),
            ("ZCARD", key("exec_claims", "by_time"))]
    assert [redis_store.call(*command) for command in live] == [0] * len(live)
    assert redis_store.count_archived() == redis_store.count_archived("complete") == 1000
    assert redis_store.job_errors() == [] and redis_store.dead_letter_ids() == []


def test_a_job_out_of_retries_is_one_dead_letter_on_redis_and_its_retry_a_fresh_line(redis_store):
    import json
    import subprocess

    def cli(*args):
        return subprocess.run(["redis-cli", "-u", redis_store.url, *args], check=True, capture_output=True,
                              text=True).stdout.strip()

    queue = Queue(workers=1, **redis_store.open_args())
    try:
        @queue.task("fails")
        def fails():
            raise RuntimeError("always")

        job_id = queue.enqueue("fails", max_retries=0).id
        run_until(queue, lambda: status(queue, job_id) == "dead")
        assert cli("ZCARD", "tarvel:dlq:all") == "1"
        entry_id = cli("ZRANGE", "tarvel:dlq:all", "0", "-1")
        entry = cli("GET", f"tarvel:dlq:{entry_id}")
        assert f'"dlq_retry_count":0,"shed":false,"origin_job_id":"{job_id}"' in entry
        assert json.loads(entry)["original_job_id"] == job_id

        new_id = queue.retry_dead(entry_id)
        assert json.loads(cli("GET", f"tarvel:job:{new_id}"))["metadata"] == (
            f'{{"__dlq_retry_count":1,"__origin_job_id":"{job_id}"}}')
        assert cli("EXISTS", f"tarvel:dlq:{entry_id}") == "0"
        assert cli("ZCARD", "tarvel:dlq:all") == "0"
    finally:
        context._queue_ref = None


def test_progress_and_log_lines_of_a_worker_job_are_stored_on_it(queue):
    @queue.task("reporting")
    def reporting():
        job_id = context.current_job().job_id
        context.set_progress(40)
        context.log("info", "half way", extra="details")
        context.log("warning", "no extra")
        return queue.get_job(job_id).progress

    job = reporting.enqueue()
    run_until(queue, lambda: status(queue, job) == "complete")
    assert queue.result(job) == 40
    logs = queue.get_task_logs(job)
    assert [(row["task_name"], row["level"], row["message"], row["extra"]) for row in logs] == [
        ("reporting", "info", "half way", "details"), ("reporting", "warning", "no extra", None)]
    for call in (lambda: context.set_progress(1), lambda: context.log("info", "x")):
        with pytest.raises(RuntimeError, match="only available inside a running job"):
            call()


def test_an_event_loop_that_cannot_be_made_fails_the_job_submitted_instead_of_hanging_it(monkeypatch):
    # The loop is made on its own thread; a failure there reaches the
    # submitting thread (asked on a thread of its own here, so that a hang
    # fails the test), and a later submission tries again.
    import asyncio
    import concurrent.futures

    from tarvel.async_support.executor import AsyncTaskExecutor

    executor = AsyncTaskExecutor(None, {}, None, 1, None)  # type: ignore[arg-type]
    executor.start()

    def refuse() -> asyncio.AbstractEventLoop:
        raise OSError("no loop here")

    monkeypatch.setattr(asyncio, "new_event_loop", refuse)
    with concurrent.futures.ThreadPoolExecutor(1) as asking:
        with pytest.raises(RuntimeError, match="event loop could not start") as caught:
            asking.submit(executor._running_loop).result(timeout=10)
        assert isinstance(caught.value.__cause__, OSError)
        monkeypatch.undo()
        try:
            loop = asking.submit(executor._running_loop).result(timeout=10)
            assert not loop.is_closed()
        finally:
            executor.stop()
