#!/usr/bin/env python3
"""The real program at the default window size (640 x 600) and at the smallest it allows
(480 x 560), under Xvfb: the create screen's refusal wraps inside the window, and on the vault
screen the status panel's pieces and the header's banner button stay whole and apart while the
clipboard countdown runs, and the inspector's buttons, folder chip and notes end inside its panel.
The entry form's notes, typed past the field's width, are shot wrapped. A screenshot of each
screen at both sizes lands beside the prefix.

Run inside an X server: layout_test.py <tarnwick binary> <screenshot prefix>
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import Program, create_local_vault, install_copy  # noqa: E402

BINARY, SHOTS = sys.argv[1], sys.argv[2]
GOOD = "velvet harbor quietly juggles seventeen lanterns"
POLICY = ("Passphrase is too easy to guess (strength 0/4, at least 3/4 required). Try a longer phrase made of "
          "several unrelated words that you compose yourself.")
SIZES = ((640, 600), (480, 560))
CLIPBOARD_SYMBOL = "\U0001F4CB"
# The inspector's items of the entry, and the inner margin of its panel at the window's right edge.
INSPECTOR = ("Copy Password", "Copy##insp_pass_copy", "Peek###insp_peek", "folder_path_chip", "Edit", "Move",
             "Delete", "insp_notes")
INSPECTOR_MARGIN = 12
NOTES = ("The spare key is under the third flower pot on the left; the alarm code is the year the house was "
         "built.")


def window_shot(p, name):
    path = f"{SHOTS}{name}.png"
    subprocess.run(["import", "-window", p.window, path], check=True)
    colours = subprocess.run(["convert", path, "-format", "%k", "info:"], capture_output=True, text=True,
                             check=True).stdout.strip()
    assert int(colours) > 50, f"{name} looks blank ({colours} colours)"


def inside(item, width):
    return item["x"] >= 0 and item["x"] + item["w"] <= width


def apart(a, b):
    return (a["x"] + a["w"] <= b["x"] or b["x"] + b["w"] <= a["x"] or
            a["y"] + a["h"] <= b["y"] or b["y"] + b["h"] <= a["y"])


def create_refusal(p):
    p.click("Use Local Vault")
    p.click_field("##create_passphrase")
    p.type("aaaaaaaaaaaa")
    p.click_field("##create_confirm")
    p.type("aaaaaaaaaaaa")
    p.click("Create Vault")
    p.wait_shows(POLICY)
    for width, height in SIZES:
        p.resize(width, height)
        text = p.wait_shows(POLICY, settled=True)
        assert inside(text, width), f"the refusal runs out of the {width} px window: {text}"
        assert text["h"] > 2 * 13, f"the refusal is not wrapped at {width} px: {text}"
        window_shot(p, f"l01-create-refusal-{width}")


def status_pieces(p, frame):
    """The status panel's line, action, serial and countdown: the topmost item of each label."""
    items = p.items(frame)
    pieces = {}
    for item in sorted(items, key=lambda i: i["y"]):
        label = item["label"]
        key = None
        if label.startswith("Status: ") or label.startswith("Vault Serial: "):
            key = label
        elif label in ("Connect Google Drive", CLIPBOARD_SYMBOL) or re.fullmatch(r"\d+s", label):
            key = label
        if key is not None and key not in pieces:
            pieces[key] = item
    return pieces


def vault_screen(p):
    p.click("Vault")
    p.click("New Password")
    p.click_field("##dialog_focus_input")
    p.type("Mail")
    p.click_field("##ef_pass")
    p.type("first-s3cret-pw")
    p.click_field("##ef_pass_confirm")
    p.type("first-s3cret-pw")
    p.scroll_into_view("##ef_notes")
    p.click_field("##ef_notes")
    p.type(NOTES)
    window_shot(p, "l02-entry-form-notes-640")
    p.scroll_into_view("Add Password")
    p.click("Add Password")
    p.wait_gone("Add Password")
    p.click("Copy Password")
    p.wait_shows(CLIPBOARD_SYMBOL)
    banner = "\u26a0 Google Drive sync is not enabled \u2014 Vault is saved on this device only."
    for width, height in SIZES:
        p.resize(width, height)
        # Every check below reads this one settled frame.
        frame = p.wait_frame(lambda f: len(status_pieces(p, f)) == 5 and p.find(banner, f),
                             "the status line, its button, the serial, the countdown and the banner")
        values = list(status_pieces(p, frame).values())
        for i, a in enumerate(values):
            assert inside(a, width), f"{a['label']!r} runs out of the {width} px window"
            for b in values[i + 1:]:
                assert apart(a, b), f"{a['label']!r} overlaps {b['label']!r} at {width} px"
        line = p.find(banner, frame)
        buttons = [i for i in p.items(frame) if i["label"] == "Connect Google Drive" and abs(i["y"] - line["y"]) < 4]
        assert buttons and inside(buttons[0], width), f"the banner's button is cut off at {width} px"
        for label in INSPECTOR:
            item = p.find(label, frame)
            assert item, f"the inspector shows no {label!r} at {width} px"
            assert inside(item, width - INSPECTOR_MARGIN), f"the inspector's {label!r} is cut off at {width} px: {item}"
        window_shot(p, f"l03-vault-{width}")


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-layout-")
    try:
        home, exe = install_copy(root, BINARY)
        p = Program(exe, home, SHOTS)
        create_refusal(p)
        p.close()
        # A fresh start: the failed attempt's text stays in the fields otherwise.
        p = Program(exe, home, SHOTS)
        create_local_vault(p, GOOD)
        vault_screen(p)
        p.close()
        print("layout at the default and the smallest window size passed")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
