#!/usr/bin/env python3
"""Checks the library's include edges against the layer rules of CONTRIBUTING.md.

Every quoted include of a file under a library folder (and tools/, shell/) is mapped to the
folder of the file it names. An edge that the table below does not allow fails the check, and so
does any cycle between folders. The edges still to be cut are listed file by file in KNOWN: each
one is reported, and one that no longer exists must leave the list (so that it cannot grow back
unnoticed).
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Folder -> the folders it may include, from the top of the stack down. "include" is the public
# header folder, which everything may include.
ALLOWED = {
    "shell": {"include"},
    "tools": {"core", "kv", "engines", "pager", "values", "base", "memory", "os"},
    "core": {"commands", "kv", "engines", "pager", "os", "values", "base", "memory"},
    "commands": {"kv", "values", "base", "memory"},
    "kv": {"pager", "values", "base", "memory"},
    "engines": {"values", "base", "memory"},
    "pager": {"base", "memory"},
    "os": {"base", "memory"},
    "values": {"base", "memory"},
    "base": {"memory"},
    "memory": set(),
}
# Headers of a folder that other folders may not include (the folder's private parts).
PRIVATE = {"pager/pager_internal.h": {"pager"}}

# Edges that break the rules today and are yet to go: (including file, included file). Empty:
# an edge that must stay for a while goes here, with the issue that will cut it.
KNOWN = set()

FOLDERS = set(ALLOWED) | {"include"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    top = path.split("/", 1)[0]
    return top if top in FOLDERS and "/" in path else None


def edges():
    for top in sorted(ALLOWED):
        base = os.path.join(ROOT, top)
        for dirpath, _, names in os.walk(base):
            for name in sorted(names):
                if not name.endswith((".cpp", ".h", ".c")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, ROOT).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as f:
                    for inc in INCLUDE.findall(f.read()):
                        if inc in ("kelto.h", "kelto.hpp"):
                            continue
                        if os.path.exists(os.path.join(dirpath, inc)) and "/" not in inc:
                            inc = top + "/" + inc
                        target = folder_of(inc)
                        if target and target != top:
                            yield rel, inc, top, target


def find_cycle(graph):
    state = {}

    def visit(node, trail):
        state[node] = 1
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return trail[trail.index(nxt):] + [nxt] if nxt in trail else [node, nxt]
            if nxt not in state:
                found = visit(nxt, trail + [nxt])
                if found:
                    return found
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


def main():
    failures = []
    seen_known = set()
    graph = {}
    for rel, inc, top, target in edges():
        if (rel, inc) in KNOWN:
            seen_known.add((rel, inc))
            continue
        owners = PRIVATE.get(inc)
        if owners is not None and top not in owners:
            failures.append(f"{rel} includes {inc}, private to {', '.join(sorted(owners))}/")
        elif target != "include" and target not in ALLOWED[top]:
            failures.append(f"{rel} includes {inc}: {top}/ may not include {target}/")
        graph.setdefault(top, set()).add(target)
    for rel, inc in sorted(KNOWN - seen_known):
        failures.append(f"{rel} no longer includes {inc}: take the edge out of KNOWN")
    cycle = find_cycle(graph)
    if cycle:
        failures.append("folders include each other in a cycle: " + " -> ".join(cycle))
    for rel, inc in sorted(seen_known):
        print(f"still to cut: {rel} -> {inc}")
    for top in sorted(graph):
        print(f"{top}/ -> " + ", ".join(f"{t}/" for t in sorted(graph[top])))
    if failures:
        for line in failures:
            print("layer check: " + line, file=sys.stderr)
        return 1
    print(f"layer check: {len(graph)} folders, no forbidden edge, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
