"""The entry points' options: what help() shows is what a call takes."""

import inspect

import pytest

import sdpminf


@pytest.mark.parametrize("entry, options", [
    (sdpminf.unsteady_subsonic, {"out": None, "threads": None, "pin_threads": None}),
    (sdpminf.sweep, {"out": None, "threads": None, "pin_threads": None, "progress": False}),
])
def test_signature_and_docstring_show_every_option(entry, options):
    params = inspect.signature(entry).parameters
    keyword_only = {n: p.default for n, p in params.items() if p.kind is p.KEYWORD_ONLY}
    assert keyword_only == options
    for name in options:
        assert f"\n    {name} : " in entry.__doc__, name
    assert "{options}" not in entry.__doc__
