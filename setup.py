"""Builds the library with CMake and bundles it in the sdpminf package.

The version is the newest release of CHANGELOG.md (the one the CMake project()
declares), written into the built
package's _version.py. SDPMINF_CMAKE_BUILD_DIR names the CMake build
directory (default: build/python under the source tree).
"""

import importlib.util
import os
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # pragma: no cover - pip always has it here
    bdist_wheel = None

ROOT = os.path.dirname(os.path.abspath(__file__))
LIBRARY_NAME = "sdpminf_unsteadyso.dll" if os.name == "nt" else "sdpminf_unsteadyso.so"
SELFTEST_NAME = "sdpminf-selftest.exe" if os.name == "nt" else "sdpminf-selftest"
# The package's thread pool (python/native/), built on Linux only; elsewhere
# the package runs its threads in Python.
POOL_NAME = "sdpminf_pool.so" if sys.platform.startswith("linux") else None


def _version_module():
    """The package's _version.py of this source tree: the one reader of the version
    and the reference digest, for the build and for the package."""
    found = importlib.util.spec_from_file_location(
        "sdpminf_source_version", os.path.join(ROOT, "python", "sdpminf", "_version.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


VERSION_MODULE = _version_module()


def cmake_version():
    version, _ = VERSION_MODULE.source_facts(ROOT)
    if version is None:
        sys.exit("setup.py: CHANGELOG.md names no release (a heading '## X.Y.Z (YYYY-MM-DD)')")
    return version


def reference_digest():
    _, digest = VERSION_MODULE.source_facts(ROOT)
    if digest is None:
        sys.exit("setup.py: no tests/reference_digest.txt")
    return digest


class build_with_cmake(build_py):
    """build_py, plus the library built by CMake and the version file."""

    def run(self):
        super().run()
        build = os.environ.get("SDPMINF_CMAKE_BUILD_DIR") or os.path.join(ROOT, "build", "python")
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DSDPMINF_BUILD_TESTS=OFF", "-DSDPMINF_BUILD_EXAMPLES=OFF",
                     "-DSDPMINF_BUILD_BENCHMARKS=OFF", "-DSDPMINF_INSTALL_MATLAB=OFF"]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build, "--target", "sdpminf_unsteadyso",
                               "sdpminf-selftest", *(["sdpminf_pool"] if POOL_NAME else []),
                               "--parallel"])
        package = os.path.join(self.build_lib, "sdpminf")
        self.copy_file(os.path.join(build, LIBRARY_NAME), os.path.join(package, LIBRARY_NAME))
        if POOL_NAME:
            self.copy_file(os.path.join(build, POOL_NAME), os.path.join(package, POOL_NAME))
        # python -m sdpminf selftest runs it on the library beside it
        self.copy_file(os.path.join(build, "selftest", SELFTEST_NAME),
                       os.path.join(package, SELFTEST_NAME))
        with open(os.path.join(package, "_version.py"), "w", encoding="utf-8") as f:
            f.write(VERSION_MODULE.generated(cmake_version(), reference_digest()))


def venv_config():
    """The settings of this interpreter's pyvenv.cfg, or None outside a venv."""
    if sys.prefix == getattr(sys, "base_prefix", sys.prefix):
        return None
    config = {}
    try:
        with open(os.path.join(sys.prefix, "pyvenv.cfg"), encoding="utf-8") as f:
            for line in f:
                key, _, value = line.partition("=")
                config[key.strip()] = value.strip()
    except OSError:
        pass
    return config


def no_wheel_message():
    config = venv_config()
    if config is not None and config.get("include-system-site-packages", "").lower() != "true":
        return (f"setup.py: building a wheel needs the Python package 'wheel', which the venv "
                f"{sys.prefix} does not see: it was made without --system-site-packages, so "
                "the system's packages (Debian's python3-wheel among them) are hidden from "
                f"it. Make it again: /usr/bin/python3 -m venv --system-site-packages {sys.prefix}")
    return (f"setup.py: building a wheel needs the Python package 'wheel', which "
            f"{sys.executable} lacks: use Debian's /usr/bin/python3 with python3-wheel "
            "(apt-get install python3-wheel), or install wheel into this interpreter")


cmdclass = {"build_py": build_with_cmake}
if bdist_wheel is None and {"bdist_wheel", "dist_info", "editable_wheel"} & set(sys.argv):
    # pip --no-build-isolation uses the interpreter's own packages; without
    # `wheel` setuptools would only say "invalid command 'bdist_wheel'".
    sys.exit(no_wheel_message())
if bdist_wheel is not None:
    class platform_wheel(bdist_wheel):
        """A wheel for this platform (it holds a native library), for any Python 3."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            return "py3", "none", super().get_tag()[2]

    cmdclass["bdist_wheel"] = platform_wheel

setup(version=cmake_version(), cmdclass=cmdclass)
