"""The error text stored for a failed attempt."""

import traceback
from types import TracebackType


def encode_from_parts(exc_type: type[BaseException] | None, exc: BaseException | None,
                      tb: TracebackType | None) -> str:
    """The text of an exception raised by task code: its formatted traceback.

    Kept as one string; the worker stores it unchanged as the job's error.
    """
    return "".join(traceback.format_exception(exc_type, exc, tb))
