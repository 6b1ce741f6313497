#!/usr/bin/env python3
"""Who touches the node's state: counts read from the source tree.

    scripts/state-counts.py [--tree pt-node/src]

Prints, for Core (core/core.hpp) and each floor's state struct:
  - its public data members (fields; a reference to a floor state counts);
  - for a floor state: the files outside the floor that name one of its
    fields through Core (`core.conn.dial_failed`, `c->rooms.approvals`, ...),
    the folders they are in, and the number of such uses per field;
  - for core::State (Core.state): the sites that lock it (`state.with`,
    `state.lock()`), with their files and folders;
  - the hooks (members of core::Hooks) and the typed events lower floors
    announce (core/announce.hpp, when it exists), and the hook calls;
  - the files outside a floor that include its state header.

The counts are a plain reading of the text (a comment that names a field is
not a use; the parse of a struct is by lines), so they compare one tree with
another, not with a compiler's view.
"""

import argparse
import os
import re
import sys
from collections import Counter, defaultdict

# Floor folder -> (state header, the name Core holds it by).
FLOORS = {
    "conn": ("conn/conn_state.hpp", "conn"),
    "rooms": ("rooms/rooms_state.hpp", "rooms"),
    "shares": ("shares/shares_state.hpp", "shares"),
    "transfer": ("transfer/transfer_state.hpp", "transfer"),
    "dir_client": ("dir_client/dir_state.hpp", "dir"),
}

SOURCE_EXT = (".cpp", ".hpp")
COMMENT = re.compile(r"//.*$")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return "\n".join(COMMENT.sub("", line) for line in text.splitlines())


def block_of(text, opener):
    """The body of the first `struct X {` / `class X ... {` matching opener."""
    m = re.search(opener, text)
    if not m:
        return None
    i = text.index("{", m.end() - 1)
    depth = 0
    for j in range(i, len(text)):
        if text[j] == "{":
            depth += 1
        elif text[j] == "}":
            depth -= 1
            if depth == 0:
                return text[i + 1:j]
    return None


def top_level_statements(body):
    """Statements at depth 0 of a struct body, with their access."""
    access = "public"
    out, cur, depth = [], [], 0
    for ch in body:
        if ch in "{(":
            depth += 1
        elif ch in "})":
            depth -= 1
        if depth == 0 and ch == ";":
            out.append((access, "".join(cur).strip()))
            cur = []
            continue
        if depth == 0 and ch == "}":
            # The end of an inline function body or nested type.
            cur.append(ch)
            s = "".join(cur).strip()
            if re.search(r"\)\s*(const)?\s*(noexcept)?\s*(->[^{]*)?\{", s) or s.startswith(
                    ("struct", "class", "enum", "union")):
                out.append((access, s))
                cur = []
            continue
        cur.append(ch)
        s = "".join(cur)
        m = re.match(r"\s*(public|private|protected)\s*:(?!:)", s)
        if depth == 0 and m:
            access = m.group(1)
            cur = []
    return out


def fields(body):
    """Public data members of a struct body, by name."""
    names = []
    for access, st in top_level_statements(body):
        if access != "public" or not st:
            continue
        head = st.split("{", 1)[0] if "(" not in st.split("{", 1)[0] else st
        if re.match(r"(using|typedef|template|static|friend|struct|class|enum|union)\b", st):
            continue
        if "operator" in st:
            continue
        # A function declaration: a name followed by a parameter list at the
        # statement's top level (a constructor call in a member initialiser
        # sits after a name and a brace or an equals sign instead).
        decl = re.sub(r"\{.*", "", st, flags=re.S)
        decl = re.sub(r"=.*", "", decl, flags=re.S)
        if re.search(r"\w\s*\(", decl) and not re.search(r"\(\s*\*", decl):
            # std::function<void(Core&)> is a field: its parentheses sit
            # inside template brackets.
            depth, top_paren = 0, False
            for ch in decl:
                if ch == "<":
                    depth += 1
                elif ch == ">":
                    depth -= 1
                elif ch == "(" and depth == 0:
                    top_paren = True
                    break
            if top_paren:
                continue
        m = re.search(r"(\w+)\s*(\[[^\]]*\])?\s*$", decl.strip())
        if m:
            names.append(m.group(1))
    return names


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def folder_of(path, tree):
    rel = os.path.relpath(path, tree)
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else "/"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tree", default="pt-node/src")
    a = ap.parse_args()
    tree = os.path.realpath(a.tree)

    files = []
    for root, _, names in os.walk(tree):
        for n in sorted(names):
            if n.endswith(SOURCE_EXT):
                files.append(os.path.join(root, n))
    files.sort()
    text = {p: strip_comments(read(p)) for p in files}
    raw = {p: read(p) for p in files}

    core_hpp = os.path.join(tree, "core/core.hpp")
    core_text = strip_comments(read(core_hpp))
    core_body = block_of(core_text, r"class\s+Core\s*:[^{]*\{")
    core_fields = fields(core_body) if core_body else []
    print(f"Core public fields: {len(core_fields)}")
    print("  " + " ".join(core_fields))

    total_floor_fields = 0
    for floor, (header, member) in FLOORS.items():
        path = os.path.join(tree, header)
        if not os.path.exists(path):
            print(f"{floor}::State: no {header}")
            continue
        body = block_of(strip_comments(read(path)), r"(struct|class)\s+State\b[^;{]*\{")
        names = fields(body) if body else []
        total_floor_fields += len(names)
        uses = Counter()
        touching = set()
        pat = re.compile(r"(?:\.|->)" + re.escape(member) + r"\.(" + "|".join(map(re.escape, names))
                         + r")\b") if names else None
        for p in files:
            if folder_of(p, tree) == floor:
                continue
            if pat is None:
                continue
            found = pat.findall(text[p])
            if found:
                touching.add(p)
                uses.update(found)
        folders = sorted({folder_of(p, tree) for p in touching})
        print(f"{floor}::State public fields: {len(names)}")
        print(f"  touched from {len(touching)} files in {len(folders)} other folders "
              f"({', '.join(folders) or 'none'})")
        for name, n in uses.most_common():
            print(f"    {name}: {n}")
        inc = [os.path.relpath(p, tree) for p in files
               if folder_of(p, tree) != floor and re.search(
                   r'#\s*include\s*"' + re.escape(header) + '"', raw[p])]
        print(f"  its header included from outside the floor: {len(inc)}"
              + (f" ({', '.join(inc)})" if inc else ""))
    print(f"floor states' public fields, together: {total_floor_fields}")

    body = block_of(core_text, r"struct\s+State\s*\{")
    names = fields(body) if body else []
    print(f"core::State public fields: {len(names)} ({' '.join(names)})")
    lock = re.compile(r"(?:\.|->)state\.(?:with|lock)\s*\(")
    sites, where = 0, set()
    for p in files:
        n = len(lock.findall(text[p]))
        if n:
            sites += n
            where.add(p)
    folders = sorted({folder_of(p, tree) for p in where})
    print(f"  Core.state locked at {sites} sites in {len(where)} files of {len(folders)} folders "
          f"({', '.join(folders)})")
    rooms_pat = re.compile(r"\b(?:s|st|state)\.rooms\b|\.rooms\.(?:find|at|contains|emplace|"
                           r"erase|insert|begin|end|size|count|try_emplace|insert_or_assign)\b")
    by_folder = defaultdict(int)
    for p in files:
        if folder_of(p, tree) == "rooms":
            continue
        n = len(rooms_pat.findall(text[p]))
        if n:
            by_folder[folder_of(p, tree)] += n
    print(f"  room states (State::rooms) named outside rooms/: "
          f"{sum(by_folder.values())} ({', '.join(f'{k} {v}' for k, v in sorted(by_folder.items()))})")

    hooks_body = block_of(core_text, r"struct\s+Hooks\s*\{")
    hooks = fields(hooks_body) if hooks_body else []
    print(f"hooks (core::Hooks): {len(hooks)}" + (f" ({' '.join(hooks)})" if hooks else ""))
    announce = os.path.join(tree, "core/announce.hpp")
    if os.path.exists(announce):
        m = re.search(r"Topics<([^;]*)>\s*topics_", strip_comments(read(announce)), re.S)
        events = [e.strip() for e in m.group(1).split(",")] if m else []
        print(f"announced events (core/announce.hpp): {len(events)} ({' '.join(events)})")
    hook_uses = re.compile(r"\b(?:run_hook|ask_hook)\s*\(")
    n = sum(len(hook_uses.findall(text[p])) for p in files)
    print(f"hook calls (run_hook, ask_hook): {n}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
