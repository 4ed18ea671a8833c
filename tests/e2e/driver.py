"""Drives the real program under Xvfb with xdotool, the way a user would: it finds widgets through
the program's own per-frame widget dump (TARNWICK_WIDGET_DUMP: labels and rectangles, never a
field's content), clicks their centres and types through the X server.

The program draws in a process of its own, on a machine that may be busy: whatever a test reads
once may be a frame behind, or a frame before the change it waits for. So a test never samples a
state that can still change and never sleeps as a wait. It uses:

  p.wait_shows(label)          -> item   a frame that shows the widget (bounded; the failure lists
                                         what the last frame showed)
  p.wait_gone(label)                     a frame that no longer shows it
  p.wait_until(check, what)    -> value  check() holds (over p.rows()/p.labels()/p.find(), files,
                                         the fake Google's log, ...)
  p.wait_frame(check, what)    -> frame  a settled frame for which check(frame) holds, for checks of
                                         several widgets of one frame
  p.wait_rows(prefix, count)   -> labels the rows of the first frame that has that many
  p.wait_idle()                -> frame  a frame after which nothing more happens by itself: no
                                         frame owed after input and no background job running
                                         (the dump's "jobs"); every job's end draws a frame
  p.idle_shows(label)          -> bool   waits for idle, then whether that frame shows the label:
                                         for "nothing happened" and "still shows" checks
  p.idle_rows(prefix)          -> labels the same for the rows of the tree (or any label prefix)

and sends input only through calls that wait for the frame that took it, sending it once more when
a slow frame let it go by:

  p.click(label, button=1)               the frame that recorded the press on that widget (the
                                         dump's "presses" and "pressed"); a press that reached no
                                         widget is sent again, one that reached another fails
  p.double_click(label, took)            two presses on the widget, then took(item) (e.g. the drag
                                         field became a text field); tried once more if not
  p.click_field(label)                   a click, then the field being edited
  p.type(text), p.key(*keys)             the frame that counted the characters or key presses
  p.move_to(x, y), p.send(...)           the frame that saw the pointer there / the counted input

p.shows(), p.find(), p.rows(), p.labels() read the latest frame: use them inside wait_until, on
the frame wait_idle returned (they take it as `frame`), or for what can no longer change.
"""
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

    # ---- what a frame shows: the latest frame's unless one is given -------------------------------

    def items(self, frame=None):
        s = frame if frame is not None else self.state()
        return s["items"] if s else []

    def find(self, label, frame=None):
        for item in self.items(frame):
            if _names(item, label):
                return item
        return None

    def shows(self, label, frame=None):
        return self.find(label, frame) is not None

    def rows(self, prefix, frame=None):
        """Labels starting with prefix, top to bottom (the tree records rows by id)."""
        found = [i for i in self.items(frame) if i["label"].startswith(prefix)]
        return [i["label"] for i in sorted(found, key=lambda i: (i["y"], i["x"]))]

    def labels(self, frame=None):
        return [i["label"] for i in self.items(frame)]

    # ---- waits ---------------------------------------------------------------------------------

    def wait_shows(self, label, timeout=60, settled=False):
        """The widget as the first frame that shows it draws it; with settled, a frame after which
        nothing is owed (a window that just opened has found its place), for its rectangle."""
        s = self._until(lambda s: s is not None and (s["settled"] or not settled) and self.find(label, s),
                        f"{label!r}", timeout)
        return self.find(label, s)

    def wait_gone(self, label, timeout=60):
        self._until(lambda s: s is not None and not self.find(label, s), f"{label!r} gone", timeout)

    def wait_until(self, check, what, timeout=SETTLE_TIMEOUT, poll=POLL):
        """Waits until check() holds for a drawn frame; returns its value. A check that asks
        another program (the clipboard's owner, a probe) can be asked less often."""
        deadline = time.time() + timeout
        while True:
            value = check()
            if value:
                return value
            assert self.proc.poll() is None, f"the program ended while waiting for {what}"
            if time.time() >= deadline:
                raise AssertionError(f"no frame showed {what} within {timeout} s; on screen: {self.labels()}")
            time.sleep(poll)

    def wait_frame(self, check, what, timeout=SETTLE_TIMEOUT):
        """The first settled frame for which check(frame) holds: for checks of several widgets of
        one frame (places, sizes), which two reads of the dump could take from different frames."""
        return self._until(lambda s: s is not None and s["settled"] and check(s), what, timeout)

    def wait_rows(self, prefix, count, what=None, timeout=60):
        """The rows with the prefix (see rows) of the first frame that has `count` of them."""
        s = self._until(lambda s: s is not None and len(self.rows(prefix, s)) == count,
                        what or f"{count} rows {prefix!r}", timeout)
        return self.rows(prefix, s)

    def wait_idle(self, timeout=120):
        """A frame after which nothing more happens by itself: it owes no frame after input, and no
        background job ran at its start or its end (a job the frame started counts; the end of
        each job draws a frame of its own). Only input or a timer (a save retry, the idle lock)
        changes the screen after it. Returns that frame."""
        return self._until(lambda s: s is not None and s["settled"] and s["jobs"] == 0,
                           "an idle frame (nothing owed, no job running)", timeout)

    def idle_shows(self, label, timeout=120):
        """Whether the screen shows the label once the program is idle."""
        return self.shows(label, self.wait_idle(timeout))

    def idle_rows(self, prefix, timeout=120):
        """The rows with the prefix once the program is idle (see rows)."""
        return self.rows(prefix, self.wait_idle(timeout))

    # ---- input, each confirmed by the frame that took it ---------------------------------------

    def _target(self, label, last):
        """The widget to aim at, from a frame after which its place is settled; with last, the last
        drawn of several with that label (a dialog's, over a panel's)."""
        s = self._until(lambda s: s is not None and s["settled"] and self.find(label, s), f"{label!r}")
        matches = [i for i in self.items(s) if _names(i, label)]
        return matches[-1] if last else matches[0]

    def _point_at(self, item, y=None):
        """Moves the pointer to the widget's centre (or to its x and the given y). Items are laid
        out in points, the pointer moves in the window's pixels: the display scale between."""
        scale = (self.state() or {}).get("scale", 1)
        centre_y = item["y"] + item["h"] / 2 if y is None else y
        self.move_to(int((item["x"] + item["w"] / 2) * scale), int(centre_y * scale))

    def _press(self, item, button, clicks=1):
        """Presses the widget's centre; returns (frame before, settled frame after) or None when
        the input ended the program."""
        self._point_at(item)
        before = self.state()
        args = ["click", "--repeat", str(clicks), "--delay", "80", str(button)] if clicks > 1 else ["click", str(button)]
        after = self.send(*args, buttons=clicks, what=f"{clicks} click(s) on {item['label']!r}")
        return None if after is None else (before, after)

    def _took(self, item, frames, clicks):
        """Whether the frames recorded the presses on the widget: True, False when none reached any
        widget (the click may be sent again), and a failure when one went to another widget."""
        before, after = frames
        pressed = after["presses"] - before["presses"]
        if pressed >= clicks and item["label"] in after["pressed"]:
            return True
        if pressed == 0:
            print(f"no widget took the click on {item['label']!r}; sending it again", file=sys.stderr)
            return False
        if item["label"] in after["pressed"]:
            # Fewer presses than sent, all on this widget: a slow frame took two as one.
            print(f"{item['label']!r} took {pressed} of {clicks} presses", file=sys.stderr)
            return False
        raise AssertionError(f"the click on {item['label']!r} pressed {after['pressed']} instead")

    def click(self, label, button=1, last=False):
        """Clicks the widget and returns the settled frame after the one that took the click, or
        None when the click ended the program. A click that no widget took (the frame it came in
        drew the screen elsewhere) is sent once more."""
        if str(button) in ("4", "5"):
            # A wheel "button" is one wheel move for SDL, which presses nothing.
            self._point_at(self._target(label, last))
            return self.send("click", str(button), wheel=1)
        for _ in range(2):
            item = self._target(label, last)
            frames = self._press(item, button)
            if frames is None:
                return None
            if self._took(item, frames, 1):
                return frames[1]
        # What lay under the pointer, for the next reader of a failed run: the screen and the items
        # whose rectangles hold the widget's centre in the last frame.
        cx, cy = item["x"] + item["w"] / 2, item["y"] + item["h"] / 2
        under = [i["label"] for i in self.items(frames[1])
                 if i["x"] <= cx <= i["x"] + i["w"] and i["y"] <= cy <= i["y"] + i["h"]]
        print(f"aimed at {item}; items there in the last frame: {under}", file=sys.stderr)
        self.shot("click-not-taken")
        raise AssertionError(f"{label!r} took no click in two tries")

    def click_last(self, label):
        """Clicks the last drawn of several widgets with one label (a dialog's, over a panel's)."""
        return self.click(label, last=True)

    def right_click(self, label):
        return self.click(label, button=3)

    def double_click(self, label, took, what="the double click's effect", timeout=10):
        """Double-clicks the widget until took(item) holds for a frame (e.g. a drag field turned
        into a text field: item["active"] after the presses' frames). ImGui tells a double click by
        the time between the presses' frames, which a slow frame can stretch past its limit: a try
        that did not take is made once more."""
        for _ in range(2):
            item = self._target(label, False)
            frames = self._press(item, 1, clicks=2)
            assert frames is not None, f"the program ended at a double click on {label!r}"
            # Whether or not every press was counted, the effect decides: a widget that took the
            # second press as its own (a drag field already turned text field) counts it apart.
            self._took(item, frames, 2)
            try:
                return self._until(lambda s: s is not None and took(self.find(label, s) or {}), what, timeout)
            except AssertionError:
                print(f"{label!r} showed no {what} after a double click; once more", file=sys.stderr)
        raise AssertionError(f"{label!r} showed no {what} after two double clicks")

    def click_field(self, label):
        """Clicks a text field and waits until it is being edited, so typing reaches it."""
        for _ in range(2):
            self.click(label)
            try:
                self._until(lambda s: s is not None and (self.find(label, s) or {}).get("active"),
                            f"{label!r} being edited", timeout=10)
                return
            except AssertionError:
                print(f"{label!r} was not being edited after a click; once more", file=sys.stderr)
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
            item = self._target(label, False)
            if item["y"] >= 0 and item["y"] + item["h"] <= view_height - 4:
                return
            self._point_at(item, view_height // 2)
            self.send("click", "5" if item["y"] > 0 else "4", wheel=1)
        raise AssertionError(f"{label!r} could not be scrolled into view")


def _names(item, label):
    """Whether the widget carries the label: its visible text (before any "##") or its whole label."""
    return item["label"] == label or item["label"].split("##")[0] == label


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
    p.wait_shows(SEARCH)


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


def folder_rows(p, frame=None):
    """The tree's folder rows below the root, top to bottom."""
    return [r for r in p.rows("##tree_folder:", frame) if r != "##tree_folder:root"]
