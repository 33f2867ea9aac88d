"""What the Python benchmarks share about the stores they run on: psql for
the PostgreSQL server, redis-cli for the Redis server, and the durability
settings each store runs with."""
import sqlite3
import subprocess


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


def redis_info_field(url, section, name):
    for line in redis_cli(url, "INFO", section).splitlines():
        key, _, value = line.partition(":")
        if key == name:
            return value.strip()
    return "?"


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
