import inspect

import pytest

from tarvel import _tarvel

REGISTERED = [
    "_init_rust_logging",
    "reserved_setting_prefixes",
    "WORKER_PROTOCOL_VERSION",
    "CAP_STEPS",
    "CAP_LEASE",
    "PyQueue",
    "PyJob",
    "PyTaskConfig",
    "StepSession",
    "StepDecision",
    "StepSleepOutcome",
    "WorkerSteps",
    "AttachedSteps",
    "derive_step_key",
    "Executor",
    "PyResultSender",
    "PyJobPermit",
    "PyWorkflowBuilder",
    "PyWorkflowHandle",
    "PyWorkflowRunStatus",
    "PyWorkflowRun",
    "PyWorkflowRunNode",
]

CLASS_MODULES = {
    "PyWorkflowRun": "builtins",
    "PyWorkflowHandle": "builtins",
    "PyWorkflowBuilder": "builtins",
    "PyWorkflowRunNode": "builtins",
    "PyWorkflowRunStatus": "builtins",
    "WorkerSteps": "tarvel._tarvel",
    "AttachedSteps": "tarvel._tarvel",
    "PyJob": "builtins",
    "StepSleepOutcome": "tarvel._tarvel",
    "StepSession": "tarvel._tarvel",
    "StepDecision": "tarvel._tarvel",
    "Executor": "tarvel._tarvel",
    "PyQueue": "builtins",
    "PyTaskConfig": "builtins",
    "PyResultSender": "builtins",
    "PyJobPermit": "builtins",
}

# Classes the host may never instantiate: their objects come from native code.
NATIVE_ONLY = [
    "PyWorkflowRun",
    "PyWorkflowHandle",
    "PyWorkflowRunNode",
    "PyWorkflowRunStatus",
    "WorkerSteps",
    "PyJob",
    "StepSleepOutcome",
    "StepSession",
    "StepDecision",
    "PyResultSender",
    "PyJobPermit",
]


def test_registered_names_in_order():
    assert _tarvel.__all__ == REGISTERED
    assert all(hasattr(_tarvel, name) for name in REGISTERED)
    assert _tarvel.__name__ == "tarvel._tarvel"
    assert _tarvel.__doc__ == ""


def test_constants():
    assert _tarvel.WORKER_PROTOCOL_VERSION == 1
    assert type(_tarvel.WORKER_PROTOCOL_VERSION) is int
    assert _tarvel.CAP_STEPS == "steps"
    assert _tarvel.CAP_LEASE == "lease"


def test_reserved_setting_prefixes_is_a_fresh_list():
    first = _tarvel.reserved_setting_prefixes()
    assert first == [
        "auth:",
        "contract:",
        "middleware:disabled:",
        "retention:",
        "tarvel.webhooks",
        "webhook:",
        "webhooks:",
    ]
    first.clear()
    assert len(_tarvel.reserved_setting_prefixes()) == 7


def test_module_function_docs_and_arity():
    assert _tarvel.reserved_setting_prefixes.__doc__ == (
        "Settings-key prefixes the dashboard's generic KV surface must hide. Sourced\n"
        "from the core so every shell hides the same keys."
    )
    assert str(inspect.signature(_tarvel.derive_step_key)) == "(name, key=None, occurrence=0)"
    assert _tarvel.derive_step_key.__doc__.startswith(
        "Derive a step's identity under the core's rules, without a session."
    )
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        _tarvel.reserved_setting_prefixes(1)


def test_executing_the_module_again_reuses_the_classes():
    import importlib.util

    spec = importlib.util.spec_from_file_location("tarvel._tarvel", _tarvel.__file__)
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _tarvel
    assert again.__all__ == REGISTERED
    assert again.PyJob is _tarvel.PyJob


def test_other_interpreters_are_refused():
    # The type objects are process-wide, so only the main interpreter may
    # hold the module.
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError) as err:
            interpreters.run_string(interp, "import tarvel._tarvel")
        assert "ImportError" in str(err.value)
        assert "module tarvel._tarvel does not support loading in subinterpreters" in str(err.value)
    finally:
        interpreters.destroy(interp)


@pytest.mark.parametrize("name", sorted(CLASS_MODULES))
def test_class_module_and_no_subclassing(name):
    cls = getattr(_tarvel, name)
    assert cls.__module__ == CLASS_MODULES[name]
    assert cls.__qualname__ == name
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", NATIVE_ONLY)
def test_native_only_classes_refuse_instantiation(name):
    with pytest.raises(TypeError, match=f"cannot create '{CLASS_MODULES[name]}.{name}' instances"):
        getattr(_tarvel, name)()


def test_class_docs():
    assert _tarvel.PyJob.__doc__.startswith("Python-visible handle to a queued job.")
    assert _tarvel.StepSession.__doc__ == "One attempt's durable steps."
    assert _tarvel.PyTaskConfig.__doc__.startswith("Task configuration exposed to Python.")
    assert _tarvel.PyTaskConfig.__text_signature__.startswith("(name, max_retries=3,")


def test_instances_take_no_new_attributes(hooks):
    config = _tarvel.PyTaskConfig("t")
    with pytest.raises(AttributeError):
        config.colour = "red"
    job = hooks.make_job({"id": "j"})
    with pytest.raises(AttributeError):
        job.colour = "red"
    assert not hasattr(config, "__dict__")
