"""A worker process and its signals: SIGTERM or a first Ctrl-C drains (the
job in flight finishes) and the process exits 0; a second Ctrl-C raises."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

WORKER = textwrap.dedent("""
    import logging, os, sys, time
    from tarvel import Queue
    q = Queue(db_path=sys.argv[1], workers=1)
    marker = sys.argv[2]
    # The worker's own lines (the stop a signal starts, say) go to a file.
    logging.getLogger("tarvel.worker").setLevel(logging.INFO)
    logging.getLogger("tarvel.worker").addHandler(logging.FileHandler(sys.argv[1] + ".log"))

    @q.task("slow")
    def slow(i):
        open(f"{marker}.{i}", "w").close()   # tells the test this job started
        time.sleep(float(sys.argv[3]))
        return i

    if sys.argv[4] == "enqueue":
        for i in range(10):
            q.enqueue("slow", (i,))
    q.run_worker()
    print("stopped cleanly")
""")


def start_worker(tmp_path, hold_s):
    db = str(tmp_path / "w.db")
    marker = str(tmp_path / "started")
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    proc = subprocess.Popen([sys.executable, str(script), db, marker, str(hold_s), "enqueue"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while not os.path.exists(f"{marker}.0"):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "the first job never started"
        time.sleep(0.02)
    return proc, db


def statuses(db):
    from tarvel._tarvel import PyQueue
    queue = PyQueue(db_path=db)
    return [j.status for j in queue.list_jobs(limit=100)]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_first_stop_signal_drains_and_exits_zero(tmp_path, sig):
    proc, db = start_worker(tmp_path, hold_s=0.5)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert "stopped cleanly" in out
    # The job running finished; the ones taken but not started (the one the
    # pool holds while it waits for a thread, the two in the dispatch queue)
    # went back to Pending with the rest. Every job that started completed.
    done = statuses(db)
    started = len(list(tmp_path.glob("started.*")))
    assert "running" not in done
    assert done.count("complete") == started >= 1
    assert done.count("pending") == 10 - started


def test_a_second_ctrl_c_raises_and_nothing_is_dispatched_after(tmp_path):
    proc, db = start_worker(tmp_path, hold_s=30.0)  # still running at both interrupts
    proc.send_signal(signal.SIGINT)
    # The second goes once the first is handled: two pending at once would
    # count as one.
    log = tmp_path / "w.db.log"
    deadline = time.monotonic() + 60
    while "SIGINT received" not in (log.read_text() if log.exists() else ""):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "the first interrupt was never handled"
        time.sleep(0.01)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    # An uncaught KeyboardInterrupt ends the interpreter by SIGINT itself
    # (a shell reports 130).
    assert proc.returncode == -signal.SIGINT, err
    assert "KeyboardInterrupt" in err
    assert not os.path.exists(str(tmp_path / "started.1"))


BUSY_WORKER = textwrap.dedent("""
    import logging, sys, time
    from tarvel import Queue
    q = Queue(db_path=sys.argv[1], workers=8)
    logging.getLogger("tarvel.worker").setLevel(logging.INFO)
    logging.getLogger("tarvel.worker").addHandler(logging.FileHandler(sys.argv[1] + ".log"))

    @q.task("busy")
    def busy(i):
        open(f"{sys.argv[1]}.started.{i}", "w").close()
        # Gives the lock up and takes it back all the time, as the
        # interpreter ends the process under it.
        end = time.monotonic() + 60
        while time.monotonic() < end:
            sum(range(2000))
            time.sleep(0.0005)

    for i in range(16):
        q.enqueue("busy", (i,))
    q.run_worker()
""")


def test_a_second_ctrl_c_ends_by_sigint_while_bodies_run_on_the_pool(tmp_path):
    # The interpreter ends the pool threads whose bodies take the lock back
    # while it finalizes; the process must still end by the interrupt, not
    # abort or crash on the way.
    script = tmp_path / "busy.py"
    script.write_text(BUSY_WORKER)
    for round_ in range(3):
        db = str(tmp_path / f"w{round_}.db")
        proc = subprocess.Popen([sys.executable, str(script), db],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        log = db + ".log"
        deadline = time.monotonic() + 60
        while len([p for p in os.listdir(tmp_path) if p.startswith(f"w{round_}.db.started.")]) < 8:
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the bodies never all started"
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        while "SIGINT received" not in (open(log).read() if os.path.exists(log) else ""):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the first interrupt was never handled"
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == -signal.SIGINT, (round_, proc.returncode, err[-2000:])
        assert "FATAL" not in err
