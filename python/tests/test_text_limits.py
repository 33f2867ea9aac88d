"""The texts a store can keep: names and keys up to their byte limits, no NUL
character anywhere, refused alike on every store before it is asked; lookups
of ids no job can have; messages that carry such texts whole."""
import uuid

import pytest

from tarvel._tarvel import PyQueue

NAME, KEY, ID = 255, 1024, 255
DEBOUNCE = {"debounce_window_ms": 1000, "debounce_max_wait_ms": 1000}


def at_limit(limit):
    """A text of exactly `limit` UTF-8 bytes, counted in bytes, not characters."""
    return "é" * (limit // 2) + "x" * (limit % 2)


# (argument as the message names it, its limit, the call that stores text t
# and returns the job, the job field that holds it)
BOUNDED = [
    ("task_name", NAME, lambda q, t: q.enqueue(t, b""), "task_name"),
    ("queue", NAME, lambda q, t: q.enqueue("t", b"", queue=t), "queue"),
    ("unique_key", KEY, lambda q, t: q.enqueue("t", b"", unique_key=t), "unique_key"),
    ("debounce_key", KEY, lambda q, t: q.enqueue("t", b"", debounce_key=t, **DEBOUNCE), "debounce_key"),
    ("task_names[1]", NAME, lambda q, t: q.enqueue_batch(["t", t], [b"", b""])[1], "task_name"),
    ("queues[1]", NAME, lambda q, t: q.enqueue_batch(["t", "t"], [b"", b""], queues=["q", t])[1], "queue"),
    ("unique_keys[0]", KEY, lambda q, t: q.enqueue_batch(["t"], [b""], unique_keys=[t])[0], "unique_key"),
]
# Not indexed: any length, but no NUL.
UNBOUNDED = [
    ("metadata", lambda q, t: q.enqueue("t", b"", metadata=t), "metadata"),
    ("notes", lambda q, t: q.enqueue("t", b"", notes=t), "notes"),
    ("metadata_list[0]", lambda q, t: q.enqueue_batch(["t"], [b""], metadata_list=[t])[0], "metadata"),
    ("notes_list[0]", lambda q, t: q.enqueue_batch(["t"], [b""], notes_list=[t])[0], "notes"),
]


@pytest.mark.parametrize("argument,limit,call,column", BOUNDED, ids=[c[0] for c in BOUNDED])
def test_names_and_keys_up_to_their_limit(store, argument, limit, call, column):
    q = store.open()
    text = at_limit(limit)
    assert store.job_fields(call(q, text).id, column) == (text,)
    before = store.count_jobs()
    refused = [
        (text + "x", f"{argument} must be at most {limit} bytes (got {limit + 1})"),
        ("é" * limit, f"{argument} must be at most {limit} bytes (got {2 * limit})"),
        ("a\x00b", f"{argument} must not contain a NUL character"),
        ("\x00", f"{argument} must not contain a NUL character"),
    ]
    for value, message in refused:
        with pytest.raises(ValueError) as err:
            call(q, value)
        assert str(err.value) == message
    assert store.count_jobs() == before


@pytest.mark.parametrize("argument,call,column", UNBOUNDED, ids=[c[0] for c in UNBOUNDED])
def test_metadata_and_notes_take_any_length_but_no_nul(store, argument, call, column):
    q = store.open()
    text = '{"k":"' + "é" * 100_000 + '"}'
    assert store.job_fields(call(q, text).id, column) == (text,)
    with pytest.raises(ValueError) as err:
        call(q, '{"k":"\x00"}')
    assert str(err.value) == f"{argument} must not contain a NUL character"
    assert store.count_jobs() == 1


def test_dependency_ids(store):
    q = store.open()
    # At the limit the id reaches the store, which knows no such job.
    with pytest.raises(RuntimeError) as err:
        q.enqueue("t", b"", depends_on=[at_limit(ID)])
    assert str(err.value) == "dependency not found: dependency not found or already dead/cancelled"
    parent = q.enqueue("t", b"")
    for ids, message in [
        ([parent.id, "x" * (ID + 1)], f"depends_on must be at most {ID} bytes (got {ID + 1})"),
        ([parent.id, parent.id + "\x00"], "depends_on must not contain a NUL character"),
    ]:
        with pytest.raises(ValueError) as err:
            q.enqueue("t", b"", depends_on=ids)
        assert str(err.value) == message
    assert store.count_jobs() == 1


def test_namespace_up_to_its_limit(store):
    text = at_limit(NAME)
    job = store.open(namespace=text).enqueue("t", b"")
    assert store.job_fields(job.id, "namespace") == (text,)
    for value, message in [
        (text + "x", f"namespace must be at most {NAME} bytes (got {NAME + 1})"),
        ("a\x00b", "namespace must not contain a NUL character"),
    ]:
        with pytest.raises(ValueError) as err:
            store.open(namespace=value)
        assert str(err.value) == message


def test_redis_refuses_the_same_texts_before_its_operations(redis_store):
    redis_url = redis_store.url
    q = PyQueue(backend="redis", db_url=redis_url)
    for argument, limit, call, _ in BOUNDED:
        with pytest.raises(ValueError) as err:
            call(q, at_limit(limit) + "x")
        assert str(err.value) == f"{argument} must be at most {limit} bytes (got {limit + 1})"
        with pytest.raises(ValueError) as err:
            call(q, "\x00")
        assert str(err.value) == f"{argument} must not contain a NUL character"
    with pytest.raises(ValueError) as err:
        PyQueue(backend="redis", db_url=redis_url, namespace="\x00")
    assert str(err.value) == "namespace must not contain a NUL character"


# ---- lookups of ids no job can have --------------------------------------------


def answers(q, job_id):
    """What each lookup answers for an id: a value, or the exception's class and text."""
    calls = {
        "get_job": lambda: q.get_job(job_id),
        "cancel_job": lambda: q.cancel_job(job_id),
        "request_cancel": lambda: q.request_cancel(job_id),
        "is_cancel_requested": lambda: q.is_cancel_requested(job_id),
        "get_dependencies": lambda: q.get_dependencies(job_id),
        "get_dependents": lambda: q.get_dependents(job_id),
        "update_progress": lambda: q.update_progress(job_id, 5),
        "requeue_job": lambda: q.requeue_job(job_id),
        "replay_job": lambda: q.replay_job(job_id),
    }
    out = {}
    for name, call in calls.items():
        try:
            out[name] = call()
        except Exception as err:  # noqa: BLE001 - the answer under test
            out[name] = (type(err).__name__, str(err).replace(job_id, "<id>"))
    return out


@pytest.mark.parametrize("job_id", ["x" * (ID + 1), "a\x00b", "\x00", str(uuid.uuid4()) + "\x00"],
                         ids=["too-long", "nul-inside", "nul-alone", "uuid-then-nul"])
def test_ids_no_job_can_have_are_not_found(store, job_id):
    q = store.open()
    q.enqueue("t", b"")
    unknown = answers(q, str(uuid.uuid4()))
    assert unknown["get_job"] is None
    assert unknown["update_progress"] == ("RuntimeError", "job not found: <id>")
    assert unknown["replay_job"] == ("ValueError", "Job not found: <id>")
    assert answers(q, job_id) == unknown
    assert store.count_jobs() == 1


# ---- messages carry NUL-bearing texts whole --------------------------------------


def test_messages_keep_every_character(store):
    q = store.open()
    cases = [
        (lambda: q.replay_job("a\x00b"), ValueError, "Job not found: a\x00b"),
        (lambda: q.update_progress("a\x00b", 1), RuntimeError, "job not found: a\x00b"),
        (lambda: q.get_job(**{"job_id\x00x": "a"}), TypeError,
         "PyQueue.get_job() got an unexpected keyword argument 'job_id\x00x'"),
        (lambda: store.open(retention={"a\x00b": 1}), ValueError, "unknown retention table 'a\x00b'"),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as err:
            call()
        assert str(err.value) == message


def test_open_refuses_nul_in_backend_path_and_url(tmp_path, monkeypatch, pg_url, redis_url):
    monkeypatch.chdir(tmp_path)
    cases = [
        ({"backend": "sqlite\x00x"}, "backend must not contain a NUL character"),
        ({"backend": "\x00"}, "backend must not contain a NUL character"),
        ({"db_path": "q\x00junk.db"}, "db_path must not contain a NUL character"),
        ({"backend": "postgres", "db_url": pg_url + "\x00x"}, "db_url must not contain a NUL character"),
        ({"backend": "redis", "db_url": redis_url + "\x00x"}, "db_url must not contain a NUL character"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as err:
            PyQueue(**kwargs)
        assert str(err.value) == message
    assert list(tmp_path.iterdir()) == []

