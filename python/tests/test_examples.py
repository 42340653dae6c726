"""The examples run as a user would run them."""

import os
import subprocess
import sys

import pytest

from cases import PYTHON_DIR


def test_wing_response_example_writes_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "wing.png"
    subprocess.run([sys.executable, os.path.join(os.path.dirname(PYTHON_DIR), "examples",
                                                 "wing_response.py"), "--out", str(png)],
                   check=True, env=dict(os.environ, MPLBACKEND="Agg"))
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
