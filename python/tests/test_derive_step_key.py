import pytest

from tarvel._tarvel import derive_step_key
from tarvel.steps.errors import StepError


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("fetch",), {}, "fetch#0"),
        (("fetch",), {"occurrence": 3}, "fetch#3"),
        (("fetch", None, 4294967295), {}, "fetch#4294967295"),
        (("fetch", "a:b"), {}, "fetch:a:b"),
        (("fetch",), {"key": "a:b", "occurrence": 9}, "fetch:a:b"),
        (("fetch",), {"key": None, "occurrence": 2}, "fetch#2"),
        (("é" * 64,), {}, "é" * 64 + "#0"),
        (("s", "k" * 256), {}, "s:" + "k" * 256),
    ],
)
def test_keys(args, kwargs, expected):
    assert derive_step_key(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, message",
    [
        (("",), "a step name must not be empty"),
        (("fetch", ""), "step 'fetch' was given an empty key; omit the key to number it by occurrence"),
        (("a#b",), "step name 'a#b' contains '#', which separates a name from its key"),
        (("a:b",), "step name 'a:b' contains ':', which separates a name from its key"),
        (("a:b#c",), "step name 'a:b#c' contains '#', which separates a name from its key"),
        (("é" * 64 + "x",), "step name '" + "é" * 48 + "…' is 129 bytes, over the 128 byte limit"),
        (("s", "k" * 300), "key '" + "k" * 48 + "…' of step 's' is 300 bytes, over the 256 byte limit"),
        (("n" * 47 + "#",), "step name '" + "n" * 47 + "#' contains '#', which separates a name from its key"),
        (("n" * 48 + "#",), "step name '" + "n" * 48 + "…' contains '#', which separates a name from its key"),
    ],
)
def test_refusals_are_step_errors_without_retry(args, message):
    with pytest.raises(StepError) as info:
        derive_step_key(*args)
    assert type(info.value) is StepError
    assert str(info.value) == "config error: " + message
    assert info.value.should_retry is False
