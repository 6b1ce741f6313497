#!/usr/bin/env python3
"""Checks that every file of a source tree logs under its own floor's target.

A log target names a floor when its first part after the prefix is one of
the floors ("pt_node::conn", "pt_node::conn::dial"); a file may name only
its own floor, the folder it sits in under the tree. Targets of their own
below the prefix ("pt_node::sets") name no floor and are left alone, as are
files outside the floors' folders.

    scripts/log-targets.py --tree pt-node/src --prefix pt_node \\
                           --floors store,obs,core,conn,...

Prints each file that names another floor's target, with the line, and exits
with status 1 when there is one.
"""

import argparse
import os
import re
import sys

SOURCE_EXT = (".cpp", ".cc", ".cxx", ".c", ".hpp", ".h", ".hh", ".ipp", ".inc")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tree", default="pt-node/src", help="source tree whose folders are floors")
    ap.add_argument("--prefix", default="pt_node", help="the targets' common first part")
    ap.add_argument("--floors", required=True, help="comma-separated floor folders")
    a = ap.parse_args()

    floors = {f for f in a.floors.split(",") if f}
    literal = re.compile(r'"' + re.escape(a.prefix) + r'::([A-Za-z_][A-Za-z0-9_]*)[^"]*"')
    tree = os.path.realpath(a.tree)
    wrong = []
    checked = 0
    for root, dirs, names in os.walk(tree):
        dirs.sort()
        for n in sorted(names):
            if not n.endswith(SOURCE_EXT):
                continue
            path = os.path.join(root, n)
            rel = os.path.relpath(path, tree)
            folder = rel.split(os.sep)[0] if os.sep in rel else None
            if folder not in floors:
                continue
            checked += 1
            with open(path, errors="replace") as f:
                for no, line in enumerate(f, 1):
                    for m in literal.finditer(line):
                        named = m.group(1)
                        if named in floors and named != folder:
                            wrong.append(f"{rel}:{no}: {m.group(0)[1:-1]} (floor {folder})")
    print(f"files checked: {checked}")
    print(f"files logging under another floor's target: {len(wrong) or 'none'}")
    for w in wrong:
        print("  " + w)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
