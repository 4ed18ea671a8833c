#!/usr/bin/env python3
"""What the shipped tarnwick.exe carries besides its code: no debug information or symbols (those lie beside
it, in tarnwick.exe.debug, named by a debug link), and in its resources the icon, the manifest that
declares per-monitor DPI awareness, and the version record with the version the program shows.

Usage: exe_resources_test.py <objdump> <tarnwick.exe> <version, e.g. 1.0.40>
"""
import subprocess
import sys

OBJDUMP, EXE, VERSION = sys.argv[1:4]


def sections(path):
    out = subprocess.run([OBJDUMP, "-h", path], capture_output=True, text=True, check=True, timeout=60).stdout
    return {line.split()[1]: int(line.split()[2], 16) for line in out.splitlines()
            if line.strip() and line.split()[0].isdigit()}


def resources(path):
    out = subprocess.run([OBJDUMP, "-s", "-j", ".rsrc", path], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    data = bytearray()
    for line in out.splitlines()[4:]:
        words = line.split()[1:5]
        for word in words:
            if all(c in "0123456789abcdef" for c in word):
                data += bytes.fromhex(word)
    return bytes(data)


failures = []
shipped = sections(EXE)
debug_sections = [name for name in shipped if name.startswith(".debug")]
if debug_sections:
    failures.append(f"tarnwick.exe still carries debug sections: {debug_sections}")
symbols = subprocess.run([OBJDUMP, "-t", EXE], capture_output=True, text=True, check=True, timeout=60).stdout
if "(sec " in symbols:
    failures.append("tarnwick.exe still carries its symbol table")
if ".reloc" not in shipped:
    failures.append("tarnwick.exe lost its relocations (no address randomisation without them)")
if ".gnu_debuglink" not in shipped:
    failures.append("tarnwick.exe names no debug file (.gnu_debuglink)")
kept = sections(EXE + ".debug")
if kept.get(".debug_info", 0) == 0:
    failures.append("tarnwick.exe.debug holds no .debug_info")

rsrc = resources(EXE)
if b"\x89PNG\r\n\x1a\n" not in rsrc:
    failures.append("no icon image among the resources")
if b"<dpiAwareness" not in rsrc or b"PerMonitorV2" not in rsrc:
    failures.append("no manifest declaring per-monitor DPI awareness among the resources")
for key in ("ProductVersion", "FileVersion"):
    if key.encode("utf-16-le") not in rsrc:
        failures.append(f"no {key} in the version record")
if VERSION.encode("utf-16-le") not in rsrc:
    failures.append(f"the version record does not give {VERSION}")

for failure in failures:
    print("FAIL: " + failure, file=sys.stderr)
if failures:
    sys.exit(1)
print(f"PASS: tarnwick.exe is stripped ({len(shipped)} sections), its debug file lies beside it, and it carries "
      f"its icon, its DPI-aware manifest and version {VERSION}")
