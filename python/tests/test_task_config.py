import collections.abc
import inspect
import math

import pytest

from tarvel._tarvel import PyTaskConfig

DEFAULTS = {
    "name": "send_email",
    "max_retries": 3,
    "retry_backoff": 1.0,
    "timeout": 300,
    "priority": 0,
    "rate_limit": None,
    "queue": "default",
    "circuit_breaker_threshold": None,
    "circuit_breaker_window": None,
    "circuit_breaker_cooldown": None,
    "retry_delays": None,
    "max_retry_delay": None,
    "max_concurrent": None,
    "circuit_breaker_half_open_probes": None,
    "circuit_breaker_half_open_success_rate": None,
    "max_in_flight_per_task": None,
    "retry_budget": None,
    "on_excess": None,
}

# One value per field that differs from its default; stored as given, with no
# checks of meaning (negative numbers, empty texts, unknown rate texts).
VALUES = {
    "name": "",
    "max_retries": -1,
    "retry_backoff": 0.25,
    "timeout": 2**31,
    "priority": -7,
    "rate_limit": "not a rate",
    "queue": "emails",
    "circuit_breaker_threshold": 5,
    "circuit_breaker_window": 2**40,
    "circuit_breaker_cooldown": -30,
    "retry_delays": [],
    "max_retry_delay": 60,
    "max_concurrent": 0,
    "circuit_breaker_half_open_probes": 2,
    "circuit_breaker_half_open_success_rate": 1.5,
    "max_in_flight_per_task": -3,
    "retry_budget": "10/m",
    "on_excess": "explode",
}


def test_defaults_and_signature():
    config = PyTaskConfig("send_email")
    assert {field: getattr(config, field) for field in DEFAULTS} == DEFAULTS
    assert list(inspect.signature(PyTaskConfig).parameters) == list(DEFAULTS)
    assert inspect.signature(PyTaskConfig).parameters["queue"].default is Ellipsis


def test_every_field_by_keyword_by_position_and_by_setter():
    by_keyword = PyTaskConfig(**VALUES)
    by_position = PyTaskConfig(*VALUES.values())
    by_setter = PyTaskConfig("x")
    for field, value in VALUES.items():
        setattr(by_setter, field, value)
    for config in (by_keyword, by_position, by_setter):
        assert {field: getattr(config, field) for field in VALUES} == VALUES


def test_numbers_convert_to_the_field_types():
    config = PyTaskConfig("t", retry_backoff=2, retry_delays=(1, 2.5), max_retries=True)
    assert config.retry_backoff == 2.0 and type(config.retry_backoff) is float
    assert config.retry_delays == [1.0, 2.5]
    assert all(type(d) is float for d in config.retry_delays)
    assert config.max_retries == 1 and type(config.max_retries) is int
    config.circuit_breaker_half_open_success_rate = float("nan")
    assert math.isnan(config.circuit_breaker_half_open_success_rate)


def test_delay_list_reads_are_fresh_copies():
    config = PyTaskConfig("t", retry_delays=[1, 2])
    first = config.retry_delays
    first.append(99.0)
    assert config.retry_delays == [1.0, 2.0]
    assert config.retry_delays is not config.retry_delays


@pytest.mark.parametrize(
    "kwargs, error, message, param",
    [
        ({"retry_delays": "12"}, TypeError, "Can't extract `str` to `Vec`", "retry_delays"),
        ({"retry_delays": 5}, TypeError, "'int' object is not an instance of 'Sequence'", "retry_delays"),
        ({"retry_delays": {1.0}}, TypeError, "'set' object is not an instance of 'Sequence'", "retry_delays"),
        ({"retry_delays": [1, "x"]}, TypeError, "must be real number, not str", "retry_delays"),
        ({"max_retries": 2**31}, OverflowError, "out of range integral type conversion attempted", "max_retries"),
        ({"priority": -(2**31) - 1}, OverflowError, "out of range integral type conversion attempted", "priority"),
        ({"max_concurrent": 2**31}, OverflowError, "out of range integral type conversion attempted", "max_concurrent"),
        ({"timeout": 2**63}, OverflowError, None, "timeout"),
        ({"max_retries": None}, TypeError, "'NoneType' object cannot be interpreted as an integer", "max_retries"),
        ({"retry_backoff": None}, TypeError, "must be real number, not NoneType", "retry_backoff"),
        ({"queue": None}, TypeError, "'None' is not an instance of 'str'", "queue"),
        ({"rate_limit": 100}, TypeError, "'int' object is not an instance of 'str'", "rate_limit"),
    ],
)
def test_conversion_refusals(kwargs, error, message, param):
    with pytest.raises(error) as info:
        PyTaskConfig("t", **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_integer_limits():
    config = PyTaskConfig("t", max_retries=2**31 - 1, priority=-(2**31), timeout=2**63 - 1)
    assert (config.max_retries, config.priority, config.timeout) == (2**31 - 1, -(2**31), 2**63 - 1)


def test_sequences_other_than_lists_are_accepted():
    class Delays(collections.abc.Sequence):
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return i + 0.5

    assert PyTaskConfig("t", retry_delays=Delays()).retry_delays == [0.5, 1.5]
    assert PyTaskConfig("t", retry_delays=range(3)).retry_delays == [0.0, 1.0, 2.0]


def test_setters_clear_optionals_and_keep_the_old_value_on_failure():
    config = PyTaskConfig("t", rate_limit="100/m", retry_delays=[1.0])
    config.rate_limit = None
    config.retry_delays = None
    assert config.rate_limit is None and config.retry_delays is None

    with pytest.raises(TypeError) as info:
        config.name = None
    assert str(info.value) == "'None' is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'name'"]
    assert config.name == "t"

    with pytest.raises(OverflowError):
        config.max_retries = 2**31
    assert config.max_retries == 3

    with pytest.raises(AttributeError, match="can't delete attribute"):
        del config.queue
    assert config.queue == "default"
