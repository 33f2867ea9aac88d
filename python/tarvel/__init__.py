"""tarvel: a durable background-job queue with a native core."""

__all__ = ["Queue"]


def __getattr__(name):
    # Imported on first use: the native module must load without the
    # standard library modules the queue needs (asyncio, logging).
    if name == "Queue":
        from tarvel.queue import Queue
        return Queue
    raise AttributeError(f"module 'tarvel' has no attribute {name!r}")
