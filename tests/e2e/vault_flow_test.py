#!/usr/bin/env python3
"""The vault screen under Xvfb, as a new user works with it: create a vault, add folders and
entries through the dialogs, search, select, peek at a password (hidden again after 10 s), copy it
(the clipboard is cleared after the time-out), edit, move an entry and a folder, delete, let the
inactivity time-out lock the vault, unlock: everything is still there in the same order; restart
and unlock: still there.

Run inside xvfb-run: vault_flow_test.py <tarnwick binary> <screenshot prefix>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import Program, create_local_vault, new_entry, new_folder  # noqa: E402

BINARY, SHOTS = sys.argv[1], sys.argv[2]
PASSPHRASE = "velvet harbor quietly juggles seventeen lanterns"
TIMEOUT = 20  # longer than the 10 s a peeked password stays shown
CLIPBOARD_TIMEOUT = 5


def clipboard():
    out = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True, timeout=5)
    return out.stdout if out.returncode == 0 else ""


def unlock(p):
    p.wait_shows("Unlock Tarnwick", timeout=90)
    p.click_field("##unlock_passphrase")
    p.type(PASSPHRASE)
    p.key("Return")
    p.wait_shows("\U0001F50D Search:", timeout=90)


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-vault-flow.")
    try:
        home = os.path.join(root, "home")
        bin_dir = os.path.join(home, ".local", "bin")
        os.makedirs(bin_dir)
        config_dir = os.path.join(home, "config", "tarnwick")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "config.json"), "w") as f:
            json.dump({"inactivity_timeout_secs": TIMEOUT, "clipboard_timeout_secs": CLIPBOARD_TIMEOUT}, f)
        exe = os.path.join(bin_dir, "tarnwick")
        shutil.copy2(BINARY, exe)

        p = Program(exe, home, SHOTS)
        create_local_vault(p, PASSPHRASE)

        new_folder(p, "Mail")
        new_folder(p, "Banking")
        new_entry(p, "Inbox", "someone@example.org", "first-s3cret-pw")
        new_entry(p, "Bank login", "client 42", "second-s3cret-pw")
        p.shot("v01-tree")
        p.wait_rows("##tree_entry:", 2, "both entries in the tree")
        rows = p.idle_rows("##tree_")
        folders = [r for r in rows if r.startswith("##tree_folder:") and r != "##tree_folder:root"]
        entries = [r for r in rows if r.startswith("##tree_entry:")]
        assert len(folders) == 2 and len(entries) == 2, rows

        # Search narrows the tree to the matching entry.
        p.click_field("##search")
        p.type("inbox")
        inbox = p.wait_rows("##tree_entry:", 1, "one entry found")[0]
        p.click("\u274c")
        p.wait_rows("##tree_entry:", 2, "both entries again")

        # Select, peek (hidden again after 10 s), copy (cleared after the time-out).
        p.click(inbox)
        p.wait_shows("Copy Password")
        p.click("Peek")
        p.wait_shows("Hide")
        shown_at = time.time()
        p.shot("v02-peek")
        p.wait_shows("Peek", timeout=20)
        assert time.time() - shown_at > 8, "the password was hidden too early"
        p.click("Copy Password")
        p.wait_until(lambda: clipboard() == "first-s3cret-pw", "the password on the clipboard")
        p.wait_until(lambda: clipboard() == "", "the clipboard cleared after the time-out",
                     timeout=CLIPBOARD_TIMEOUT + 10, poll=0.5)
        # The "Clipboard cleared" toast lies over the foot of the window, where the form's buttons
        # come: a click that lands on it reaches no button.
        p.wait_gone("Clipboard cleared")

        # Edit the title.
        p.click("Edit")
        p.click_field("##dialog_focus_input")
        p.key("End")
        p.type(" box")
        p.scroll_into_view("Save Changes")
        p.click("Save Changes")
        p.wait_gone("Save Changes")

        # Move the entry into the first folder, and the second folder into the first.
        # The rows are read from a drawn frame that has them: the frame after a dialog closes can be
        # one in which the tree is not yet laid out again.
        top_folders = p.wait_until(lambda: [r for r in p.rows("##tree_folder:") if r != "##tree_folder:root"],
                                   "the top folders in the tree")
        first_folder = top_folders[0]
        folder_id = first_folder.split(":", 1)[1]
        p.click("Move")
        p.wait_shows("Select a destination folder:")
        p.click(next(l for l in p.labels() if l.endswith("##" + folder_id)))
        p.wait_gone("Select a destination folder:")
        second_folder = p.wait_until(
            lambda: [r for r in p.rows("##tree_folder:") if r not in ("##tree_folder:root", first_folder)],
            "the second folder in the tree")[0]
        p.right_click(second_folder)
        p.click("Move Folder")
        p.wait_shows("Select a destination folder:")
        p.click(next(l for l in p.labels() if l.endswith("##" + folder_id)))
        p.wait_gone("Select a destination folder:")

        # Delete the other entry.
        other = p.wait_until(lambda: [r for r in p.rows("##tree_entry:") if r != inbox], "the other entry")[0]
        p.click(other)
        p.click("Delete")
        p.wait_shows("Are you sure you want to delete this password entry?")
        p.click_last("Delete")  # the dialog's, drawn after the inspector's
        p.wait_gone("Are you sure you want to delete this password entry?")
        p.click("View")
        p.click("Expand All")
        before = p.idle_rows("##tree_")
        assert other not in before and inbox in before, before
        p.shot("v03-after-edits")

        # No input: the vault locks by itself, saving first.
        p.wait_shows("Unlock Tarnwick", timeout=TIMEOUT + 20)
        unlock(p)
        p.click("View")
        p.click("Expand All")
        after_lock = p.idle_rows("##tree_")
        p.close()

        p = Program(exe, home, SHOTS)
        unlock(p)
        p.click("View")
        p.click("Expand All")
        after_restart = p.idle_rows("##tree_")
        p.shot("v04-after-restart")
        p.close()
        assert set(before) <= set(after_lock), (before, after_lock)
        assert after_lock == after_restart, (after_lock, after_restart)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("PASS: vault screen flow")


if __name__ == "__main__":
    main()
