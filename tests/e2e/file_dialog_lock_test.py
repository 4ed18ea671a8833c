#!/usr/bin/env python3
"""A native file dialog left open does not hold the vault open: with a 10 s idle time-out the real
program under Xvfb opens File > Backup Vault... through a zenity stand-in that never answers, keeps
drawing, locks on its time-out while the dialog is still up, and ends the stand-in with the lock.

Run inside xvfb-run: file_dialog_lock_test.py <tarnwick binary> <screenshot prefix>
"""
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import Program, create_local_vault, install_copy, install_fake_zenity  # noqa: E402

BINARY, SHOTS = sys.argv[1], sys.argv[2]
PASSPHRASE = "velvet harbor quietly juggles seventeen lanterns"
TIMEOUT = 10  # the shortest idle time-out the settings allow


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-dialog-lock.")
    try:
        home, exe = install_copy(root, BINARY)
        config_dir = os.path.join(home, "config", "tarnwick")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "config.json"), "w") as f:
            json.dump({"inactivity_timeout_secs": TIMEOUT}, f)
        install_fake_zenity(root)
        # A dialog the user never answers: the stand-in only tells the test who it is.
        pid_file = os.path.join(root, "zenity.pid")
        with open(os.path.join(root, "fakebin", "zenity"), "w") as f:
            f.write(f"#!/bin/sh\necho $$ > '{pid_file}'\nexec sleep 600\n")

        p = Program(exe, home, SHOTS)
        create_local_vault(p, PASSPHRASE)
        p.click("File")
        p.click("Backup Vault...")
        # The stand-in writes its number before it waits: a whole line once the file is complete.
        pid = p.wait_until(lambda: os.path.exists(pid_file) and open(pid_file).read().strip(),
                           "the stand-in dialog's start", timeout=20)
        pid = int(pid)
        assert running(pid), "the stand-in dialog is not running"
        opened_at = time.time()

        p.wait_shows("Unlock Tarnwick", timeout=TIMEOUT + 30)
        p.shot("d01-locked-over-dialog")
        assert time.time() - opened_at < TIMEOUT + 25, "the vault stayed unlocked behind the dialog"
        p.wait_until(lambda: not running(pid), "the dialog ended with the lock", timeout=20)
        p.wait_idle()
        assert not os.path.exists(os.path.join(root, "backups")), "a backup was written"
        p.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
