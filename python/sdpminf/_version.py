"""The package version (the one the CMake project declares) and the reference
digest of the library's output bits (tests/reference_digest.txt).

An installed package has both written here when it was built; from the
source tree they are read from the top-level CMakeLists.txt and the tests.
"""

import os
import re


def _from_cmake() -> str:
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return "0+unknown"
    m = re.search(r"^\s*project\s*\(\s*sdpminf_unsteadyso\s+VERSION\s+([0-9][0-9.]*)", text,
                  re.MULTILINE | re.IGNORECASE)
    return m.group(1) if m else "0+unknown"


def _from_tests() -> str:
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                        "reference_digest.txt")
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return "unknown"


__version__ = _from_cmake()
__reference_digest__ = _from_tests()
