"""What the host sees of every callable of the module: its signature and the
first line of its docstring, compared with a snapshot kept as test data.

The snapshot covers the module's functions, each class's own call signature
(its constructor, where the class shows one) and every callable in each
class's own namespace; attributes (getset descriptors) are not callables and
are left out. A change to a parameter's name, order or default shows up here,
so a default written in a parameter table cannot drift from the one the
method really applies without this test noticing.

Regenerate after an intended change with:
    python python/tests/test_signatures.py --write
"""
import inspect
import json
import pathlib
import sys

from tarvel import _tarvel

SNAPSHOT = pathlib.Path(__file__).parent / "data" / "signatures.json"


def _signature_text(obj):
    try:
        return str(inspect.signature(obj))
    except (TypeError, ValueError) as err:
        return f"{type(err).__name__}: {err}"


def _first_doc_line(obj):
    doc = obj.__doc__
    if not doc:
        return None
    return doc.splitlines()[0]


def _describe(obj):
    return {"signature": _signature_text(obj), "doc": _first_doc_line(obj)}


def live_table():
    """Qualified name -> {signature, doc} for every callable of the module."""
    table = {}
    for name in sorted(vars(_tarvel)):
        value = getattr(_tarvel, name)
        if isinstance(value, type):
            table[name] = _describe(value)
            for member_name, member in sorted(vars(value).items()):
                if member_name in ("__doc__", "__module__") or not callable(member):
                    continue
                table[f"{name}.{member_name}"] = _describe(getattr(value, member_name))
        elif callable(value):
            table[name] = _describe(value)
    return table


def test_signatures_match_the_snapshot():
    expected = json.loads(SNAPSHOT.read_text(encoding="utf-8"))
    live = live_table()
    assert sorted(live) == sorted(expected)
    for name, entry in expected.items():
        assert live[name] == entry, name


# A default is written twice in the binding: as text in the parameter table
# (what the signature shows) and as the initialiser the call really applies.
# Passing the shown defaults must therefore change nothing.


def _shown_defaults(obj, leave_out=()):
    return {
        name: p.default
        for name, p in inspect.signature(obj).parameters.items()
        if p.default is not inspect.Parameter.empty and name not in leave_out
    }


def test_shown_defaults_are_the_applied_ones(tmp_path):
    assert _tarvel.derive_step_key("n", **_shown_defaults(_tarvel.derive_step_key)) == (
        _tarvel.derive_step_key("n")
    )

    omitted = _tarvel.PyTaskConfig("t")
    # queue shows "...", not its value.
    for name, default in _shown_defaults(_tarvel.PyTaskConfig, leave_out={"queue"}).items():
        assert getattr(omitted, name) == default, name

    path = str(tmp_path / "tarvel.db")
    queues = [
        _tarvel.PyQueue(db_path=path),
        _tarvel.PyQueue(**{**_shown_defaults(_tarvel.PyQueue), "db_path": path}),
    ]
    assert repr(queues[0]) == repr(queues[1])
    jobs = [q.enqueue("t", b"") for q in queues]
    jobs.append(queues[0].enqueue("t", b"", **_shown_defaults(_tarvel.PyQueue.enqueue)))
    fields = ("queue", "priority", "max_retries", "timeout_ms", "unique_key", "metadata", "notes",
              "namespace", "status")
    for job in jobs[1:]:
        for name in fields:
            assert getattr(job, name) == getattr(jobs[0], name), name

    builders = [_tarvel.PyWorkflowBuilder(), _tarvel.PyWorkflowBuilder()]
    builders[0].add_step("a", "t")
    builders[1].add_step("a", "t", **_shown_defaults(_tarvel.PyWorkflowBuilder.add_step))
    assert builders[0].serialize() == builders[1].serialize()


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit("usage: test_signatures.py --write")
    SNAPSHOT.write_text(json.dumps(live_table(), indent=2, sort_keys=True) + "\n", encoding="utf-8")
