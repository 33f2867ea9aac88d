import pytest


@pytest.fixture
def sender(hooks):
    yield hooks.result_channel(2)
    hooks.result_channel_close()


def test_reports_queue_until_full_and_are_dropped_once_closed(hooks, sender):
    assert sender.try_report_success("j1", "t", None, 5) is True
    assert sender.try_report_success("j2", "t", b"", 6) is True
    assert sender.try_report_cancelled("j3", "t", 7) is False  # full: nothing queued
    assert hooks.result_channel_take() == [("success", "j1", "t", None, 5), ("success", "j2", "t", b"", 6)]

    assert sender.try_report_failure("j4", "t", "boom", 2, 3, 8, False) is True
    assert sender.try_report_slept("j5", "t", -1, 9) is True
    assert hooks.result_channel_take() == [("failure", "j4", "t", "boom", 2, 3, 8, False, False),
                                           ("slept", "j5", "t", -1, 9)]

    hooks.result_channel_close()
    assert sender.try_report_cancelled("j6", "t", 1) is True  # nobody reads it: do not retry


@pytest.mark.parametrize("result, stored", [
    (bytearray(b"ab"), b"ab"), ([0, 255], b"\x00\xff"), ((1,), b"\x01"), (b"", b""), (None, None)])
def test_result_forms(hooks, sender, result, stored):
    assert sender.try_report_success(job_id="j", task_name="t", result=result, wall_time_ns=0)
    assert hooks.result_channel_take()[0][3] == stored


@pytest.mark.parametrize("call, error", [
    (lambda s: s.try_report_success("j", "t", "text", 1), TypeError),
    (lambda s: s.try_report_success("j", "t", [256], 1), OverflowError),
    (lambda s: s.try_report_failure("j", "t", "e", 2**31, 3, 1, True), OverflowError),
    (lambda s: s.try_report_failure("j", "t", "e", 0, 3, 1, 1), TypeError),
    (lambda s: s.try_report_slept("j", "t", 2**63, 1), OverflowError),
    (lambda s: s.try_report_cancelled("j", "t"), TypeError),
    (lambda s: s.try_report_cancelled("j", 5, 1), TypeError),
    (lambda s: s.try_report_success("j", "t", None, 1, permit=object()), TypeError),
])
def test_refused_arguments_queue_nothing(hooks, sender, call, error):
    with pytest.raises(error):
        call(sender)
    assert hooks.result_channel_take() == []


def test_sender_surface(sender):
    cls = type(sender)
    assert [m for m in dir(cls) if not m.startswith("_")] == [
        "try_report_cancelled", "try_report_failure", "try_report_slept", "try_report_success"]
    assert cls.try_report_failure.__text_signature__ == (
        "($self, job_id, task_name, error, retry_count, max_retries, wall_time_ns, should_retry, permit=None)")
    assert cls.try_report_success.__doc__.startswith("Report a successful task execution.")
    assert cls.try_report_slept.__doc__.startswith("Report an attempt that ended in a `step.sleep`.")
    with pytest.raises(TypeError):
        cls()


def test_job_permit_comes_back_once_by_release_or_collection(hooks):
    start = hooks.permits_available()
    permit = hooks.job_permit()
    assert hooks.permits_available() == start - 1
    assert permit.release() is None
    permit.release()  # a second release gives nothing more back
    assert hooks.permits_available() == start
    del permit
    assert hooks.permits_available() == start

    held = hooks.job_permit()
    del held  # collected without a release
    assert hooks.permits_available() == start
    assert type(hooks.job_permit()).release.__doc__ == (
        "Give the slot back now rather than waiting for the frame to be collected.")


def test_a_report_takes_the_permit_of_its_slot(hooks, sender):
    permit = hooks.job_permit()
    assert sender.try_report_success("j", "t", None, 1, permit=permit) is True
    assert sender.try_report_cancelled("k", "t", 2, permit) is True
    assert [r[:2] for r in hooks.result_channel_take()] == [("success", "j"), ("cancelled", "k")]
    permit.release()
