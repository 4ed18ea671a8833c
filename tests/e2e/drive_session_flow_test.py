#!/usr/bin/env python3
"""The session dialogs of a vault connected to Google Drive, under Xvfb against the fake server.

Device A: a passphrase change uploads the re-keyed vault and re-seals the token cache under the
new passphrase. Save & Exit with the upload failing returns to the vault with the failure's toast;
with the fake answering it shows "Encrypting and Uploading...", uploads and closes. After a
restart, "Disconnect Google Drive" revokes the sign-in, removes the token cache, the version tag
and the base snapshot, keeps the local vault, and says so.

Device B connects to the same cloud vault: a factory reset whose cloud deletion gets a 500 comes
back to the dialog with the failure's kind and removes nothing; the next one deletes every listed
vault file, revokes the sign-in, wipes the device and closes.

Run inside xvfb-run:
drive_session_flow_test.py <tarnwick binary> <fake_google binary> <fake xdg-open> <probe binary> <shots>
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_common import (PASSPHRASE, SEARCH, SYNCED, Browser, answered_uploads, cloud_vault,  # noqa: E402
                          connect_existing_vault, connect_new_vault, data_dir, focus, open_drive_card,
                          open_settings, unlock, wait_toasts_gone, wait_upload)
from driver import Program, new_folder  # noqa: E402
from fake_google_client import FakeGoogleProcess  # noqa: E402

BINARY, FAKE, XDG_OPEN, PROBE, SHOTS = sys.argv[1:6]
NEW = "plum harbour seventeen lanterns at dusk"


def probe(home, *args, stdin=b""):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"))
    out = subprocess.run([PROBE, *args], input=stdin, capture_output=True, timeout=120, env=env, check=True)
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def change_passphrase(p, home, fake):
    wait_toasts_gone(p)
    uploads = answered_uploads(fake)
    cache = os.path.join(data_dir(home), "tokencache.enc")
    with open(cache, "rb") as f:
        cache_before = f.read()
    open_settings(p)
    p.click("Change...")
    p.click_field("##cp_old_pass")
    p.type(PASSPHRASE)
    p.click_field("##cp_new_pass")
    p.type(NEW)
    p.click_field("##cp_confirm_pass")
    p.type(NEW)
    p.click("Change Passphrase")
    p.wait_shows("Master passphrase changed.", timeout=90)
    wait_upload(p, fake, uploads, "the re-keyed vault's upload")
    p.wait_idle()
    p.shot("s01-passphrase-changed")
    # The cloud copy is the local vault, so it opens with the new passphrase only.
    with open(os.path.join(data_dir(home), "local_vault.enc"), "rb") as f:
        local = json.load(f)
    remote = json.loads(fake.content(cloud_vault(fake)["id"]))
    assert remote["salt"] == local["salt"] and remote["payload_b64"] == local["payload_b64"], "stale cloud copy"
    p.wait_until(lambda: open(cache, "rb").read() != cache_before, "the token cache re-sealed", timeout=60)
    tries = probe(home, "token-cache", "unlock", stdin=(PASSPHRASE + "\n" + NEW + "\n").encode())
    assert [t["ok"] for t in tries] == [False, True], [t.get("error") for t in tries]
    p.wait_gone("Master passphrase changed.")


def refreshes(fake):
    return [e for e in fake.log(route="token") if ["grant_type", "refresh_token"] in e["form"] and e["status"] == 200]


def revoked_refresh_tokens(fake):
    """The refresh tokens that revocation requests named and the fake revoked."""
    named = {dict(e["form"]).get("token") for e in fake.log(route="revoke")}
    return [t["refresh_token"] for t in fake.state()["tokens"] if t["revoked"] and t["refresh_token"] in named]


def unsaved_close(p, fake, name):
    """A close request while an edit's upload waits on Drive (the edit counts as unsaved until it
    is answered): the prompt opens. Returns once the upload was answered, so that the exit's own
    upload starts from the cloud copy's current version tag."""
    wait_toasts_gone(p)
    uploads = answered_uploads(fake)
    metadata = len(fake.log(route="metadata"))
    fake.knob("upload", delay_ms=4000)
    new_folder(p, name)
    p.wait_until(lambda: len(fake.log(route="metadata")) > metadata, "the upload to start", timeout=60)
    p.proc.send_signal(signal.SIGTERM)  # SDL turns it into a close request
    p.wait_shows("You have unsaved changes. Save locally and sync to Google Drive before exiting?")
    p.wait_until(lambda: answered_uploads(fake) > uploads and not p.shows("Status: Saving to Google Drive..."),
                 "the edit's upload", timeout=120)


def save_and_exit(p, home, fake):
    unsaved_close(p, fake, "Before a failed exit")
    fake.knob("upload", status=500, body="{\"error\":\"backend\"}", count=-1)
    p.click("Save & Exit")
    toast = p.wait_until(lambda: next((l for l in p.labels() if l.startswith("Saved locally, but Google Drive sync "
                                                                                "failed (")), None),
                         "the upload failure's toast", timeout=120)
    # The storage error's short kind text: a Drive failure, whatever its status.
    assert toast == "Saved locally, but Google Drive sync failed (drive error). Close again to exit offline.", toast
    p.shot("s02-save-and-exit-failed")
    fake.clear_knobs()
    p.wait_shows(SEARCH)

    unsaved_close(p, fake, "Before the exit")
    uploads = answered_uploads(fake)
    refreshed = len(refreshes(fake))
    # Long enough for the busy screen to be seen; the program waits on nothing else.
    fake.knob("upload", delay_ms=3000)
    # Drive turns the access token down once, as it does an expired one: the job must still hold
    # the client's refresh token.
    fake.knob("metadata", force_unauthorized=True)
    p.click("Save & Exit")
    p.wait_shows("Encrypting and Uploading...", timeout=60)
    p.shot("s03-encrypting-and-uploading")
    assert p.proc.wait(timeout=120) == 0, "the program did not close after uploading"
    p.stderr.close()
    assert answered_uploads(fake) == uploads + 1, fake.log(route="upload")
    assert len(refreshes(fake)) == refreshed + 1, fake.log(route="token")
    with open(os.path.join(data_dir(home), "local_vault.enc"), "rb") as f:
        local = json.load(f)
    remote = json.loads(fake.content(cloud_vault(fake)["id"]))
    assert remote["payload_b64"] == local["payload_b64"], "the exit's upload is not the saved vault"


def disconnect(p, home, fake):
    wait_toasts_gone(p)
    data = data_dir(home)
    p.wait_idle()
    for name in ("tokencache.enc", "local_vault.etag", "local_vault.base.enc"):
        assert os.path.exists(os.path.join(data, name)), name
    fake.clear_log()
    open_drive_card(p, "Disconnect Google Drive")
    p.click("Disconnect Google Drive")
    p.wait_shows("Disconnected from Google Drive (local vault preserved).", timeout=30)
    p.shot("s04-disconnected")
    p.wait_until(lambda: revoked_refresh_tokens(fake), "the revocation", timeout=60)
    p.wait_idle()
    left = sorted(os.listdir(data))
    for name in ("tokencache.enc", "local_vault.etag", "local_vault.base.enc"):
        assert name not in left, left
    assert "local_vault.enc" in left, left
    tries = probe(home, "unlock", stdin=(NEW + "\n").encode())
    assert tries[0]["ok"] and tries[0]["etag"] is None, tries
    p.key("Escape")
    p.close()


def factory_reset(p, home, fake):
    def reset_dialog():
        wait_toasts_gone(p)
        open_settings(p)
        p.scroll_into_view("DANGER ZONE")
        p.click("DANGER ZONE")
        p.scroll_into_view("Wipe All App Data (Factory Reset)")
        p.click("Wipe All App Data (Factory Reset)")
        p.wait_shows("This will permanently delete your Google Drive cloud vault, wipe your local data, and sign you out.")
        p.click_field("##factory_reset_pass")
        p.type(NEW)
        p.click("Confirm Reset")

    data = data_dir(home)
    before = sorted(os.listdir(data))
    fake.knob("delete", status=500, body="{\"error\":\"backend\"}")
    reset_dialog()
    p.wait_shows("Could not delete cloud vault (network error). Reconnect to delete both, or choose Wipe This Device "
               "Only.", timeout=120)
    p.wait_shows("Wipe This Device Only")
    p.shot("s05-reset-cloud-failed")
    p.wait_idle()
    assert sorted(os.listdir(data)) == before, (before, os.listdir(data))
    assert len(fake.state()["files"]) == 1
    p.key("Escape")
    p.wait_gone("Wipe This Device Only")

    # A second copy under the vault's name: the reset deletes each one the listing gives.
    fake.add_file(b"an older copy")
    fake.clear_log()
    # As for Save & Exit: an access token Drive turns down is refreshed, and the sign-out still
    # finds the refresh token to revoke.
    fake.knob("list", force_unauthorized=True)
    reset_dialog()
    assert p.proc.wait(timeout=120) == 0, "the program did not close after the reset"
    p.stderr.close()
    deleted = [e for e in fake.log(route="delete") if e["status"] in (200, 204)]
    assert len(deleted) == 2 and fake.state()["files"] == [], (deleted, fake.state()["files"])
    assert len(refreshes(fake)) == 1, fake.log(route="token")
    assert revoked_refresh_tokens(fake), "the reset did not revoke the sign-in"
    left = [n for n in os.listdir(data) if n.startswith(("local_vault", "tokencache"))]
    assert left == [], left


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-drive-session.")
    try:
        browser = Browser(root, XDG_OPEN)
        with FakeGoogleProcess(FAKE) as fake:
            os.environ["TARNWICK_GOOGLE_OVERRIDE"] = json.dumps(fake.urls)
            a, home_a, exe_a = connect_new_vault(root, "device-a", BINARY, fake, browser, SHOTS)
            new_folder(a, "Mail")
            wait_upload(a, fake, 0, "the folder's upload")
            change_passphrase(a, home_a, fake)
            save_and_exit(a, home_a, fake)

            a = Program(exe_a, home_a, SHOTS)
            unlock(a, passphrase=NEW)
            a.wait_shows(SYNCED, timeout=90)
            disconnect(a, home_a, fake)

            b, home_b, _ = connect_existing_vault(root, "device-b", BINARY, browser, SHOTS, passphrase=NEW)
            focus(b)
            factory_reset(b, home_b, fake)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("drive session flow: ok")


if __name__ == "__main__":
    main()
