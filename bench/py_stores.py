"""What the Python benchmarks share about the stores they run on: psql for
the PostgreSQL server, and the durability settings each store runs with."""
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
