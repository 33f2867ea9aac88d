"""Exceptions of durable steps.

The native module raises these by name, always as ``cls(message,
should_retry=flag)``: ``should_retry`` tells whether the same step may succeed
on a later attempt (a transient store or relay failure) or never will (a
refused name or key, a divergence, a lost claim, a limit).
"""


class StepError(Exception):
    """A durable-step operation was refused."""

    def __init__(self, message: str, should_retry: bool = False) -> None:
        super().__init__(message)
        self.should_retry = should_retry


class StepUnavailableError(StepError):
    """The step store could not be reached or answer; a later attempt may succeed."""


class StepDivergedError(StepError):
    """The task ran a different step than the one recorded at this position."""


class StepSupersededError(StepError):
    """The job's execution claim moved to another attempt; this one must stop."""


class StepLimitExceededError(StepError):
    """A step result, the job's total, or the number of steps is over its limit."""


class StepSleepSignal(BaseException):
    """Ends the attempt of a task whose durable sleep is still running.

    Raised by ``sleep_for`` and ``sleep_until`` once the sleep is committed;
    the job is already back in the queue, due at ``wake_at`` (Unix
    milliseconds). A ``BaseException`` so that a task's ``except Exception``
    does not swallow it.
    """

    def __init__(self, wake_at: int) -> None:
        super().__init__(wake_at)
        self.wake_at = wake_at
