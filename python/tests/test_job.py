import pytest

from tarvel._tarvel import PyJob

FIELDS = {
    "id": "0190a0b0-0000-7000-8000-000000000001",
    "queue": "emails",
    "task_name": "send",
    "payload": b"\x80\x04payload",
    "status": 2,
    "priority": -3,
    "created_at": 1_700_000_000_000,
    "scheduled_at": 1_700_000_000_500,
    "started_at": 1_700_000_001_000,
    "completed_at": 1_700_000_002_000,
    "retry_count": 1,
    "max_retries": 5,
    "result": b"\x00result",
    "error": "boom",
    "timeout_ms": 300_000,
    "unique_key": "u-1",
    "progress": 100,
    "metadata": '{"replayed_from":"x"}',
    "notes": '{"topic":"t"}',
    "namespace": "tenant-a",
}

ATTRIBUTES = [
    "id", "queue", "task_name", "priority", "retry_count", "max_retries", "created_at",
    "scheduled_at", "started_at", "completed_at", "error", "timeout_ms", "unique_key",
    "progress", "metadata", "notes", "namespace", "status", "payload_bytes", "result_bytes",
]


def test_attributes_read_back_as_stored(hooks):
    job = hooks.make_job(FIELDS)
    plain = {k: v for k, v in FIELDS.items() if k not in ("payload", "result", "status")}
    assert {name: getattr(job, name) for name in plain} == plain
    assert job.status == "complete"
    assert job.payload_bytes == FIELDS["payload"]
    assert job.result_bytes == FIELDS["result"]
    assert type(job.metadata) is str
    # Declared in this order, and nothing else is public.
    public = [name for name in vars(PyJob) if not name.startswith("_")]
    assert public == ATTRIBUTES


def test_a_fresh_job_reads_its_absent_fields_as_none(hooks):
    job = hooks.make_job({"id": "j", "task_name": "t"})
    assert job.status == "pending"
    assert job.retry_count == 0
    for name in ("started_at", "completed_at", "progress", "error", "unique_key", "metadata",
                 "notes", "namespace", "result_bytes"):
        assert getattr(job, name) is None, name
    assert job.payload_bytes == b""


def test_zero_length_result_is_empty_bytes_not_none(hooks):
    assert hooks.make_job({"result": b""}).result_bytes == b""


@pytest.mark.parametrize(
    "code, text",
    [(0, "pending"), (1, "running"), (2, "complete"), (3, "failed"), (4, "dead"),
     (5, "cancelled"), (6, "pending"), (-1, "pending")],
)
def test_status_texts(hooks, code, text):
    assert hooks.make_job({"status": code}).status == text


def test_repr_and_str(hooks):
    job = hooks.make_job({"id": "abc", "task_name": "send", "status": 4, "priority": -2})
    assert repr(job) == "PyJob(id=abc, task=send, status=dead, priority=-2)"
    assert str(job) == repr(job)


def test_attributes_are_read_only(hooks):
    job = hooks.make_job({"id": "abc"})
    for name in ATTRIBUTES:
        with pytest.raises(AttributeError):
            setattr(job, name, None)
    assert job.id == "abc"


def test_bytes_reads_are_copies(hooks):
    job = hooks.make_job({"payload": b"payload"})
    assert job.payload_bytes == job.payload_bytes
    assert job.payload_bytes is not job.payload_bytes


def test_attribute_docs():
    assert "(args, kwargs)" in PyJob.payload_bytes.__doc__
    assert "JSON" in PyJob.notes.__doc__
    assert PyJob.id.__doc__ is None
