"""What the Python benchmarks share about the stores they run on: psql for
the PostgreSQL server, redis-cli and a small client of one connection for
the Redis server, and the durability settings each store runs with."""
import socket
import sqlite3
import subprocess
import urllib.parse


def psql(url, *commands):
    """Runs each command through psql; returns its unaligned output."""
    args = ["psql", "-X", "-q", "-A", "-t", url]
    for command in commands:
        args += ["-c", command]
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout.strip()


def sqlite_durability(path):
    conn = sqlite3.connect(path)
    mode = conn.execute("PRAGMA journal_mode").fetchone()[0]
    conn.close()
    # synchronous is per connection; the store sets NORMAL on each of its own.
    return f"journal_mode={mode} synchronous=1 (NORMAL)"


def postgres_durability(url):
    settings = psql(url, "SHOW fsync", "SHOW synchronous_commit", "SHOW full_page_writes",
                    "SHOW server_version").splitlines()
    return "fsync={} synchronous_commit={} full_page_writes={} (server {})".format(*settings)


def redis_cli(url, *args):
    """Runs one command through redis-cli; returns its raw output."""
    return subprocess.run(["redis-cli", "-u", url, "--raw", *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def info_fields(text):
    """The fields of an INFO reply (bytes or text), as texts by name."""
    if isinstance(text, bytes):
        text = text.decode()
    return dict(line.strip().split(":", 1) for line in text.splitlines() if ":" in line)


def redis_info_field(url, section, name):
    return info_fields(redis_cli(url, "INFO", section)).get(name, "?")


def redis_durability(url):
    config = {}
    for name in ("appendonly", "appendfsync", "save"):
        config[name] = redis_cli(url, "CONFIG", "GET", name).splitlines()[1:2] or [""]
    return "appendonly={} appendfsync={} save='{}' (server {})".format(
        config["appendonly"][0], config["appendfsync"][0], config["save"][0],
        redis_info_field(url, "server", "redis_version"))


def redis_reads(url):
    """The read events the server has processed since it started."""
    return int(redis_info_field(url, "stats", "total_reads_processed"))


class RedisClient:
    """One connection to a Redis server that stays open, so that a benchmark
    can ask often without adding connections of its own to what it counts:
    commands as texts, replies as ints, bytes, None or lists; an error
    reply raises RuntimeError. `calls` counts the commands sent."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port or 6379), timeout=30)
        self.reader = self.sock.makefile("rb")
        self.calls = 0
        database = parts.path.strip("/")
        if database and database != "0":
            self.call("SELECT", database)

    def close(self):
        self.reader.close()
        self.sock.close()

    def call(self, *args):
        out = [b"*%d\r\n" % len(args)]
        for arg in args:
            data = arg if isinstance(arg, bytes) else str(arg).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(data), data))
        self.sock.sendall(b"".join(out))
        self.calls += 1
        return self._reply()

    def _reply(self):
        line = self.reader.readline()
        kind, rest = line[:1], line[1:-2]
        if kind == b"+":
            return rest
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            size = int(rest)
            return None if size < 0 else self.reader.read(size + 2)[:-2]
        if kind == b"*":
            size = int(rest)
            return None if size < 0 else [self._reply() for _ in range(size)]
        raise RuntimeError(f"unexpected reply {line!r}")

    def info(self, section):
        """The fields of one INFO section, as texts by name."""
        return info_fields(self.call("INFO", section))

    def stats(self, *names):
        """Fields of INFO stats, as ints."""
        fields = self.info("stats")
        return [int(fields[name]) for name in names]
