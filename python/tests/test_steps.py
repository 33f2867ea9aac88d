"""Durable steps through the host classes on every store: sessions opened
by a worker's step handle over a job put in the Running state by hand, the
error mapping, the attached executor's relay handle, and the task-facing
step API."""

import json
import subprocess
import sys
import threading
import time

import pytest

from tarvel import _tarvel, steps
from tarvel.steps import errors

SENTENCE = (
    "A memoized result would answer a different question than the step asking for it. "
    "Drain or dead-letter this task's in-flight jobs before deploying a change to its step sequence."
)


def now_ms():
    return time.time_ns() // 1_000_000


class Running:
    """A job of `store` in the Running state, as a dispatch leaves it, and
    sessions opened on it through a worker's step handle."""

    def __init__(self, store, hooks, owner="w1", claim_owner="w1"):
        self.store = store
        self.queue = store.open()
        self.job = self.queue.enqueue("t", b"")
        self.id = self.job.id
        self.handle = hooks.worker_steps(self.queue, owner)
        self.claim(claim_owner)

    def claim(self, owner="w1"):
        if owner is None:
            self.store.update_job(self.id, status="running")
        else:
            self.store.claim_job(self.id, owner, 1, 5)

    def session(self, attempt=0):
        return self.handle.open_step_session(self.id, attempt)

    def row(self):
        return self.store.job_fields(self.id, "status", "scheduled_at")


def run_step(session, name, value, key=None):
    decision = session.begin_run(name, key)
    assert decision.memoized is None
    session.commit_run(decision, value)
    return decision


def test_sleep_ends_the_attempt_then_elapses_with_its_deadline(store, hooks):
    job = Running(store, hooks)
    before = now_ms()
    first = job.session().sleep_for(0)
    assert first.elapsed is False
    assert before <= first.wake_at <= now_ms()
    assert first.step_key == "sleep#0"
    assert job.row() == ("pending", first.wake_at)
    assert store.claim_owner(job.id) is None

    job.claim("w2")  # the next attempt, under a claim of its own
    again = hooks.worker_steps(job.queue, "w2").open_step_session(job.id, 0).sleep_for(0)
    assert (again.elapsed, again.wake_at, again.step_key) == (True, first.wake_at, "sleep#0")
    assert job.row()[0] == "running"  # an elapsed sleep hands nothing back

    far = Running(store, hooks).session().sleep_for(2**63 - 1)
    assert far.wake_at == 9223372036854775807
    beyond = Running(store, hooks).session()
    with pytest.raises(OverflowError):
        beyond.sleep_for(2**63)


def test_memoized_runs_and_the_idempotency_key(store, hooks):
    job = Running(store, hooks)
    first = job.session()
    decision = run_step(first, "fetch", b"payload")
    assert decision.step_key == "fetch#0"
    assert decision.idempotency_key == f"{job.id}:fetch#0"
    assert first.run_key() == job.id
    assert first.idempotency_key("x") == f"{job.id}:x"

    replay = job.session().begin_run("fetch")
    assert (replay.memoized, replay.step_key) == (b"payload", "fetch#0")
    with pytest.raises(RuntimeError, match="^commit_run was given a memoized decision, which has nothing to commit$"):
        job.session().commit_run(replay, b"x")
    with pytest.raises(TypeError):
        job.session().commit_run(replay, "text")


def _case_superseded(job):
    job.store.put_claim(job.id, "other", 1, 5)
    run_step(job.session(), "a", b"x")


def _case_outage(job):
    session = job.session()
    job.store.break_step_store()
    run_step(session, "a", b"x")


def _case_limit(job):
    run_step(job.session(), "big", b"x" * 262145)


def _case_diverged(job):
    run_step(job.session(), "a", b"x")
    job.session().begin_run("b")


def _case_refused_key(job):
    job.session().begin_run("charge", "")


def _case_uncommitted(job):
    session = job.session()
    session.begin_run("a")
    session.begin_run("b")


@pytest.mark.parametrize(
    "case, cls, should_retry, text",
    [
        (_case_superseded, errors.StepSupersededError, False, "execution claim lost for job {id}"),
        (_case_outage, errors.StepUnavailableError, True, None),
        (_case_limit, errors.StepLimitExceededError, False, "step 'big#0' exceeds the step bytes limit: 262145 > 262144"),
        (_case_diverged, errors.StepDivergedError, False,
         "step sequence changed for job {id} at position 0\n  recorded: a#0\n  running:  b#0\n"
         "  step 0 was 'a#0', now 'b#0'\n" + SENTENCE),
        (_case_refused_key, errors.StepError, False, "config error: step 'charge' was given an empty key; omit the key to number it by occurrence"),
        (_case_uncommitted, errors.StepError, False,
         "config error: step 'b#0' of job {id} started while step 'a#0' is still uncommitted"),
    ],
    ids=["superseded", "outage", "limit", "diverged", "refused-key", "uncommitted"],
)
def test_error_mapping(store, hooks, case, cls, should_retry, text):
    job = Running(store, hooks)
    with pytest.raises(errors.StepError) as raised:
        case(job)
    assert type(raised.value) is cls
    assert raised.value.should_retry is should_retry
    if text is not None:
        assert str(raised.value) == text.format(id=job.id)


def test_opening_refuses_a_gone_job_and_another_attempt(store, hooks):
    job = Running(store, hooks)
    job.store.update_job(job.id, retry_count=2)
    with pytest.raises(errors.StepSupersededError) as other:
        job.session(1)
    assert str(other.value) == f"execution claim lost for job job {job.id} is on attempt 2 and this one is 1"
    job.session(2)

    job.store.delete_job(job.id)
    with pytest.raises(errors.StepSupersededError) as gone:
        job.session(2)
    assert str(gone.value) == f"execution claim lost for job job {job.id} no longer exists"
    assert gone.value.should_retry is False


@pytest.mark.parametrize("value, owner", [(None, None), ("", None), ("host-1234", "host-1234")])
def test_claim_owner_from_the_environment(tmp_path, monkeypatch, value, owner):
    queue = _tarvel.PyQueue(db_path=str(tmp_path / "tarvel.db"))
    if value is None:
        monkeypatch.delenv("TARVEL_CLAIM_OWNER", raising=False)
    else:
        monkeypatch.setenv("TARVEL_CLAIM_OWNER", value)
    handle = queue.inherited_worker_steps()
    assert (handle.owner if handle is not None else None) == owner
    assert queue.supports_steps() is True


def test_step_api_replays_runs_and_raises_the_sleep_signal(store, hooks, monkeypatch):
    job = Running(store, hooks)
    current = {}
    import tarvel.context

    monkeypatch.setattr(tarvel.context, "step_session", lambda: current["session"])
    calls = []

    def fetch():
        calls.append(1)
        return {"n": len(calls)}

    current["session"] = job.session()
    assert steps.run("fetch", fetch) == {"n": 1}
    with pytest.raises(errors.StepSleepSignal) as slept:
        steps.sleep_until(now_ms() + 60_000)
    assert not isinstance(slept.value, Exception)

    job.claim("w1")
    current["session"] = job.session()
    assert steps.run("fetch", fetch) == {"n": 1}
    with pytest.raises(errors.StepSleepSignal) as again:
        steps.sleep_until(0)
    assert again.value.wake_at == slept.value.wake_at  # the first deadline stands
    assert calls == [1]


# ---- the attached executor's handle ------------------------------------------------------


def job_header(job_id="j", retry_count=0):
    return json.dumps({
        "type": "job", "id": job_id, "task_name": "t", "payload_len": 0, "retry_count": retry_count,
        "max_retries": 3, "queue": "default", "timeout_ms": 1000, "namespace": None,
        "disabled_middleware": [], "metadata": None,
    })


def snapshot(*entries):
    """A step snapshot of (key, kind, result, wake_at) entries in seq order."""
    meta = [
        {"seq": i, "step_key": key, "kind": kind, "result_len": None if result is None else len(result),
         "wake_at": wake_at, "created_at": 1}
        for i, (key, kind, result, wake_at) in enumerate(entries)
    ]
    return json.dumps(meta, separators=(",", ":")).encode() + b"\n" + b"".join(
        e[2] for e in entries if e[2] is not None)


class Relay:
    def __init__(self, ack=None, fail=None, delay=0.0):
        self.ack = {"ok": True} if ack is None else ack
        self.fail = fail
        self.delay = delay
        self.calls = []
        self.entered = threading.Event()

    def commit(self, *args):
        self.calls.append(args)
        self.entered.set()
        if self.delay:
            time.sleep(self.delay)
        if self.fail:
            raise RuntimeError(self.fail)
        return self.ack


def test_attached_replays_the_snapshot_and_relays_commits():
    relay = Relay()
    handle = _tarvel.AttachedSteps(relay, job_header(), snapshot(("a#0", "run", b"memo", None)), True)
    session = handle.open_step_session("j", 0)
    assert session.begin_run("a").memoized == b"memo"
    run_step(session, "b", b"new")
    assert relay.calls == [("j", 1, "b#0", "run", None, b"new")]
    relay.ack = {"ok": True, "already": None, "wake_at": 77}
    outcome = session.sleep_until(10**15)
    assert (outcome.elapsed, outcome.wake_at) == (False, 77)
    assert relay.calls[-1] == ("j", 2, "sleep#0", "sleep", 10**15, b"")


@pytest.mark.parametrize(
    "ack, fail, cls, text",
    [
        ({"ok": False}, None, errors.StepUnavailableError, "a step commit for job j was refused without saying why"),
        ({"ok": False, "error": "nope", "failure": "superseded"}, None, errors.StepSupersededError,
         "execution claim lost for job j"),
        ({"ok": False, "error": "nope", "failure": "permanent"}, None, errors.StepError, "nope"),
        ({"ok": False, "error": "later", "failure": "odd"}, None, errors.StepUnavailableError, "later"),
        ({"ok": "yes"}, None, errors.StepUnavailableError, "the executor returned an unreadable step ack: "),
        (None, "boom", errors.StepUnavailableError,
         "step 'b#0' of job j could not be committed through the executor: boom"),
    ],
    ids=["no-reason", "superseded", "permanent", "unknown-class", "unreadable", "raising"],
)
def test_attached_acknowledgements(ack, fail, cls, text):
    session = _tarvel.AttachedSteps(Relay(ack, fail), job_header(), b"", True).open_step_session("j", 0)
    with pytest.raises(errors.StepError) as raised:
        run_step(session, "b", b"x")
    assert type(raised.value) is cls
    assert str(raised.value).startswith(text)
    assert raised.value.should_retry is (cls is errors.StepUnavailableError)


def test_attached_sleep_needs_an_acknowledged_deadline():
    session = _tarvel.AttachedSteps(Relay({"ok": True}), job_header(), b"", True).open_step_session("j", 0)
    with pytest.raises(errors.StepUnavailableError, match="^the sleep of job j was acknowledged without a deadline$"):
        session.sleep_for(10)


def test_attached_refusals():
    with pytest.raises(ValueError, match="^durable steps need the job's own dispatch frame, not a control frame$"):
        _tarvel.AttachedSteps(Relay(), json.dumps({"type": "cancel", "job_id": "j"}), b"", True)
    with pytest.raises(ValueError, match="^the dispatch frame could not be read back: "):
        _tarvel.AttachedSteps(Relay(), "not json", b"", True)
    with pytest.raises(TypeError):
        _tarvel.AttachedSteps(Relay(), job_header(), "text", True)

    with pytest.raises(errors.StepUnavailableError) as unsupported:
        _tarvel.AttachedSteps(Relay(), job_header(), b"", False).open_step_session("other", 9)
    assert str(unsupported.value) == (
        "job other uses durable steps, but the scheduler this executor is attached to offers no step store")

    handle = _tarvel.AttachedSteps(Relay(), job_header("j", 2), b"", True)
    with pytest.raises(errors.StepSupersededError) as other:
        handle.open_step_session("j", 1)
    assert str(other.value) == (
        "execution claim lost for job job j attempt 1 is not the dispatch this executor is running "
        "(job j attempt 2)")

    long = snapshot(("a#0", "run", b"memo", None)) + b"!"
    with pytest.raises(errors.StepUnavailableError, match=r"^the step snapshot for job j carries 1 byte\(s\) no step"):
        _tarvel.AttachedSteps(Relay(), job_header(), long, True).open_step_session("j", 0)


FINISH_DURING_COMMIT = """
import json, threading, time
from tarvel import _tarvel

class Relay:
    entered = threading.Event()
    def commit(self, *args):
        self.entered.set()
        time.sleep(0.2)
        return {"ok": True}

header = json.dumps({"type": "job", "id": "j", "task_name": "t", "payload_len": 0, "retry_count": 0,
                     "max_retries": 3, "queue": "q", "timeout_ms": 1000, "namespace": None,
                     "disabled_middleware": [], "metadata": None})
relay = Relay()
session = _tarvel.AttachedSteps(relay, header, b"", True).open_step_session("j", 0)
committer = threading.Thread(target=session.commit_run, args=(session.begin_run("a"), b"x"))
committer.start()
relay.entered.wait(10)
session.finish()
committer.join()
print(session.begin_run("b").step_key)
"""


def test_finish_while_a_relay_commit_holds_the_session():
    # A finish that waited for the session with the interpreter lock held
    # would hang the whole process against the commit, so it runs apart.
    done = subprocess.run([sys.executable, "-c", FINISH_DURING_COMMIT], capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stdout, done.stderr) == (0, "b#0\n", "")
