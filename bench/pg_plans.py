"""The plans a worker's PostgreSQL statements run at production-like sizes.

A database of its own on the server (made and dropped here, so the server
should be one this tool may use as its superuser) holds a store with many
Pending, Running (claimed by a worker that is gone) and archived jobs,
dead-letter and dependency rows, creation times a millisecond apart. The
planner's statistics are made (ANALYZE, as autovacuum does on tables this
size; --no-analyze leaves them without, as a table is until autovacuum first
analyzes it). Then a worker process drains part of the queue, taking
--batch jobs per dequeue and running its maintenance every pass, while this
process reads jobs, cancels some, drives three workflow runs of a --fan-out and calls
the listings and counts of the public API. Every statement of every session
is logged with the plan it ran (auto_explain, actual row counts): a
prepared statement's runs after its fifth are those of its generic plan
when the server keeps one.

Prints each statement text whose plan has a node that read, sorted or
filtered out more than --rows rows, with its runs, its slowest time and
those nodes. A count or a sweep that must see every row of a kind shows
too: judge each by what it has to read. Tables the run itself fills from
empty (job_errors, task_metrics: the worker fails the Running jobs of the
worker it finds gone) have no statistics of their rows until autovacuum's
first analyze (up to its naptime, a minute by default, past the run's end),
and their reads show as scans meanwhile.

  pg_plans.py --pg-url URL [--pending N] [--running R] [--archived A]
              [--dead D] [--fan-out F] [--batch B] [--seconds S] [--rows K] [--no-analyze]
              [--keep] [--log FILE]

Needs psql on PATH and the server's log file (--log; default: the test
servers' one, from TARVEL_PG_DATA).
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import time
import uuid
from urllib.parse import urlsplit, urlunsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from py_stores import psql  # noqa: E402

# The worker process's script; this process loads it too, for the queue's
# tasks and workflow.
WORKER = textwrap.dedent("""
    import os
    from tarvel import Queue
    q = Queue(db_url=os.environ["PG_PLANS_URL"], schema=os.environ["PG_PLANS_SCHEMA"],
              scheduler_batch_size=int(os.environ.get("PG_PLANS_BATCH", "1")),
              scheduler_reap_interval=1, scheduler_cleanup_interval=1)

    @q.task("noop")
    def noop(*a, **k):
        return None

    @q.task("items")
    def items(n):
        return list(range(n))

    flow = q.workflow("fan")
    flow.step("items", items, args=(int(os.environ.get("PG_PLANS_FAN_OUT", "1000")),))
    flow.fan_out("each", noop, over="items")
    flow.step("last", noop, after=["each"])

    if __name__ == "__main__":
        q.run_worker()
""")


def with_database(url, name):
    parts = urlsplit(url)
    return urlunsplit(parts._replace(path="/" + name))


def populate(url, schema, pending, running, archived, dead, analyze):
    from tarvel import Queue
    q = Queue(db_url=url, schema=schema)

    @q.task("noop")
    def noop(*a, **k):
        return None

    import cloudpickle
    started = time.monotonic()
    total = pending + running + archived
    for start in range(0, total, 1000):
        n = min(1000, total - start)
        q.native.enqueue_batch(["noop"] * n, [cloudpickle.dumps(((start + i,), {})) for i in range(n)])
    s = f'"{schema}"'
    # A job a millisecond, in enqueue order, ending now.
    psql(url, f"UPDATE {s}.jobs j SET created_at = {int(time.time() * 1000)} - {total} + o.n, "
              f"scheduled_at = {int(time.time() * 1000)} - {total} + o.n "
              f"FROM (SELECT id, row_number() OVER (ORDER BY id) AS n FROM {s}.jobs) o WHERE o.id = j.id")
    cols = psql(url, "SELECT string_agg(quote_ident(a.column_name), ',') FROM information_schema.columns a "
                     "JOIN information_schema.columns b ON b.table_schema = a.table_schema "
                     "AND b.column_name = a.column_name AND b.table_name = 'archived_jobs' "
                     f"WHERE a.table_schema = '{schema}' AND a.table_name = 'jobs'")
    now_ms = int(time.time() * 1000)
    psql(url,
         f"WITH moved AS (DELETE FROM {s}.jobs WHERE id IN (SELECT id FROM {s}.jobs ORDER BY id LIMIT {archived}) "
         f"RETURNING *) INSERT INTO {s}.archived_jobs ({cols}) SELECT {cols.replace('status', '2')} FROM moved",
         f"UPDATE {s}.archived_jobs SET completed_at = created_at + 1000",
         f"UPDATE {s}.jobs SET status = 1, started_at = {now_ms}, "
         f"queue = 'busy' WHERE id IN (SELECT id FROM {s}.jobs ORDER BY id LIMIT {running})",
         f"INSERT INTO {s}.execution_claims (job_id, worker_id, claimed_at) "
         f"SELECT id, 'busy-worker', {now_ms} FROM {s}.jobs WHERE status = 1")
    # Dead jobs and dependency rows of the archived ones.
    psql(url,
         f"INSERT INTO {s}.dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at) "
         f"SELECT 'd' || id, id, queue, task_name, payload, 3, {now_ms} - row_number() OVER (ORDER BY id) "
         f"FROM {s}.archived_jobs "
         f"ORDER BY id LIMIT {dead}",
         f"INSERT INTO {s}.job_dependencies (id, job_id, depends_on_job_id) "
         f"SELECT 'p' || id, id, id FROM {s}.archived_jobs ORDER BY id DESC LIMIT {dead}")
    if analyze:
        psql(url, "VACUUM ANALYZE")
    else:
        # The window before autovacuum first analyzes a table that filled
        # (a new store, or a queue that swung from empty to full), kept open.
        for table in ("jobs", "archived_jobs", "dead_letter", "job_dependencies", "execution_claims"):
            psql(url, f"ALTER TABLE {s}.{table} SET (autovacuum_enabled = false)")
    return time.monotonic() - started


def api_calls(url, schema, seconds, script):
    """What a user's process does meanwhile: reads, listings, cancels, workflows."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("pg_plans_tasks", script)
    tasks = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tasks)
    q, flow = tasks.q, tasks.flow
    runs = [flow.submit() for _ in range(3)]
    ids = psql(url, f'SELECT id FROM "{schema}".jobs WHERE status = 0 ORDER BY id DESC LIMIT 50').split()
    running = psql(url, f'SELECT id FROM "{schema}".jobs WHERE status = 1 LIMIT 50').split()
    failed = set()
    # The listings and reads the public API offers, first page each.
    listings = [
        lambda j: q.list_jobs(status="running", limit=20),
        lambda j: q.list_jobs(status="pending", limit=20),
        lambda j: q.list_jobs(status="running", queue="busy", limit=20),
        lambda j: q.list_jobs(status="pending", task_name="noop", limit=20),
        lambda j: q.list_jobs(limit=20),
        lambda j: q.list_jobs_after(status="running", limit=20),
        lambda j: q.list_jobs_after(status="pending", limit=20),
        lambda j: q.list_jobs_filtered(status="pending", created_after=0, limit=20),
        lambda j: q.list_archived(limit=20),
        lambda j: q.stats(),
        lambda j: q.stats_by_queue("default"),
        lambda j: q.stats_all_queues(),
        lambda j: q.dead_letters(limit=20),
        lambda j: q.dead_letters_by_task("noop", limit=20),
        lambda j: q.workflow_runs(limit=20),
        lambda j: q.get_metrics(task_name="noop"),
        lambda j: q.query_task_logs(task_name="noop"),
        lambda j: q.list_workers(),
        lambda j: q.topic_backlog_stats(),
        lambda j: q.get_job_errors(j),
        lambda j: q.get_dependencies(j),
        lambda j: q.get_dependents(j),
        lambda j: q.get_replay_history(j),
    ]
    deadline = time.monotonic() + seconds
    native = q.native
    while time.monotonic() < deadline:
        for i in ids[:20] + running[:20]:
            native.get_job(i)
        some = ids[0] if ids else ""
        for call in listings:
            try:
                call(some)
            except Exception as e:  # a listing this store refuses is reported, not fatal
                failed.add(f"{e.__class__.__name__}: {e}"[:120])
        for i in ids[:5]:
            try:
                q.cancel_job(i)
            except Exception:
                pass
        ids = ids[5:] or ids
        for run in runs:
            q.workflow_status(run).node_statuses()
    for f in sorted(failed):
        print(f"call failed: {f}")
        time.sleep(0.05)


FLAG = re.compile(r"(Seq Scan on \S+|Sort  \(|Rows Removed by (?:Filter|Index Recheck): (\d+)|"
                  r"actual time=\S+ rows=(\d+))")


def scan(log, rows):
    """Plans from the log: text -> (runs, slowest ms, offending lines)."""
    found = collections.OrderedDict()
    entries = re.split(r"\n(?=\S.*LOG:  duration: )", log)
    for e in entries:
        m = re.search(r"duration: ([\d.]+) ms  plan:\n\s*Query Text: (.*?)\n(.*)", e, re.S)
        if not m:
            continue
        ms, text, plan = float(m.group(1)), m.group(2).strip(), m.group(3)
        bad = []
        lines = plan.splitlines()
        for k, line in enumerate(lines):
            big = re.search(r"actual (?:time=\S+ )?rows=(\d+)", line)
            removed = re.search(r"Rows Removed by (?:Filter|Index Recheck): (\d+)", line)
            if removed and int(removed.group(1)) > rows:
                node = next((lines[j] for j in range(k - 1, -1, -1) if "(cost=" in lines[j]), "")
                conds = [lines[j].strip() for j in range(lines.index(node) + 1 if node else 0, k)]
                bad.append(" / ".join([node.strip().lstrip("-> ")] + conds + [line.strip()]))
            elif big and int(big.group(1)) > rows and re.search(r"Seq Scan|Sort|Bitmap Heap|Index Scan", line):
                bad.append(line.strip())
        if bad:
            runs, slowest, most, lines_seen = found.get(text, (0, 0.0, 0, set()))
            rows_read = max(int(n) for b in bad for n in re.findall(r"(?:rows=|Filter: |Recheck: )(\d+)", b))
            shapes = {re.sub(r"(?:rows=|Filter: |Recheck: )\d+", "", re.sub(r"\(cost.*?\)\s*", "", b)) for b in bad}
            found[text] = (runs + 1, max(slowest, ms), max(most, rows_read), lines_seen | shapes)
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pg-url", default=os.environ.get("TARVEL_TEST_PG_URL"))
    ap.add_argument("--pending", type=int, default=50000)
    ap.add_argument("--running", type=int, default=3000)
    ap.add_argument("--archived", type=int, default=100000)
    ap.add_argument("--fan-out", type=int, default=1000, help="children of each of the three workflow runs")
    ap.add_argument("--dead", type=int, default=20000, help="dead-letter rows, and dependency rows")
    ap.add_argument("--no-analyze", action="store_true",
                    help="no statistics: the tables as they are before autovacuum first analyzes them")
    ap.add_argument("--batch", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--keep", action="store_true", help="keep the database (its URL is printed)")
    ap.add_argument("--log", default=os.path.join(os.path.dirname(os.environ.get("TARVEL_PG_DATA", ".")), "server.log"),
                    help="the server's log file (default: the test servers' one)")
    opt = ap.parse_args()
    os.environ["PG_PLANS_FAN_OUT"] = str(opt.fan_out)
    if not opt.pg_url:
        sys.exit("--pg-url or TARVEL_TEST_PG_URL is needed")
    db = f"plans_{uuid.uuid4().hex[:8]}"
    psql(opt.pg_url, f"CREATE DATABASE {db}")
    url = with_database(opt.pg_url, db)
    schema = "tarvel"
    worker = None
    try:
        took = populate(url, schema, opt.pending, opt.running, opt.archived, opt.dead, not opt.no_analyze)
        print(f"store: {opt.pending} pending, {opt.running} running, {opt.archived} archived, "
              f"{opt.dead} dead and dependency rows ({took:.1f} s)")
        psql(opt.pg_url, f"ALTER DATABASE {db} SET session_preload_libraries = 'auto_explain'",
             f"ALTER DATABASE {db} SET auto_explain.log_min_duration = 0",
             f"ALTER DATABASE {db} SET auto_explain.log_analyze = on",
             f"ALTER DATABASE {db} SET auto_explain.log_timing = off")
        logpath = opt.log
        start = os.path.getsize(logpath)
        script = os.path.join(tempfile.mkdtemp(), "worker.py")
        with open(script, "w") as f:
            f.write(WORKER)
        os.environ.update(PG_PLANS_URL=url, PG_PLANS_SCHEMA=schema, PG_PLANS_BATCH=str(opt.batch))
        worker = subprocess.Popen([sys.executable, script])
        api_calls(url, schema, opt.seconds, script)
        worker.terminate()
        worker.wait()
        worker = None
        with open(logpath, errors="replace") as f:
            f.seek(start)
            found = scan(f.read(), opt.rows)
        print(f"load average {os.getloadavg()}; batch {opt.batch}; statements whose plan read or sorted > {opt.rows} rows: {len(found)}")
        for text, (runs, slowest, most, bad) in found.items():
            print(f"\n{runs} runs, slowest {slowest:.2f} ms, up to {most} rows: {text}")
            for b in sorted(bad):
                print(f"    {b}")
    finally:
        if worker:
            worker.kill()
            worker.wait()
        if opt.keep:
            print(f"kept: {url}")
        else:
            psql(opt.pg_url, f"DROP DATABASE IF EXISTS {db} WITH (FORCE)")


if __name__ == "__main__":
    main()
