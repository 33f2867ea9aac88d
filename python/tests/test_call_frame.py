"""Argument splitting, conversion errors and borrows, as the host sees them."""

import sys

import pytest

from tarvel import _tarvel
from tarvel.steps.errors import StepError

derive = _tarvel.derive_step_key


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda h: derive("a", None, 0, 1),
            "derive_step_key() takes from 1 to 3 positional arguments but 4 were given",
        ),
        (
            lambda h: _tarvel.PyTaskConfig(*range(19)),
            "PyTaskConfig.__new__() takes from 1 to 18 positional arguments but 19 were given",
        ),
        (
            lambda h: h.hold_borrow(1, 2, 3, 4),
            "hold_borrow() takes 3 positional arguments but 4 were given",
        ),
        (
            lambda h: derive("a", bogus=1),
            "derive_step_key() got an unexpected keyword argument 'bogus'",
        ),
        (
            lambda h: derive("a", name="b"),
            "derive_step_key() got multiple values for argument 'name'",
        ),
        (
            lambda h: derive(),
            "derive_step_key() missing 1 required positional argument: 'name'",
        ),
        (
            lambda h: h.hold_borrow(None),
            "hold_borrow() missing 2 required positional arguments: 'exclusive' and 'callback'",
        ),
        (
            lambda h: h.hold_borrow(),
            "hold_borrow() missing 3 required positional arguments: "
            "'obj', 'exclusive', and 'callback'",
        ),
        (
            lambda h: _tarvel.PyTaskConfig(queue="q"),
            "PyTaskConfig.__new__() missing 1 required positional argument: 'name'",
        ),
        # The checks run in a fixed order: count, then keywords, then missing.
        (
            lambda h: derive(1, 2, 3, 4, bogus=1),
            "derive_step_key() takes from 1 to 3 positional arguments but 4 were given",
        ),
        (
            lambda h: derive(bogus=1),
            "derive_step_key() got an unexpected keyword argument 'bogus'",
        ),
        (
            lambda h: _tarvel.PyTaskConfig("t", name="u", bogus=1),
            "PyTaskConfig.__new__() got multiple values for argument 'name'",
        ),
    ],
)
def test_argument_errors(hooks, call, message):
    with pytest.raises(TypeError) as info:
        call(hooks)
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize(
    "kwargs, error, message, param",
    [
        ({"name": 1}, TypeError, "'int' object is not an instance of 'str'", "name"),
        ({"name": None}, TypeError, "'None' is not an instance of 'str'", "name"),
        ({"name": "a", "key": b"k"}, TypeError, "'bytes' object is not an instance of 'str'", "key"),
        (
            {"name": "a", "occurrence": 2**32},
            OverflowError,
            "out of range integral type conversion attempted",
            "occurrence",
        ),
        (
            {"name": "a", "occurrence": -1},
            OverflowError,
            "out of range integral type conversion attempted",
            "occurrence",
        ),
        # Beyond 64 bits the host's own conversion error surfaces.
        ({"name": "a", "occurrence": 2**64}, OverflowError, None, "occurrence"),
        (
            {"name": "a", "occurrence": 1.5},
            TypeError,
            "'float' object cannot be interpreted as an integer",
            "occurrence",
        ),
        # The first failing argument, in parameter order, is the one reported.
        ({"name": 1, "occurrence": -1}, TypeError, "'int' object is not an instance of 'str'", "name"),
    ],
)
def test_conversion_errors_carry_the_parameter_note(kwargs, error, message, param):
    with pytest.raises(error) as info:
        derive(**kwargs)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_index_objects_convert_as_integers():
    class Three:
        def __index__(self):
            return 3

    assert derive("fetch", occurrence=Three()) == "fetch#3"
    assert derive("fetch", occurrence=True) == "fetch#1"


def test_a_step_refusal_is_a_step_error_not_an_argument_error():
    with pytest.raises(StepError) as info:
        derive("a#b")
    assert type(info.value) is StepError
    assert info.value.should_retry is False
    assert not getattr(info.value, "__notes__", None)


def test_borrow_conflicts(hooks):
    config = _tarvel.PyTaskConfig("t")

    def set_name():
        config.name = "changed"

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        hooks.hold_borrow(config, False, set_name)
    assert config.name == "t"

    # Shared borrows stack: reads go on while another shared borrow is held.
    assert hooks.hold_borrow(config, False, lambda: config.name) == "t"

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        hooks.hold_borrow(config, True, lambda: config.name)

    # The flag is back to free after each call, failed or not.
    config.name = "u"
    assert config.name == "u"


def test_setters_convert_before_borrowing(hooks):
    config = _tarvel.PyTaskConfig("t")

    def set_bad():
        config.max_retries = "not a number"

    # A setter converts first, then borrows: the conversion error wins.
    with pytest.raises(TypeError) as info:
        hooks.hold_borrow(config, False, set_bad)
    assert info.value.__notes__ == ["while processing 'max_retries'"]



def test_failures_become_host_exceptions(hooks):
    with pytest.raises(RuntimeError) as info:
        hooks.fail("queue", "database is locked")
    assert type(info.value) is RuntimeError
    assert str(info.value) == "storage error: database is locked"

    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        hooks.fail("host", "limit must be non-negative")

    # An internal invariant failure is not an Exception: ordinary handlers
    # do not swallow it, and the process keeps running.
    with pytest.raises(BaseException) as info:
        hooks.fail("panic", "slot table out of order")
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "slot table out of order"
    assert _tarvel.reserved_setting_prefixes()


def test_references_dropped_without_the_lock_are_released_at_the_next_frame(hooks):
    obj = object()
    before = sys.getrefcount(obj)
    hooks.drop_on_native_thread(obj)
    assert sys.getrefcount(obj) == before + 1
    _tarvel.reserved_setting_prefixes()
    assert sys.getrefcount(obj) == before
