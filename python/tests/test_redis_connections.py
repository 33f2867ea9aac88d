"""A worker on Redis keeps its connections: the server, a throwaway one of
this test's own so that no other client is counted, receives a handful of
connections while the worker runs ten thousand jobs."""
import os
import shutil
import socket
import subprocess
import time

import pytest

from tarvel import Queue
from test_run_worker import run_until

JOBS = 10_000
# The store's pool (a fixed size), and the Queue's own store beside the
# worker's.
POOL_SIZE = 8
FIXED = 2


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Admin:
    """One connection of the test's own, for INFO and SCARD."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.file = self.sock.makefile("rb")

    def call(self, *args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = str(a).encode()
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        self.sock.sendall(out)
        line = self.file.readline()
        if line[:1] == b"$":
            data = self.file.read(int(line[1:]) + 2)[:-2]
            return data.decode()
        if line[:1] == b":":
            return int(line[1:])
        if line[:1] == b"-":
            raise RuntimeError(line.decode())
        return line[1:].strip().decode()

    def stat(self, name):
        for line in self.call("INFO", "stats").splitlines():
            if line.startswith(name + ":"):
                return int(line.split(":", 1)[1])
        raise KeyError(name)

    def close(self):
        self.file.close()
        self.sock.close()


@pytest.fixture
def own_server(tmp_path):
    if shutil.which("redis-server") is None:
        if os.environ.get("CI") == "true":
            pytest.fail("no redis-server here")
        pytest.skip("no redis-server here")
    port = free_port()
    server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                               "--appendonly", "no", "--dir", str(tmp_path)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                admin = Admin(port)
                admin.call("PING")
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        yield f"redis://127.0.0.1:{port}/0", admin
        admin.close()
    finally:
        server.terminate()
        server.wait(timeout=30)


@pytest.mark.parametrize("batch", [1, 32])
def test_a_worker_runs_ten_thousand_jobs_over_a_handful_of_connections(own_server, batch):
    url, admin = own_server
    queue = Queue(workers=4, scheduler_batch_size=batch, backend="redis", db_url=url)

    @queue.task("noop")
    def noop(i):
        return i

    jobs = []
    for start in range(0, JOBS, 1000):
        jobs += queue.enqueue_batch([("noop", (i,)) for i in range(start, start + 1000)])
    before = admin.stat("total_connections_received")

    def drained():
        return admin.call("SCARD", "tarvel:jobs:status:0") == 0 and admin.call("SCARD", "tarvel:jobs:status:1") == 0

    run_until(queue, drained, timeout=120)
    assert [queue.get_job(j.id).status for j in (jobs[0], jobs[-1])] == ["complete", "complete"]
    received = admin.stat("total_connections_received") - before
    assert received <= POOL_SIZE + FIXED, f"{received} connections for {JOBS} jobs"
