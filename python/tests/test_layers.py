"""The package's modules import downwards only, and only one module reaches
past the public APIs of Dask and zarr.

LAYERS lists the modules from the lowest to the highest: a module may import,
at module level or inside a function, only modules before it. (Result.to_zarr
reaches the Dask front end through a writer the package's top sets.)"""

import ast
import importlib
import os
import pkgutil

import pytest

from cases import PYTHON_DIR

PACKAGE = os.path.join(PYTHON_DIR, "sdpminf")

LAYERS = [
    # facts and probes, importing nothing of the package
    "_version", "_slots", "_system", "_elf", "_folder", "_daskzarr",
    # arguments, the library, options, flows
    "_validation", "_library", "_pool", "_options", "_flutter",
    # the outputs' labels, results, the numpy calls (array heads, out= checks,
    # thread planning, the entry) and sweeps
    "_dims", "_labels", "_result", "_heads", "_outs", "_threads", "_call", "_sweep",
    # where results come from
    "_provenance",
    # the Dask front end: graphs, the stores' schema, what may be done at a
    # store's path, reading a store back, writing one, the stores' graphs,
    # fused tasks, its public module
    "_graph", "_schema", "_pathsafety", "_storeread", "_store", "_storegraph", "_fused", "dask",
    # the package's public names and its command line
    "__init__", "__main__",
]

# The one module that may use what Dask and zarr do not publish.
ADAPTER = "_daskzarr"
PUBLIC_SUBMODULES = {"dask", "dask.array", "dask.delayed", "dask.highlevelgraph",
                     "dask.diagnostics", "dask.system", "dask.local", "dask.config",
                     "distributed", "zarr", "zarr.storage", "numcodecs"}


def modules():
    return sorted(m.name for m in pkgutil.iter_modules([PACKAGE])) + ["__init__"]


def parsed(module):
    with open(os.path.join(PACKAGE, module + ".py"), encoding="utf-8") as f:
        return ast.parse(f.read())


def package_imports(node):
    """The package's modules an import statement names."""
    if isinstance(node, ast.ImportFrom) and node.level == 1:
        if node.module:
            return [node.module.split(".")[0]]
        return [a.name for a in node.names]
    if isinstance(node, ast.ImportFrom) and node.level == 0 and node.module == "sdpminf":
        return [a.name for a in node.names]
    if isinstance(node, ast.Import):
        return [a.name.split(".")[1] for a in node.names
                if a.name.startswith("sdpminf.") and a.name.count(".") == 1]
    return []


def imports_by_function(tree):
    """(function or None for module level, imported module) of every import of the package."""
    found = []

    def walk(node, function):
        for child in ast.iter_child_nodes(node):
            inner = child.name if isinstance(child, (ast.FunctionDef,
                                                     ast.AsyncFunctionDef)) else function
            found.extend((function, m) for m in package_imports(child))
            walk(child, inner)

    walk(tree, None)
    return found


def test_every_module_is_in_a_layer_and_imports():
    assert sorted(LAYERS) == sorted(modules())
    for module in modules():
        if module not in ("__init__", "__main__"):
            importlib.import_module(f"sdpminf.{module}")


@pytest.mark.parametrize("module", modules())
def test_imports_go_downwards(module):
    rank = {m: i for i, m in enumerate(LAYERS)}
    for function, imported in imports_by_function(parsed(module)):
        if imported not in rank:
            continue  # a name of a module (from . import x where x is no module)
        assert rank[imported] < rank[module], (
            f"{module} imports {imported}, a module above it, "
            f"{'at module level' if function is None else 'in ' + function}")


def test_the_module_graph_has_no_cycle():
    graph = {m: {i for _, i in imports_by_function(parsed(m)) if i in LAYERS}
             for m in modules()}
    done, path = set(), []

    def visit(m):
        assert m not in path, f"import cycle: {' -> '.join(path[path.index(m):] + [m])}"
        if m in done:
            return
        path.append(m)
        for n in graph[m]:
            visit(n)
        path.pop()
        done.add(m)

    for m in graph:
        visit(m)


def private_names_of_dask_and_zarr():
    """The underscore attributes of the Dask and zarr objects the package handles."""
    da = pytest.importorskip("dask.array")
    zarr = pytest.importorskip("zarr")
    from dask.delayed import Delayed
    from dask.highlevelgraph import HighLevelGraph

    kinds = [da.Array, Delayed, HighLevelGraph, zarr.Array, zarr.hierarchy.Group,
             zarr.storage.BaseStore, zarr.storage.KVStore, zarr.storage.DirectoryStore,
             zarr.storage.MemoryStore, zarr.attrs.Attributes]
    return {n for kind in kinds for n in dir(kind)
            if n.startswith("_") and not n.startswith("__")}


def own_private_names():
    """The underscore names the package gives its own objects (its slots and
    attributes, functions and methods)."""
    own = set()
    for module in modules():
        for node in ast.walk(parsed(module)):
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                own.add(node.name)
            elif isinstance(node, ast.Attribute) and isinstance(node.ctx, ast.Store):
                own.add(node.attr)
            elif isinstance(node, ast.Constant) and isinstance(node.value, str):
                own.add(node.value)  # __slots__ entries, setattr names
    return own


# Underscore names of other objects that are also those of Dask or zarr ones.
OTHERS = {"_name": "a ctypes.CDLL's path", "_fields": "a namedtuple's fields",
          "_replace": "a namedtuple's copy", "_asdict": "a namedtuple as a dict"}


def test_no_private_dask_or_zarr_name_outside_the_adapter():
    theirs = private_names_of_dask_and_zarr() - own_private_names() - set(OTHERS)
    for module in modules():
        if module == ADAPTER:
            continue
        for node in ast.walk(parsed(module)):
            if isinstance(node, ast.Attribute) and not node.attr.startswith("__"):
                assert node.attr not in theirs, (
                    f"{module}:{node.lineno}: .{node.attr}, a private name of Dask or zarr; "
                    f"use {ADAPTER}")
            names = ([a.name for a in node.names] if isinstance(node, ast.Import)
                     else [node.module] if isinstance(node, ast.ImportFrom) and node.level == 0
                     else [])
            for name in names:
                if name and name.split(".")[0] in ("dask", "distributed", "zarr"):
                    assert name in PUBLIC_SUBMODULES, (
                        f"{module}:{node.lineno}: imports {name}, not a public module of Dask "
                        f"or zarr; use {ADAPTER}")
            if isinstance(node, ast.ImportFrom) and node.level == 0 and node.module and \
                    node.module.split(".")[0] in ("dask", "distributed", "zarr"):
                private = [a.name for a in node.names if a.name.startswith("_")]
                assert not private, f"{module}:{node.lineno}: imports {private} of {node.module}"
