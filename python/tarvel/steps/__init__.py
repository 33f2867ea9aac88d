"""Durable steps: memoized step results and durable sleeps of a running job.

A task that uses steps runs from the top on every attempt. Each step it asks
for is either answered from what an earlier attempt committed or run now and
committed before the next one begins::

    from tarvel import steps

    def checkout(order_id):
        charge = steps.run("charge", lambda: bill(order_id), key=order_id)
        steps.sleep_for(60_000)           # the job comes back in a minute
        steps.run("ship", lambda: ship(order_id, charge))

A sleep whose deadline is ahead ends the attempt (``StepSleepSignal``); the
job is handed back to the queue and runs again, from the top, once it is due.
"""

from collections.abc import Callable
from typing import TypeVar, cast

import cloudpickle

from tarvel._tarvel import StepSession, StepSleepOutcome

from tarvel.steps.errors import StepSleepSignal

__all__ = ["run", "sleep_for", "sleep_until"]

_T = TypeVar("_T")


def _session() -> StepSession:
    """The step session of the job running on this thread or coroutine,
    opened on first use by the task context."""
    from tarvel import context

    return context.step_session()


def run(name: str, fn: Callable[[], _T], key: str | None = None) -> _T:
    """Run ``fn()`` once for this job: later attempts get its result back."""
    session = _session()
    decision = session.begin_run(name, key)
    if decision.memoized is not None:
        return cast(_T, cloudpickle.loads(decision.memoized))
    result = fn()
    session.commit_run(decision, cloudpickle.dumps(result))
    return result


def _slept(outcome: StepSleepOutcome) -> None:
    if not outcome.elapsed:
        raise StepSleepSignal(outcome.wake_at)


def sleep_for(duration_ms: int, name: str | None = None, key: str | None = None) -> None:
    """Sleep durably for ``duration_ms`` milliseconds."""
    _slept(_session().sleep_for(duration_ms, name, key))


def sleep_until(wake_at: int, name: str | None = None, key: str | None = None) -> None:
    """Sleep durably until ``wake_at``, in Unix milliseconds."""
    _slept(_session().sleep_until(wake_at, name, key))
