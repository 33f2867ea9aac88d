"""What a Redis store refuses before it writes: a document longer than the
server takes, and ids that name the store's own keys."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import stores
from tarvel import Queue

LIMIT = 1 << 20  # the smallest proto-max-bulk-len a server takes
OVER = f"over the Redis server's limit of {LIMIT} bytes (proto-max-bulk-len)"


@pytest.fixture
def small_redis(tmp_path):
    """A Redis server of the test's own whose documents are at most 1 MiB, so
    that a result over the limit stays small; the shared server keeps its
    own limit for the tests running beside this one."""
    if shutil.which("redis-server") is None:
        if os.environ.get("CI") == "true":
            pytest.fail("redis-server is not available")
        pytest.skip("redis-server is not available")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", str(tmp_path), "--proto-max-bulk-len", "1mb"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                conn = stores._Resp("127.0.0.1", port, 0)
                break
            except OSError:
                assert proc.poll() is None and time.monotonic() < deadline, "redis-server did not start"
                time.sleep(0.02)
        assert conn.call("CONFIG", "GET", "proto-max-bulk-len") == [b"proto-max-bulk-len", str(LIMIT).encode()]
        yield f"redis://127.0.0.1:{port}/0", conn
        conn.close()
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def test_an_enqueue_over_the_limit_is_refused_with_size_and_limit(small_redis):
    url, conn = small_redis
    queue = Queue(backend="redis", db_url=url)
    # 0xff is four bytes of the JSON array the payload is stored as.
    with pytest.raises(RuntimeError) as err:
        queue.enqueue("t", (b"\xff" * (300 << 10),))
    text = str(err.value)
    assert text.startswith("serialization error: job document is 12"), text
    assert text.endswith(f" bytes, {OVER}"), text
    with pytest.raises(RuntimeError, match="job document is"):
        queue.enqueue_batch([("t", ()), ("t", (b"\xff" * (300 << 10),))])
    assert conn.call("DBSIZE") == 0
    assert queue.enqueue("t", (b"\xff" * (200 << 10),)).status == "pending"


WORKER = textwrap.dedent("""
    import sys, time
    from tarvel import Queue
    url, runs = sys.argv[1], sys.argv[2]
    queue = Queue(backend="redis", db_url=url, workers=4)

    @queue.task("big")
    def big():
        with open(runs, "a") as f:
            f.write("big\\n")
        return b"\\xff" * (1 << 20)

    @queue.task("small")
    def small(i):
        time.sleep(0.05)
        with open(runs, "a") as f:
            f.write(f"small {i}\\n")
        return i

    queue.run_worker(drain_timeout_secs=5)
    print("stopped cleanly")
""")


def test_a_result_over_the_limit_fails_its_job_once_and_the_others_complete(small_redis, tmp_path):
    url, _ = small_redis
    queue = Queue(backend="redis", db_url=url)
    big = queue.enqueue("big", max_retries=3)
    small = [queue.enqueue("small", (i,)) for i in range(10)]
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    runs = tmp_path / "runs"
    proc = subprocess.Popen([sys.executable, str(script), url, str(runs)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not all(queue.get_job(j.id).status in ("complete", "dead") for j in [big, *small]):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, [queue.get_job(j.id).status for j in [big, *small]]
            time.sleep(0.05)
        stopping = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert "stopped cleanly" in out
    assert time.monotonic() - stopping < 10

    failed = queue.get_job(big.id)
    assert failed.status == "dead"
    assert failed.retry_count == 0  # not retried: no later try could store it
    assert failed.error.startswith("serialization error: job document with its result is 4"), failed.error
    assert failed.error.endswith(OVER), failed.error
    assert [e["id"] for e in queue.dead_letters()] != []
    assert [queue.get_job(j.id).status for j in small] == ["complete"] * 10
    assert [queue.result(j) for j in small] == list(range(10))
    assert sorted(runs.read_text().splitlines()) == sorted(["big"] + [f"small {i}" for i in range(10)])


@pytest.mark.parametrize("job_id", ["all", "status:2", "by_queue:default", "expiry:backfilled", "x:depends_on"])
def test_ids_naming_store_keys_are_not_found(store, job_id):
    queue = store.open()
    done = queue.enqueue("t", b"")
    if store.backend == "redis":
        # The fixed keys these ids reach, as a working store holds them.
        store.call("ZADD", "tarvel:archived:all", 1, done.id)
        store.call("SADD", "tarvel:archived:status:2", done.id)
        store.call("SADD", "tarvel:archived:by_queue:default", done.id)
        store.call("SET", "tarvel:archived:expiry:backfilled", "1")
        store.call("ZADD", "tarvel:dlq:all", 1, "e1")
        store.call("SADD", "tarvel:job:x:depends_on", done.id)
    assert queue.get_job(job_id) is None
    assert queue.cancel_job(job_id) is False
    assert queue.requeue_job(job_id) is False
    with pytest.raises(ValueError, match=f"Job not found: {job_id}"):
        queue.replay_job(job_id)
    assert queue.delete_dead(job_id) is False
    with pytest.raises(RuntimeError) as err:
        queue.retry_dead(job_id)
    assert str(err.value) == f"job not found: {job_id}"
    with pytest.raises(RuntimeError) as err:
        queue.enqueue("t", b"", depends_on=[job_id])
    assert "dependency not found or already dead/cancelled" in str(err.value)
