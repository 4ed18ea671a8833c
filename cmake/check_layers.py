#!/usr/bin/python3
"""Fails the build when a file includes a header of a library its own does not link.

Usage: check_layers.py MANIFEST SOURCE_DIR STAMP [KNOWN_MANIFEST...]

MANIFEST is written by core/CMakeLists.txt (or ui/CMakeLists.txt) at configure time from the CMake
targets themselves:
  lib NAME DEP...   one line per library, DEP the libraries it links
  file NAME PATH    one line per file of that library (sources, headers, platform bodies of both
                    platforms), PATH relative to SOURCE_DIR
A KNOWN_MANIFEST (the core's, for the UI's check) gives the libraries and files below; its files are
checked by their own build step, not here. Checks that the libraries' graph has no cycle and that
every quoted #include of every file of MANIFEST names a file of its own library or of one it links,
directly or through another; a header of ui/ is never allowed in the core. A header that is no file
of the tree (a third-party one) is not looked at. Static archives linked with lld do not catch a
call into a library above (lld finds a symbol in any archive of the link, whatever its place), so
this check is what keeps the layers. Touches STAMP when all is well, prints every fault and exits 1
otherwise.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_manifest(path, deps=None, owner=None):
    deps = {} if deps is None else deps
    owner = {} if owner is None else owner
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if fields[0] == "lib":
                deps[fields[1]] = fields[2:]
            elif fields[0] == "file":
                owner[os.path.normpath(fields[2])] = fields[1]
    return deps, owner


def find_cycle(deps):
    """A list of libraries that form a cycle, or None."""
    state = {}
    stack = []

    def visit(lib):
        state[lib] = "open"
        stack.append(lib)
        for dep in deps.get(lib, []):
            if state.get(dep) == "open":
                return stack[stack.index(dep):] + [dep]
            if dep not in state:
                found = visit(dep)
                if found:
                    return found
        stack.pop()
        state[lib] = "done"
        return None

    for lib in sorted(deps):
        if lib not in state:
            found = visit(lib)
            if found:
                return found
    return None


def reachable(deps, lib):
    seen = set()
    todo = [lib]
    while todo:
        for dep in deps.get(todo.pop(), []):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def resolve(root, including, header, ui):
    """The tree-relative path the compiler would open for `#include "header"`, or None. A file of
    the UI (ui is true) also has ui/src on its path."""
    candidates = [os.path.join(os.path.dirname(including), header)]
    if ui:
        candidates.append(os.path.join("ui", "src", header))
    candidates.append(os.path.join("core", "src", header))
    parts = including.split(os.sep)
    if parts[0] == "platform" and len(parts) > 1:
        candidates.append(os.path.join("platform", parts[1], header))
    else:
        # The core's and the UI's own files are compiled with the platform folder of their build on
        # the path.
        candidates += [os.path.join("platform", name, header) for name in ("linux", "windows")]
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def main():
    manifest, root, stamp = sys.argv[1:4]
    deps, owner = read_manifest(manifest)
    checked = dict(owner)
    for known in sys.argv[4:]:
        read_manifest(known, deps, owner)
    ui = any(lib.startswith("tarnwick_ui") for lib in checked.values())
    part, listing = ("the UI", "ui/CMakeLists.txt") if ui else ("the core", "core/CMakeLists.txt")
    faults = []

    cycle = find_cycle(deps)
    if cycle:
        faults.append(f"{part}'s libraries link in a cycle: " + " -> ".join(cycle))

    for path, lib in sorted(checked.items()):
        allowed = reachable(deps, lib) | {lib}
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = match.group(1)
                target = resolve(root, path, header, ui)
                if target is None:
                    if os.path.isfile(os.path.join(root, "ui", "src", header)):
                        faults.append(f'{path}:{number}: #include "{header}" is a header of ui/, which the core '
                                      "never includes")
                    continue
                other = owner.get(target)
                if other is None:
                    faults.append(f'{path}:{number}: #include "{header}" ({target}) belongs to no library of '
                                  f"{part} (a header of ui/ or of a platform body it does not build)")
                elif other not in allowed:
                    links = ", ".join(sorted(allowed - {lib})) or "nothing"
                    faults.append(f'{path}:{number}: #include "{header}" reaches up from {lib} into {other}, '
                                  f"which {lib} does not link (it links {links}): move the code into the "
                                  "library it needs, or what it needs down")

    if faults:
        print(f"{part}'s layering check failed ({listing} says which library links which):")
        for fault in faults:
            print("  " + fault)
        return 1
    with open(stamp, "w", encoding="utf-8") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
