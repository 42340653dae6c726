"""Printing and checking the blocks of generated constants in src/sincos.h.

A generator script gives its blocks as lists of definitions (name, C++ text).
Without arguments it prints the blocks exactly as the header has them, one
blank line between blocks. With --check HEADER it exits with status 1,
naming every constant whose definition in HEADER differs from the generated
one (or is missing), and every block whose definitions are not together and
in order there.
"""
import re
import sys


def double_definition(name, value_hex):
    return f"inline constexpr double {name} = {value_hex};"


def block_text(block):
    return "\n".join(text for _, text in block)


def header_definition(header, name):
    """The text of `name`'s definition in the header, or None."""
    m = re.search(r"^inline constexpr [^=;]*\b" + re.escape(name) + r"\b(\[\d*\])? =[^;]*;",
                  header, re.MULTILINE)
    return m.group(0) if m else None


def check(blocks, path):
    with open(path, encoding="utf-8") as f:
        header = f.read()
    problems = []
    for block in blocks:
        for name, text in block:
            have = header_definition(header, name)
            if have is None:
                problems.append(f"{name}: not defined in {path}")
            elif have != text:
                problems.append(f"{name}: {path} has\n    {have}\n  generated:\n    {text}")
        if not problems and block_text(block) not in header:
            names = ", ".join(name for name, _ in block)
            problems.append(f"{names}: not together and in this order in {path}")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"{path} differs from what {sys.argv[0]} generates", file=sys.stderr)
        return 1
    print(f"{path}: {sum(len(b) for b in blocks)} constants as generated")
    return 0


def main(make_blocks):
    """Prints the blocks from make_blocks(), or checks them (--check HEADER)."""
    args = sys.argv[1:]
    if args and args[0] in ("-h", "--help"):
        print(f"usage: {sys.argv[0]} [--check src/sincos.h]")
        return 0
    if len(args) not in (0, 2) or (args and args[0] != "--check"):
        print(f"usage: {sys.argv[0]} [--check src/sincos.h]", file=sys.stderr)
        return 2
    blocks = make_blocks()
    if args:
        return check(blocks, args[1])
    print("\n\n".join(block_text(b) for b in blocks))
    return 0
