#!/usr/bin/env python3
"""The Windows build's Google Drive first run under Wine, against the Linux fake Google server on
127.0.0.1 and the fake browser (Wine's shell hands the sign-in address to xdg-open).

A downloaded copy sits alone in a folder and so runs portable. "Sync with Google Drive" signs in;
the cloud is empty, so the create screen follows and the first save uploads the vault. The token
cache, the vault and the settings stay beside the program: a setting saved in Settings is in
config.json there. After a restart the token-cache screen opens the vault, the saved setting is
still in force, and the pass finds the cloud copy unchanged.

Run on an X server with a Wine prefix and server ready (scripts/test-windows.sh):
windows_drive_test.py <tarnwick_test.exe> <fake_google (Linux)> <fake xdg-open> <screenshot prefix>
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from driver import SEARCH, Program  # noqa: E402
from drive_common import SYNCED, Browser, create_vault, sign_in, unlock, wait_toasts_gone  # noqa: E402
from fake_google_client import FakeGoogleProcess  # noqa: E402
from program_copy import program_copy  # noqa: E402

BINARY, FAKE, XDG_OPEN, SHOTS = sys.argv[1:5]
CAPTURE = "Prevent Screen Capture & Screen Sharing"


def untick_screen_capture(p):
    p.click("File")
    p.click("Settings")
    assert p.wait_shows(CAPTURE)["checked"] is True, "a new copy starts with the screen kept out of captures"
    p.click(CAPTURE)
    p.wait_until(lambda: p.find(CAPTURE)["checked"] is False, "the box unticked")
    p.click("Save & Close")
    p.wait_shows("Settings saved")
    p.wait_gone(CAPTURE)


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-windows-drive.")
    p = None
    try:
        browser = Browser(root, XDG_OPEN)
        home, folder, exe = program_copy(root, BINARY, "Downloads", "tarnwick.exe")
        beside = lambda name: os.path.join(folder, name)  # noqa: E731
        with FakeGoogleProcess(FAKE) as fake:
            os.environ["TARNWICK_GOOGLE_OVERRIDE"] = json.dumps(fake.urls)
            p = Program(exe, home, SHOTS)
            p.wait_shows("Use Portable Mode")
            sign_in(p, browser)
            p.wait_shows("Create Vault", timeout=90)
            p.shot("w01-create")
            create_vault(p)
            p.wait_shows(SYNCED, timeout=120)
            p.wait_until(lambda: any(e["status"] == 200 for e in fake.log(route="create")), "the first upload",
                         timeout=120)
            for name in ("tokencache.enc", "local_vault.enc"):
                p.wait_until(lambda: os.path.exists(beside(name)), f"{name} beside the program", timeout=60)
            p.shot("w02-synced")

            wait_toasts_gone(p)
            untick_screen_capture(p)
            with open(beside("config.json")) as f:
                assert json.load(f)["prevent_screen_capture"] is False, "config.json beside the program"
            p.close()

            # The restart finds the sign-in beside the program and opens the vault through it.
            fake.clear_log()
            p = Program(exe, home, SHOTS)
            unlock(p, "##unlock_passphrase")
            p.wait_shows(SYNCED, timeout=120)
            # The restart's sync pass lists the remote copy to compare it with the one beside the
            # program; both are the same, so nothing is uploaded.
            seen = [e["route"] for e in fake.log()]
            assert "list" in seen and "upload" not in seen and "create" not in seen, seen
            p.shot("w03-token-cache-unlock")
            p.click("File")
            p.click("Settings")
            item = p.wait_shows(CAPTURE)
            assert item["checked"] is False, "the unticked setting came back ticked after the restart"
            p.shot("w04-setting-kept")
            p.click("Cancel")
            p.wait_gone(CAPTURE)
            p.close()
            p = None
    finally:
        if p is not None and p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()
        shutil.rmtree(root, ignore_errors=True)
    print("PASS: Windows Drive first run under Wine: sign-in, upload, setting saved beside the program, restart "
          "through the token cache with the setting kept")


if __name__ == "__main__":
    main()
