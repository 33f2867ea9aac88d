"""An executor attached to a scheduler played by a small peer in this test,
which listens on a Unix socket or TCP and writes its frames by hand: the
attach and its errors, the exact bytes the executor sends, jobs run in
prefork children under their leases, progress and log lines, cancellation,
durable steps relayed to the scheduler, a job dispatched again while its
earlier attempt still runs, and Queue.run_executor's loop."""

import json
import os
import logging
import signal
import socket
import subprocess
import sys
import threading
import time

import cloudpickle
import pytest

from tarvel import _tarvel

APP = """
import os
import time
from tarvel import Queue, context, steps

queue = Queue(db_path={db!r})

@queue.task("add")
def add(a, b):
    return a + b

@queue.task("fail")
def fail():
    raise ValueError("bad input")

@queue.task("nap")
def nap(seconds, tag):
    time.sleep(seconds)
    return tag

@queue.task("hold")
def hold(started, release, tag):
    # Marks that it runs, then holds its slot until the test releases it.
    open(started, "w").close()
    deadline = time.monotonic() + 120
    while not os.path.exists(release) and time.monotonic() < deadline:
        time.sleep(0.01)
    return tag

@queue.task("spin")
def spin():
    while True:
        time.sleep(0.01)

@queue.task("report")
def report():
    context.set_progress(30)
    context.log("info", "working", extra="x")
    context.set_progress(60)
    return "done"

@queue.task("two_steps")
def two_steps(side):
    def first():
        with open(side, "a") as f:
            f.write("ran\\n")
        return 40
    return steps.run("first", first) + steps.run("second", lambda: 2)
"""

TASKS = ["add", "fail", "nap", "hold", "spin", "report", "two_steps"]
ALL_CAPS = ("steps", "side_channel")


def frame(header, payload=b""):
    return json.dumps(header, separators=(",", ":")).encode() + b"\n" + payload


def job_frame(job_id, task, *args, lease=None, retry_count=0):
    payload = cloudpickle.dumps((args, {}))
    header = {"type": "job", "id": job_id, "task_name": task, "payload_len": len(payload),
              "retry_count": retry_count, "max_retries": 3, "queue": "default", "timeout_ms": 60000,
              "namespace": None, "disabled_middleware": [], "metadata": None}
    if lease is not None:
        header["lease"] = lease
    return header, payload


class Peer:
    """The scheduler's side: accepts one executor and answers its hello as
    `greet` says ("ack", "close", "job" or "v2")."""

    def __init__(self, kind, tmp_path, capabilities=ALL_CAPS, greet="ack"):
        if kind == "unix":
            path = str(tmp_path / "sched.sock")
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(path)
            self.address = f"unix:{path}"
            self.label = f"unix:{path}"
        else:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.bind(("127.0.0.1", 0))
            port = self.listener.getsockname()[1]
            self.address = f"127.0.0.1:{port}"
            self.label = "tcp:127.0.0.1:"
        self.listener.listen(1)
        self.capabilities = list(capabilities)
        self.greet = greet
        self.conn = None
        self.buffer = b""
        self.hello_line = None
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        self.listener.settimeout(30)
        self.conn, _ = self.listener.accept()
        header, _, line = self.read()
        self.hello_line = line
        if self.greet == "close":
            self.conn.close()
        elif self.greet == "job":
            self.send(*job_frame("early", "add", 1, 2))
        else:
            self.send({"type": "hello_ack", "scheduler_id": "sched-1",
                       "protocol_version": 2 if self.greet == "v2" else 1, "capabilities": self.capabilities})

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no frame from the executor")
        self.conn.settimeout(remaining)
        try:
            chunk = self.conn.recv(65536)
        except socket.timeout:
            raise TimeoutError("no frame from the executor") from None
        if not chunk:
            raise EOFError("the executor closed the connection")
        self.buffer += chunk

    def read(self, timeout=20.0):
        """The next frame: (header as a dict, payload, header line as sent)."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            self._fill(deadline)
        line, self.buffer = self.buffer.split(b"\n", 1)
        header = json.loads(line)
        size = header.get("result_len") or header.get("extra_len") or header.get("payload_len") or 0
        while len(self.buffer) < size:
            self._fill(deadline)
        payload, self.buffer = self.buffer[:size], self.buffer[size:]
        return header, payload, line + b"\n"

    def read_outcome(self, timeout=20.0):
        """The next frame that is not a heartbeat."""
        while True:
            got = self.read(timeout)
            if got[0]["type"] != "heartbeat":
                return got

    def send(self, header, payload=b""):
        self.conn.sendall(frame(header, payload))

    def close(self):
        for s in (self.conn, self.listener):
            if s is not None:
                s.close()


def wait_until(done, what, timeout=60.0):
    """Waits for `done()`; the deadline only bounds a hang."""
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.01)


def warm(peer):
    """Returns once a child has run a job, so the next job starts at once."""
    peer.send(*job_frame("warm-up", "add", 0, 0))
    assert peer.read_outcome()[0]["type"] == "success"


@pytest.fixture
def app(tmp_path):
    path = tmp_path / "app.py"
    path.write_text(APP.format(db=str(tmp_path / "app.db")))
    return str(path)


@pytest.fixture
def attach(tmp_path, app):
    """attach(kind, slots=1, ...) -> (executor, peer); both ended afterwards."""
    made = []

    def start(kind="unix", slots=1, capabilities=ALL_CAPS, **kwargs):
        peer = Peer(kind, tmp_path, capabilities)
        made.append([peer, None])
        ex = _tarvel.Executor(peer.address, app, TASKS, slots, **kwargs)
        made[-1][1] = ex
        peer.thread.join(10)
        return ex, peer

    yield start
    for peer, ex in made:
        if ex is not None:
            ex.stop()
            ex.shutdown()
        peer.close()


def test_hello_and_draining_bytes(attach):
    ex, peer = attach("unix", slots=2, token="tok", executor_id="ex-1")
    assert peer.hello_line == (
        b'{"type":"hello","executor_id":"ex-1","sdk":"python","version":"2.0.0","tasks":["add","fail","nap",'
        b'"hold","spin","report","two_steps"],"slots":2,"protocol_version":1,"capabilities":["steps","lease"],'
        b'"token":"tok"}\n')
    assert (ex.executor_id, ex.scheduler_id, ex.peer) == ("ex-1", "sched-1", peer.label)
    assert ex.is_running() and not ex.wait(0)

    ex.stop()
    assert peer.read()[2] == b'{"type":"heartbeat","free_slots":0}\n'
    assert not ex.is_running() and ex.wait(0)
    peer.send(*job_frame("late", "add", 1, 2, lease="L9"))
    assert peer.read()[2] == (
        b'{"type":"failure","job_id":"late","error":"executor did not run \'add\': the executor is draining",'
        b'"retry_count":0,"max_retries":3,"task_name":"add","wall_time_ns":0,"should_retry":true,'
        b'"timed_out":false,"lease":"L9"}\n')
    ex.shutdown()
    ex.shutdown()
    assert ex.wait(1000) and not ex.is_running()


def test_a_call_on_another_thread_waits_for_a_running_wait_without_blocking_it(attach):
    ex, peer = attach("unix")
    waited = []
    running = threading.Event()

    def wait():
        running.set()
        waited.append(ex.wait(1500))

    waiter = threading.Thread(target=wait)
    waiter.start()
    running.wait(30)
    time.sleep(0.2)  # the wait holds the handle lock now
    started = time.monotonic()
    assert ex.is_running()  # blocks until the wait returns, which needs the interpreter lock
    ex.stop()
    assert time.monotonic() - started < 10
    waiter.join(10)
    assert waited == [False] and ex.wait(0)


def test_default_identity_and_absent_token(attach):
    ex, peer = attach("tcp")
    hello = json.loads(peer.hello_line)
    assert "token" not in hello
    assert ex.executor_id == hello["executor_id"]
    assert ex.executor_id.startswith("python-executor-") and len(ex.executor_id) == len("python-executor-") + 36
    assert ex.peer.startswith("tcp:127.0.0.1:")


@pytest.mark.parametrize("greet, error", [
    ("close", "the scheduler refused the attach (check the attach token)"),
    ("job", "could not attach to {endpoint}: expected a hello_ack frame"),
    ("v2", "could not attach to {endpoint}: protocol version mismatch: we speak 1, peer speaks 2"),
])
def test_a_failed_handshake_raises_runtime_error(tmp_path, app, greet, error):
    peer = Peer("unix", tmp_path, greet=greet)
    try:
        with pytest.raises(RuntimeError) as raised:
            _tarvel.Executor(peer.address, app, TASKS, 1)
        assert str(raised.value) == error.format(endpoint=peer.address)
    finally:
        peer.close()


def test_attach_argument_errors(app):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.close()  # nothing listens there now
    with pytest.raises(RuntimeError) as raised:
        _tarvel.Executor(f":{port}", app, TASKS, 1)
    assert str(raised.value).startswith(f"could not reach the scheduler at tcp://127.0.0.1:{port}: ")
    for address, text in [
        ("unix:", "a unix attach address needs a socket path, e.g. unix:/run/tarvel.sock"),
        ("   ", "an attach address must not be empty"),
        ("7070", "'7070' has no port \u2014 an attach address looks like host:port or unix:/run/tarvel.sock"),
    ]:
        with pytest.raises(RuntimeError, match="^" + text.replace(".", r"\.") + "$"):
            _tarvel.Executor(address, app, TASKS, 1)
    # Refused before any connection is tried.
    with pytest.raises(ValueError, match="^slots must be at least 1$"):
        _tarvel.Executor(":1", app, TASKS, 0)
    with pytest.raises(ValueError, match="^no tasks are registered on this app"):
        _tarvel.Executor(":1", app, [], 1)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        _tarvel.Executor(":1", app, "abc", 1)


@pytest.mark.parametrize("kind", ["unix", "tcp"])
def test_jobs_run_in_children_and_echo_their_leases(attach, kind):
    ex, peer = attach(kind, slots=2)
    peer.send(*job_frame("a1", "add", 2, 3, lease="La"))
    peer.send(*job_frame("a2", "add", 4, 5))
    peer.send(*job_frame("f1", "fail", lease="Lf", retry_count=1))
    outcomes = {}
    for _ in range(3):
        header, payload, line = peer.read_outcome()
        outcomes[header["job_id"]] = (header, payload, line)
    header, payload, _ = outcomes["a1"]
    assert (header["type"], header["lease"], cloudpickle.loads(payload)) == ("success", "La", 5)
    header, payload, _ = outcomes["a2"]
    assert (header["type"], "lease" in header, cloudpickle.loads(payload)) == ("success", False, 9)
    header, _, line = outcomes["f1"]
    assert "ValueError" in header["error"] and "bad input" in header["error"]
    assert line == frame({"type": "failure", "job_id": "f1", "error": header["error"], "retry_count": 1,
                          "max_retries": 3, "task_name": "fail", "wall_time_ns": header["wall_time_ns"],
                          "should_retry": True, "timed_out": False, "lease": "Lf"})
    assert ex.is_running()


@pytest.mark.parametrize("capabilities", [ALL_CAPS, ("steps",)])
def test_progress_and_log_lines_precede_the_outcome(attach, capabilities):
    ex, peer = attach("unix", capabilities=capabilities)
    peer.send(*job_frame("r1", "report", lease="Lr"))
    frames = []
    while not frames or frames[-1][0]["type"] not in ("success", "failure"):
        frames.append(peer.read_outcome())
    types = [h["type"] for h, _, _ in frames]
    assert all(h["job_id"] == "r1" and h["lease"] == "Lr" for h, _, _ in frames)
    if "side_channel" not in capabilities:
        assert types == ["success"]
        return
    # Progress is coalesced: one or two frames, the last with the last value.
    assert types[-1] == "success" and set(types[:-1]) == {"progress", "task_log"}
    assert types.count("task_log") == 1
    assert [h["progress"] for h, _, _ in frames if h["type"] == "progress"][-1] == 60
    log, extra, _ = next(f for f in frames if f[0]["type"] == "task_log")
    assert (log["task_name"], log["level"], log["message"], log["extra_len"], extra) == (
        "report", "info", "working", 1, b"x")


def test_a_cancel_ends_a_running_job_cancelled(attach):
    ex, peer = attach("unix")
    warm(peer)
    peer.send(*job_frame("c1", "spin", lease="Lc"))
    time.sleep(0.5)  # the child has started the task
    peer.send({"type": "cancel", "job_id": "c1"})
    header, _, _ = peer.read_outcome()
    assert (header["type"], header["job_id"], header["lease"]) == ("cancelled", "c1", "Lc")


def snapshot_of(*steps):
    entries = [{"seq": seq, "step_key": key, "kind": "run", "result_len": len(result), "wake_at": None,
                "created_at": 1767225600000} for seq, key, result in steps]
    return json.dumps(entries, separators=(",", ":")).encode() + b"\n" + b"".join(r for _, _, r in steps)


def test_durable_steps_commit_through_the_scheduler_and_replay_its_snapshot(attach, tmp_path):
    side = tmp_path / "side.txt"
    ex, peer = attach("unix")
    peer.send(*job_frame("d1", "two_steps", str(side), lease="L1"))
    commits = []
    for seq in (0, 1):
        header, payload, _ = peer.read_outcome()
        assert (header["type"], header["job_id"], header["seq"], header["kind"], header["lease"]) == (
            "step_commit", "d1", seq, "run", "L1")
        commits.append((header["step_key"], payload))
        peer.send({"type": "step_ack", "job_id": "d1", "seq": seq, "ok": True, "already": False})
    header, payload, _ = peer.read_outcome()
    assert (header["type"], header["lease"], cloudpickle.loads(payload)) == ("success", "L1", 42)

    snapshot = snapshot_of((0, *commits[0]))
    peer.send({"type": "job_steps", "job_id": "d1", "payload_len": len(snapshot)}, snapshot)
    peer.send(*job_frame("d1", "two_steps", str(side), lease="L2", retry_count=1))
    header, _, _ = peer.read_outcome()
    assert (header["type"], header["seq"], header["step_key"], header["lease"]) == (
        "step_commit", 1, commits[1][0], "L2")
    peer.send({"type": "step_ack", "job_id": "d1", "seq": 1, "ok": True, "already": True})
    header, payload, _ = peer.read_outcome()
    assert (header["type"], header["lease"], cloudpickle.loads(payload)) == ("success", "L2", 42)
    assert side.read_text() == "ran\n"  # the first step ran once


def test_steps_are_refused_when_the_scheduler_has_no_step_store(attach, tmp_path, hooks):
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logger = logging.getLogger("_tarvel.executor")
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    try:
        _tarvel._init_rust_logging()
        ex, peer = attach("unix", capabilities=("side_channel",), executor_id="ex-n")
        hooks.flush_logs()
    finally:
        logger.removeHandler(handler)
    assert [r.getMessage() for r in records] == [
        "[tarvel] scheduler sched-1 advertises no step store; durable steps on executor ex-n will be refused "
        "rather than run un-memoized"]
    peer.send(*job_frame("n1", "two_steps", str(tmp_path / "side.txt"), lease="Ln"))
    header, _, _ = peer.read_outcome()
    assert (header["type"], header["lease"]) == ("failure", "Ln")
    assert "offers no step store" in header["error"]
    assert not (tmp_path / "side.txt").exists()


def test_a_job_dispatched_again_reports_only_its_new_attempt(attach):
    ex, peer = attach("unix", slots=2)
    warm(peer)
    peer.send(*job_frame("j", "nap", 1.5, "old", lease="A"))
    time.sleep(0.5)
    peer.send(*job_frame("j", "nap", 0.1, "new", lease="B"))
    header, payload, _ = peer.read_outcome()
    assert (header["type"], header["lease"], cloudpickle.loads(payload)) == ("success", "B", "new")
    # The old attempt ends within a second; its outcome is refused, not
    # reported: until a heartbeat counts both slots free again, only
    # heartbeats come.
    deadline = time.monotonic() + 60
    while True:
        header, _, _ = peer.read(timeout=max(deadline - time.monotonic(), 0.1))
        assert header["type"] == "heartbeat", header
        if header["free_slots"] == 2:
            break


def test_run_executor_serves_until_sigterm_then_drains(tmp_path, app):
    peer = Peer("tcp", tmp_path)
    script = tmp_path / "serve.py"
    script.write_text(f"import sys\nsys.path.insert(0, {str(tmp_path)!r})\nfrom app import queue\n"
                      f"queue.run_executor({peer.address!r}, slots=2, executor_id='rx', app_path={app!r})\n"
                      "print('returned', file=sys.stderr)\n")
    err = tmp_path / "serve.err"
    with open(err, "wb") as stderr:
        proc = subprocess.Popen([sys.executable, str(script)], stderr=stderr)
    try:
        peer.thread.join(30)
        hello = json.loads(peer.hello_line)
        assert (hello["executor_id"], hello["tasks"], hello["slots"]) == ("rx", TASKS, 2)
        warm(peer)
        started, release = tmp_path / "n1.started", tmp_path / "n1.release"
        peer.send(*job_frame("n1", "hold", str(started), str(release), "held", lease="Ln"))
        wait_until(started.exists, "the job to start in a child")
        proc.send_signal(signal.SIGTERM)
        # Until the signal is served, the periodic heartbeat counts one of
        # the two slots busy; the drain announces none free.
        line = peer.read()[2]
        while line == b'{"type":"heartbeat","free_slots":1}\n':
            line = peer.read()[2]
        assert line == b'{"type":"heartbeat","free_slots":0}\n'
        release.touch()
        header, payload, _ = peer.read_outcome()  # the job in flight still finishes
        assert (header["type"], header["lease"]) == ("success", "Ln"), header
        assert cloudpickle.loads(payload) == "held"
        assert proc.wait(30) == 0
        assert "returned" in err.read_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        peer.close()


def prefork_children():
    """The pids of this process's prefork children."""
    pids = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
    found = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"tarvel.prefork" in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def test_each_job_gets_one_outcome_when_children_are_killed(attach, tmp_path):
    ex, peer = attach("unix", slots=2)
    for round_ in range(3):
        started = tmp_path / f"k{round_}.started"
        peer.send(*job_frame(f"k{round_}", "hold", str(started), str(tmp_path / "never"), "never",
                             lease=f"K{round_}"))
        wait_until(started.exists, "the job to start in a child")
        for pid in prefork_children():
            os.kill(pid, signal.SIGKILL)
        header, _, _ = peer.read_outcome()
        assert (header["type"], header["job_id"], header["lease"], header["should_retry"]) == (
            "failure", f"k{round_}", f"K{round_}", True)
        assert "exited while running job" in header["error"]

        # The pool starts new children; every job sent afterwards is answered once.
        seen = {}
        sent = 0
        while len(seen) < 30:
            while sent < 30 and sent - len(seen) < 4:
                peer.send(*job_frame(f"r{round_}-{sent}", "add", sent, 1, lease=f"R{sent}"))
                sent += 1
            header, payload, _ = peer.read_outcome()
            assert header["job_id"] not in seen
            seen[header["job_id"]] = (header, payload)
        for i in range(30):
            header, payload = seen[f"r{round_}-{i}"]
            assert (header["type"], header["lease"], cloudpickle.loads(payload)) == ("success", f"R{i}", i + 1)
    with pytest.raises(TimeoutError):
        peer.read_outcome(timeout=1.0)
