"""A PostgreSQL server of one test's own, for the tests that take the store
away (stop it for a while, start it again on the same port) without
disturbing the shared test server the harness started.

It is made like the harness's (scripts/lib/servers.sh): the binaries of the
installed PostgreSQL, a cluster in a temporary folder, trust
authentication on a free loopback port, run as the unprivileged
`postgres` user when the tests run as root."""
import glob
import os
import shutil
import socket
import subprocess
import tempfile

import pytest


def _bin_dir():
    for folder in sorted(glob.glob("/usr/lib/postgresql/*/bin")):
        if os.access(os.path.join(folder, "initdb"), os.X_OK):
            return folder
    initdb = shutil.which("initdb")
    return os.path.dirname(initdb) if initdb else None


def free_port():
    """A loopback port nobody listens on once this returns."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PrivatePostgres:
    """A throwaway server: `url` reaches its database while it runs."""

    def __init__(self):
        self._bin = _bin_dir()
        if self._bin is None:
            if os.environ.get("CI") == "true":
                pytest.fail("no PostgreSQL binaries found; under CI=true the test servers are required")
            pytest.skip("no PostgreSQL binaries found")
        # Not under pytest's tmp_path: the server's user must reach the folder.
        self._dir = tempfile.mkdtemp(prefix="tarvel-private-pg-")
        os.chmod(self._dir, 0o755)
        self._as_root = os.geteuid() == 0
        if self._as_root:
            shutil.chown(self._dir, "postgres", "postgres")
        self._data = os.path.join(self._dir, "data")
        self.port = free_port()
        self.url = f"postgresql://postgres@127.0.0.1:{self.port}/tarvel_test"
        self._run("initdb", "-D", self._data, "-A", "trust", "-U", "postgres", "--locale=C", "-E", "UTF8")
        self.start()
        self._run("createdb", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres", "tarvel_test")

    def _run(self, program, *args):
        command = [os.path.join(self._bin, program), *args]
        if self._as_root:
            command = ["runuser", "-u", "postgres", "--", *command]
        subprocess.run(command, check=True, capture_output=True)

    def start(self):
        options = (f"-p {self.port} -k {self._dir} -c listen_addresses=127.0.0.1 -c max_connections=100 "
                   "-c fsync=off -c synchronous_commit=off -c full_page_writes=off")
        self._run("pg_ctl", "-D", self._data, "-l", os.path.join(self._dir, "server.log"), "-w", "-t", "60",
                  "-o", options, "start")

    def stop(self):
        """Stops the server at once, dropping every connection."""
        self._run("pg_ctl", "-D", self._data, "-m", "fast", "-w", "stop")

    def close(self):
        try:
            self._run("pg_ctl", "-D", self._data, "-m", "immediate", "stop")
        except subprocess.CalledProcessError:
            pass  # already stopped
        shutil.rmtree(self._dir, ignore_errors=True)
