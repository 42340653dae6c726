#!/usr/bin/python3
"""Instructions per pair of each compiled target, counted by callgrind.

usage: bench/count_instructions.py [path of the benchmark, default build/release/bench/bench]

Runs the benchmark's wing case (same-offset layout) under valgrind's callgrind, once per
target, counting only the instructions executed inside that target's entry
(sdpminf::<target>::run), and divides them by the pairs its calls computed (the
benchmark calls a row once to warm up and then once a round). The counts are exact and
repeatable, whatever else the machine is doing. Valgrind's virtual CPU has no AVX-512,
so that target (and any other valgrind cannot run) is named as not counted.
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


def count(bench, target, tmp):
    """(instructions, pairs) of the target's calls, or None where valgrind cannot run it."""
    out_file = os.path.join(tmp, f"callgrind.{target}")
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
         f"--toggle-collect=sdpminf::{target}::run*", bench, "--rounds", str(ROUNDS),
         "--only", "wing, same offset", "--row", f"{target} path", "--json"],
        capture_output=True, text=True)
    if run.returncode != 0:
        return None  # "no row matches": valgrind's CPU cannot run this target
    rows = [r for r in json.loads(run.stdout)["rows"] if r["what"] == f"{target} path"]
    with open(out_file) as f:
        totals = [int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:"))]
    return totals[0], rows[0]["per_run"] * (ROUNDS + 1)


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/bench"
    with tempfile.TemporaryDirectory() as tmp:
        for t in targets(bench):
            c = count(bench, t, tmp)
            if c is None:
                print(f"{t:8s} not counted: valgrind cannot run it on this machine")
            else:
                instructions, pairs = c
                print(f"{t:8s} {instructions / pairs:6.2f} instructions per pair "
                      f"({instructions} in {pairs:.0f} pairs)")


if __name__ == "__main__":
    main()
