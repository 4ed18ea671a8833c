#!/usr/bin/python3
"""Checks that each of the project's sources compiles on its own.

Usage: sources_alone.py BUILD_DIR JOBS

BUILD_DIR is a build configured with TARNWICK_UNITY_BUILD=OFF (so its compile_commands.json names
each source, not the batches). The unity batches of the other builds hide a source that uses what
an earlier source of its batch included; a plain configure, a newcomer's, then fails to compile.
Each source is only checked (-fsyntax-only), which is a fraction of compiling it; the sources the
build generates or copies (stb) are left out. Prints each source that fails, with the compiler's
first lines, and exits 1 if any did.
"""

import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def main():
    build = os.path.realpath(sys.argv[1])
    jobs = int(sys.argv[2])
    root = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    checks = []
    seen = set()
    for command in commands:
        source = os.path.realpath(os.path.join(command["directory"], command["file"]))
        if not source.startswith(root + os.sep) or source.startswith(build + os.sep):
            continue
        args = command["arguments"] if "arguments" in command else shlex.split(command["command"])
        # Drop the object output (and its dependency file): only the check runs.
        kept = []
        skip = False
        for arg in args:
            if skip:
                skip = False
                continue
            if arg in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if arg in ("-MD", "-MMD", "-c"):
                continue
            kept.append(arg)
        key = (source, tuple(kept))
        if key in seen:
            continue
        seen.add(key)
        checks.append((source, command["directory"], kept + ["-fsyntax-only"]))

    def check(item):
        source, directory, args = item
        result = subprocess.run(args, cwd=directory, capture_output=True, text=True, check=False)
        return source, result.returncode, result.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, status, stderr in pool.map(check, checks):
            if status != 0:
                failed += 1
                print(f"does not compile on its own: {os.path.relpath(source, root)}")
                print("\n".join(stderr.splitlines()[:20]))
    print(f"{len(checks)} sources checked, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
