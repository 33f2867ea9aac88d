"""Attached executor benchmark: an executor process (Queue.run_executor)
served by a scheduler scripted here, over a Unix socket and over TCP.

  round trip  one slot; jobs of a no-op task sent one at a time, each after
              the previous outcome: the time from writing the job frame to
              reading its outcome frame, p50 and p99 (after a warm-up that
              includes the child's start)
  throughput  four slots; jobs of the same task kept eight in flight: jobs
              per second from the first job frame to the last outcome

The no-op task runs in a real prefork child each time. The scheduler closes
each session with a shutdown frame and waits for the executor to exit.

Usage: python bench/py_executor.py [--round-trips N] [--jobs M] [--dir D]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

import cloudpickle

APP = textwrap.dedent("""
    import sys
    from tarvel import Queue

    queue = Queue(db_path={db!r})

    @queue.task("noop")
    def noop():
        return None

    if __name__ == "__main__":
        queue.run_executor(sys.argv[1], slots=int(sys.argv[2]))
""")

PAYLOAD = cloudpickle.dumps(((), {}))


def header(value, payload=b""):
    return json.dumps(value, separators=(",", ":")).encode() + b"\n" + payload


def job(i):
    return header({"type": "job", "id": f"j{i}", "task_name": "noop", "payload_len": len(PAYLOAD),
                   "retry_count": 0, "max_retries": 0, "queue": "default", "timeout_ms": 60000,
                   "namespace": None, "disabled_middleware": [], "metadata": None, "lease": f"L{i}"}, PAYLOAD)


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def read(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the executor closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        head = json.loads(line)
        size = head.get("result_len") or head.get("extra_len") or head.get("payload_len") or 0
        while len(self.buffer) < size:
            self.buffer += self.sock.recv(65536)
        self.buffer = self.buffer[size:]
        return head

    def outcome(self):
        while True:
            head = self.read()
            if head["type"] != "heartbeat":
                return head


def session(kind, directory, app, slots):
    """Starts an executor process attached to a listener of `kind`; returns
    the connection and the process."""
    if kind == "unix":
        path = os.path.join(directory, f"sched-{slots}.sock")
        if os.path.exists(path):
            os.unlink(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        address = f"unix:{path}"
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        address = f"127.0.0.1:{listener.getsockname()[1]}"
    listener.listen(1)
    proc = subprocess.Popen([sys.executable, app, address, str(slots)], stderr=subprocess.DEVNULL)
    listener.settimeout(60)
    sock, _ = listener.accept()
    listener.close()
    if kind == "tcp":
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn = Connection(sock)
    hello = conn.read()
    assert hello["type"] == "hello", hello
    sock.sendall(header({"type": "hello_ack", "scheduler_id": "bench", "protocol_version": 1,
                         "capabilities": ["steps", "side_channel"]}))
    return conn, proc


def end(conn, proc):
    conn.sock.sendall(header({"type": "shutdown"}))
    proc.wait(60)
    conn.sock.close()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def round_trip(kind, directory, app, count):
    conn, proc = session(kind, directory, app, 1)
    times = []
    try:
        for i in range(count + 50):
            started = time.perf_counter()
            conn.sock.sendall(job(i))
            head = conn.outcome()
            elapsed = time.perf_counter() - started
            assert head["type"] == "success" and head["lease"] == f"L{i}", head
            if i >= 50:
                times.append(elapsed)
    finally:
        end(conn, proc)
    return percentile(times, 50), percentile(times, 99)


def throughput(kind, directory, app, count, slots=4, window=8):
    conn, proc = session(kind, directory, app, slots)
    try:
        for i in range(20):  # the children start
            conn.sock.sendall(job(-1 - i))
            conn.outcome()
        sent = done = declined = 0
        started = time.perf_counter()
        while done < count:
            while sent < count and sent - done < window:
                conn.sock.sendall(job(sent))
                sent += 1
            head = conn.outcome()
            if head["type"] != "success":
                declined += 1
            done += 1
        elapsed = time.perf_counter() - started
    finally:
        end(conn, proc)
    return count / elapsed, declined


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--round-trips", type=int, default=2000)
    parser.add_argument("--jobs", type=int, default=10000)
    parser.add_argument("--dir")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        app = os.path.join(directory, "executor_app.py")
        with open(app, "w") as f:
            f.write(APP.format(db=os.path.join(directory, "app.db")))
        print("attached executor (a scheduler scripted in Python; no-op task in a prefork child)")
        for kind in ("unix", "tcp"):
            p50, p99 = round_trip(kind, directory, app, args.round_trips)
            rate, declined = throughput(kind, directory, app, args.jobs)
            note = f", {declined} not successful" if declined else ""
            print(f"  {kind:4}  round trip, 1 slot: p50 {p50 * 1e6:8.0f} us  p99 {p99 * 1e6:8.0f} us   "
                  f"4 slots: {rate:8.0f} jobs/s{note}")


if __name__ == "__main__":
    main()
