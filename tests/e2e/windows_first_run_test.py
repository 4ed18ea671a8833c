#!/usr/bin/env python3
"""The Windows build's first run under Wine, driven as a new user would with xdotool.

The program sits alone in a folder, as a downloaded copy does: without package identity it offers
portable mode and keeps its vault beside itself. The user creates a vault, adds an entry, copies
its password (the Windows clipboard, which Wine mirrors to the X CLIPBOARD selection, holds it and
is cleared after the time-out), sees the screen-capture setting, locks and unlocks. Screenshots
land beside the given prefix.

Run on an X server with a Wine prefix and server ready (scripts/test-windows.sh):
windows_first_run_test.py <tarnwick_test.exe> <screenshot prefix>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import SEARCH, Program, new_entry, submit_create, submit_unlock  # noqa: E402
from program_copy import program_copy  # noqa: E402

BINARY, SHOTS = sys.argv[1], sys.argv[2]
PASSPHRASE = "velvet harbor quietly juggles seventeen lanterns"
PASSWORD = "first-s3cret-pw"
CLIPBOARD_TIMEOUT = 30  # the default, which a new user has


def clipboard():
    # Wine's X clipboard bridge answers for the program, and on a busy machine it can miss a
    # request while the program replaces or clears the clipboard: such a request is asked again,
    # within a bound, rather than taken for an answer either way.
    deadline = time.time() + 30
    while True:
        try:
            out = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True, timeout=5)
            return out.stdout if out.returncode == 0 else ""
        except subprocess.TimeoutExpired:
            if time.time() > deadline:
                raise AssertionError("the clipboard's owner answered no request within 30 s") from None


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-windows-first-run.")
    p = None
    try:
        home, folder, exe = program_copy(root, BINARY, "Downloads", "tarnwick.exe")

        p = Program(exe, home, SHOTS)
        p.wait_shows("Use Portable Mode")
        assert not p.idle_shows("Use Local Vault")
        p.shot("w01-welcome")
        p.click("Use Portable Mode")
        p.wait_shows("Create Vault")
        submit_create(p, PASSPHRASE)
        p.wait_shows(SEARCH, timeout=90)
        p.wait_until(lambda: os.path.exists(os.path.join(folder, "local_vault.enc")), "the vault beside the program")
        p.shot("w02-vault")

        new_entry(p, "Inbox", "someone@example.org", PASSWORD)
        entry = p.wait_until(lambda: p.rows("##tree_entry:"), "the entry in the tree")[0]
        p.click(entry)
        p.click("Copy Password")
        p.wait_until(lambda: clipboard() == PASSWORD, "the password on the clipboard", poll=0.5)
        copied_at = time.time()
        p.shot("w03-copied")
        p.wait_until(lambda: clipboard() != PASSWORD, "the clipboard cleared after the time-out",
                     timeout=CLIPBOARD_TIMEOUT + 15, poll=0.5)
        assert time.time() - copied_at > CLIPBOARD_TIMEOUT - 2, "the clipboard was cleared too early"
        p.wait_gone("Clipboard cleared")

        # The Windows build's own setting, in TIMERS & PRIVACY; left as it was.
        p.click("File")
        p.click("Settings")
        p.wait_shows("Prevent Screen Capture & Screen Sharing")
        p.shot("w04-settings")
        p.click("Cancel")
        p.wait_gone("Prevent Screen Capture & Screen Sharing")

        p.click("File")
        p.click("Lock Vault")
        p.wait_shows("Unlock Tarnwick", timeout=90)
        p.shot("w05-locked")
        submit_unlock(p, PASSPHRASE)
        p.wait_shows(SEARCH, timeout=90)
        p.wait_until(lambda: p.rows("##tree_entry:"), "the entry after the unlock")
        p.shot("w06-unlocked")
        p.close()
    finally:
        # The leg's X server outlives this run: a program left behind by a failure would keep
        # running, and keep the test's output open.
        if p is not None and p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()
        shutil.rmtree(root, ignore_errors=True)
    print("PASS: Windows first run under Wine: create, add, copy and clear, lock, unlock")


if __name__ == "__main__":
    main()
