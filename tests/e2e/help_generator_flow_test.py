#!/usr/bin/env python3
"""The Help menu and the password generator under Xvfb, as a new user meets them: create a vault,
read the About box, go on to the Open-Source Notices, leave with Escape, read the User Guide and
close it; then add an entry whose password comes from the generator, with a length typed into the
generator and taken with Enter, and check on the clipboard that the saved password has that length.

Run inside xvfb-run: help_generator_flow_test.py <tarnwick binary> <screenshot prefix>
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import Program, create_local_vault, install_copy  # noqa: E402

BINARY, SHOTS = sys.argv[1], sys.argv[2]
PASSPHRASE = "velvet harbor quietly juggles seventeen lanterns"
TYPED_LENGTH = "23"


def clipboard():
    out = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True, timeout=5)
    return out.stdout if out.returncode == 0 else ""


def help_item(p, item):
    p.click("Help")
    p.click(item)


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-help-flow.")
    try:
        home, exe = install_copy(root, BINARY)

        p = Program(exe, home, SHOTS)
        create_local_vault(p, PASSPHRASE)

        # About, then on to the notices from its button; Escape leaves them.
        help_item(p, "About Tarnwick")
        p.wait_shows("Version 1.0.40")
        p.shot("h01-about")
        p.click("Open-Source Notices")
        p.wait_shows("open_source_notices_text")
        p.wait_gone("Version 1.0.40")  # the About box closes under the notices
        p.shot("h02-notices")
        p.key("Escape")
        p.wait_gone("open_source_notices_text")

        # The guide, closed with its button.
        help_item(p, "User Guide")
        p.wait_shows("Getting started")
        p.shot("h03-guide")
        p.click("Close")
        p.wait_gone("Getting started")

        # A new entry with a generated password of a typed length, taken with Enter.
        p.click("Vault")
        p.click("New Password")
        p.click_field("##dialog_focus_input")
        p.type("Generated")
        p.click("Generate")
        p.wait_shows("Password Generator")
        p.wait_shows("12 chars")
        # A double click turns the length's drag field into a text field, which is then active.
        p.double_click("##gen_length_value", lambda item: item.get("active"), "the length as a text field")
        p.type(TYPED_LENGTH)
        p.shot("h04-generator")
        p.key("Return")
        p.wait_gone("Password Generator")
        p.scroll_into_view("Add Password")
        p.click("Add Password")
        p.wait_gone("Add Password")
        p.click("Copy Password")
        copied = p.wait_until(clipboard, "a password on the clipboard")
        assert len(copied) == int(TYPED_LENGTH), f"the saved password has {len(copied)} characters"
        p.shot("h05-entry")
        p.close()
        for name in ("h01-about", "h02-notices", "h03-guide", "h04-generator"):
            colours = subprocess.run(["convert", f"{SHOTS}{name}.png", "-format", "%k", "info:"],
                                     capture_output=True, text=True, check=True).stdout.strip()
            assert int(colours) > 50, f"{name} looks blank ({colours} colours)"
        print("help and generator flow passed")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
