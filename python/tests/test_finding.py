"""Where the package finds the library when nothing names it: a source tree's
build directories (scripts/test, scripts/demo, pip), and what the error says
when there is none."""

import os
import shutil
import subprocess
import sys

import pytest

import sdpminf

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SHOW = "import sys; sys.path.insert(0, sys.argv[1]); import sdpminf; print(sdpminf.load()._name)"


@pytest.mark.parametrize("built, found", [
    ((), None),                     # a fresh clone: nothing built yet
    (("python",), "python"),        # pip's build tree alone
    (("demo", "python"), "demo"),   # scripts/demo's before pip's
    (("release", "demo", "python"), "release"),
])
def test_a_source_tree_finds_its_build(tmp_path, built, found):
    tree = tmp_path / "clone"
    shutil.copytree(os.path.join(PYTHON_DIR, "sdpminf"), tree / "python" / "sdpminf",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.dll",
                                                  "sdpminf-selftest*"))
    for name in built:
        (tree / "build" / name).mkdir(parents=True)
        shutil.copy(sdpminf.load()._name, tree / "build" / name / sdpminf.LIBRARY_NAME)
    env = {k: v for k, v in os.environ.items() if k not in ("SDPMINF_LIBRARY", "PYTHONPATH")}
    p = subprocess.run([sys.executable, "-c", SHOW, str(tree / "python")], capture_output=True,
                       text=True, env=env, cwd=str(tmp_path), timeout=60)
    if found is None:
        assert p.returncode != 0
        last = p.stderr.strip().splitlines()[-1]
        assert last.startswith("OSError: sdpminf_unsteadyso.so not found"), last
        assert str(tree / "build" / "python" / sdpminf.LIBRARY_NAME) in last
        assert last.endswith("Build it with scripts/demo in the source tree, or install the "
                             "package with its library: pip install --no-build-isolation ."), last
    else:
        assert p.returncode == 0, p.stderr
        assert p.stdout.strip() == str(tree / "build" / found / sdpminf.LIBRARY_NAME)
