#!/usr/bin/env python3
"""The settings and its two session dialogs under Xvfb, as a new user works with them: create a
vault, lengthen the auto-lock time-out in Settings and save it (config.json holds it), change the
master passphrase, restart (only the new passphrase opens the vault), then reset everything from
the danger zone: the window closes by itself, the vault files are gone and the audit log says so.

Run inside xvfb-run: settings_flow_test.py <tarnwick binary> <screenshot prefix>
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import Program, create_local_vault, install_copy  # noqa: E402

BINARY, SHOTS = sys.argv[1], sys.argv[2]
OLD = "velvet harbor quietly juggles seventeen lanterns"
NEW = "plum harbour seventeen lanterns"
SEARCH = "\U0001F50D Search:"


def open_settings(p):
    p.click("File")
    p.click("Settings")
    p.wait_shows("TIMERS & PRIVACY")


def type_number(p, label, value):
    """Ctrl+click turns a drag field into a text field with its text selected."""
    for _ in range(2):
        p.send("keydown", "ctrl", keys=1)
        p.click(label)
        p.send("keyup", "ctrl")
        try:
            p.wait_frame(lambda f: (p.find(label, f) or {}).get("active"), f"{label!r} as a text field", timeout=10)
            break
        except AssertionError:
            print(f"{label!r} did not turn into a text field; once more", file=sys.stderr)
    else:
        raise AssertionError(f"{label!r} never turned into a text field")
    p.key("ctrl+a")
    p.type(str(value))
    p.key("Return")


def unlock(p, passphrase, expect):
    p.wait_shows("Unlock Tarnwick", timeout=60)
    p.click_field("##unlock_passphrase")
    p.type(passphrase)
    p.key("Return")
    p.wait_shows(expect, timeout=60)


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-settings-flow.")
    try:
        home, exe = install_copy(root, BINARY)
        data = os.path.join(home, "data", "tarnwick")
        config = os.path.join(home, "config", "tarnwick", "config.json")

        p = Program(exe, home, SHOTS)
        create_local_vault(p, OLD)

        # Settings: a longer auto-lock, saved.
        open_settings(p)
        p.wait_shows("GOOGLE DRIVE CLOUD SYNC")
        p.wait_shows("Connect Google Drive")
        type_number(p, "##inactivity_timeout_secs", 300)
        p.shot("s01-settings")
        p.click("Save & Close")
        p.wait_shows("Settings saved")
        p.wait_idle()
        with open(config) as f:
            saved = json.load(f)
        assert saved["inactivity_timeout_secs"] == 300, saved
        assert saved["clipboard_timeout_secs"] == 30, saved

        # Change the master passphrase.
        open_settings(p)
        p.click("Change...")
        p.wait_shows("Enter your current master passphrase, then choose a new one.")
        p.click_field("##cp_old_pass")
        p.type(OLD)
        p.click_field("##cp_new_pass")
        p.type(NEW)
        p.click_field("##cp_confirm_pass")
        p.type(NEW)
        p.shot("s02-change-passphrase")
        p.click("Change Passphrase")
        p.wait_shows("Master passphrase changed.", timeout=60)
        p.wait_gone("Master passphrase changed.")
        p.close()

        # After a restart only the new passphrase opens the vault.
        p = Program(exe, home, SHOTS)
        unlock(p, OLD, "Incorrect Master Passphrase. (1/5)")
        unlock(p, NEW, SEARCH)

        # Factory reset from the danger zone.
        open_settings(p)
        p.click("DANGER ZONE")
        p.click("Wipe All App Data (Factory Reset)")
        p.wait_shows("This action cannot be undone.")
        p.click_field("##factory_reset_pass")
        p.type(NEW)
        p.shot("s03-factory-reset")
        p.click("Confirm Reset")
        assert p.proc.wait(timeout=60) == 0, "the program did not close after the reset"
        p.stderr.close()
        left = [n for n in os.listdir(data) if n.startswith("local_vault") or n.startswith("tokencache")]
        assert left == [], left
        with open(os.path.join(data, "tarnwick.log")) as f:
            log = f.read()
        assert "[SECURITY_AUDIT] FACTORY RESET EXECUTED - User confirmed factory reset from Settings" in log, log
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("PASS: settings flow")


if __name__ == "__main__":
    main()
