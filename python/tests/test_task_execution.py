"""One job of a synchronous task run in process, as the in-process pool runs
it on a native thread: lookup, context, payload, call, result encoding, and
the classification of the exception that ended an attempt."""
import cloudpickle
import pytest

from tarvel import context
from tarvel.exceptions import TaskCancelledError
from tarvel.steps.errors import StepSleepSignal


def job(task="t", args=(), kwargs=None, payload=None, retry_count=1, max_retries=3):
    if payload is None:
        payload = cloudpickle.dumps((args, kwargs))
    return {"id": "j1", "queue": "q", "task_name": task, "payload": payload, "retry_count": retry_count,
            "max_retries": max_retries, "namespace": "ns"}


def test_success_runs_in_the_jobs_context_and_encodes_the_result(hooks):
    seen = []

    def task(a, b=0):
        seen.append((context.current_job().job_id, context.current_job().namespace, a, b))
        return a + b

    kind, job_id, task_name, result, wall = hooks.run_task({"t": task}, {}, job(args=(2,), kwargs={"b": 3}))
    assert (kind, job_id, task_name) == ("success", "j1", "t")
    assert cloudpickle.loads(result) == 5
    assert wall > 0
    assert seen == [("j1", "ns", 2, 3)]
    assert context.current_job() is None

    # None is an absent result, with no encoding at all.
    assert hooks.run_task({"t": lambda: None}, {}, job())[3] is None


def test_main_module_names_fall_back_to_a_key_with_the_same_tail(hooks):
    registry = {"app.jobs.other": lambda: 0, "app.jobs.add": lambda: 1, "x.add": lambda: 2}
    assert cloudpickle.loads(hooks.run_task(registry, {}, job("__main__.add"))[3]) == 1
    failure = hooks.run_task(registry, {}, job("__main__"))  # eight bytes: no fallback
    assert failure[0] == "failure" and "task '__main__' not registered" in failure[3]


@pytest.mark.parametrize("payload, text", [
    (cloudpickle.dumps((1, 2, 3)), "expected payload to be a 2-tuple (args, kwargs), got 3-tuple"),
    (cloudpickle.dumps([(), None]), "TypeError"),
    (cloudpickle.dumps(([], None)), "TypeError"),
    (cloudpickle.dumps(((), [])), "TypeError"),
])
def test_bad_payloads_fail_the_attempt_and_clear_the_context(hooks, payload, text):
    failure = hooks.run_task({"t": lambda: 1}, {}, job(payload=payload))
    assert failure[0] == "failure"
    assert text in failure[3]
    assert context.current_job() is None


def test_unregistered_task_fails_retryably_with_its_name(hooks):
    kind, _, task_name, error, retry_count, max_retries, _, should_retry, timed_out = hooks.run_task(
        {}, {}, job("nope"))
    assert (kind, task_name, retry_count, max_retries, should_retry, timed_out) == (
        "failure", "nope", 1, 3, True, False)
    assert "task 'nope' not registered" in error


class Flaky(Exception):
    pass


class Fatal(Flaky):
    pass


def raiser(exc):
    def task():
        raise exc
    return task


@pytest.mark.parametrize("exc, filters, should_retry", [
    (Flaky("x"), {}, True),
    (Flaky("x"), {"t": {"dont_retry_on": [Flaky]}}, False),
    (Fatal("x"), {"t": {"dont_retry_on": [Fatal], "retry_on": [Fatal]}}, False),
    (ValueError("x"), {"t": {"retry_on": [Flaky]}}, False),
    (Fatal("x"), {"t": {"retry_on": [Flaky]}}, True),
    (ValueError("x"), {"t": {"retry_on": []}}, True),
    (ValueError("x"), {"t": {"retry_on": (Flaky,)}}, True),       # a tuple is not a list
    (Flaky("x"), {"t": {"dont_retry_on": (Flaky,)}}, True),
    (Flaky("x"), {"other": {"dont_retry_on": [Flaky]}}, True),
    (Flaky("x"), None, True),
])
def test_retry_filters(hooks, exc, filters, should_retry):
    assert hooks.run_task({"t": raiser(exc)}, filters, job())[7] is should_retry


def test_the_exceptions_own_flag_wins_over_the_filters(hooks):
    no = Flaky("x")
    no.tarvel_should_retry = False
    yes = Flaky("x")
    yes.tarvel_should_retry = True
    not_bool = Flaky("x")
    not_bool.tarvel_should_retry = 1
    assert hooks.run_task({"t": raiser(no)}, {"t": {"retry_on": [Flaky]}}, job())[7] is False
    assert hooks.run_task({"t": raiser(yes)}, {"t": {"dont_retry_on": [Flaky]}}, job())[7] is True
    assert hooks.run_task({"t": raiser(not_bool)}, {"t": {"dont_retry_on": [Flaky]}}, job())[7] is False


def test_sleep_signal_and_cancellation(hooks):
    class Nap(StepSleepSignal):
        pass

    class Stop(TaskCancelledError):
        tarvel_should_retry = True

    assert hooks.run_task({"t": raiser(Nap(1234))}, {}, job())[:4] == ("slept", "j1", "t", 1234)
    assert hooks.run_task({"t": raiser(Stop())}, {}, job())[:3] == ("cancelled", "j1", "t")
    # A sleep signal without a usable deadline is a failure.
    assert hooks.run_task({"t": raiser(StepSleepSignal(None))}, {}, job())[0] == "failure"


def test_error_text_is_the_encoded_traceback(hooks):
    error = hooks.run_task({"t": raiser(Flaky("went wrong"))}, {}, job())[3]
    assert error.startswith("Traceback (most recent call last):")
    assert error.rstrip().endswith("Flaky: went wrong")
