"""Finding and loading the library."""

import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import sdpminf
from cases import PYTHON_DIR, call, make_case, run_python

LOAD_CHECK = """
    import os, numpy as np, sdpminf
    lib = sdpminf.load()
    print(lib._name)
    one, zero = np.ones((1, 1)), np.zeros((1, 1))
    r = sdpminf.unsteady_subsonic(one, zero, zero, zero, zero, zero, zero, None, None, None,
                                  np.ones((1, 1)), np.zeros((1, 1)), None, K=1.0, M=0.5)
    assert np.isclose(r.src[0, 0], np.exp(-0.5j))
"""


@pytest.fixture
def library_copy(tmp_path):
    lib = sdpminf.load()._name
    copy = tmp_path / "lib" / sdpminf.LIBRARY_NAME
    copy.parent.mkdir()
    shutil.copy(lib, copy)
    return str(copy)


def test_the_loaded_routine_takes_the_26_arguments():
    fn = sdpminf.load().sdpminf_unsteady_subsonic
    assert fn.restype is None and len(fn.argtypes) == 26


def test_load_takes_sdpminf_library_first(library_copy):
    p = run_python(LOAD_CHECK, env=dict(os.environ, SDPMINF_LIBRARY=library_copy))
    assert p.returncode == 0, p.stderr
    assert p.stdout.split()[0] == library_copy


def test_load_names_a_missing_file(tmp_path):
    missing = str(tmp_path / "gone.so")
    p = run_python(LOAD_CHECK, env=dict(os.environ, SDPMINF_LIBRARY=missing))
    assert p.returncode != 0 and "OSError" in p.stderr and missing in p.stderr
    with pytest.raises(OSError, match="nothing_here.so"):
        sdpminf.load(tmp_path / "nothing_here.so")


def test_load_prefers_the_bundled_library(tmp_path, library_copy):
    # A copy of the package with its own library beside it, imported from
    # outside the tree, the variable unset.
    pkg = tmp_path / "site" / "sdpminf"
    shutil.copytree(os.path.join(PYTHON_DIR, "sdpminf"), pkg,
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(library_copy, pkg / sdpminf.LIBRARY_NAME)
    env = {k: v for k, v in os.environ.items() if k != "SDPMINF_LIBRARY"}
    code = "import sys; sys.path.insert(0, sys.argv[1])\n"
    p = subprocess.run([sys.executable, "-c", code + textwrap.dedent(LOAD_CHECK), str(pkg.parent)],
                       capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split()[0] == str(pkg / sdpminf.LIBRARY_NAME)


def test_a_later_load_with_a_path_becomes_the_active_library(library_copy):
    first = sdpminf.load()._name
    try:
        assert sdpminf.load(library_copy)._name == library_copy
        assert sdpminf.load()._name == library_copy  # no path: the active one stays
        r = call(make_case(np.random.default_rng(17)))
        assert r.src.shape == (3, 5, 4, 7)
    finally:
        sdpminf.load(first)


def test_load_reports_a_file_without_the_routine():
    # Any shared object already loaded that is not the library: numpy's own
    # extension module, wherever this platform keeps it.
    other = np.core._multiarray_umath.__file__
    first = sdpminf.load()._name
    with pytest.raises(OSError, match="does not export sdpminf_unsteady_subsonic"):
        sdpminf.load(other)
    assert sdpminf.load()._name == first
