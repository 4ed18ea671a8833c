#!/usr/bin/env python3
"""Two devices whose copies of one vault went separate ways, under Xvfb against the fake Google
server; each part ends with both devices' edits on both devices.

A rolled-back cloud copy: device A uploads an entry, the fake server rolls the cloud file back by
one revision, and device B, which never saw A's entry, writes its own over the rolled-back copy.
B's upload carries the serial A synced last without descending from it; A's "Sync Now" finds the
fork and merges without an ancestor, and B takes the merged vault.

Disconnect and Connect: A disconnects and adds an entry on this device only while B uploads one;
A's "Connect Google Drive" signs in again without a base snapshot and merges the two copies
instead of replacing either.

Run inside xvfb-run: drive_fork_flow_test.py <tarnwick binary> <fake_google binary> <fake xdg-open> <shots>
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_common import (Browser, answered_uploads, cloud_vault, entries, focus, new_entry,  # noqa: E402
                          open_drive_card, search_count, sync_now, two_devices_with_one_entry,
                          wait_toasts_gone, wait_upload)
from fake_google_client import FakeGoogleProcess  # noqa: E402

BINARY, FAKE, XDG_OPEN, SHOTS = sys.argv[1:5]
MERGED = "Synced (merged concurrent changes)"
CONFLICT = "(Conflict Copy)"


def expect_entries(p, titles, what):
    """Exactly these entries, each once, and no conflict copy: the edits were all additions."""
    entries(p, len(titles), what)
    for title in titles:
        assert search_count(p, title) == 1, f"{title!r} on {what}"
    assert search_count(p, CONFLICT) == 0, what


def rolled_back_copy(a, b, fake):
    focus(a)
    wait_toasts_gone(a)
    uploads = answered_uploads(fake)
    new_entry(a, "From A", "a@example.org", "a-s3cret-pw")
    wait_upload(a, fake, uploads, "A's entry")
    a.shot("f01-a-uploaded")

    # The cloud file goes back to the revision both devices synced.
    file_id = cloud_vault(fake)["id"]
    with_a = fake.content(file_id)
    fake.roll_back(file_id, 1)
    assert fake.content(file_id) != with_a, "the rollback changed nothing"

    # B writes over it: its tag check fails once (the rollback is a new revision), its pass finds
    # the copy it last synced, and its upload lands with the serial A synced last.
    focus(b)
    wait_toasts_gone(b)
    uploads = answered_uploads(fake)
    new_entry(b, "From B", "b@example.org", "b-s3cret-pw")
    wait_upload(b, fake, uploads, "B's entry over the rolled-back copy")
    b.shot("f02-b-over-rolled-back")

    # A's pass finds a cloud copy at its own serial that is not its own: a fork, merged.
    focus(a)
    uploads = answered_uploads(fake)
    sync_now(a, fake)
    expect_entries(a, ["Shared login", "From A", "From B"], "A after the fork")
    wait_upload(a, fake, uploads, "A's merged vault")
    a.shot("f03-a-merged")

    focus(b)
    sync_now(b, fake)
    expect_entries(b, ["Shared login", "From A", "From B"], "B after the fork")
    b.shot("f04-b-synced")


def disconnect_and_connect(a, b, fake, browser):
    focus(a)
    wait_toasts_gone(a)
    open_drive_card(a, "Disconnect Google Drive")
    a.click("Disconnect Google Drive")
    a.wait_shows("Disconnected from Google Drive (local vault preserved).", timeout=30)
    a.key("Escape")
    a.wait_gone("TIMERS & PRIVACY")
    a.wait_shows("Connect Google Drive", timeout=60)
    wait_toasts_gone(a)  # the toast covers the dialog's buttons
    new_entry(a, "Offline on A", "a@example.org", "a-offline-pw")
    a.shot("f05-a-offline-edit")

    focus(b)
    wait_toasts_gone(b)
    uploads = answered_uploads(fake)
    new_entry(b, "Meanwhile on B", "b@example.org", "b-later-pw")
    wait_upload(b, fake, uploads, "B's entry while A is disconnected")

    # A signs in again; without a base snapshot the two copies are merged, neither replaced.
    focus(a)
    wait_toasts_gone(a)
    uploads = answered_uploads(fake)
    visits = len(browser.visits())
    a.click("Connect Google Drive")
    a.wait_until(lambda: len(browser.visits()) > visits, "the browser's visit", timeout=60)
    a.wait_shows(MERGED, timeout=120)
    wait_upload(a, fake, uploads, "A's merged vault after Connect")
    everything = ["Shared login", "From A", "From B", "Offline on A", "Meanwhile on B"]
    expect_entries(a, everything, "A after Connect")
    a.shot("f06-a-connected")

    focus(b)
    sync_now(b, fake)
    expect_entries(b, everything, "B after A's Connect")
    b.shot("f07-b-synced")


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-drive-fork.")
    try:
        browser = Browser(root, XDG_OPEN)
        with FakeGoogleProcess(FAKE) as fake:
            os.environ["TARNWICK_GOOGLE_OVERRIDE"] = json.dumps(fake.urls)
            a, b = two_devices_with_one_entry(root, BINARY, fake, browser, SHOTS)
            rolled_back_copy(a, b, fake)
            disconnect_and_connect(a, b, fake, browser)
            b.close()
            a.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("drive fork flow: ok")


if __name__ == "__main__":
    main()
