#!/usr/bin/env python3
"""The cloud decisions of a connected device under Xvfb, against the fake Google server.

Device A creates the vault and keeps editing. A copy of an earlier state of its vault, edited
later on a device without Drive, is put into the cloud: a lower serial with a later time. A's next
pass opens "Cloud Version Warning" with both serials, keeps the cloud copy aside and writes the
rollback audit line; "Keep Local (Recommended)" uploads A's vault over it. A second such copy is
taken with "Accept Remote", and A shows its folders.

Device B then changes the master passphrase; A's next pass opens "Vault Changed on Another
Device", and B's passphrase switches A to B's vault, which the token-cache screen opens after a
restart. Last, a cloud copy written by a newer format (v5) stops syncing: A says so, and its saves
send Drive no upload.

Run inside xvfb-run:
drive_decisions_flow_test.py <tarnwick binary> <fake_google binary> <fake xdg-open> <probe binary> <shots>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_common import (PASSPHRASE, SEARCH, SYNCED, Browser, answered_uploads, cloud_vault,  # noqa: E402
                          connect_existing_vault, connect_new_vault, data_dir, focus, folders, install,
                          open_drive_card, open_settings, unlock, wait_toasts_gone, wait_upload)
from driver import Program, folder_rows, new_folder  # noqa: E402
from fake_google_client import FakeGoogleProcess  # noqa: E402

BINARY, FAKE, XDG_OPEN, PROBE, SHOTS = sys.argv[1:6]
NEW = "plum harbour seventeen lanterns at dusk"


def stamps(home, path, passphrase=PASSPHRASE):
    """The vault file's serial and its time of last change (whole seconds)."""
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"))
    out = subprocess.run([PROBE, "unlock", "--file", path], input=(passphrase + "\n").encode(), capture_output=True,
                         timeout=120, env=env, check=True)
    opened = json.loads(out.stdout.splitlines()[0])
    assert opened["ok"], opened
    return opened["serial_number"], opened["updated_at"]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def as_cloud_copy(local_bytes):
    """A local vault file as an upload carries it: no version tag, no unsynced mark."""
    envelope = json.loads(local_bytes)
    envelope["etag"] = None
    envelope.pop("unsynced_changes", None)
    return json.dumps(envelope).encode()


def start_pass(p):
    """"Sync Now" on the Drive card; the settings close, so that a decision can open."""
    wait_toasts_gone(p)
    open_drive_card(p, "Sync Now")
    p.click("Sync Now")
    p.key("Escape")
    p.wait_gone("TIMERS & PRIVACY")


class OfflineDevice:
    """A device without Drive that holds a copy of A's vault file and edits it later."""

    def __init__(self, root, vault_bytes):
        self.home, self.exe = install(root, "device-c", BINARY)
        self.vault = os.path.join(data_dir(self.home), "local_vault.enc")
        os.makedirs(data_dir(self.home))
        with open(self.vault, "wb") as f:
            f.write(vault_bytes)

    def edit(self, folder, later_than):
        """The edit is stamped after `later_than`: the program stamps a change with the current
        second, and a copy stamped no later than the local vault is merely an older copy, which the
        sync overwrites without asking. A's last change may lie in the very second this device
        starts in."""
        p = Program(self.exe, self.home, SHOTS)
        unlock(p)
        before = os.stat(self.vault).st_mtime_ns
        p.wait_until(lambda: int(time.time()) > later_than, f"a clock past {later_than}", timeout=10)
        new_folder(p, folder)
        p.wait_until(lambda: os.stat(self.vault).st_mtime_ns != before, "the offline device's save", timeout=60)
        p.close()
        return read_bytes(self.vault)


def local_stamps(home):
    return stamps(home, os.path.join(data_dir(home), "local_vault.enc"))


def rollback_warning(a, home, fake, c, c_bytes):
    """The offline device's copy in the cloud, a lower serial with a later time."""
    fake.write_file(cloud_vault(fake)["id"], as_cloud_copy(c_bytes))
    c_serial, c_time = stamps(c.home, c.vault)
    a_serial, a_time = local_stamps(home)
    assert c_serial < a_serial and c_time > a_time, ((c_serial, c_time), (a_serial, a_time))
    start_pass(a)
    # The dump records no window titles; the dialog's first line stands for "Cloud Version Warning".
    a.wait_shows(f"The vault on Google Drive has a lower revision counter (serial #{c_serial}) than your recorded "
               f"local state (serial #{a_serial}).", timeout=120)
    a.wait_idle()
    assert os.path.exists(os.path.join(data_dir(home), "local_vault.enc.pending_remote"))
    with open(os.path.join(data_dir(home), "tarnwick.log"), encoding="utf-8") as f:
        log = f.read()
    assert ("ROLLBACK DETECTED - remote vault has lower serial_number or format version than local high-water mark"
            in log), log[-2000:]


def rollbacks(root, a, home, fake):
    new_folder(a, "One")
    wait_upload(a, fake, 0, "the first folder's upload")
    earlier = read_bytes(os.path.join(data_dir(home), "local_vault.enc"))
    for name in ("Two", "Three", "Four"):
        uploads = answered_uploads(fake)
        new_folder(a, name)
        wait_upload(a, fake, uploads, f"folder {name}'s upload")

    # Keep Local: A's vault goes up over the older cloud copy.
    c = OfflineDevice(root, earlier)
    c_bytes = c.edit("Rolled back", local_stamps(home)[1])
    focus(a)
    rollback_warning(a, home, fake, c, c_bytes)
    a.shot("c01-rollback-warning")
    uploads = answered_uploads(fake)
    a.click("Keep Local (Recommended)")
    a.wait_shows("Kept local vault; syncing to Google Drive...")
    wait_upload(a, fake, uploads, "the kept vault's upload")
    folders(a, 4, "A's own folders")
    a.wait_idle()
    local = json.loads(read_bytes(os.path.join(data_dir(home), "local_vault.enc")))
    assert json.loads(fake.content(cloud_vault(fake)["id"]))["payload_b64"] == local["payload_b64"]
    assert not os.path.exists(os.path.join(data_dir(home), "local_vault.enc.pending_remote"))

    # Accept Remote: the offline device's vault replaces A's.
    c_bytes = c.edit("Rolled back again", local_stamps(home)[1])
    focus(a)
    rollback_warning(a, home, fake, c, c_bytes)
    a.click("Accept Remote")
    a.wait_shows("Accepted remote vault (previous local copy backed up).")
    folders(a, 3, "the accepted vault's folders")
    a.shot("c02-accepted-remote")


def rekeyed(root, a, home_a, exe_a, fake, browser):
    wait_toasts_gone(a)
    b, _, _ = connect_existing_vault(root, "device-b", BINARY, browser, SHOTS)
    folders(b, 3, "the cloud vault's folders on B")
    uploads = answered_uploads(fake)
    new_folder(b, "From B")
    wait_upload(b, fake, uploads, "B's folder")
    uploads = answered_uploads(fake)
    open_settings(b)
    b.click("Change...")
    b.click_field("##cp_old_pass")
    b.type(PASSPHRASE)
    b.click_field("##cp_new_pass")
    b.type(NEW)
    b.click_field("##cp_confirm_pass")
    b.type(NEW)
    b.click("Change Passphrase")
    b.wait_shows("Master passphrase changed.", timeout=90)
    wait_upload(b, fake, uploads, "B's re-keyed vault")
    b.close()

    focus(a)
    start_pass(a)
    # The first line of "Vault Changed on Another Device".
    a.wait_shows("Your vault on Google Drive no longer opens with this device's passphrase.", timeout=120)
    a.shot("c03-rekeyed")
    a.click_field("##rekey_new_pass")
    a.type(NEW)
    a.click("Use New Passphrase")
    a.wait_shows("Switched to the updated vault from Google Drive (previous local copy backed up).", timeout=90)
    folders(a, 4, "B's vault on A")
    a.close()

    a = Program(exe_a, home_a, SHOTS)
    unlock(a, passphrase=NEW)
    folders(a, 4, "B's vault after the restart")
    a.wait_shows(SYNCED, timeout=90)
    return a


def newer_format(a, home, fake):
    envelope = json.loads(fake.content(cloud_vault(fake)["id"]))
    envelope["format_version"] = 5
    fake.write_file(cloud_vault(fake)["id"], json.dumps(envelope).encode())
    start_pass(a)
    a.wait_shows("Cloud vault uses a newer Tarnwick format (v5). Please update Tarnwick before syncing.", timeout=120)
    a.wait_shows("Status: Cloud vault requires Tarnwick update (v5)")
    a.shot("c04-newer-format")
    fake.clear_log()
    wait_toasts_gone(a)
    vault_file = os.path.join(data_dir(home), "local_vault.enc")
    before = os.stat(vault_file).st_mtime_ns
    new_folder(a, "After the newer format")
    a.wait_until(lambda: os.stat(vault_file).st_mtime_ns != before, "the local save", timeout=60)
    idle = a.wait_idle()  # the save's job has ended, with whatever it sent
    sent = [e["method"] + " " + e["route"] for e in fake.log()]
    assert not [s for s in sent if s.startswith(("PATCH", "POST")) and "token" not in s], sent
    assert a.shows("Status: Cloud vault requires Tarnwick update (v5)", idle) and a.shows(SEARCH, idle)
    a.close()


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-drive-decisions.")
    try:
        browser = Browser(root, XDG_OPEN)
        with FakeGoogleProcess(FAKE) as fake:
            os.environ["TARNWICK_GOOGLE_OVERRIDE"] = json.dumps(fake.urls)
            a, home_a, exe_a = connect_new_vault(root, "device-a", BINARY, fake, browser, SHOTS)
            rollbacks(root, a, home_a, fake)
            a = rekeyed(root, a, home_a, exe_a, fake, browser)
            newer_format(a, home_a, fake)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("drive decisions flow: ok")


if __name__ == "__main__":
    main()
