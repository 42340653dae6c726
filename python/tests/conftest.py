import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import sdpminf  # noqa: E402

# CTest names the library it built; run by hand, the package finds it.
if os.environ.get("SDPMINF_LIBRARY"):
    sdpminf.load(os.environ["SDPMINF_LIBRARY"])
