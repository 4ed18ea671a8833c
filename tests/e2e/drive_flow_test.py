#!/usr/bin/env python3
"""Google Drive sync of the real program under Xvfb, against the fake Google server and a fake
browser, as a new user of an installed copy would go through it.

First device: "Sync with Google Drive" waits on the authorization screen (the browser stays shut),
the link copies the authorization URL, "Cancel" goes back to the welcome screen and the abandoned
sign-in never lands. The second try signs in through the browser; the cloud is empty, so the create
screen follows, and the first save is a multipart creation; tokencache.enc appears and the status
reads "Status: Synced with Google Drive". After a restart the token-cache screen opens the vault,
and its pass sends a listing and a metadata request and downloads nothing. With the fake refusing
every request the next save stays local: "Status: Offline local fallback" with "Reconnect"; once it
answers again, "Reconnect" syncs. A lock while an upload waits on the fake lets no late result land.

Second device: it connects, unlocks the cloud copy and shows the first's folders; both edit, the
first's upload meets the newer cloud copy and merges, and the second's next unlock brings both.

Run inside xvfb-run: drive_flow_test.py <tarnwick binary> <fake_google binary> <fake xdg-open> <shots>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import json

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from driver import Program, new_folder  # noqa: E402
from drive_common import (ALL_ROUTES, SEARCH, SYNCED, Browser, answered_uploads, create_vault,  # noqa: E402
                          data_file, folders, routes, sign_in, unlock, wait_toasts_gone, wait_upload)
from drive_common import install as install_copy  # noqa: E402
from fake_google_client import FakeGoogleProcess  # noqa: E402

BINARY, FAKE, XDG_OPEN, SHOTS = sys.argv[1:5]


def install(root, name):
    return install_copy(root, name, BINARY)


def first_device(root, fake, browser):
    home, exe = install(root, "device-a")
    browser.shut(True)
    p = Program(exe, home, SHOTS)
    p.wait_shows("Sync with Google Drive")
    p.click("Sync with Google Drive")
    p.wait_shows("Connecting to Google Drive...")
    p.wait_shows("Or copy authorization URL to clipboard", timeout=60)
    p.shot("d01-authorization")
    p.click("Or copy authorization URL to clipboard")
    p.wait_shows("Authorization URL copied to clipboard.")
    copied = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True, timeout=5)
    # The browser writes its log from a child of its own, which may come after the screen's link.
    p.wait_until(lambda: browser.visits(), "the browser's record of the URL", timeout=60)
    assert copied.stdout == browser.visits()[-1]["url"], copied.stdout
    p.click("Cancel")
    p.wait_shows("Use Local Vault")
    p.wait_idle()  # the abandoned sign-in's worker has ended
    assert fake.log(route="token") == [], "the abandoned sign-in exchanged a code"

    browser.shut(False)
    sign_in(p, browser)
    p.wait_shows("Create Vault", timeout=90)
    idle = p.wait_idle()
    assert not p.shows("Local Vault Mode", idle), "the create screen holds a Drive client"
    assert not p.shows("Use Local Vault", idle)
    p.shot("d02-create")
    create_vault(p)
    p.wait_shows(SYNCED, timeout=90)
    p.wait_until(lambda: any(e["status"] == 200 for e in fake.log(route="create")), "the first upload", timeout=90)
    p.wait_idle()
    created = fake.log(route="create")
    assert len(created) == 1 and created[0]["multipart_metadata"], created
    p.wait_until(lambda: data_file(home, "tokencache.enc") is not None, "tokencache.enc", timeout=60)
    new_folder(p, "From A")
    wait_upload(p, fake, 0, "the upload of the folder")
    p.shot("d03-synced")
    p.close()

    # The restart opens through the token cache; its pass only checks that nothing changed.
    fake.clear_log()
    p = Program(exe, home, SHOTS)
    unlock(p, "##unlock_passphrase")
    p.wait_shows(SYNCED, timeout=90)
    assert not p.idle_shows("Local Vault Mode")
    seen = routes(fake)
    assert "list" in seen and "metadata" in seen and "download" not in seen, seen
    p.shot("d04-token-cache-unlock")
    return p, home, exe


def offline_and_back(p, home, fake):
    for route in ALL_ROUTES:
        fake.knob(route, close_early=True, count=-1)
    wait_toasts_gone(p)
    new_folder(p, "Offline edit")
    p.wait_shows("Status: Offline local fallback", timeout=120)
    p.wait_shows("Reconnect")
    p.shot("d05-offline")
    # Without a client the next save stays on this device: the file changes, Drive hears nothing.
    vault_file = data_file(home, "local_vault.enc")
    before = os.stat(vault_file).st_mtime_ns
    requests = len(fake.log())
    new_folder(p, "Second offline edit")
    p.wait_until(lambda: os.stat(vault_file).st_mtime_ns != before, "the local save", timeout=60)
    # The file changes while the save job still runs (and the status says "Saving..."): its end,
    # and whatever it would send, come before the idle frame.
    assert p.idle_shows("Status: Offline local fallback")
    assert len(fake.log()) == requests, fake.log()[requests:]

    fake.clear_knobs()
    wait_toasts_gone(p)
    uploads = answered_uploads(fake)
    p.click("Reconnect")
    # The edits made offline go up once the pass has given the session its client back.
    wait_upload(p, fake, uploads, "the offline edits' upload")
    p.shot("d06-reconnected")


def lock_during_upload(p, fake):
    """A lock while an upload waits on Drive: its answer, when it comes, changes no screen."""
    wait_toasts_gone(p)
    fake.knob("upload", delay_ms=6000)
    fake.clear_log()
    new_folder(p, "Edit during a slow upload")
    p.wait_until(lambda: len(fake.log(route="metadata")) >= 1, "the upload to start", timeout=60)
    p.click("File")
    p.click("Lock Vault")
    p.wait_shows("Unlock Tarnwick", timeout=60)
    p.wait_until(lambda: any(e["status"] == 200 for e in fake.log(route="upload")), "the slow upload's answer",
                 timeout=60)
    # The upload's job ends after its answer, and draws a frame of its own.
    idle = p.wait_idle()
    assert p.shows("Unlock Tarnwick", idle) and not p.shows(SEARCH, idle), "a late upload result replaced the lock screen"
    p.shot("d07-locked-during-upload")
    unlock(p)
    folders(p, 4, "the folders after the lock")
    p.wait_shows(SYNCED, timeout=120)


def second_device(root, fake, browser, first):
    home, exe = install(root, "device-b")
    q = Program(exe, home, SHOTS)
    q.wait_shows("Sync with Google Drive")
    sign_in(q, browser)
    unlock(q)
    folders(q, 4, "the first device's folders")
    q.wait_shows(SYNCED, timeout=90)
    q.shot("d08-second-device")

    # Both edit; the second uploads first, so the first's upload finds a newer cloud copy.
    uploads = answered_uploads(fake)
    new_folder(q, "From B")
    wait_upload(q, fake, uploads, "B's upload")
    # Both windows share one X screen and the second lies over the first; without a window
    # manager the keyboard goes nowhere once it closed, until it is given back.
    q.close()
    subprocess.run(["xdotool", "windowfocus", "--sync", first.window], check=True, timeout=30)
    wait_toasts_gone(first)
    new_folder(first, "Also from A")
    first.wait_shows("Synced (merged concurrent changes)", timeout=120)
    folders(first, 6, "both devices' folders on the first")
    wait_upload(first, fake, uploads + 1, "the merged upload")
    first.shot("d09-merged")
    first.close()

    q = Program(exe, home, SHOTS)
    unlock(q)
    folders(q, 6, "both devices' folders on the second")
    q.wait_shows(SYNCED, timeout=90)
    q.shot("d10-second-again")
    q.close()


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-drive-flow.")
    try:
        browser = Browser(root, XDG_OPEN)
        with FakeGoogleProcess(FAKE) as fake:
            os.environ["TARNWICK_GOOGLE_OVERRIDE"] = json.dumps(fake.urls)
            p, home, _ = first_device(root, fake, browser)
            offline_and_back(p, home, fake)
            lock_during_upload(p, fake)
            second_device(root, fake, browser, p)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("drive flow: ok")


if __name__ == "__main__":
    main()
