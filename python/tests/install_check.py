"""Installs the package from the source tree into a fresh venv and uses it.

Run by CTest as python_install: copies the sources pip needs to WORK, makes a
venv with Debian's packages (--system-site-packages, no network), runs
`pip install --no-build-isolation --no-index` on the copy, then imports the
package from outside the repository and makes one call with the bundled
library.

    python3 install_check.py SOURCE_DIR WORK_DIR VERSION
"""

import os
import shutil
import subprocess
import sys

CHECK = r"""
import os, sys
import numpy as np
import sdpminf
here = os.path.dirname(sdpminf.__file__)
assert here.startswith(sys.prefix), here
lib = sdpminf.load()
assert os.path.dirname(lib._name) == here, lib._name
assert sdpminf.__version__ == sys.argv[1], sdpminf.__version__
assert os.path.isfile(os.path.join(here, "py.typed"))
one, zero = np.ones((1, 1)), np.zeros((1, 1))
r = sdpminf.unsteady_subsonic(one, zero, zero, zero, zero, zero, zero, None, None, None,
                              np.full((1, 1), 2.0), np.zeros((1, 1)), None, K=1.0, M=0.5)
assert abs(r.src[0, 0] - 2 * np.exp(-0.5j)) < 1e-15, r.src
print("installed", sdpminf.__version__, "at", here)
"""


def main():
    source, work = (os.path.abspath(p) for p in sys.argv[1:3])
    version = sys.argv[3]
    if os.path.exists(work):
        shutil.rmtree(work)
    tree = os.path.join(work, "src")
    os.makedirs(tree)
    for name in ("CMakeLists.txt", "pyproject.toml", "setup.py", "README.md"):
        shutil.copy2(os.path.join(source, name), tree)
    for name in ("cmake", "src", os.path.join("python", "sdpminf")):
        shutil.copytree(os.path.join(source, name), os.path.join(tree, name),
                        ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.dll"))

    venv = os.path.join(work, "venv")
    subprocess.check_call([sys.executable, "-m", "venv", "--system-site-packages", venv])
    python = os.path.join(venv, "bin", "python")
    env = {k: v for k, v in os.environ.items() if k not in ("SDPMINF_LIBRARY", "PYTHONPATH")}
    env["SDPMINF_CMAKE_BUILD_DIR"] = os.path.join(work, "cmake-build")
    subprocess.check_call([python, "-m", "pip", "install", "-q", "--no-build-isolation",
                           "--no-index", tree], env=env)

    outside = os.path.join(work, "elsewhere")
    os.makedirs(outside)
    subprocess.check_call([python, "-c", CHECK, version], cwd=outside, env=env)


if __name__ == "__main__":
    main()
