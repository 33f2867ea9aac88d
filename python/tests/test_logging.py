"""The bridge from native log records to the host's logging."""

import itertools
import logging
import subprocess
import sys
import textwrap

import pytest

from tarvel import _tarvel

ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5
_names = itertools.count()


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def target():
    """A fresh target and a collecting handler on its host logger.

    The bridge caches each logger's level on the target's first record, so
    every test uses its own target and sets the level before logging.
    """
    n = next(_names)
    name = f"tarvel_test::bridge_{n}::worker"
    logger = logging.getLogger(f"tarvel_test.bridge_{n}.worker")
    logger.setLevel(logging.DEBUG)
    handler = Collect()
    logger.addHandler(handler)
    logger.propagate = False
    assert _tarvel._init_rust_logging() is None
    yield name, logger, handler
    logger.removeHandler(handler)


@pytest.mark.parametrize("thread", ["caller", "native", "native_locked"])
def test_records_reach_the_logger_named_after_the_target(hooks, target, thread):
    name, _, handler = target
    hooks.emit_log(WARN, name, "[tarvel] pool 100% busy", thread)
    hooks.flush_logs()
    [record] = handler.records
    assert record.name == name.replace("::", ".")
    assert record.levelno == logging.WARNING
    # The text is passed as it is, never %-formatted.
    assert record.getMessage() == "[tarvel] pool 100% busy"


def test_levels_map_and_trace_never_passes(hooks, target):
    name, logger, handler = target
    logger.setLevel(1)
    for level in (ERROR, WARN, INFO, DEBUG, TRACE):
        hooks.emit_log(level, name, f"level {level}", "native")
    hooks.flush_logs()
    assert [(r.levelno, r.getMessage()) for r in handler.records] == [
        (logging.ERROR, "level 1"),
        (logging.WARNING, "level 2"),
        (logging.INFO, "level 3"),
        (logging.DEBUG, "level 4"),
    ]


def test_records_below_the_logger_level_are_dropped(hooks, target):
    name, logger, handler = target
    logger.setLevel(logging.INFO)
    hooks.emit_log(DEBUG, name, "quiet")
    hooks.emit_log(INFO, name, "loud")
    hooks.flush_logs()
    assert [r.getMessage() for r in handler.records] == ["loud"]


def test_order_is_kept_across_threads_of_one_writer(hooks, target):
    name, _, handler = target
    for i in range(200):
        hooks.emit_log(INFO, name, str(i), "native" if i % 2 else "caller")
    hooks.flush_logs()
    assert [r.getMessage() for r in handler.records] == [str(i) for i in range(200)]


def test_a_second_init_changes_nothing(hooks, target):
    name, _, handler = target
    assert _tarvel._init_rust_logging() is None
    hooks.emit_log(INFO, name, "once")
    hooks.flush_logs()
    assert len(handler.records) == 1


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
    )


PRELUDE = """
    import importlib.machinery, importlib.util, logging, sys
    from tarvel import _tarvel
    loader = importlib.machinery.ExtensionFileLoader("_tarvel_testhooks", _tarvel.__file__)
    hooks = importlib.util.module_from_spec(importlib.util.spec_from_loader("_tarvel_testhooks", loader))
    loader.exec_module(hooks)
    logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(name)s %(levelname)s %(message)s")
"""


def test_nothing_reaches_the_host_before_init():
    result = run_python(
        PRELUDE
        + """
    hooks.emit_log(1, "tarvel_core::storage", "before", "native")
    hooks.emit_log(1, "tarvel_core::storage", "before", "caller")
    hooks.flush_logs()
    print("done")
    """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"


def test_records_queued_at_exit_are_forwarded_and_exit_is_clean():
    # Many records from a native thread right before exit: the forwarding
    # thread neither keeps the interpreter alive nor runs into finalization.
    result = run_python(
        PRELUDE
        + """
    _tarvel._init_rust_logging()
    for i in range(500):
        hooks.emit_log(3, "tarvel_core::scheduler::poller", f"record {i}", "native")
    """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "tarvel_core.scheduler.poller INFO record 0"
    assert lines[-1] == "tarvel_core.scheduler.poller INFO record 499"
    assert len(lines) == 500


def test_init_fails_with_the_fixed_text_when_logging_is_unavailable():
    result = run_python(
        """
    import sys
    sys.modules["logging"] = None
    from tarvel import _tarvel
    try:
        _tarvel._init_rust_logging()
    except RuntimeError as e:
        print(type(e).__name__, e, type(e.__cause__).__name__)
    """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "RuntimeError Failed to initialize python logging ModuleNotFoundError\n"
