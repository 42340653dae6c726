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


@pytest.mark.parametrize("enum, names", [
    ("sdpminf_input_slot", _slots.INPUT_NAMES),
    ("sdpminf_count_slot", _slots.COUNTS),
    ("sdpminf_output_slot", _slots.OUTPUT_NAMES)])
def test_the_slot_table_is_that_of_routine_slots_h(enum, names):
    body = re.search(r"enum\s+" + enum + r"\s*\{([^}]*)\}", read("src", "routine_slots.h")).group(1)
    slots_named = [s.strip() for s in body.split(",") if s.strip()]
    slots_named = [s for s in slots_named
                   if s not in ("SDPMINF_INPUTS", "SDPMINF_COUNTS", "SDPMINF_OUTPUTS")]
    assert [s.removeprefix("SDPMINF_").lower() for s in slots_named] == list(names)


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
