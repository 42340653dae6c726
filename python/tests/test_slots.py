"""The package's arguments and outputs are the routine's slots: the package's
slot table (sdpminf._slots) holds the parameters of the public header in
order and the slots of src/routine_slots.h, with each slot's point grid and
kind as the program tests/hosts/slot_table prints them; the entry points take
the inputs in that order, and each output is shaped like the matrices of its
panel set."""

import inspect
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import sdpminf
from cases import PYTHON_DIR, call, make_case
from sdpminf import _slots

SOURCE = os.path.dirname(PYTHON_DIR)


def slots():
    """The routine's inputs as (name, grid, kind) and outputs as (name, grid)."""
    program = os.environ.get("SDPMINF_SLOT_TABLE")
    if not program:
        pytest.skip("SDPMINF_SLOT_TABLE names no slot_table program (CTest sets it)")
    text = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    rows = [line.split() for line in text.splitlines()]
    return ([tuple(r[1:]) for r in rows if r[0] == "input"],
            [tuple(r[1:]) for r in rows if r[0] == "output"])


def read(*path):
    with open(os.path.join(SOURCE, *path), encoding="utf-8") as f:
        return f.read()


def test_the_slot_table_is_the_parameters_of_the_public_header():
    text = read("src", "sdpminf_unsteadyso.h.in")
    params = re.search(r"void\s+sdpminf_unsteady_subsonic\s*\(([^)]*)\)", text).group(1)
    parsed = [re.fullmatch(r"\s*(const\s+)?(double|int)\s*(\*?)\s*(\w+)\s*", p).groups()
              for p in params.split(",")]
    names = [name for _, _, _, name in parsed]
    assert names == list(_slots.INPUT_NAMES + (_slots.FLOW,) + _slots.COUNTS
                         + _slots.OUTPUT_NAMES)
    kinds = ["pointer" if star else "int" for _, _, star, _ in parsed]
    assert kinds == _slots.argument_types("pointer", "int")
    constant = [bool(const) for const, _, _, _ in parsed]
    assert constant == [True] * (len(_slots.INPUTS) + 1) + [False] * (len(_slots.COUNTS)
                                                                       + len(_slots.OUTPUTS))


@pytest.mark.parametrize("table, names", [
    ("SDPMINF_INPUT_SLOTS", _slots.INPUT_NAMES),
    ("SDPMINF_COUNT_SLOTS", _slots.COUNTS),
    ("SDPMINF_OUTPUT_SLOTS", _slots.OUTPUT_NAMES)])
def test_the_slot_table_is_that_of_routine_slots_h(table, names):
    """The rows X(ENUM, name, GRID, KIND) of the header's table, in order."""
    body = re.search(r"#define\s+" + table + r"\(X\)((?:.*\\\n)*.*)",
                     read("src", "routine_slots.h")).group(1)
    rows = re.findall(r"X\((\w+), (\w+), (\w+), (\w+)\)", body)
    assert [name for _, name, _, _ in rows] == list(names)
    assert [enum for enum, _, _, _ in rows] == [name.upper() for name in names]


def test_the_slot_table_has_each_slots_grid_and_kind_as_slot_table_prints_them():
    inputs, outputs = slots()
    assert inputs == [tuple(i) for i in _slots.INPUTS]
    assert outputs == [(o.name, o.panel_set) for o in _slots.OUTPUTS]


@pytest.mark.parametrize("entry", [sdpminf.unsteady_subsonic, sdpminf.sweep],
                         ids=lambda f: f.__name__)
def test_entry_points_take_the_inputs_in_slot_order(entry):
    names = [name for name, _, _ in slots()[0]]
    assert list(inspect.signature(entry).parameters)[:len(names)] == names


def test_results_hold_the_outputs_in_slot_order_each_shaped_by_its_panel_set():
    inputs, outputs = slots()
    assert list(sdpminf.Result.names) == [name for name, _ in outputs]
    case = make_case(np.random.default_rng(6), mc=2, nc=3, mp=4, np_=5, md=1, nd=7)
    matrix_shape = {grid: case[name].shape for name, grid, kind in inputs if kind == "pair"}
    assert len(matrix_shape) == 2  # one per panel set
    for (name, grid), got in zip(outputs, call(case).arrays()):
        assert got.shape == matrix_shape[grid], name


# A new output is one row of the slot table: the package, copied with two
# more rows (a complex pair and an output without an imaginary part), takes
# them everywhere short of the routine, which this library's build has not.
NEW_OUTPUTS = '''
    *complex_pair("xx", SOURCE_DOUBLET, "a new complex output"),
    Output("yy", DOUBLET_ONLY, "a new real output", units="m"),
)
'''

WITH_NEW_OUTPUTS = """
import warnings
import numpy as np
import sdpminf
from sdpminf import _dims, _outs, _pool, _slots, _validation

names = sdpminf.Result.names
assert names[-3:] == ("xx_re", "xx_im", "yy"), names
assert _slots.JOINED_NAMES[-2:] == ("xx", "yy") and _slots.COMPLEX_NAMES[-1] == "xx"
shapes = _slots.by_panel_set((2, 3, 4, 5), (2, 3, 1, 6))
arrays = [np.full(s, float(k)) for k, s in enumerate(shapes)]
r = sdpminf.Result(*arrays)
assert sdpminf.Result(**dict(zip(names, arrays))).arrays() == r.arrays() == arrays
assert np.array_equal(r.xx, arrays[-3] + 1j * arrays[-2]) and not hasattr(r, "yy_re")
doc = sdpminf.Result.__doc__
assert "xx_re, xx_im" in doc and "yy : ndarray of float64" in doc
assert [a.shape for a in sdpminf.Result.empty((2, 3, 4, 5), (2, 3, 1, 6)).arrays()] == shapes
layout = _validation.Layout((2, 3, 4, 5, 1, 6), (2, 3, 4, 5), (2, 3, 1, 6))
joined = [np.zeros(s, j.dtype) for s, j in zip(layout.output_shapes(complex=True), _slots.JOINED)]
c = sdpminf.Result.from_complex(*joined)
assert c.xx is joined[-2] and c.xx_im.base is joined[-2] and c.yy is joined[-1]
ptrs, checked = _outs.checked_out(c, layout, [], None)
assert len(ptrs) == len(_slots.JOINED) and _outs.checked_out(r, layout, [], None)[1] == arrays
call = _pool.PoolCall()
_pool.set_joined(call, ptrs)
assert list(call.joined)[-3:] == [_pool.PAIR, _pool.IMAGINARY, _pool.ALONE]
assert list(call.dest)[-3:] == [ptrs[-2], ptrs[-2], ptrs[-1]]
assert _dims.of("yy", 5, True) == ("flow", "point_row", "point_col", "doublet_row", "doublet_col")
with warnings.catch_warnings(record=True) as caught:  # the built pool has the old slots
    warnings.simplefilter("always")
    assert _pool._load_native() is False and caught
try:
    import xarray
except ImportError:
    print("no xarray")
else:
    ds = r.to_xarray()
    assert set(ds.data_vars) == set(_slots.JOINED_NAMES)
    assert ds.yy.attrs == {"long_name": "a new real output", "units": "m"}
    split = r.to_xarray(split=True)
    assert split.xx_im.attrs["long_name"] == "imaginary part of the a new complex output"
    assert set(sdpminf.join_complex(split).data_vars) == set(ds.data_vars)
print("ok")
"""


def test_a_new_output_is_one_row_of_the_slot_table(tmp_path):
    import shutil

    package = tmp_path / "sdpminf"
    shutil.copytree(os.path.join(PYTHON_DIR, "sdpminf"), package,
                    ignore=shutil.ignore_patterns("__pycache__", "*.so", "sdpminf-selftest"))
    text = (package / "_slots.py").read_text()
    head, table = text.split("OUTPUTS: Tuple[Output, ...] = (", 1)
    rows, rest = table.split("\n)\n", 1)
    (package / "_slots.py").write_text(head + "OUTPUTS: Tuple[Output, ...] = (" + rows
                                       + NEW_OUTPUTS + rest)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    p = subprocess.run([sys.executable, "-c", WITH_NEW_OUTPUTS], capture_output=True, text=True,
                       env=env, cwd=tmp_path, timeout=120)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split()[-1] == "ok", p.stdout
