"""Installs the package from the source tree into a fresh venv and uses it.

Run by CTest as python_install: copies the sources pip needs to WORK, makes a
venv with Debian's packages (--system-site-packages, no network), runs
`pip install --no-build-isolation --no-index` on the copy, then imports the
package from outside the repository and makes one call with the bundled
library. Then `python -m sdpminf selftest` must print the lines of the
bundled sdpminf-selftest with "ok" and exit 0; the bundled program itself
must do the same on emulated CPUs (with QEMU, qemu-x86_64), naming the target
chosen there; and an example run from the source tree, whose build
directories hold a library too, must use the installed package and write its
picture, a PNG.

    python3 install_check.py SOURCE_DIR WORK_DIR VERSION CPU:TARGET,... [QEMU]

CPU:TARGET,... are the emulated CPUs of tests/CMakeLists.txt, each with the
target the dispatch must choose on it.
"""

import os
import re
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
from sdpminf import _pool
assert _pool.native().path == os.path.join(here, "sdpminf_pool.so"), _pool.native()
one, zero = np.ones((1, 1)), np.zeros((1, 1))
r = sdpminf.unsteady_subsonic(one, zero, zero, zero, zero, zero, zero, None, None, None,
                              np.full((1, 1), 2.0), np.zeros((1, 1)), None, K=1.0, M=0.5)
assert abs(r.src[0, 0] - 2 * np.exp(-0.5j)) < 1e-15, r.src
print("installed", sdpminf.__version__, "at", here)
"""


def main():
    source, work = (os.path.abspath(p) for p in sys.argv[1:3])
    version = sys.argv[3]
    emulated = [pair.split(":") for pair in sys.argv[4].split(",")]
    qemu = sys.argv[5] if len(sys.argv) > 5 else None
    if os.path.exists(work):
        shutil.rmtree(work)
    tree = os.path.join(work, "src")
    os.makedirs(tree)
    for name in ("CMakeLists.txt", "CHANGELOG.md", "pyproject.toml", "setup.py", "README.md"):
        shutil.copy2(os.path.join(source, name), tree)
    for name in ("cmake", "src", "selftest", os.path.join("python", "sdpminf"),
                 os.path.join("python", "native")):
        shutil.copytree(os.path.join(source, name), os.path.join(tree, name),
                        ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.dll",
                                                      "sdpminf-selftest*"))
    os.makedirs(os.path.join(tree, "tests"))
    # the self-test's cases and its loader
    for name in ("digest_cases.h", "reference_digest.txt", "load_routine.h"):
        shutil.copy2(os.path.join(source, "tests", name), os.path.join(tree, "tests"))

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

    package = subprocess.check_output([python, "-c", "import sdpminf, os; "
                                       "print(os.path.dirname(sdpminf.__file__))"],
                                      cwd=outside, env=env, text=True).strip()
    lib = os.path.join(package, "sdpminf_unsteadyso.so")
    lines = (r"library:   {lib}\nversion:   {v}\ntarget:    {t} \(.*\)\nCPU:       .+\n"
             r"digest:    ([0-9a-f]{{16}})\nreference: \1\nok\n$")
    runs = [("python -m sdpminf selftest", [python, "-m", "sdpminf", "selftest"],
             rf"^package:   sdpminf {re.escape(version)} at {re.escape(package)}\n", "[a-z0-9]+")]
    if qemu:
        program = os.path.join(package, "sdpminf-selftest")
        runs += [(f"sdpminf-selftest on {cpu}", [qemu, "-cpu", cpu, program], "^", target)
                 for cpu, target in emulated]
    for name, cmd, head, target in runs:
        p = subprocess.run(cmd, cwd=outside, env=env, capture_output=True, text=True, timeout=300)
        print(f"{name}: exit status {p.returncode}\n{p.stdout}", end="")
        want = head + lines.format(lib=re.escape(lib), v=re.escape(version), t=target)
        if p.returncode != 0 or not re.search(want, p.stdout):
            sys.exit(f"{name}: want exit status 0 and output matching\n{want}\n{p.stderr}")

    # The example, run from the source tree with the installed interpreter,
    # must import the installed package (with its library), not the tree's,
    # and write its picture.
    example = os.path.join(source, "examples", "wing_response.py")
    png = os.path.join(work, "wing.png")
    run_example = ("import runpy, sys; sys.argv = sys.argv[1:]; "
                   "runpy.run_path(sys.argv[0], run_name='__main__'); "
                   "print('sdpminf from', sys.modules['sdpminf'].__file__)")
    out = subprocess.check_output(
        [python, "-c", run_example, example, "--out", png],
        cwd=outside, env=dict(env, MPLBACKEND="Agg"), text=True)
    used = out.strip().splitlines()[-1]
    if used != f"sdpminf from {os.path.join(package, '__init__.py')}":
        sys.exit(f"{example} did not use the installed package: {used}")
    with open(png, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            sys.exit(f"{example} wrote no PNG to {png}")
    print(out, end="")


if __name__ == "__main__":
    main()
