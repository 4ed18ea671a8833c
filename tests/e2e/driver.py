"""Drives the real program under Xvfb with xdotool, the way a user would: it finds widgets through
the program's own per-frame widget dump (TARNWICK_WIDGET_DUMP: labels and rectangles, never a
field's content), clicks their centres and types through the X server."""
import json
import os
import signal
import subprocess
import time


class Program:
    def __init__(self, exe, home, shots=""):
        self.shots = shots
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

    def click(self, label, button=1):
        item = self.wait_for(label)
        x, y = int(item["x"] + item["w"] / 2), int(item["y"] + item["h"] / 2)
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(x), str(y)], check=True)
        time.sleep(0.15)
        subprocess.run(["xdotool", "click", str(button)], check=True)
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
        subprocess.run(["import", "-window", "root", f"{self.shots}{name}.png"], check=True)

    def close(self):
        self.proc.send_signal(signal.SIGTERM)  # SDL turns it into a quit request
        assert self.proc.wait(timeout=20) == 0, "the program did not exit cleanly"
        self.stderr.close()

    def click_last(self, label):
        """Clicks the last drawn of several widgets with one label (a dialog's, over a panel's)."""
        self.wait_for(label)
        matches = [i for i in self.items() if i["label"].split("##")[0] == label or i["label"] == label]
        item = matches[-1]
        x, y = int(item["x"] + item["w"] / 2), int(item["y"] + item["h"] / 2)
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(x), str(y)], check=True)
        time.sleep(0.15)
        subprocess.run(["xdotool", "click", "1"], check=True)
        time.sleep(0.3)

    def right_click(self, label):
        self.click(label, button=3)

    def wait_gone(self, label, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if not self.shows(label):
                return
            time.sleep(0.1)
        raise AssertionError(f"{label!r} never went away")

    def rows(self, prefix):
        """Labels starting with prefix, top to bottom (the tree records rows by id)."""
        found = [i for i in self.items() if i["label"].startswith(prefix)]
        return [i["label"] for i in sorted(found, key=lambda i: (i["y"], i["x"]))]

    def labels(self):
        return [i["label"] for i in self.items()]

    def resize(self, width, height):
        subprocess.run(["xdotool", "windowmove", self.window, "0", "0"], check=True)
        subprocess.run(["xdotool", "windowsize", self.window, str(width), str(height)], check=True)
        # A pointer move makes the program draw the new layout before anything is clicked.
        time.sleep(0.5)
        subprocess.run(["xdotool", "mousemove", "--window", self.window, "5", "5"], check=True)
        time.sleep(1.0)

    def scroll_into_view(self, label, view_height=600):
        """Turns the mouse wheel over the widget's panel until the widget lies inside the window."""
        for _ in range(40):
            item = self.wait_for(label)
            if item["y"] >= 0 and item["y"] + item["h"] <= view_height - 4:
                return
            x = int(item["x"] + item["w"] / 2)
            subprocess.run(["xdotool", "mousemove", "--window", self.window, str(x), str(view_height // 2)],
                           check=True)
            subprocess.run(["xdotool", "click", "5" if item["y"] > 0 else "4"], check=True)
            time.sleep(0.2)
        raise AssertionError(f"{label!r} could not be scrolled into view")


def install_copy(root, binary):
    """A copy of the program where an installed one lives (HOME/.local/bin), so that it runs in
    installed mode; returns (home, exe)."""
    import shutil
    home = os.path.join(root, "home")
    bin_dir = os.path.join(home, ".local", "bin")
    os.makedirs(bin_dir)
    exe = os.path.join(bin_dir, "tarnwick")
    shutil.copy2(binary, exe)
    return home, exe


def create_local_vault(p, passphrase):
    """From the welcome screen to an unlocked, empty local vault."""
    p.click("Use Local Vault")
    p.click_field("##create_passphrase")
    p.type(passphrase)
    p.click_field("##create_confirm")
    p.type(passphrase)
    p.click("Create Vault")
    p.wait_for("\U0001F50D Search:")


def new_folder(p, name):
    """A folder at the root through Vault > New Folder."""
    p.click("Vault")
    p.click("New Folder")
    p.click_field("##dialog_focus_input")
    p.type(name)
    p.click("Create")
    p.wait_gone("Create")


def install_fake_zenity(root):
    """The file dialogs' stand-in when there is no session bus: a zenity first on PATH that records
    its arguments and prints what the test wrote into the answer file. Returns (answer, args)."""
    fake_bin = os.path.join(root, "fakebin")
    os.makedirs(fake_bin)
    answer = os.path.join(root, "zenity.answer")
    args = os.path.join(root, "zenity.args")
    with open(os.path.join(fake_bin, "zenity"), "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{args}'\ncat '{answer}'\n")
    os.chmod(os.path.join(fake_bin, "zenity"), 0o755)
    os.environ["PATH"] = fake_bin + os.pathsep + os.environ.get("PATH", "")
    os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
    os.environ["XDG_RUNTIME_DIR"] = os.path.join(root, "runtime")  # no bus socket there
    return answer, args


def folder_rows(p):
    """The tree's folder rows below the root, top to bottom."""
    return [r for r in p.rows("##tree_folder:") if r != "##tree_folder:root"]
