"""Exceptions a task raises to tell the worker how its attempt ended."""


class TaskCancelledError(Exception):
    """The task noticed that its job was asked to stop, and gave up.

    A task checks ``tarvel.context.is_cancel_requested()`` at points where
    stopping is safe and raises this to acknowledge the request: the job is
    then recorded as cancelled rather than failed, and is not retried. A
    worker that can interrupt the task (a prefork child) also raises it in
    the task's thread.
    """
