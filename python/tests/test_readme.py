"""The README's Python blocks run as shown.

Every block fenced as ```python is taken out of README.md and run as its
own program, as a reader who pastes it would. What the fence's info string
and a block's first line say:

  ```python                 runs on SQLite: the working directory is a fresh
                            temporary folder, so `Queue()` makes its own
                            .tarvel/tarvel.db there.
  ```python postgres        runs on PostgreSQL instead (a throwaway database
  ```python redis           of the test server) or Redis (a logical database
                            of its own, flushed around the run), its URL in
                            DATABASE_URL, as a deployment would give it.
  ```python worker          is started in the background as the worker of the
                            blocks after it, and stopped with SIGTERM once
                            they ran: it must stop cleanly (exit status 0).
  first line `# name.py`    is also saved under that name, for the blocks
                            after it to import (`from tasks import ...`).
  `print(...)  # out: TEXT` the line must print TEXT: a block's printed lines
                            are compared with these comments, in order.

The blocks of one section (a heading of any level) share one folder and one
store, and run in order; each section is one test. Blocks fenced otherwise
(```sh, ```ini, ```text, ...) are shell commands, service files and the like
for other machines: never run.

Without the PostgreSQL or Redis test server a section needing it is skipped,
or fails under CI=true (stores.server_url)."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import urllib.parse
import uuid

import pytest

import stores

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# The Redis database the README's blocks use: one of this test process's own
# (see stores.redis_database).
REDIS_DATABASE = stores.redis_database(stores.REDIS_README_DATABASE)
STORE_WORDS = ("postgres", "redis")
# Seconds a block may take; each is a few seconds at most.
BLOCK_TIMEOUT_S = 60


class Block:
    def __init__(self, section, line, words, code):
        self.section = section
        self.line = line
        self.words = words
        self.code = code
        first = code.splitlines()[0] if code else ""
        named = re.fullmatch(r"#\s*([\w.]+\.py)\s*", first)
        self.file_name = named.group(1) if named else None
        self.expected = [m.group(1) for m in re.finditer(r"^\s*print\(.*\)\s*#\s*out:\s*(.*?)\s*$", code, re.M)]

    @property
    def store(self):
        stores_named = [word for word in self.words if word in STORE_WORDS]
        return stores_named[0] if stores_named else "sqlite"

    @property
    def is_worker(self):
        return "worker" in self.words


def readme_sections(text):
    """The README's ```python blocks grouped by section: a list of (title,
    blocks) in the README's order, sections without blocks left out."""
    sections = []
    title = "(top)"
    current = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        heading = re.match(r"#{1,6}\s+(.*)", line)
        fence = re.match(r"```(\S*)\s*(.*)$", line)
        if heading:
            if current:
                sections.append((title, current))
            title, current = heading.group(1).strip(), []
        elif fence:
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            if fence.group(1) == "python":
                current.append(Block(title, i + 1, fence.group(2).split(), "\n".join(lines[i + 1:end]) + "\n"))
            i = end
        i += 1
    if current:
        sections.append((title, current))
    return sections


SECTIONS = readme_sections(README.read_text())


def test_the_readme_has_blocks_for_every_store():
    words = {block.store for _, blocks in SECTIONS for block in blocks}
    assert words == {"sqlite", "postgres", "redis"}
    # A section keeps to one store: its blocks share the store's data.
    for title, blocks in SECTIONS:
        assert len({block.store for block in blocks}) == 1, title


def test_the_fence_words_are_known():
    for _, blocks in SECTIONS:
        for block in blocks:
            assert set(block.words) <= {"worker", *STORE_WORDS}, f"README.md:{block.line}: {block.words}"


def _psql(url, command):
    subprocess.run(["psql", "-X", "-q", url, "-c", command], check=True, capture_output=True)


def _postgres_database():
    """A throwaway database on the test server: (its URL, what drops it).
    The blocks use the default schema, so each section gets a database."""
    url = stores.server_url("TARVEL_TEST_PG_URL")
    name = "readme_" + uuid.uuid4().hex[:12]
    _psql(url, f'CREATE DATABASE "{name}"')
    parts = urllib.parse.urlsplit(url)
    own = urllib.parse.urlunsplit(parts._replace(path=f"/{name}"))
    return own, lambda: _psql(url, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


def _redis_database():
    url = stores.server_url("TARVEL_TEST_REDIS_URL")
    parts = urllib.parse.urlsplit(url)
    conn = stores._Resp(parts.hostname, parts.port or 6379, REDIS_DATABASE)
    conn.call("FLUSHDB")

    def drop():
        try:
            conn.call("FLUSHDB")
        finally:
            conn.close()
    return urllib.parse.urlunsplit(parts._replace(path=f"/{REDIS_DATABASE}")), drop


def _worker_said(log):
    return f"\nthe section's worker said:\n{log.read_text()}" if log.exists() else ""


def _stop(worker):
    if worker.poll() is None:
        worker.send_signal(signal.SIGTERM)
    try:
        return worker.wait(timeout=BLOCK_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        worker.kill()
        worker.wait()
        raise


@pytest.mark.parametrize("title,blocks", SECTIONS, ids=[title for title, _ in SECTIONS])
def test_readme_section_runs(title, blocks, tmp_path):
    env = {key: value for key, value in os.environ.items() if not key.startswith(("TARVEL_DB_", "DATABASE_URL"))}
    # The folder holds the blocks' files, so that they import one another.
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    drop = None
    store = blocks[0].store
    if store == "postgres":
        env["DATABASE_URL"], drop = _postgres_database()
    elif store == "redis":
        env["DATABASE_URL"], drop = _redis_database()
    worker = None
    worker_log = tmp_path / "worker.log"
    try:
        for n, block in enumerate(blocks):
            where = f"README.md:{block.line} ({title})"
            path = tmp_path / (block.file_name or f"block{n}.py")
            path.write_text(block.code)
            if block.is_worker:
                assert worker is None, f"{where}: a section has one worker"
                with open(worker_log, "w") as log:
                    worker = subprocess.Popen([sys.executable, str(path)], cwd=tmp_path, env=env,
                                              stdout=log, stderr=subprocess.STDOUT)
                continue
            try:
                done = subprocess.run([sys.executable, str(path)], cwd=tmp_path, env=env, capture_output=True,
                                      text=True, timeout=BLOCK_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                pytest.fail(f"{where} did not end within {BLOCK_TIMEOUT_S} s{_worker_said(worker_log)}")
            assert done.returncode == 0, f"{where} failed:\n{done.stdout}{done.stderr}{_worker_said(worker_log)}"
            if block.expected:
                assert done.stdout.splitlines() == block.expected, f"{where}:\n{done.stderr}"
        if worker is not None:
            status = _stop(worker)
            worker = None
            assert status == 0, f"the worker of {title} ended with {status}:\n{worker_log.read_text()}"
    finally:
        if worker is not None:
            worker.kill()
            worker.wait()
        if drop is not None:
            drop()
