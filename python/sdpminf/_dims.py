"""Dimension names of the outputs, as stores and labelled datasets write them.

Each output is shaped like its steady matrix: 4-D (receiving-point row and
column, panel row and column) or 2-D (receiving point, panel), with a leading
flow axis in a sweep. The source-and-doublet panels and the doublet-only
panels are two panel sets, so their axes have names of their own.
"""

from typing import Dict, Tuple

from ._slots import OUTPUT_NAMES, by_panel_set

FLOW = "flow"

#: The names of each output's axes when its steady matrix is 4-D.
GRID: Dict[str, Tuple[str, ...]] = dict(zip(OUTPUT_NAMES, by_panel_set(
    ("point_row", "point_col", "panel_row", "panel_col"),
    ("point_row", "point_col", "doublet_row", "doublet_col"))))

#: The names of each output's axes when its steady matrix is 2-D.
FLAT: Dict[str, Tuple[str, ...]] = dict(zip(OUTPUT_NAMES, by_panel_set(("point", "panel"),
                                                                       ("point", "doublet"))))


def of(name: str, ndim: int, has_flow_axis: bool) -> Tuple[str, ...]:
    """The dimension names of output `name` with `ndim` axes (counting the
    leading flow axis of a sweep)."""
    lead = (FLOW,) if has_flow_axis else ()
    for names in (GRID[name], FLAT[name]):
        if len(lead) + len(names) == ndim:
            return lead + names
    raise ValueError(f"{name}: {ndim} axes; an output has {2 + len(lead)} or {4 + len(lead)}")
