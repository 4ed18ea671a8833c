#!/usr/bin/env python3
"""First run of the real program under Xvfb, driven as a new user would with xdotool.

Installed flow: the binary in ~/.local/bin of a throwaway home creates a local vault (after a
short, a weak and a mismatched passphrase), then a restart unlocks it after two wrong tries.
Portable flow: the binary in a folder of its own creates a portable vault with the caution
dismissed, and the restart shows no caution. Screenshots land beside the given prefix.

Run inside xvfb-run: first_run_test.py <tarnwick binary> <screenshot prefix>
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import SEARCH, Program, submit_create, submit_unlock  # noqa: E402
from program_copy import program_copy  # noqa: E402

BINARY, SHOTS = sys.argv[1], sys.argv[2]
GOOD = "velvet harbor quietly juggles seventeen lanterns"


def create_attempt(p, passphrase, confirm, expected):
    submit_create(p, passphrase, confirm)
    p.wait_shows(expected, timeout=30)


def open_create_screen(exe, home, button):
    p = Program(exe, home, SHOTS)
    p.click(button)
    p.wait_shows("Create Vault")
    return p


def installed_flow(root):
    home = os.path.join(root, "installed")
    bin_dir = os.path.join(home, ".local", "bin")
    os.makedirs(bin_dir)
    exe = os.path.join(bin_dir, "tarnwick")
    shutil.copy2(BINARY, exe)

    p = Program(exe, home, SHOTS)
    p.wait_shows("Use Local Vault")
    assert not p.idle_shows("Use Portable Mode")
    p.shot("01-welcome")
    p.click("Use Local Vault")
    p.wait_shows("Create Vault")
    p.wait_shows("Local Vault Mode")
    create_attempt(p, "short", "short", "Passphrase too short: minimum 10 characters required")
    p.close()
    p = open_create_screen(exe, home, "Use Local Vault")
    create_attempt(p, "aaaaaaaaaaaa", "aaaaaaaaaaaa", "Passphrase is too easy to guess (strength 0/4, at least 3/4 "
                   "required). Try a longer phrase made of several unrelated words that you compose yourself.")
    p.close()
    p = open_create_screen(exe, home, "Use Local Vault")
    create_attempt(p, GOOD, GOOD + "!", "Passphrases do not match!")
    p.shot("02-create-mismatch")
    p.close()
    p = open_create_screen(exe, home, "Use Local Vault")
    create_attempt(p, GOOD, GOOD, SEARCH)
    p.shot("03-vault")
    vault = os.path.join(home, "data", "tarnwick", "local_vault.enc")
    p.wait_until(lambda: os.path.exists(vault), "the vault in the per-user folder")
    p.wait_idle()
    assert not os.path.exists(os.path.join(bin_dir, "local_vault.enc"))
    p.close()

    p = Program(exe, home, SHOTS)
    p.wait_shows("Unlock Tarnwick")
    p.wait_shows("Local Vault Mode")
    p.shot("04-unlock")
    # Two different wrong passphrases count two tries; the same one again is not counted anew.
    for attempt, wrong in ((1, "not the passphrase"), (2, "not the passphrase either"), (2, "not the passphrase")):
        submit_unlock(p, wrong)
        # The same count shown again is this try's answer only once the unlock job the Return
        # started has ended.
        p.wait_idle()
        p.wait_shows(f"Incorrect Master Passphrase. ({attempt}/5)")
    p.shot("05-unlock-wrong")
    submit_unlock(p, GOOD)
    p.wait_shows(SEARCH)
    p.close()


def portable_flow(root):
    home, folder, exe = program_copy(root, BINARY, "stick", "tarnwick", home_name="portable-home")

    p = Program(exe, home, SHOTS)
    p.click("Use Portable Mode")
    p.wait_shows("Create Vault")
    p.wait_shows("Portable Mode")
    p.wait_shows("\u26a0 CAUTION: Portable Mode Active")
    p.shot("06-portable-create")
    p.click("Don't display this caution again")
    p.wait_gone("\u26a0 CAUTION: Portable Mode Active")
    create_attempt(p, GOOD, GOOD, SEARCH)
    p.close()

    vault = os.path.join(folder, "local_vault.enc")
    with open(vault) as f:
        envelope = json.load(f)
    assert envelope.get("hide_portable_warning") is True, envelope.keys()
    assert not os.path.exists(os.path.join(home, "config", "tarnwick", "config.json"))

    p = Program(exe, home, SHOTS)
    p.wait_shows("Unlock Tarnwick")
    p.wait_shows("Portable Mode")
    assert not p.idle_shows("\u26a0 CAUTION: Portable Mode Active")
    p.shot("07-portable-unlock")
    submit_unlock(p, GOOD)
    p.wait_shows(SEARCH)
    p.close()


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-first-run.")
    try:
        installed_flow(root)
        portable_flow(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("PASS: installed and portable first runs")


if __name__ == "__main__":
    main()
