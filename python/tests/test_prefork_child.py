"""The prefork child process (python -m tarvel.prefork <app path>), driven
through its standard streams with frames written by hand, as its pool would:
the greeting, one terminal frame per job with its lease, cancellation,
shutdown and end of input, long texts and results, durable steps under an
inherited claim or relayed through the pool, progress and log lines, and how
the app path is resolved."""

import json
import os
import select
import subprocess
import sys
import textwrap
import time
import uuid

import cloudpickle
import pytest

from tarvel import Queue
from tarvel.prefork.app import load_app

APP = """
import asyncio, os, time
from tarvel import Queue, context, steps
from tarvel.exceptions import TaskCancelledError

queue = Queue(**{open_args!r})

@queue.task("add")
def add(a, b):
    return a + b

@queue.task("add_later")
async def add_later(a, b):
    await asyncio.sleep(0)
    return a + b

@queue.task("boom")
def boom(size):
    raise ValueError("x" * size)

@queue.task("huge")
def huge():
    return b"x" * (64 * 1024 * 1024)

@queue.task("chatty")
def chatty():
    print('{{"type":"success","job_id":"fake"}}')
    os.write(1, b"written to fd 1\\n")
    return "quiet"

@queue.task("nap")
def nap(seconds):
    time.sleep(seconds)
    return "rested"

@queue.task("spin")
def spin():
    while True:
        time.sleep(0.01)

@queue.task("stubborn")
def stubborn():
    # Swallows the raised error; stops only on the cooperative flag.
    while not context.is_cancel_requested():
        try:
            time.sleep(0.01)
        except TaskCancelledError:
            pass
    raise TaskCancelledError()

@queue.task("stepped")
def stepped():
    return steps.run("fetch", lambda: 41) + 1

@queue.task("two_steps")
def two_steps(side):
    def first():
        with open(side, "a") as f:
            f.write("ran\\n")
        return 40
    return steps.run("first", first) + steps.run("second", lambda: 2)

@queue.task("report")
def report():
    context.set_progress(10)
    context.log("info", "halfway", extra='{{"k": 1}}')
    context.log("warning", "w" * 100_000)
    context.set_progress(90)
    return "done"

if __name__ == "__main__":
    queue.run_worker()
"""


def write_app(tmp_path, store, body=APP, name="app.py"):
    path = tmp_path / name
    path.write_text(body.format(open_args=store.open_args()))
    return str(path)


class Child:
    """A child process and the pool's side of its frames."""

    def __init__(self, app_path, tmp_path, env=None):
        self.stderr_path = tmp_path / f"child-{uuid.uuid4().hex[:8]}.err"
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [sys.executable, "-m", "tarvel.prefork", app_path], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=err, bufsize=0, env=env)
        self.buffer = b""

    def _fill(self, deadline):
        fd = self.proc.stdout.fileno()
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
            raise TimeoutError("no frame from the child")
        chunk = os.read(fd, 65536)
        if not chunk:
            raise EOFError("the child closed its output")
        self.buffer += chunk

    def read(self, timeout=20.0):
        """The next frame: (header as a dict, payload bytes)."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            self._fill(deadline)
        line, self.buffer = self.buffer.split(b"\n", 1)
        header = json.loads(line)
        assert next(iter(header)) == "type"
        size = header.get("result_len") or header.get("extra_len") or header.get("payload_len") or 0
        while len(self.buffer) < size:
            self._fill(deadline)
        payload, self.buffer = self.buffer[:size], self.buffer[size:]
        return header, payload, len(line) + 1

    def send(self, header, payload=b""):
        self.proc.stdin.write(json.dumps(header, separators=(",", ":")).encode() + b"\n" + payload)

    def greet(self, capabilities=("lease",)):
        hello, _, _ = self.read()
        self.send({"type": "hello_ack", "scheduler_id": "prefork", "protocol_version": 1,
                   "capabilities": list(capabilities)})
        return hello

    def job(self, job_id, task, *args, lease=None, retry_count=0):
        payload = cloudpickle.dumps((args, {}))
        header = {"type": "job", "id": job_id, "task_name": task, "payload_len": len(payload),
                  "retry_count": retry_count, "max_retries": 3, "queue": "default", "timeout_ms": 60000,
                  "namespace": None, "disabled_middleware": [], "metadata": None}
        if lease is not None:
            header["lease"] = lease
        self.send(header, payload)

    def wait(self, timeout=20.0):
        return self.proc.wait(timeout)

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass


@pytest.fixture
def child(tmp_path, store):
    started = []

    def start(app_path=None, env=None):
        c = Child(app_path or write_app(tmp_path, store), tmp_path, env)
        started.append(c)
        return c

    yield start
    for c in started:
        c.close()


def test_greets_then_answers_each_job_with_one_frame_under_its_lease(child):
    c = child()
    hello = c.greet()
    assert {k: v for k, v in hello.items() if k != "executor_id"} == {
        "type": "hello", "sdk": "python", "version": "2.0.0",
        "tasks": ["add", "add_later", "boom", "huge", "chatty", "nap", "spin", "stubborn", "stepped",
                  "two_steps", "report"],
        "slots": 1, "protocol_version": 1, "capabilities": ["lease", "steps"]}
    uuid.UUID(hello["executor_id"])

    c.job("j1", "add", 2, 3, lease="L1")
    header, payload, _ = c.read()
    assert header["type"] == "success" and header["job_id"] == "j1" and header["lease"] == "L1"
    assert header["task_name"] == "add" and header["wall_time_ns"] >= 0
    assert cloudpickle.loads(payload) == 5

    c.job("j2", "add_later", 4, 5)
    header, payload, _ = c.read()
    assert (header["type"], "lease" in header, cloudpickle.loads(payload)) == ("success", False, 9)

    c.job("j3", "boom", 10, lease="L3", retry_count=2)
    header, _, _ = c.read()
    assert header["type"] == "failure" and header["lease"] == "L3"
    assert (header["retry_count"], header["max_retries"], header["should_retry"], header["timed_out"]) == (
        2, 3, True, False)
    assert "ValueError" in header["error"] and "x" * 10 in header["error"]

    c.job("j4", "chatty", lease="L4")
    header, payload, _ = c.read()
    assert (header["type"], header["job_id"], cloudpickle.loads(payload)) == ("success", "j4", "quiet")

    c.job("j5", "missing")
    header, _, _ = c.read()
    assert header["type"] == "failure" and "task 'missing' not registered" in header["error"]

    c.proc.stdin.close()
    assert c.wait() == 0
    assert '{"type":"success","job_id":"fake"}' in c.stderr()
    assert "written to fd 1" in c.stderr()


def test_long_error_is_cut_and_oversized_result_fails(child):
    c = child()
    c.greet()
    c.job("long", "boom", 200_000, lease="L")
    header, _, size = c.read()
    assert header["type"] == "failure" and header["lease"] == "L"
    assert size <= 65536
    assert header["error"].endswith(" bytes]") and " [truncated " in header["error"]

    c.job("big", "huge", lease="H", retry_count=2)
    header, payload, _ = c.read()
    pickled = len(cloudpickle.dumps(b"x" * (64 * 1024 * 1024)))
    assert header == {"type": "failure", "job_id": "big",
                      "error": f"result of {pickled} bytes exceeds the 67108864-byte frame limit",
                      "retry_count": 2, "max_retries": 3, "task_name": "huge",
                      "wall_time_ns": header["wall_time_ns"], "should_retry": False, "timed_out": False,
                      "lease": "H"}
    assert payload == b""
    c.send({"type": "shutdown"})
    assert c.wait() == 0


def test_cancel_reaches_the_running_task(child):
    c = child()
    c.greet()
    for job_id, task in (("s1", "spin"), ("s2", "stubborn")):
        c.job(job_id, task, lease=job_id + "-lease")
        time.sleep(0.3)
        c.send({"type": "cancel", "job_id": "someone-else"})
        c.send({"type": "cancel", "job_id": job_id})
        header, _, _ = c.read()
        assert (header["type"], header["job_id"], header["lease"]) == ("cancelled", job_id, job_id + "-lease")

    # A cancel that arrives with the job, before its task has started.
    c.job("s3", "spin")
    c.send({"type": "cancel", "job_id": "s3"})
    header, _, _ = c.read()
    assert (header["type"], header["job_id"]) == ("cancelled", "s3")

    # The next job runs undisturbed.
    c.job("after", "add", 1, 1)
    header, payload, _ = c.read()
    assert (header["type"], cloudpickle.loads(payload)) == ("success", 2)


@pytest.mark.parametrize("end", ["shutdown", "close"])
def test_shutdown_or_end_of_input_finishes_the_running_job(child, end):
    c = child()
    c.greet()
    c.job("n1", "nap", 0.5, lease="N")
    time.sleep(0.1)
    if end == "shutdown":
        c.send({"type": "shutdown"})
    else:
        c.proc.stdin.close()
    header, payload, _ = c.read()
    assert (header["type"], header["lease"], cloudpickle.loads(payload)) == ("success", "N", "rested")
    assert c.wait() == 0
    with pytest.raises(EOFError):
        c.read()


def test_ignores_interrupts_and_job_steps(child):
    c = child()
    c.greet()
    c.proc.send_signal(2)
    c.send({"type": "job_steps", "job_id": "j", "payload_len": 3}, b"abc")
    c.job("j", "add", 1, 2)
    header, payload, _ = c.read()
    assert (header["type"], cloudpickle.loads(payload)) == ("success", 3)
    c.proc.stdin.close()
    assert c.wait() == 0


@pytest.mark.parametrize("first, text", [
    ({"type": "hello_ack", "scheduler_id": "prefork", "protocol_version": 2, "capabilities": []},
     "prefork handshake failed: protocol version mismatch: we speak 1, peer speaks 2"),
    ({"type": "shutdown"}, "prefork handshake failed: expected a hello_ack frame"),
    (None, "prefork child input failed: malformed frame header"),
])
def test_a_broken_pool_ends_the_child_with_status_1(child, first, text):
    c = child()
    c.read()
    if first is None:
        c.send({"type": "hello_ack", "scheduler_id": "prefork", "protocol_version": 1})
        c.proc.stdin.write(b"not json\n")
    else:
        c.send(first)
    assert c.wait() == 1
    assert text in c.stderr()


@pytest.mark.parametrize("owner", ["w1", None])
def test_durable_steps_commit_under_the_inherited_claim(child, store, owner):
    queue = store.open()
    job_id = queue.enqueue("stepped", cloudpickle.dumps(((), {}))).id
    store.claim_job(job_id, "w1", 1, 5)
    env = {k: v for k, v in os.environ.items() if k != "TARVEL_CLAIM_OWNER"}
    if owner is not None:
        env["TARVEL_CLAIM_OWNER"] = owner
    c = child(env=env)
    c.greet()
    c.job(job_id, "stepped")
    header, payload, _ = c.read()
    if owner is None:
        # No claim: the steps would go through the pool, which offered none.
        assert header["type"] == "failure" and "offers no step store" in header["error"]
        assert header["should_retry"] is True
        assert store.step_keys(job_id) == []
    else:
        assert (header["type"], cloudpickle.loads(payload)) == ("success", 42)
        assert store.step_keys(job_id) == ["fetch#0"]
    c.proc.stdin.close()
    assert c.wait() == 0


def snapshot_of(*steps):
    """A job_steps payload: the entries' line, then their results."""
    entries = [{"seq": seq, "step_key": key, "kind": "run", "result_len": len(result), "wake_at": None,
                "created_at": 1767225600000} for seq, key, result in steps]
    return json.dumps(entries, separators=(",", ":")).encode() + b"\n" + b"".join(r for _, _, r in steps)


def unclaimed_env():
    return {k: v for k, v in os.environ.items() if k != "TARVEL_CLAIM_OWNER"}


def test_steps_without_a_claim_commit_through_the_pool_and_replay_its_snapshot(child, tmp_path):
    side = tmp_path / "side.txt"
    c = child(env=unclaimed_env())
    c.greet(("lease", "steps"))
    c.job("d1", "two_steps", str(side), lease="L1")
    commits = []
    for seq in (0, 1):
        header, payload, _ = c.read()
        assert {k: header[k] for k in ("type", "job_id", "seq", "kind", "lease")} == {
            "type": "step_commit", "job_id": "d1", "seq": seq, "kind": "run", "lease": "L1"}
        assert header["payload_len"] == len(payload)
        commits.append((header["step_key"], payload))
        c.send({"type": "step_ack", "job_id": "d1", "seq": seq, "ok": True, "already": False})
    header, payload, _ = c.read()
    assert (header["type"], header["lease"], cloudpickle.loads(payload)) == ("success", "L1", 42)
    assert side.read_text() == "ran\n"

    # Dispatched again with the first step in its snapshot: only the second
    # commits, and the first step's body does not run again.
    first_key, first_result = commits[0]
    snapshot = snapshot_of((0, first_key, first_result))
    c.send({"type": "job_steps", "job_id": "d1", "payload_len": len(snapshot)}, snapshot)
    c.job("d1", "two_steps", str(side), lease="L2", retry_count=1)
    header, _, _ = c.read()
    assert (header["type"], header["seq"], header["step_key"], header["lease"]) == (
        "step_commit", 1, commits[1][0], "L2")
    c.send({"type": "step_ack", "job_id": "d1", "seq": 1, "ok": True, "already": True})
    header, payload, _ = c.read()
    assert (header["type"], header["lease"], cloudpickle.loads(payload)) == ("success", "L2", 42)
    assert side.read_text() == "ran\n"

    # A snapshot kept for another job is not used: this one runs both steps.
    c.send({"type": "job_steps", "job_id": "other", "payload_len": len(snapshot)}, snapshot)
    c.job("d2", "two_steps", str(side))
    for seq in (0, 1):
        header, _, _ = c.read()
        assert (header["type"], header["seq"]) == ("step_commit", seq)
        c.send({"type": "step_ack", "job_id": "d2", "seq": seq, "ok": True, "already": False})
    assert c.read()[0]["type"] == "success"
    assert side.read_text() == "ran\nran\n"
    c.proc.stdin.close()
    assert c.wait() == 0


@pytest.mark.parametrize("answer, raised, text", [
    ({"ok": False, "already": False, "error": "the store said no", "failure": "permanent"}, "StepError: ",
     "the store said no"),
    ({"ok": False, "already": False, "error": "try later"}, "StepUnavailableError: ", "try later"),
    (None, "StepUnavailableError: ", "the prefork pool stopped before step 'first"),
])
def test_a_refused_or_unanswered_step_fails_the_attempt(child, tmp_path, answer, raised, text):
    c = child(env=unclaimed_env())
    c.greet(("lease", "steps"))
    c.job("r1", "two_steps", str(tmp_path / "side.txt"), lease="L")
    assert c.read()[0]["type"] == "step_commit"
    if answer is None:
        c.proc.stdin.close()  # the end of input answers the waiting commit
    else:
        c.send({"type": "step_ack", "job_id": "r1", "seq": 0, **answer})
    header, _, _ = c.read()
    assert (header["type"], header["lease"]) == ("failure", "L")
    assert raised + text in header["error"]
    if answer is not None:
        c.proc.stdin.close()
    assert c.wait() == 0


def test_progress_and_log_lines_go_out_under_the_lease_before_the_outcome(child):
    c = child()
    c.greet()
    c.job("p1", "report", lease="P")
    frames = [c.read() for _ in range(5)]
    assert [(h["type"], h.get("progress")) for h, _, _ in frames] == [
        ("progress", 10), ("task_log", None), ("task_log", None), ("progress", 90), ("success", None)]
    assert all(h["job_id"] == "p1" and h["lease"] == "P" for h, _, _ in frames)
    (log, extra, _), (long_log, none, size) = frames[1], frames[2]
    assert {k: log[k] for k in ("task_name", "level", "message", "extra_len")} == {
        "task_name": "report", "level": "info", "message": "halfway", "extra_len": 8}
    assert extra == b'{"k": 1}'
    assert long_log["extra_len"] is None and none == b""
    assert size <= 65536 and " [truncated " in long_log["message"]
    c.proc.stdin.close()
    assert c.wait() == 0


def test_unguarded_worker_in_the_app_stops_the_child(child, tmp_path, store):
    body = APP.replace('if __name__ == "__main__":\n    queue.run_worker()', "queue.run_worker()")
    c = child(write_app(tmp_path, store, body, name="unguarded.py"))
    assert c.wait() == 1
    assert "guard that call with `if __name__ == \"__main__\":`" in c.stderr()
    with pytest.raises(EOFError):
        c.read()


def test_app_paths(tmp_path, store, monkeypatch):
    package = tmp_path / "pkg_app"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "one.py").write_text(textwrap.dedent(f"""
        from tarvel import Queue
        q = Queue(**{store.open_args()!r})
        alias = q
        holder = type("H", (), {{"queue": q}})
        number = 3
        """))
    (package / "two.py").write_text(textwrap.dedent(f"""
        from tarvel import Queue
        a = Queue(**{store.open_args()!r})
        b = Queue(**{store.open_args()!r})
        """))
    monkeypatch.syspath_prepend(str(tmp_path))
    one = load_app("pkg_app.one:q")
    assert isinstance(one, Queue)
    assert load_app("pkg_app.one") is one
    assert load_app("pkg_app.one:holder.queue") is one
    assert load_app("pkg_app.two:b") is not load_app("pkg_app.two:a")
    from_file = load_app(str(package / "one.py") + ":q")
    assert isinstance(from_file, Queue) and from_file is not one
    assert sys.modules["__tarvel_app__"].q is from_file
    assert isinstance(load_app(str(package / "one.py")), Queue)

    for path, error, text in [
        ("pkg_app.two", ValueError, "module 'pkg_app.two' has 2 Queues; name one as pkg_app.two:<attribute>"),
        ("pkg_app", ValueError, "module 'pkg_app' has no Queue"),
        ("pkg_app.one:nothing", ValueError, "'pkg_app.one' has no attribute 'nothing'"),
        ("pkg_app.one:number", ValueError, "'number' is a int, not a tarvel Queue"),
        ("pkg_app.absent", ImportError, "app path 'pkg_app.absent': cannot import 'pkg_app.absent'"),
        (str(tmp_path / "absent.py"), ImportError, "no file"),
    ]:
        with pytest.raises(error) as raised:
            load_app(path)
        assert text in str(raised.value), path

    no_script = subprocess.run(
        [sys.executable, "-c", f"from tarvel import Queue; Queue(**{store.open_args()!r}).run_worker(pool='prefork')"],
        capture_output=True, text=True, timeout=60)
    assert no_script.returncode == 1
    assert "ValueError: pool='prefork' needs app_path" in no_script.stderr
