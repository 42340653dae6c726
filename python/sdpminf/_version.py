"""The package version (the newest release of CHANGELOG.md, which the CMake
project declares) and the reference digest of the library's output bits
(tests/reference_digest.txt).

An installed package has both written here when it was built (setup.py
reads them with source_facts below); from the source tree they are read
from the changelog and the tests.
"""

import os
import re
from typing import Optional, Tuple

# A release's heading, "## X.Y.Z (YYYY-MM-DD)"; the first is the newest.
RELEASE_HEADING = re.compile(r"^## ([0-9]+\.[0-9]+\.[0-9]+) \(", re.MULTILINE)


def _read(path: str) -> Optional[str]:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def source_facts(root: str) -> Tuple[Optional[str], Optional[str]]:
    """The newest release of root/CHANGELOG.md and the reference digest of
    root/tests/reference_digest.txt, each None where it cannot be read."""
    text = _read(os.path.join(root, "CHANGELOG.md"))
    m = RELEASE_HEADING.search(text) if text is not None else None
    digest = _read(os.path.join(root, "tests", "reference_digest.txt"))
    return (m.group(1) if m else None), (digest.strip() if digest is not None else None)


def generated(version: str, digest: str) -> str:
    """The text of this module as an installed package holds it."""
    return (f'"""The version (the newest release of the changelog) and the reference digest of the '
            f'output bits."""\n\n'
            f'__version__ = "{version}"\n'
            f'__reference_digest__ = "{digest}"\n')


_version, _digest = source_facts(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                              ".."))
__version__ = _version or "0+unknown"
__reference_digest__ = _digest or "unknown"
