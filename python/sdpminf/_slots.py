"""The routine's arguments by slot, as src/routine_slots.h describes them:
its input arrays (each with its point grid, and whether it holds one value
per point of that grid or a matrix of one row per receiving point), the flow
pair, the two counts of each point grid, and its output arrays (each a matrix
of one panel set). The package takes every list of inputs and outputs, and
the routine's argument types, from here, and what each output holds and
which outputs are the real and imaginary parts of one complex output;
test_slots checks it against the header. A new output is a row here.
"""

from typing import NamedTuple, Tuple

# The point grids: the receiving points and the two panel sets.
RECEIVING, SOURCE_DOUBLET, DOUBLET_ONLY = "receiving", "source_doublet", "doublet_only"
GRIDS = (RECEIVING, SOURCE_DOUBLET, DOUBLET_ONLY)
PANEL_SETS = (SOURCE_DOUBLET, DOUBLET_ONLY)

# What an input holds: one value per point of its grid, or one per pair of a
# receiving point and a panel of its set (a matrix).
POINT, PAIR = "point", "pair"


class Input(NamedTuple):
    name: str
    grid: str
    kind: str


class Output(NamedTuple):
    """An output slot: its name, the panel set whose matrices it is shaped
    like, what it holds as a labelled dataset says (`meaning`, of the whole
    complex value for a part of a complex pair), and, for the real or the
    imaginary part of a complex output, that output's name (`pair`) and
    which part it is."""
    name: str
    panel_set: str
    meaning: str
    pair: str = ""  # "" for a real output alone
    part: str = ""  # "real" or "imaginary", for a part of a pair
    units: str = ""  # written as a dataset's "units" where given

    @property
    def long_name(self) -> str:
        """What the output holds, as a dataset's "long_name"."""
        return f"{self.part} part of the {self.meaning}" if self.pair else self.meaning


def complex_pair(name: str, panel_set: str, meaning: str, units: str = "") -> Tuple[Output, Output]:
    """The two output slots of the complex output `name`: its real part
    ``<name>_re``, then its imaginary part ``<name>_im``, the slot after it."""
    return (Output(name + "_re", panel_set, meaning, name, "real", units),
            Output(name + "_im", panel_set, meaning, name, "imaginary", units))


class Joined(NamedTuple):
    """An array of a complex result: a complex pair's two output slots as one
    complex128 array, or an output without an imaginary part as it is."""
    name: str
    panel_set: str
    slots: Tuple[int, ...]  # (real, imaginary), or the output's own slot
    meaning: str
    units: str

    @property
    def is_complex(self) -> bool:
        return len(self.slots) == 2

    @property
    def dtype(self) -> str:
        return "complex128" if self.is_complex else "float64"


INPUTS: Tuple[Input, ...] = (
    Input("xc", RECEIVING, POINT), Input("yc", RECEIVING, POINT), Input("zc", RECEIVING, POINT),
    Input("xp", SOURCE_DOUBLET, POINT), Input("yp", SOURCE_DOUBLET, POINT),
    Input("zp", SOURCE_DOUBLET, POINT), Input("nxp", SOURCE_DOUBLET, POINT),
    Input("xd", DOUBLET_ONLY, POINT), Input("yd", DOUBLET_ONLY, POINT),
    Input("zd", DOUBLET_ONLY, POINT),
    Input("src_steady", SOURCE_DOUBLET, PAIR), Input("dbl_steady", SOURCE_DOUBLET, PAIR),
    Input("dd_steady", DOUBLET_ONLY, PAIR),
)

FLOW = "flow"  # the pointer to K and M, after the inputs

# Two a point grid, rows then columns, in the order of GRIDS.
COUNTS = ("mc", "nc", "mp", "np", "md", "nd")

# One row a slot, in slot order; a complex output is two, complex_pair's.
OUTPUTS: Tuple[Output, ...] = (
    *complex_pair("src", SOURCE_DOUBLET,
                  "unsteady source influence of the source-and-doublet panels"),
    *complex_pair("dbl", SOURCE_DOUBLET,
                  "unsteady doublet influence of the source-and-doublet panels"),
    *complex_pair("dd", DOUBLET_ONLY, "unsteady doublet influence of the doublet-only panels"),
)

INPUT_NAMES = tuple(i.name for i in INPUTS)
POINT_NAMES = tuple(i.name for i in INPUTS if i.kind == POINT)  # the point grids' arrays
STEADY_NAMES = tuple(i.name for i in INPUTS if i.kind == PAIR)  # the steady matrices
OUTPUT_NAMES = tuple(o.name for o in OUTPUTS)


#: For each output slot, whether it is a matrix of the source-and-doublet
#: panels (else of the doublet-only panels).
OF_SOURCE_DOUBLET = tuple(o.panel_set == SOURCE_DOUBLET for o in OUTPUTS)


def _joined(outputs: Tuple[Output, ...]) -> Tuple[Joined, ...]:
    joined = []
    for k, o in enumerate(outputs):
        if not o.pair:
            joined.append(Joined(o.name, o.panel_set, (k,), o.meaning, o.units))
        elif o.part == "real":
            im = outputs[k + 1] if k + 1 < len(outputs) else None
            if im is None or (im.pair, im.part, im.panel_set) != (o.pair, "imaginary", o.panel_set):
                raise ValueError(f"{o.name}: the real part of {o.pair} needs its imaginary "
                                 "part in the slot after it")
            joined.append(Joined(o.pair, o.panel_set, (k, k + 1), o.meaning, o.units))
        elif k == 0 or outputs[k - 1].pair != o.pair:
            raise ValueError(f"{o.name}: the imaginary part of {o.pair} without its real part")
    return tuple(joined)


#: The arrays of a complex result, in slot order: each complex pair as one
#: complex128 array, each output without an imaginary part as it is.
JOINED = _joined(OUTPUTS)
JOINED_NAMES = tuple(j.name for j in JOINED)
#: For each output slot, the array of a complex result that holds it.
JOINED_OF_OUTPUT = tuple(next(i for i, j in enumerate(JOINED) if k in j.slots)
                         for k in range(len(OUTPUTS)))
#: The complex outputs (the complex pairs), by name.
COMPLEX_NAMES = tuple(j.name for j in JOINED if j.is_complex)
JOINED_OF_SOURCE_DOUBLET = tuple(j.panel_set == SOURCE_DOUBLET for j in JOINED)

#: Each panel set with the names of its outputs, in slot order.
OUTPUT_GROUPS = tuple((s, tuple(o.name for o in OUTPUTS if o.panel_set == s))
                      for s in PANEL_SETS)


def new_outputs(what: str, sizes, complex: bool = False):
    """The rows (name, what, elements) by which a check of the memory left
    names the outputs about to be made, one a panel set, where `sizes` gives
    each panel set's elements of one output (float64 outputs, or the arrays
    of a complex result: the same bytes)."""
    rows = []
    for panel_set, names in OUTPUT_GROUPS:
        said = [j.name for j in JOINED if j.panel_set == panel_set] if complex else names
        rows.append(("out", f"{what} {listed(said)}", len(names) * sizes[panel_set]))
    return rows


def inputs_of(grid: str, kind: str = "") -> Tuple[str, ...]:
    """The inputs of point grid `grid` (of one kind, if given), in slot order."""
    return tuple(i.name for i in INPUTS if i.grid == grid and kind in ("", i.kind))


def outputs_of(panel_set: str) -> Tuple[int, ...]:
    """The output slots of panel set `panel_set`."""
    return tuple(k for k, o in enumerate(OUTPUTS) if o.panel_set == panel_set)


def by_panel_set(source_doublet, doublet_only, complex=False):
    """For each output slot (or array of a complex result), in slot order,
    `source_doublet` for an output of the source-and-doublet panels and
    `doublet_only` for one of the others."""
    return [source_doublet if a else doublet_only
            for a in (JOINED_OF_SOURCE_DOUBLET if complex else OF_SOURCE_DOUBLET)]


def per_receiving_point(na: int, nb: int) -> Tuple[Tuple[int, ...], Tuple[int, ...]]:
    """The elements each input and each output holds per receiving point, in
    slot order, for na source-and-doublet and nb doublet-only panels: what a
    range of receiving points starts at, in elements per point before it (a
    panel set's own values hold none)."""
    n = {RECEIVING: 1, SOURCE_DOUBLET: na, DOUBLET_ONLY: nb}
    return (tuple(n[i.grid] if i.kind == PAIR or i.grid == RECEIVING else 0 for i in INPUTS),
            tuple(n[o.panel_set] for o in OUTPUTS))


def listed(names) -> str:
    """Names as a sentence lists them: "a", "a and b", "a, b and c"."""
    names = list(names)
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def argument_types(pointer, integer):
    """The routine's parameter types, given the types of a pointer and of an
    int: the inputs, the flow pair, the counts and the outputs."""
    return ([pointer] * (len(INPUTS) + 1) + [integer] * len(COUNTS)
            + [pointer] * len(OUTPUTS))
