"""A queue inherited across os.fork(): parent and child enqueue and read back
their own jobs at the same time, each on connections of its own, on every
store."""
import gc
import os
import signal
import sys
import time
import traceback
import warnings

ROUNDS = 200
# Only a guard against a child that hangs: a healthy child ends in seconds.
CHILD_DEADLINE_SECONDS = 120


def enqueue_and_read_back(queue, who):
    for i in range(ROUNDS):
        payload = f"{who}-{i}".encode()
        job = queue.enqueue(who, payload)
        back = queue.get_job(job.id)
        assert (back.task_name, back.payload_bytes) == (who, payload), f"{who}: read back another job"


def open_descriptors():
    """Descriptor number -> what it leads to (Linux); empty elsewhere."""
    if not os.path.isdir("/proc/self/fd"):
        return {}
    out = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            out[int(name)] = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            pass
    return out


def leads_to_store(store, target):
    if store.backend == "sqlite":
        return target == os.path.realpath(store.path)
    return target.startswith("socket:")


def run_child(store, queue, inherited):
    code = 0
    try:
        enqueue_and_read_back(queue, "child")
        if inherited:
            # New descriptors, or reused numbers that now lead elsewhere.
            own = [t for fd, t in open_descriptors().items()
                   if inherited.get(fd) != t and leads_to_store(store, t)]
            assert own, "child: reached the store only through its parent's connections"
        # The inherited queue goes away in the child too.
        del queue
        gc.collect()
    except BaseException:
        traceback.print_exc()
        code = 1
    sys.stderr.flush()
    os._exit(code)


def wait_for(pid):
    deadline = time.monotonic() + CHILD_DEADLINE_SECONDS
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


def test_parent_and_child_each_use_connections_of_their_own(store):
    queue = store.open()
    queue.enqueue("warm", b"")  # the pool's connections are open and in use
    inherited = open_descriptors()
    with warnings.catch_warnings():
        # Forking a process with threads (the pool's maintenance thread) is
        # what this test is about.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        run_child(store, queue, inherited)
    enqueue_and_read_back(queue, "parent")
    assert wait_for(pid) == 0
    # The parent's queue still works, and both sides' jobs are all there.
    enqueue_and_read_back(queue, "parent-after")
    expected = {"warm": 1, "parent": ROUNDS, "child": ROUNDS, "parent-after": ROUNDS}
    assert {task: store.count_jobs(task_name=task) for task in expected} == expected
    assert store.count_jobs() == sum(expected.values())
