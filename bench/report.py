#!/usr/bin/python3
"""Turns the benchmark's JSON output into the table of docs/performance.md.

usage: build/release/bench/bench --benchmark_format=json | bench/report.py
"""
import json
import sys


def main():
    data = json.load(sys.stdin)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name, case = b["name"].rsplit("/", 1)
        label = b.get("label", "")
        rows.setdefault(case, []).append((name, label, b["per_pair"] * 1e9))
    ctx = data["context"]
    print(f"{ctx.get('date', '')[:10]}, {ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz, one core used")
    print()
    print("| case | what | ns per pair | speed-up over the straightforward loop | times the memory floor |")
    print("|---|---|---|---|---|")
    for case, items in rows.items():
        base = next(ns for n, _, ns in items if n == "straightforward")
        floor = next(ns for n, _, ns in items if n == "memory_floor")
        for name, label, ns in items:
            what = name + (f" ({label})" if label else "")
            print(f"| {case} | {what} | {ns:.2f} | {base / ns:.1f}x | {ns / floor:.2f} |")


if __name__ == "__main__":
    main()
