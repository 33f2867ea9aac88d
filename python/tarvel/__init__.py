"""tarvel: a durable background-job queue with a native core.

Start with ``help(tarvel.Queue)``: a queue registers tasks, enqueues jobs and
runs a worker. ``tarvel.__version__`` is the installed package's version.
"""

__all__ = ["Queue", "__version__"]

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from tarvel.queue import Queue

    __version__: str


def _version() -> str:
    """The installed distribution's version; from a source tree that is not
    installed, the version pyproject.toml declares, else "0+unknown"."""
    from importlib import metadata
    try:
        return metadata.version("tarvel")
    except metadata.PackageNotFoundError:
        pass
    import os
    import re
    pyproject = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "pyproject.toml")
    try:
        with open(pyproject, encoding="utf-8") as f:
            found = re.search(r'^version\s*=\s*"([^"]+)"', f.read(), re.MULTILINE)
    except OSError:
        found = None
    return found.group(1) if found else "0+unknown"


def __getattr__(name: str) -> object:
    # Imported on first use: the native module must load without the
    # standard library modules the queue needs (asyncio, logging).
    if name == "Queue":
        from tarvel.queue import Queue
        return Queue
    if name == "__version__":
        global __version__
        __version__ = _version()
        return __version__
    raise AttributeError(f"module 'tarvel' has no attribute {name!r}")
