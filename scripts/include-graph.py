#!/usr/bin/env python3
"""Folder graph of a source tree's quoted includes, resolved the compiler's way.

Reads the build's compile_commands.json, resolves every `#include "..."` of the
files under the tree (the including file's own folder first, then the -iquote
and -I paths of its compile command, in order), and prints the edges between
the tree's folders and every cycle among them. Files directly in the tree's
root count as one more folder, shown as "/".

    scripts/include-graph.py [--build build] [--tree pt-node/src]
                             [--floors store,obs,core,conn,...]

With --floors, the folders named are floors from the bottom up, and an
include from one of them into a later one is listed as upward (folders not
named are not checked).

With --private, each header named (conn/conn_state.hpp, ...) is its folder's
own state: only files of that folder may include it, directly or through
other headers, so no other floor can name the state's fields (the compiler
sees an incomplete type). The files named by --builder (the one that builds
each floor's state) are let through.

Exits with status 1 when the graph has a cycle, an upward include or a
private header reached from outside its folder, so a check can call it.
Without --build, includes resolve against the including file's folder and
the tree's root only.
"""

import argparse
import json
import os
import re
import shlex
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_EXT = (".cpp", ".cc", ".cxx", ".c")
HEADER_EXT = (".hpp", ".h", ".hh", ".ipp", ".inc")


def include_paths(entry):
    if "arguments" in entry:
        args = list(entry["arguments"])
    else:
        args = shlex.split(entry["command"])
    base = entry.get("directory", ".")
    quote, plain = [], []
    i = 0
    while i < len(args):
        a = args[i]
        for flag, out in (("-iquote", quote), ("-I", plain), ("-isystem", plain)):
            if a == flag and i + 1 < len(args):
                out.append(os.path.normpath(os.path.join(base, args[i + 1])))
                i += 1
                break
            if a.startswith(flag) and len(a) > len(flag):
                out.append(os.path.normpath(os.path.join(base, a[len(flag):])))
                break
        i += 1
    return quote + plain


def folder_of(path, tree):
    rel = os.path.relpath(path, tree)
    if rel.startswith(".."):
        return None
    parts = rel.split(os.sep)
    if len(parts) == 1:
        return "/"
    return parts[0]


def resolve(name, including, paths):
    for d in [os.path.dirname(including)] + paths:
        p = os.path.normpath(os.path.join(d, name))
        if os.path.isfile(p):
            return p
    return None


def cycles(nodes, edges):
    """Strongly connected components of more than one folder (Tarjan)."""
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return out


def private_leaks(files, includes, private, builders, tree):
    """(header, file, include chain) for each file outside a private header's
    folder that reaches it through its includes, however deep."""
    out = []
    for header in private:
        home = folder_of(header, tree)
        for path in sorted(files):
            if folder_of(path, tree) == home or path in builders:
                continue
            # Breadth first, so the chain shown is a shortest one.
            seen, queue, parent = {path}, [path], {}
            found = False
            while queue and not found:
                nxt = []
                for f in queue:
                    for g in sorted(includes.get(f, ())):
                        if g in seen:
                            continue
                        seen.add(g)
                        parent[g] = f
                        if g == header:
                            found = True
                            break
                        nxt.append(g)
                    if found:
                        break
                queue = nxt
            if found:
                chain, x = [header], header
                while x != path:
                    x = parent[x]
                    chain.append(x)
                out.append((header, path, list(reversed(chain))))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=None, help="build folder with compile_commands.json")
    ap.add_argument("--tree", default="pt-node/src", help="source tree whose folders to graph")
    ap.add_argument("--files", action="store_true", help="list the includes behind each edge")
    ap.add_argument("--floors", default="",
                    help="comma-separated folders from the bottom floor up; includes into a "
                    "later one are upward")
    ap.add_argument("--private", default="",
                    help="comma-separated headers (relative to the tree) that only their own "
                    "folder may include")
    ap.add_argument("--builder", default="",
                    help="comma-separated files (relative to the tree) let through --private")
    a = ap.parse_args()

    tree = os.path.realpath(a.tree)
    db = []
    if a.build is not None:
        with open(os.path.join(a.build, "compile_commands.json")) as f:
            db = json.load(f)

    # Each source's own include paths; a header takes those of a source in its
    # folder (the library that compiles it), else the longest list of the tree
    # (the top library's, which sees every library below it).
    by_file, by_folder = {}, {}
    for e in db:
        src = os.path.realpath(os.path.join(e.get("directory", "."), e["file"]))
        fold = folder_of(src, tree)
        if fold is None:
            continue
        paths = include_paths(e)
        by_file[src] = paths
        by_folder.setdefault(fold, paths)
    if a.build is None:
        fallback = [tree]
    elif not by_file:
        sys.exit(f"no compile command for a file under {a.tree}; configure the build first")
    else:
        fallback = max(by_file.values(), key=len)

    files = []
    for root, _, names in os.walk(tree):
        for n in names:
            if n.endswith(SOURCE_EXT + HEADER_EXT):
                files.append(os.path.join(root, n))

    edges = defaultdict(lambda: defaultdict(list))
    nodes = set()
    unresolved = []
    includes = defaultdict(set)  # file -> files it includes directly
    for path in sorted(files):
        src_fold = folder_of(path, tree)
        nodes.add(src_fold)
        paths = by_file.get(path) or by_folder.get(src_fold) or fallback
        with open(path, errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(m.group(1), path, paths)
                if target is None and not path.endswith(SOURCE_EXT):
                    # A header compiles in its includers' libraries, which may
                    # see more than the library of its folder does.
                    target = resolve(m.group(1), path, fallback)
                if target is None:
                    unresolved.append((os.path.relpath(path, tree), m.group(1)))
                    continue
                includes[path].add(os.path.realpath(target))
                dst_fold = folder_of(os.path.realpath(target), tree)
                if dst_fold is None or dst_fold == src_fold:
                    continue
                edges[src_fold][dst_fold].append(
                    f"{os.path.relpath(path, tree)} -> {os.path.relpath(target, tree)}")

    print(f"folders: {len(nodes)}")
    print("edges (folder -> folder: includes):")
    for s in sorted(edges):
        for d in sorted(edges[s]):
            print(f"  {s} -> {d}: {len(edges[s][d])}")
            if a.files:
                for x in edges[s][d]:
                    print(f"      {x}")
    for f, n in unresolved:
        print(f"unresolved: {f}: \"{n}\"")
    status = 0
    floors = [f for f in a.floors.split(",") if f]
    if floors:
        rank = {f: i for i, f in enumerate(floors)}
        upward = [(s, d) for s in sorted(edges) for d in sorted(edges[s])
                  if s in rank and d in rank and rank[d] > rank[s]]
        print(f"upward includes: {len(upward) or 'none'}")
        for s, d in upward:
            print(f"  {s} -> {d}: {len(edges[s][d])}")
            for x in edges[s][d]:
                print(f"      {x}")
        if upward:
            status = 1
    private = [os.path.realpath(os.path.join(tree, h)) for h in a.private.split(",") if h]
    if private:
        builders = {os.path.realpath(os.path.join(tree, b)) for b in a.builder.split(",") if b}
        leaks = private_leaks(files, includes, private, builders, tree)
        print(f"private state headers reached from outside their folder: {len(leaks) or 'none'}")
        for header, path, chain in leaks:
            print(f"  {os.path.relpath(header, tree)} reached from {os.path.relpath(path, tree)}"
                  f" ({' -> '.join(os.path.relpath(x, tree) for x in chain)})")
        if leaks:
            status = 1
    found = cycles(nodes, edges)
    if not found:
        print("cycles: none")
        return status
    in_cycles = sorted({f for c in found for f in c})
    print(f"cycles: {len(found)}; folders in cycles: {len(in_cycles)}")
    for c in found:
        print("  " + " <-> ".join(c))
    return 1


if __name__ == "__main__":
    sys.exit(main())
