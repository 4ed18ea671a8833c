#!/usr/bin/env python3
"""A computer without OpenGL 3.0: the program says so in a message box instead of ending without a
word, and ends once the user has read it.

Mesa's software renderer is made to report OpenGL 2.1 (MESA_GL_VERSION_OVERRIDE), as a virtual
machine without 3D acceleration offers only an old version. The box names what is needed and what
was found; OK (Return) closes it and the program exits with status 1, the same text on standard
error. The Windows build runs the same under Wine (its Win32 message box), on the caller's X
server, Wine prefix and Wine server. A screenshot of the box lands beside the given prefix.

Run on an X server: gl_message_test.py <tarnwick or tarnwick.exe> <screenshot prefix>
"""
import os
import re
import subprocess
import sys
import tempfile
import time

BINARY, SHOTS = sys.argv[1], sys.argv[2]
WINE = BINARY.endswith(".exe")
OFFERED = "2.1 Mesa"


def visible_windows():
    """Mapped top-level windows named "Tarnwick" (the box, and for a moment the program's own window).
    xwininfo, since SDL's X11 box names itself in UTF-8 only, which xdotool's name search
    does not read. The X server is this test's alone (Linux) or the Windows leg's, where one program
    runs at a time."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=30).stdout
    found = []
    for window in re.findall(r'^\s+(0x[0-9a-f]+) "Tarnwick"', tree, re.MULTILINE):
        info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, timeout=30).stdout
        if "Map State: IsViewable" in info:
            found.append(window)
    return found


def colours(window):
    """How many colours the window shows: one while it is mapped but not drawn, several once its
    text and button are; none once it is gone."""
    shot = subprocess.run(["import", "-window", window, "png:-"], capture_output=True, timeout=60).stdout
    if not shot:
        return 0
    counted = subprocess.run(["identify", "-format", "%k", "png:-"], input=shot, capture_output=True, timeout=60)
    return int(counted.stdout or b"0")


def main():
    home = tempfile.mkdtemp(prefix="tarnwick-gl-message.")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), LIBGL_ALWAYS_SOFTWARE="1",
               MESA_GL_VERSION_OVERRIDE="2.1")
    if not WINE:
        env["SDL_VIDEODRIVER"] = "x11"
    with open(os.path.join(home, "stderr.txt"), "w+") as err:
        proc = subprocess.Popen(["wine", BINARY] if WINE else [BINARY], env=env, stderr=err,
                                stdout=subprocess.DEVNULL)
        try:
            # Bounded: a program that never shows the box fails here with what it wrote.
            deadline = time.time() + 120
            # Mapped is not yet drawn, and under Wine the program's own window is mapped for a moment
            # before it is hidden: the wait is for a window named so that shows the box's text.
            box = None
            while box is None and proc.poll() is None and time.time() < deadline:
                box = next((w for w in visible_windows() if colours(w) >= 3), None)
                if box is None:
                    time.sleep(0.05)
            err.flush()
            err.seek(0)
            assert box, f"no message box drawn (exit {proc.poll()}); stderr: {err.read()[-2000:]}"
            subprocess.run(["import", "-window", "root", f"{SHOTS}box.png"], check=True, timeout=60)
            assert proc.poll() is None, "the program ended while its message box was up"
            # The box holds the program until the user answers it.
            subprocess.run(["xdotool", "windowfocus", "--sync", box], check=True, timeout=30)
            subprocess.run(["xdotool", "key", "Return"], check=True, timeout=30)
            code = proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        err.seek(0)
        text = err.read()
    assert code == 1, f"exit status {code}; stderr: {text[-2000:]}"
    assert "Error: OpenGL 3.0 is needed; this computer offers " + OFFERED in text, text[-2000:]
    print("PASS: without OpenGL 3.0 a message box names what is needed and what was found; OK ends the program")


if __name__ == "__main__":
    main()
