#!/usr/bin/env python3
"""The folder graph of one source tree, from the build's own include paths.

Reads compile_commands.json, follows the quoted includes of every translation
unit under --root the way the compiler does (the including file's folder
first, then each -I/-iquote folder in order) and prints:

  - the folder graph (folder -> folders it includes), folders named relative
    to --root, "." for its top;
  - the folders that sit in an include cycle;
  - includes of the node's own headers other than its public ones (those at
    the top of --node and in the folders --node-public names; its other
    folders are the node's inside);
  - with --floors, the includes against the client's floors: the floors are
    named from the bottom up, comma-separated, with "+" between the folders
    of one floor; a folder may include only folders of lower floors, never
    one beside it or above it, and every folder must sit on a floor;
  - with --header, how many files include it and how many Boost.Asio headers
    it reaches (the compiler's own -M list, with a unit's flags).

Usage: scripts/client-include-graph.py build/compile_commands.json
       [--root plumtrove/src] [--node pt-node/src] [--node-public api,node]
       [--floors text,term+config+commands,app,screen+demo,.]
       [--header app/app.hpp] [--struct App]
Exit status 1 when a folder is in a cycle, a non-public node header is
included or an include goes against the floors, so the script can guard the
layering.
"""

import argparse
import importlib.util
import json
import os
import re
import shlex
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def shared_graph_code():
    """The include resolution and cycle finding of scripts/include-graph.py."""
    here = os.path.dirname(os.path.abspath(__file__))
    spec = importlib.util.spec_from_file_location("include_graph",
                                                  os.path.join(here, "include-graph.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


ig = shared_graph_code()


def count_members(path, name):
    """(fields, methods) declared public in `struct name { ... };` of
    `path`: the statements at the struct's own brace depth outside its
    private and protected sections, comments and preprocessor lines left
    out; a statement whose first parenthesis comes before any '=' or '{' is
    a method (constructors and operators included)."""
    text = open(path).read()
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    m = re.search(r"\bstruct\s+" + re.escape(name) + r"\s*(:[^{]*)?\{", text)
    if not m:
        return None
    i, depth, stmt = m.end(), 1, ""
    fields = methods = 0
    paren = 0
    public = True
    while i < len(text) and depth > 0:
        c = text[i]
        if c == "(":
            paren += 1
        elif c == ")":
            paren -= 1
        if c == "{":
            if depth == 1 and paren == 0:
                head = stmt.strip()
                if head and "(" in head.split("=")[0] and not head.startswith(("struct", "enum", "class", "union")):
                    methods += public
                    stmt = "\x00"  # a body: the statement is done
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 1 and stmt == "\x00":
                stmt = ""
        elif depth == 1 and c == ";" and paren == 0:
            s = stmt.strip().lstrip("\x00").strip()
            if s and not s.startswith(("using", "friend", "static_assert", "struct", "enum", "class", "template", "typedef", "public:", "private:", "protected:")) and not s.startswith("#"):
                head = s.split("=")[0]
                if "(" in head and not re.match(r"^[\w:<>,\s*&]+\s+\w+\s*\{", head):
                    methods += public
                else:
                    fields += public
            stmt = ""
        elif depth == 1:
            if stmt == "\x00":
                stmt = ""
            stmt += c
            if stmt.strip().endswith(("public:", "private:", "protected:")):
                public = stmt.strip().endswith("public:")
                stmt = ""
        i += 1
    return fields, methods


def floor_faults(graph, floors):
    """What breaks the floors `floors` ("a,b+c,d": bottom up, '+' between the
    folders of one floor) in the folder graph: an include into a folder of
    the same floor or a higher one, and a folder on no floor."""
    if not floors:
        return []
    rank = {}
    for i, floor in enumerate(floors.split(",")):
        for f in floor.split("+"):
            if f:
                rank[f] = i
    faults = ["%s is on no floor" % f for f in sorted(graph) if f not in rank]
    for a in sorted(graph):
        for b in sorted(graph[a]):
            if a in rank and b in rank and rank[b] >= rank[a]:
                where = "beside it" if rank[b] == rank[a] else "above it"
                faults.append("%s -> %s (%s)" % (a, b, where))
    return faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("compile_commands")
    ap.add_argument("--root", default="plumtrove/src")
    ap.add_argument("--node", default="pt-node/src")
    ap.add_argument("--node-public", default="",
                    help="comma-separated folders of --node whose headers the client may "
                    "include, beside those at its top")
    ap.add_argument("--floors", default="",
                    help="the client's floors from the bottom up, comma-separated; '+' "
                    "joins the folders of one floor; '.' is the top of --root")
    ap.add_argument("--header", default="app/app.hpp")
    ap.add_argument("--struct", default="App", help="the struct in --header whose members are counted")
    opts = ap.parse_args()

    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    root = os.path.normpath(os.path.join(top, opts.root))
    node = os.path.normpath(os.path.join(top, opts.node))
    header = os.path.join(root, opts.header)
    public = {node} | {os.path.normpath(os.path.join(node, d))
                       for d in opts.node_public.split(",") if d}

    with open(opts.compile_commands) as f:
        units = json.load(f)

    def folder(path):
        rel = os.path.relpath(os.path.dirname(path), root)
        return rel

    graph = {}
    node_uses = set()
    includers = set()
    header_unit = None
    parsed = {}
    for u in units:
        src = os.path.normpath(os.path.join(u["directory"], u["file"]))
        if not src.startswith(root + os.sep):
            continue
        args = u["arguments"] if "arguments" in u else shlex.split(u["command"])
        dirs = ig.include_paths(u)
        todo, seen = [src], set()
        while todo:
            f = todo.pop()
            if f in seen:
                continue
            seen.add(f)
            if f not in parsed:
                with open(f, errors="replace") as fh:
                    parsed[f] = INCLUDE.findall(fh.read())
            graph.setdefault(folder(f), set())
            for name in parsed[f]:
                p = ig.resolve(name, f, dirs)
                if p is None:
                    continue
                if p == header:
                    includers.add(f)
                    if header_unit is None:
                        header_unit = (u, args)
                if p.startswith(node + os.sep) and os.path.dirname(p) not in public:
                    node_uses.add((os.path.relpath(f, top), os.path.relpath(p, top)))
                if p.startswith(root + os.sep):
                    a, b = folder(f), folder(p)
                    if a != b:
                        graph[a].add(b)
                    todo.append(p)

    print("folder graph of", opts.root)
    for a in sorted(graph):
        print("  %-10s -> %s" % (a, ", ".join(sorted(graph[a])) or "-"))
    cyclic = ig.cycles(set(graph), graph)
    in_cycles = sorted(f for c in cyclic for f in c)
    print("folders in cycles: %d%s" % (len(in_cycles),
                                       (" (" + "; ".join(" ".join(c) for c in cyclic) + ")")
                                       if cyclic else ""))
    print("non-public node headers included: %d" % len(node_uses))
    for f, p in sorted(node_uses):
        print("  %s -> %s" % (f, p))
    against = floor_faults(graph, opts.floors)
    if opts.floors:
        print("includes against the floors: %d" % len(against))
        for line in against:
            print("  " + line)
    print("files including %s: %d" % (opts.header, len(includers)))
    counted = count_members(header, opts.struct) if os.path.isfile(header) else None
    if counted:
        print("public fields and methods of %s: %d fields, %d methods" % ((opts.struct,) + counted))
    if header_unit is not None:
        u, args = header_unit
        cmd = [a for a in args[:1]]
        skip = False
        for a in args[1:]:
            if skip:
                skip = False
                continue
            if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
                skip = a != "-c"
                continue
            if a.endswith((".cpp", ".cc")) or a in ("-MD", "-MMD"):
                continue
            if a.startswith("-include") or a == "-Winvalid-pch":
                continue
            cmd.append(a)
        # The unit's precompiled header would hide what the header itself reaches.
        cmd = [a for a in cmd if "cmake_pch" not in a]
        cmd += ["-x", "c++", "-M", header]
        r = subprocess.run(cmd, cwd=u["directory"], capture_output=True, text=True)
        deps = r.stdout.replace("\\\n", " ").split()
        asio = {d for d in deps if "/boost/asio" in d}
        print("Boost.Asio headers reached from %s: %d" % (opts.header, len(asio)))
    return 1 if in_cycles or node_uses or against else 0


if __name__ == "__main__":
    sys.exit(main())
