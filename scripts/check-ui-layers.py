#!/usr/bin/env python3
"""Fails, naming file, line and rule, when a source under ui/src/views does
what only the jobs layer (ui/src/jobs) may: start a thread, run a coroutine, read a generation
counter, include a storage writer or the Drive client, call a storage write, read or write the
settings file or probe a folder with a write, or run the body of a job that writes files in the
frame. Screens and dialogs draw, return actions and apply them; anything slow, blocking or
racing a lock is a job."""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ["ui/src/views"]

RULES = [
    ("starts a thread", r"\bstd::(j?thread|async)\b|\b(try_)?spawn_detached\b|\bspawn_on_wiped_stack\b"),
    ("runs a coroutine", r"\bco_(await|return|yield)\b|\bco_spawn\b|\bblock_on\b|\basio::awaitable\b"),
    ("reads a generation counter", r"\b(SESSION|SYNC)_GENERATION\b"),
    ("includes a storage writer", r'#\s*include\s*"(storage/(save|adoption|disconnect|passphrase_change)|drive/upload)\.h"'),
    ("includes the Drive client", r'#\s*include\s*"drive/(client|http|files|cloud_copies)\.h"'),
    ("calls a storage write",
     r"\bstorage::(save_\w+|apply_passphrase_change|adopt_\w+|disconnect_sync)\s*\("
     r"|\bdrive::(upload_\w+|resolve_pending_remote|apply_rollback_decision|merge_vault_copies)\s*\("
     r"|\bfsutil::write_atomic\s*\("),
    # The vault's files are read by the App's steps (app/start_steps.h) and by the jobs.
    ("reads a file", r"\bstorage::(read_\w+|open_\w+)\s*\(|\bfsutil::read_\w+\s*\("),
    # config.json read or written, or a probe write of a folder: jobs/settings_save.h does it.
    ("touches the settings file", r"\bcore::(save_config|load_config|(vault_)?location_writable)\s*\("),
    # The bodies of jobs that write files: a screen starts them (jobs::start_...) and polls them.
    ("calls a job's body in the frame",
     r"\bjobs::(create_vault|save_and_exit_thread|write_backup|disconnect_drive|save_settings|apply_passphrase_change|save_current_session|seal_session_vault)\s*\("),
]
COMPILED = [(name, re.compile(pattern)) for name, pattern in RULES]


def code_of(line):
    """The line without a // comment (a string holding "//" is rare enough here to be ignored)."""
    at = line.find("//")
    return line if at < 0 else line[:at]


def main():
    found = []
    for folder in FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                code = code_of(line)
                for name, pattern in COMPILED:
                    if pattern.search(code):
                        found.append(f"  {path.relative_to(ROOT)}:{number}: {name}: {line.strip()}")
    if found:
        print("the views leave this to the jobs layer (ui/src/jobs):")
        print("\n".join(found))
        return 1
    print(f"no thread, coroutine, generation counter, storage write, file read, settings file, Drive client or job body in {', '.join(FOLDERS)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
