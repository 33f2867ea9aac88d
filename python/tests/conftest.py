import importlib.machinery
import importlib.util

import pytest

from tarvel import _tarvel


@pytest.fixture(scope="session")
def hooks():
    """The test-only module that lives in the extension's own file."""
    loader = importlib.machinery.ExtensionFileLoader("_tarvel_testhooks", _tarvel.__file__)
    spec = importlib.util.spec_from_loader("_tarvel_testhooks", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module
