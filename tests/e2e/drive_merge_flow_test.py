#!/usr/bin/env python3
"""Two devices edit one entry at the same time, under Xvfb against the fake Google server.

Device A creates the vault with one entry; device B connects and unlocks it. B renames the entry
and adds a folder, and its upload goes first; A renames the same entry, its upload meets the newer
cloud copy and merges: A holds one version under the entry and the other as a "(Conflict Copy)",
and B's folder. B, still running, takes the merged vault through "Sync Now" on the Drive card,
without a restart. Later passes on either device add no further copy.

Run inside xvfb-run: drive_merge_flow_test.py <tarnwick binary> <fake_google binary> <fake xdg-open> <shots>
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_common import (Browser, answered_uploads, entries, entry_rows, focus, folders,  # noqa: E402
                          search_count, sync_now, two_devices_with_one_entry, wait_toasts_gone, wait_upload)
from driver import new_folder  # noqa: E402
from fake_google_client import FakeGoogleProcess  # noqa: E402

BINARY, FAKE, XDG_OPEN, SHOTS = sys.argv[1:5]
CONFLICT = "(Conflict Copy)"


def rename_entry(p, suffix):
    p.click(p.wait_until(lambda: entry_rows(p), "the entry row")[0])
    p.click("Edit")
    p.click_field("##dialog_focus_input")
    p.key("End")
    p.type(suffix)
    p.scroll_into_view("Save Changes")
    p.click("Save Changes")
    p.wait_gone("Save Changes")


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-drive-merge.")
    try:
        browser = Browser(root, XDG_OPEN)
        with FakeGoogleProcess(FAKE) as fake:
            os.environ["TARNWICK_GOOGLE_OVERRIDE"] = json.dumps(fake.urls)
            a, b = two_devices_with_one_entry(root, BINARY, fake, browser, SHOTS)
            uploads = answered_uploads(fake)
            rename_entry(b, " from B")
            wait_upload(b, fake, uploads, "B's rename")
            new_folder(b, "From B")
            wait_upload(b, fake, uploads + 1, "B's folder")
            b.shot("m01-b-edited")

            # A's copy is older now; its upload finds out and merges.
            focus(a)
            wait_toasts_gone(a)
            uploads = answered_uploads(fake)
            rename_entry(a, " from A")
            a.wait_shows("Synced (merged concurrent changes)", timeout=120)
            entries(a, 2, "the entry and its conflict copy on A")
            folders(a, 1, "B's folder on A")
            wait_upload(a, fake, uploads, "the merged upload")
            assert search_count(a, CONFLICT) == 1
            assert search_count(a, "from A") == 1 and search_count(a, "from B") == 1
            a.shot("m02-a-merged")

            # B takes the merged vault without a restart.
            focus(b)
            sync_now(b, fake)
            entries(b, 2, "the entry and its conflict copy on B")
            folders(b, 1, "B's folder on B")
            assert search_count(b, CONFLICT) == 1
            assert search_count(b, "from A") == 1 and search_count(b, "from B") == 1
            b.shot("m03-b-synced")

            # Nothing changes on further passes: no second copy on either side.
            sync_now(b, fake)
            focus(a)
            sync_now(a, fake)
            for p in (a, b):
                focus(p)
                entries(p, 2, "still two entries")
                assert search_count(p, CONFLICT) == 1
            a.shot("m04-settled")
            b.close()
            a.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("drive merge flow: ok")


if __name__ == "__main__":
    main()
