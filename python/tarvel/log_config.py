"""The host's logging configuration: where the native core's records go.

The core logs through one facade, each record under a target of its source
area ("tarvel_core::scheduler::poller", "_tarvel::py_queue::worker", ...).
Until `init_logging` turns the bridge on, those records are dropped; from
then on, for the life of the process, each record of level debug or more
severe goes to the standard `logging` logger named after its target with
"::" replaced by "." ("tarvel_core.scheduler.poller"). A failing task, for
example, is logged at ERROR on "_tarvel.py_worker".

Nothing here adds handlers or sets levels: that stays with the application
(`logging.basicConfig(level=logging.INFO)` shows the worker's start and stop
lines and every task it runs). The bridge reads each logger's effective level
once, on its first record, so configure levels before starting a worker.
"""

import threading

from tarvel import _tarvel

_lock = threading.Lock()
_initialised = False


def init_logging() -> None:
    """Turns on the bridge from the native core to `logging`, once per
    process; later calls do nothing. `Queue.run_worker` calls it."""
    global _initialised
    with _lock:
        if _initialised:
            return
        _tarvel._init_rust_logging()
        _initialised = True
