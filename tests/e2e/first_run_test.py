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
import signal
import subprocess
import sys
import tempfile
import time

BINARY, SHOTS = sys.argv[1], sys.argv[2]
GOOD = "velvet harbor quietly juggles seventeen lanterns"


class Program:
    def __init__(self, exe, home):
        self.dump = os.path.join(home, "widgets.json")
        env = dict(os.environ)
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   SDL_VIDEODRIVER="x11", LIBGL_ALWAYS_SOFTWARE="1", TARNWICK_WIDGET_DUMP=self.dump)
        env.pop("TARNWICK_PORTABLE_DIR", None)
        env.pop("FLATPAK_ID", None)
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        self.stderr = open(os.path.join(home, "stderr.txt"), "w")
        self.proc = subprocess.Popen([exe], env=env, stderr=self.stderr)
        self.window = None
        deadline = time.time() + 30
        while self.window is None and time.time() < deadline:
            out = subprocess.run(["xdotool", "search", "--name", "^Tarnwick$"], capture_output=True, text=True)
            ids = out.stdout.split()
            if ids:
                self.window = ids[0]
            else:
                time.sleep(0.2)
        assert self.window, "the window never appeared"

    def items(self):
        try:
            with open(self.dump) as f:
                return json.load(f)
        except (OSError, ValueError):
            return []

    def find(self, label):
        for item in self.items():
            visible = item["label"].split("##")[0]
            if visible == label or item["label"] == label:
                return item
        return None

    def wait_for(self, label, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            item = self.find(label)
            if item:
                return item
            assert self.proc.poll() is None, f"the program ended while waiting for {label!r}"
            time.sleep(0.1)
        raise AssertionError(f"{label!r} never appeared; on screen: {[i['label'] for i in self.items()]}")

    def shows(self, label):
        return self.find(label) is not None

    def click(self, label):
        item = self.wait_for(label)
        x, y = int(item["x"] + item["w"] / 2), int(item["y"] + item["h"] / 2)
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(x), str(y)], check=True)
        time.sleep(0.15)
        subprocess.run(["xdotool", "click", "1"], check=True)
        time.sleep(0.3)

    def click_field(self, label):
        """Clicks a text field and waits until it is being edited, so typing reaches it."""
        self.click(label)
        deadline = time.time() + 20
        while time.time() < deadline:
            item = self.find(label)
            if item and item.get("active"):
                return
            time.sleep(0.05)
        raise AssertionError(f"{label!r} never became active")

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)
        time.sleep(0.3)

    def key(self, *keys):
        subprocess.run(["xdotool", "key", *keys], check=True)
        time.sleep(0.3)

    def shot(self, name):
        subprocess.run(["import", "-window", "root", f"{SHOTS}{name}.png"], check=True)

    def close(self):
        self.proc.send_signal(signal.SIGTERM)  # SDL turns it into a quit request
        assert self.proc.wait(timeout=20) == 0, "the program did not exit cleanly"
        self.stderr.close()


def create_attempt(p, passphrase, confirm, expected):
    # Each attempt types into empty fields: the screen keeps a failed attempt's text, and
    # editing it away would test the key repeat of the X server rather than the program.
    p.click_field("##create_passphrase")
    p.type(passphrase)
    p.click_field("##create_confirm")
    p.type(confirm)
    p.click("Create Vault")
    p.wait_for(expected, timeout=30)


def open_create_screen(exe, home, button):
    p = Program(exe, home)
    p.click(button)
    p.wait_for("Create Vault")
    return p


def installed_flow(root):
    home = os.path.join(root, "installed")
    bin_dir = os.path.join(home, ".local", "bin")
    os.makedirs(bin_dir)
    exe = os.path.join(bin_dir, "tarnwick")
    shutil.copy2(BINARY, exe)

    p = Program(exe, home)
    p.wait_for("Use Local Vault")
    assert not p.shows("Use Portable Mode")
    p.shot("01-welcome")
    p.click("Use Local Vault")
    p.wait_for("Create Vault")
    assert p.shows("Local Vault Mode")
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
    create_attempt(p, GOOD, GOOD, "\U0001F50D Search:")
    p.shot("03-vault")
    vault = os.path.join(home, "data", "tarnwick", "local_vault.enc")
    assert os.path.exists(vault), "no vault in the per-user folder"
    assert not os.path.exists(os.path.join(bin_dir, "local_vault.enc"))
    p.close()

    p = Program(exe, home)
    p.wait_for("Unlock Tarnwick")
    assert p.shows("Local Vault Mode")
    p.shot("04-unlock")
    for attempt in (1, 2):
        p.click_field("##unlock_passphrase")
        p.type("not the passphrase")
        p.key("Return")
        p.wait_for(f"Incorrect Master Passphrase. ({attempt}/5)")
    p.shot("05-unlock-wrong")
    p.click_field("##unlock_passphrase")
    p.type(GOOD)
    p.key("Return")
    p.wait_for("\U0001F50D Search:")
    p.close()


def portable_flow(root):
    home = os.path.join(root, "portable-home")
    folder = os.path.join(root, "stick")
    os.makedirs(home)
    os.makedirs(folder)
    exe = os.path.join(folder, "tarnwick")
    shutil.copy2(BINARY, exe)

    p = Program(exe, home)
    p.click("Use Portable Mode")
    p.wait_for("Create Vault")
    assert p.shows("Portable Mode")
    assert p.shows("\u26a0 CAUTION: Portable Mode Active")
    p.shot("06-portable-create")
    p.click("Don't display this caution again")
    time.sleep(0.3)
    assert not p.shows("\u26a0 CAUTION: Portable Mode Active")
    create_attempt(p, GOOD, GOOD, "\U0001F50D Search:")
    p.close()

    vault = os.path.join(folder, "local_vault.enc")
    with open(vault) as f:
        envelope = json.load(f)
    assert envelope.get("hide_portable_warning") is True, envelope.keys()
    assert not os.path.exists(os.path.join(home, "config", "tarnwick", "config.json"))

    p = Program(exe, home)
    p.wait_for("Unlock Tarnwick")
    assert p.shows("Portable Mode")
    assert not p.shows("\u26a0 CAUTION: Portable Mode Active")
    p.shot("07-portable-unlock")
    p.click_field("##unlock_passphrase")
    p.type(GOOD)
    p.key("Return")
    p.wait_for("\U0001F50D Search:")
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
