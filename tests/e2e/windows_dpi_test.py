#!/usr/bin/env python3
"""The Windows build on scaled displays under Wine: at 150 % and 200 % (Wine's LogPixels, which a
per-monitor aware program reads as its display's DPI) the program lays out in points and draws its
text rasterised at the display's pixels. A new user's welcome screen and vault screen are shot at
each scale; the window grows with the scale, and the clicks (made in pixels) land on the widgets
(laid out in points).

Run on an X server with a Wine prefix and server ready (scripts/test-windows.sh):
windows_dpi_test.py <tarnwick_test.exe> <screenshot prefix>
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import SEARCH, Program, submit_create  # noqa: E402

BINARY, SHOTS = sys.argv[1], sys.argv[2]
PASSPHRASE = "velvet harbor quietly juggles seventeen lanterns"
DESKTOP_KEY = r"HKCU\Control Panel\Desktop"


def set_log_pixels(dpi):
    subprocess.run(["wine", "reg", "add", DESKTOP_KEY, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f"],
                   check=True, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def window_size(p):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", p.window], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    fields = dict(line.split("=", 1) for line in out.split())
    return int(fields["WIDTH"]), int(fields["HEIGHT"])


def run_at(root, percent):
    folder = os.path.join(root, f"at{percent}")
    home = os.path.join(root, f"home{percent}")
    os.makedirs(folder)
    os.makedirs(home)
    exe = os.path.join(folder, "tarnwick.exe")
    shutil.copy2(BINARY, exe)
    p = Program(exe, home, SHOTS)
    try:
        p.wait_shows("Use Portable Mode")
        scale = p.state()["scale"]
        assert scale == percent / 100, f"the program runs at scale {scale} on a {percent} % display"
        width, height = window_size(p)
        # 640 x 600 points, within the leg's 1920 x 1200 screen.
        assert (width, height) == (round(640 * scale), round(600 * scale)), (width, height)
        assert p.state()["display"] == [640, 600], p.state()["display"]
        p.shot(f"welcome_{percent}")
        p.click("Use Portable Mode")
        p.wait_shows("Create Vault")
        submit_create(p, PASSPHRASE)
        p.wait_shows(SEARCH, timeout=90)
        p.shot(f"vault_{percent}")
        p.close()
    finally:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-windows-dpi.")
    try:
        for percent in (150, 200):
            set_log_pixels(percent * 96 // 100)
            run_at(root, percent)
    finally:
        set_log_pixels(96)
        shutil.rmtree(root, ignore_errors=True)
    print("PASS: Windows build at 150 % and 200 %: window and fonts at the display's scale, layout in points")


if __name__ == "__main__":
    main()
