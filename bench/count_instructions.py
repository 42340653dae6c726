#!/usr/bin/python3
"""Instructions per pair of each compiled target, counted by callgrind.

usage: bench/count_instructions.py [--only SECTION] [path of the benchmark,
                                    default build/release/bench/bench]

Runs a section of the benchmark (by default the wing case, same-offset layout) under
valgrind's callgrind, once per target, counting only the instructions executed inside that target's entry
(sdpminf::<target>::run), and divides them by the pairs its calls computed (the
benchmark calls a row once to warm up and then once a round). The counts are exact and
repeatable, whatever else the machine is doing. Valgrind's virtual CPU has no AVX-512,
so that target (and any other valgrind cannot run) is named as not counted. Exits 1
if no target could be counted.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

ROUNDS = 1


def targets(bench):
    """The targets the benchmark has, from the names of its 1-pair-call rows."""
    out = subprocess.run([bench, "--rounds", "1", "--only", "tiny calls", "--json"],
                         check=True, capture_output=True, text=True).stdout
    names = []
    for r in json.loads(out)["rows"]:
        m = re.match(r"1-pair call, (\w+) path$", r["what"])
        if m:
            names.append(m.group(1))
    return names


def count(bench, section, target, tmp):
    """(instructions, pairs) of the target's calls, or None where valgrind cannot run it."""
    out_file = os.path.join(tmp, f"callgrind.{target}")
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
         f"--toggle-collect=sdpminf::{target}::run*", bench, "--rounds", str(ROUNDS),
         "--only", section, "--row", f"{target} path", "--json"],
        capture_output=True, text=True)
    if run.returncode != 0:
        return None  # "no row matches": valgrind's CPU cannot run this target
    rows = [r for r in json.loads(run.stdout)["rows"] if r["what"] == f"{target} path"]
    with open(out_file) as f:
        totals = [int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:"))]
    return totals[0], rows[0]["per_run"] * (ROUNDS + 1)


def main():
    args = sys.argv[1:]
    section = "wing, same offset"
    if len(args) >= 2 and args[0] == "--only":
        section, args = args[1], args[2:]
    bench = args[0] if args else "build/release/bench/bench"
    counted = 0
    with tempfile.TemporaryDirectory() as tmp:
        for t in targets(bench):
            c = count(bench, section, t, tmp)
            if c is None:
                print(f"{t:8s} not counted: valgrind cannot run it on this machine")
            else:
                instructions, pairs = c
                counted += 1
                print(f"{t:8s} {instructions / pairs:6.2f} instructions per pair "
                      f"({instructions} in {pairs:.0f} pairs)")
    return 0 if counted else 1


if __name__ == "__main__":
    sys.exit(main())
