"""Finding the queue an app path names.

An app path is how a worker tells its prefork children where its tasks are:

- ``package.module:attr`` imports the module and takes its attribute
  ``attr`` (dotted names reach into objects), which must be a Queue;
- ``package.module`` takes the one Queue among the module's globals;
- ``path/to/file.py``, optionally followed by ``:attr``, imports the file
  under a module name of its own (never ``__main__``, so a script's
  ``if __name__ == "__main__":`` block does not run again) with its folder
  first on ``sys.path``.
"""

import importlib
import importlib.util
import os
import sys
from types import ModuleType
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from tarvel.queue import Queue

_FILE_MODULE = "__tarvel_app__"


def main_app_path() -> str:
    """The app path of the program running in this process: its main
    module's name when it was started with ``-m``, else its script file.
    ValueError when it has neither (an interactive session, ``-c``)."""
    main = sys.modules.get("__main__")
    spec = getattr(main, "__spec__", None)
    name: str | None = getattr(spec, "name", None)
    if name and name != "__main__":
        return name
    path: str | None = getattr(main, "__file__", None)
    if not path:
        raise ValueError(
            "pool='prefork' needs app_path: this process runs no script file its children could "
            "import; pass app_path='package.module:queue' or the path of a .py file")
    return os.path.abspath(path)


def load_app(path: str) -> "Queue":
    """The Queue that `path` names; ImportError when its module cannot be
    imported, ValueError when it holds no such Queue."""
    from tarvel.queue import Queue

    target: str = path
    attr: str | None = None
    head, sep, tail = path.rpartition(":")
    if sep and head and tail and "/" not in tail and os.sep not in tail:
        target, attr = head, tail
    module = _import_file(target, path) if target.endswith(".py") else _import_module(target, path)
    if attr is None:
        found = [v for v in vars(module).values() if isinstance(v, Queue)]
        unique = list({id(q): q for q in found}.values())
        if len(unique) != 1:
            what = "no Queue" if not unique else f"{len(unique)} Queues"
            raise ValueError(f"app path {path!r}: module {module.__name__!r} has {what}; "
                             f"name one as {target}:<attribute>")
        return unique[0]
    value: object = module
    for part in attr.split("."):
        try:
            value = getattr(value, part)
        except AttributeError:
            raise ValueError(f"app path {path!r}: {module.__name__!r} has no attribute {attr!r}") from None
    if not isinstance(value, Queue):
        raise ValueError(f"app path {path!r}: {attr!r} is a {type(value).__name__}, not a tarvel Queue")
    return value


def _import_module(name: str, path: str) -> ModuleType:
    try:
        return importlib.import_module(name)
    except ImportError as exc:
        raise ImportError(f"app path {path!r}: cannot import {name!r}: {exc}") from exc


def _import_file(file: str, path: str) -> ModuleType:
    file = os.path.abspath(file)
    if not os.path.isfile(file):
        raise ImportError(f"app path {path!r}: no file {file!r}")
    spec = importlib.util.spec_from_file_location(_FILE_MODULE, file)
    if spec is None or spec.loader is None:
        raise ImportError(f"app path {path!r}: cannot import {file!r}")
    module = importlib.util.module_from_spec(spec)
    sys.path.insert(0, os.path.dirname(file))
    sys.modules[_FILE_MODULE] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[_FILE_MODULE]
        raise
    return module
