"""scripts/check_layers: the layer rule of the C++ tree holds on this
checkout, and a planted include of the SQL layer from above storage fails
it."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _copy_tree(tmp_path):
    for part in ["core/CMakeLists.txt", "core/src", "dag", "workflows", "python/src", "scripts/check_layers"]:
        source, target = ROOT / part, tmp_path / part
        target.parent.mkdir(parents=True, exist_ok=True)
        if source.is_dir():
            shutil.copytree(source, target)
        else:
            shutil.copy2(source, target)
    return tmp_path


def _check(root):
    return subprocess.run([sys.executable, str(root / "scripts" / "check_layers")], capture_output=True, text=True)


def test_the_checkout_keeps_the_layers():
    result = _check(ROOT)
    assert result.returncode == 0, result.stdout
    assert result.stdout.strip() == "layer check: every include points down"


@pytest.mark.parametrize("header", ["storage/sql/statement.h", "storage/statements/jobs_statements.h",
                                    "storage/sql_common/enqueue.h"])
@pytest.mark.parametrize("folder", ["python/src", "core/src/scheduler", "workflows/src", "core/src/storage/ops"])
def test_a_planted_include_below_the_doors_fails(tmp_path, header, folder):
    root = _copy_tree(tmp_path)
    source = sorted((root / folder).rglob("*.[ch]*"))[0]
    source.write_text(source.read_text() + f'#include "{header}"\n')
    result = _check(root)
    assert result.returncode == 1
    assert f"{source.relative_to(root)}: includes {header}" in result.stdout
