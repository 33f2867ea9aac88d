# Throwaway PostgreSQL and Redis servers for the tests, on free loopback
# ports in a temporary folder. Source this file, call start_test_servers, and
# stop_test_servers on exit (the caller sets the trap). Exports
# TARVEL_TEST_PG_URL and TARVEL_TEST_REDIS_URL for the test runners; a server
# that cannot be started leaves its variable unset, and the tests that need
# it then fail under CI=true.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

_pg_bin() {
  local d
  for d in /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && { echo "$d"; return 0; }
  done
  command -v initdb >/dev/null 2>&1 && dirname "$(command -v initdb)"
}

# Runs a command as the unprivileged PostgreSQL user when we are root.
_as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

start_test_servers() {
  TARVEL_SERVERS_DIR=$(mktemp -d /tmp/tarvel-test-servers.XXXXXX)
  chmod 755 "$TARVEL_SERVERS_DIR"
  export TARVEL_SERVERS_DIR

  local bin
  bin=$(_pg_bin || true)
  if [ -n "$bin" ]; then
    local pgdir="$TARVEL_SERVERS_DIR/pg" port
    mkdir -p "$pgdir"
    [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$pgdir"
    port=$(free_port)
    if _as_pg "$bin/initdb" -D "$pgdir/data" -A trust -U postgres --locale=C -E UTF8 >"$TARVEL_SERVERS_DIR/initdb.log" 2>&1 \
       && _as_pg "$bin/pg_ctl" -D "$pgdir/data" -l "$pgdir/server.log" -w -t 60 \
            -o "-p $port -k $pgdir -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" start >/dev/null \
       && _as_pg "$bin/createdb" -h 127.0.0.1 -p "$port" -U postgres tarvel_test; then
      export TARVEL_PG_CTL="$bin/pg_ctl" TARVEL_PG_DATA="$pgdir/data"
      export TARVEL_TEST_PG_URL="postgresql://postgres@127.0.0.1:$port/tarvel_test"
      echo "test servers: PostgreSQL at $TARVEL_TEST_PG_URL"
    else
      echo "test servers: PostgreSQL did not start (see $TARVEL_SERVERS_DIR)" >&2
      cat "$TARVEL_SERVERS_DIR/initdb.log" "$pgdir/server.log" 2>/dev/null | tail -n 20 >&2 || true
    fi
  else
    echo "test servers: no PostgreSQL binaries found" >&2
  fi

  if command -v redis-server >/dev/null 2>&1; then
    local rport rdir="$TARVEL_SERVERS_DIR/redis"
    mkdir -p "$rdir"
    rport=$(free_port)
    # Each pytest-xdist worker keeps to databases of its own (python/tests/stores.py).
    if redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --databases 64 \
         --daemonize yes --dir "$rdir" --pidfile "$rdir/redis.pid" --logfile "$rdir/redis.log" >/dev/null; then
      local i
      for i in $(seq 1 100); do
        redis-cli -p "$rport" ping >/dev/null 2>&1 && break
        sleep 0.05
      done
      export TARVEL_REDIS_PIDFILE="$rdir/redis.pid"
      export TARVEL_TEST_REDIS_URL="redis://127.0.0.1:$rport/"
      echo "test servers: Redis at $TARVEL_TEST_REDIS_URL"
    else
      echo "test servers: Redis did not start" >&2
    fi
  else
    echo "test servers: no redis-server found" >&2
  fi
}

stop_test_servers() {
  if [ -n "${TARVEL_PG_DATA:-}" ]; then
    _as_pg "$TARVEL_PG_CTL" -D "$TARVEL_PG_DATA" -m immediate stop >/dev/null 2>&1 || true
  fi
  if [ -n "${TARVEL_REDIS_PIDFILE:-}" ] && [ -f "$TARVEL_REDIS_PIDFILE" ]; then
    kill "$(cat "$TARVEL_REDIS_PIDFILE")" 2>/dev/null || true
  fi
  [ -n "${TARVEL_SERVERS_DIR:-}" ] && rm -rf "$TARVEL_SERVERS_DIR"
  unset TARVEL_TEST_PG_URL TARVEL_TEST_REDIS_URL TARVEL_PG_DATA TARVEL_REDIS_PIDFILE TARVEL_SERVERS_DIR
}
