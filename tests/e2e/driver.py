"""Drives the real program under Xvfb with xdotool, the way a user would: it finds widgets through
the program's own per-frame widget dump (TARNWICK_WIDGET_DUMP: labels and rectangles, never a
field's content), clicks their centres and types through the X server. After each action it waits
for the frame that shows it: the dump counts frames and the input the program has taken in."""
import json
import os
import sys
import signal
import subprocess
import time


# Every wait is bounded: a program that stops drawing fails the test with what it last showed.
SETTLE_TIMEOUT = 30
POLL = 0.02
# The vault screen's search row: shown once a vault is open.
SEARCH = "\U0001F50D Search:"


def wine_path(path):
    """The name Wine gives a Linux path: drive Z: is the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Program:
    def __init__(self, exe, home, shots=""):
        self.shots = shots
        self.dump = os.path.join(home, "widgets.json")
        # The Windows build runs under Wine (its prefix and server are the caller's), and reads
        # the dump's path as a Windows one.
        self.wine = exe.endswith(".exe")
        env = dict(os.environ)
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   LIBGL_ALWAYS_SOFTWARE="1", TARNWICK_WIDGET_DUMP=wine_path(self.dump) if self.wine else self.dump)
        # SDL's Windows driver draws through Wine's X11 driver; on Linux x11 is forced, since SDL
        # falls back to drawing nowhere when X11 is unreachable.
        if not self.wine:
            env["SDL_VIDEODRIVER"] = "x11"
        env.pop("TARNWICK_PORTABLE_DIR", None)
        env.pop("FLATPAK_ID", None)
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
        # A dump left by an earlier run in the same home would pass for this run's frames.
        for stale in (self.dump, self.dump + ".tmp"):
            if os.path.exists(stale):
                os.remove(stale)
        # A start that ends before any window (seen under the sanitizer build: SDL once in a while
        # finds no X display on a server that answers every other client) is tried once more; the
        # first attempt's output is kept in the log. A program that hangs is never retried.
        for attempt in range(2):
            self.stderr = open(os.path.join(home, "stderr.txt"), "w")
            self.proc = subprocess.Popen(["wine", exe] if self.wine else [exe], env=env, stderr=self.stderr)
            self.window = None
            # Bounded, but generous: a sanitizer build loading its fonts beside other test runs can
            # take many seconds before its first frame.
            deadline = time.time() + 120
            while self.window is None and time.time() < deadline and self.proc.poll() is None:
                # By process: with two devices on one screen, the name alone finds the other's window.
                out = subprocess.run(["xdotool", "search", "--all", "--pid", str(self.proc.pid), "--name", "^Tarnwick$"],
                                     capture_output=True, text=True)
                ids = out.stdout.split()
                if ids:
                    self.window = ids[0]
                else:
                    time.sleep(0.05)
            if self.window or self.proc.poll() is None or attempt == 1:
                break
            print("program ended before its window, starting it again" + self._post_mortem(), file=sys.stderr)
        assert self.window, "the window never appeared" + self._post_mortem()
        self._until(lambda s: s is not None, "the first frame")


    def _post_mortem(self):
        """What the program was doing, for a failure message: alive or not, its error output and,
        when it still runs, every thread's stack."""
        alive = self.proc.poll() is None
        text = f"; program {'still running' if alive else f'ended with {self.proc.returncode}'}"
        try:
            self.stderr.flush()
            with open(self.stderr.name, errors="replace") as f:
                text += "; stderr: " + f.read()[-4000:]
        except OSError:
            pass
        if alive:
            out = subprocess.run(["gdb", "-p", str(self.proc.pid), "-batch", "-ex", "thread apply all bt 12"],
                                 capture_output=True, text=True, timeout=60)
            text += "; stacks:\n" + "\n".join(l for l in out.stdout.splitlines() if l.startswith(("#", "Thread")))
        return text

    def state(self):
        """The last frame's dump: its counters, the pointer, the display size and the items."""
        try:
            with open(self.dump) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def _until(self, done, what, timeout=SETTLE_TIMEOUT, may_end=False):
        deadline = time.time() + timeout
        while True:
            s = self.state()
            if done(s):
                return s
            if may_end and self.proc.poll() is not None:
                return None
            assert self.proc.poll() is None, f"the program ended while waiting for {what}"
            if time.time() >= deadline:
                shown = [i["label"] for i in s["items"]] if s else []
                raise AssertionError(f"no frame showed {what} within {timeout} s; on screen: {shown}")
            time.sleep(POLL)

    def send(self, *xdotool_args, buttons=0, wheel=0, keys=0, chars=0, what=None):
        """Runs xdotool and waits for the frame drawn after its input: a frame later than the one
        seen before, whose counters include the given numbers of mouse button releases, wheel
        moves, key presses and typed characters, and after which the program owes no frame.
        Input that ends the program (a click on a closing button) returns None; the caller checks
        how it ended."""
        before = self._until(lambda s: s is not None, "a frame")
        subprocess.run(["xdotool", *xdotool_args], check=True)
        want = {"button_releases": buttons, "wheel_moves": wheel, "key_presses": keys, "typed_characters": chars}

        def drawn(s):
            return (s is not None and s["frame"] > before["frame"] and s["settled"]
                    and all(s[k] >= before[k] + n for k, n in want.items()))

        if not any(want.values()):
            # Input the program does not count (a key release): the next settled frame, if any.
            drawn = lambda s: s is not None and s["settled"]  # noqa: E731
        return self._until(drawn, what or f"the input of xdotool {' '.join(xdotool_args)}", may_end=True)

    def move_to(self, x, y):
        """Moves the pointer and waits until a frame has seen it there."""
        self.send("mousemove", "--window", self.window, str(x), str(y), what=f"the pointer at {x},{y}")

        def there(s):
            return s is not None and s["settled"] and abs(s["mouse"][0] - x) < 1 and abs(s["mouse"][1] - y) < 1

        self._until(there, f"the pointer at {x},{y}")

    def items(self):
        s = self.state()
        return s["items"] if s else []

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
            time.sleep(POLL)
        raise AssertionError(f"{label!r} never appeared; on screen: {[i['label'] for i in self.items()]}")

    def wait_until(self, check, what, timeout=SETTLE_TIMEOUT):
        """Waits until check() holds for a drawn frame; returns its value."""
        deadline = time.time() + timeout
        while True:
            value = check()
            if value:
                return value
            assert self.proc.poll() is None, f"the program ended while waiting for {what}"
            if time.time() >= deadline:
                raise AssertionError(f"no frame showed {what} within {timeout} s; on screen: {self.labels()}")
            time.sleep(POLL)

    def shows(self, label):
        return self.find(label) is not None

    def _click_item(self, item, button=1):
        # Items are laid out in points, the pointer moves in pixels.
        scale = (self.state() or {}).get("scale", 1)
        self.move_to(int((item["x"] + item["w"] / 2) * scale), int((item["y"] + item["h"] / 2) * scale))
        # A wheel "button" is one wheel move for SDL; the others are one release.
        wheel = str(button) in ("4", "5")
        self.send("click", str(button), buttons=0 if wheel else 1, wheel=1 if wheel else 0)

    def click(self, label, button=1):
        self._click_item(self.wait_for(label), button)

    def click_field(self, label):
        """Clicks a text field and waits until it is being edited, so typing reaches it."""
        self.click(label)
        deadline = time.time() + 20
        while time.time() < deadline:
            item = self.find(label)
            if item and item.get("active"):
                return
            time.sleep(POLL)
        raise AssertionError(f"{label!r} never became active")

    def type(self, text):
        # xdotool types each character as one key press (or, for a character missing from the
        # keyboard map, as a text event alone); control characters type no text.
        typed = sum(1 for c in text if c.isprintable())
        self.send("type", "--delay", "12", text, chars=typed, what=f"{len(text)} typed characters")

    def key(self, *keys):
        self.send("key", *keys, keys=len(keys), what=f"the keys {' '.join(keys)}")

    def shot(self, name):
        subprocess.run(["import", "-window", "root", f"{self.shots}{name}.png"], check=True)

    def close(self):
        if self.wine:
            # Wine ends a process on SIGTERM without a quit request; the user's way out instead.
            self.click("File")
            self.click("Quit")
        else:
            self.proc.send_signal(signal.SIGTERM)  # SDL turns it into a quit request
        assert self.proc.wait(timeout=20) == 0, "the program did not exit cleanly"
        self.stderr.close()

    def click_last(self, label):
        """Clicks the last drawn of several widgets with one label (a dialog's, over a panel's)."""
        self.wait_for(label)
        matches = [i for i in self.items() if i["label"].split("##")[0] == label or i["label"] == label]
        self._click_item(matches[-1])

    def right_click(self, label):
        self.click(label, button=3)

    def wait_gone(self, label, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if not self.shows(label):
                return
            assert self.proc.poll() is None, f"the program ended while waiting for {label!r} to go"
            time.sleep(POLL)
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
        self._until(lambda s: s is not None and s["settled"] and s["display"] == [width, height],
                    f"the window at {width}x{height}")
        # A pointer move makes the program lay the new size out before anything is clicked.
        self.move_to(5, 5)

    def scroll_into_view(self, label, view_height=600):
        """Turns the mouse wheel over the widget's panel until the widget lies inside the window."""
        for _ in range(40):
            item = self.wait_for(label)
            if item["y"] >= 0 and item["y"] + item["h"] <= view_height - 4:
                return
            self.move_to(int(item["x"] + item["w"] / 2), view_height // 2)
            self.send("click", "5" if item["y"] > 0 else "4", wheel=1)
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


def submit_create(p, passphrase, confirm=None):
    """On the create screen: the passphrase and its confirmation (the same unless given) typed into
    empty fields, then Create Vault. A failed attempt's text stays in the fields: editing it away
    would test the X server's key repeat rather than the program, so each attempt starts anew."""
    p.click_field("##create_passphrase")
    p.type(passphrase)
    p.click_field("##create_confirm")
    p.type(passphrase if confirm is None else confirm)
    p.click("Create Vault")


def submit_unlock(p, passphrase):
    """On the unlock screen: the passphrase typed and Return pressed."""
    p.click_field("##unlock_passphrase")
    p.type(passphrase)
    p.key("Return")


def create_local_vault(p, passphrase):
    """From the welcome screen to an unlocked, empty local vault."""
    p.click("Use Local Vault")
    submit_create(p, passphrase)
    p.wait_for(SEARCH)


def new_folder(p, name):
    """A folder at the root through Vault > New Folder."""
    p.click("Vault")
    p.click("New Folder")
    p.click_field("##dialog_focus_input")
    p.type(name)
    p.click("Create")
    p.wait_gone("Create")


def new_entry(p, title, user, password):
    """An entry at the selected folder through Vault > New Password; user None leaves it empty."""
    p.click("Vault")
    p.click("New Password")
    p.click_field("##dialog_focus_input")
    p.type(title)
    if user is not None:
        p.click_field("##ef_user")
        p.type(user)
    p.click_field("##ef_pass")
    p.type(password)
    p.click_field("##ef_pass_confirm")
    p.type(password)
    p.scroll_into_view("Add Password")
    p.click("Add Password")
    p.wait_gone("Add Password")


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
