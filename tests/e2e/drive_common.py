"""What the Google Drive end-to-end tests share: a fake browser, installed copies of the program
with homes of their own, and the steps a user takes to sign in, create or unlock a vault and wait
for the sync to settle. Each test starts its own fake Google server and X display, so the tests
run in parallel."""
import glob
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from driver import Program, folder_rows, new_entry  # noqa: E402,F401

PASSPHRASE = "velvet harbor quietly juggles seventeen lanterns"
SEARCH = "\U0001F50D Search:"
SYNCED = "Status: Synced with Google Drive"
SAVING = "Status: Saving to Google Drive..."
ALL_ROUTES = ("token", "list", "metadata", "download", "upload", "create", "delete")


class Browser:
    """The fake xdg-open first on PATH, shut (it records URLs and visits nothing) while the
    switch file exists."""

    def __init__(self, root, xdg_open):
        self.bin = os.path.join(root, "browserbin")
        os.makedirs(self.bin)
        self.switch = os.path.join(root, "browser_off")
        self.log = os.path.join(root, "browser.log")
        with open(os.path.join(self.bin, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\n"
                    f"if [ -e '{self.switch}' ]; then FAKE_BROWSER_OFF=1; else FAKE_BROWSER_OFF=0; fi\n"
                    "export FAKE_BROWSER_OFF\n"
                    f"FAKE_BROWSER_LOG='{self.log}' exec '{sys.executable}' '{xdg_open}' \"$@\"\n")
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)
        os.environ["PATH"] = self.bin + os.pathsep + os.environ.get("PATH", "")

    def shut(self, shut):
        if shut:
            open(self.switch, "w").close()
        elif os.path.exists(self.switch):
            os.remove(self.switch)

    def visits(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]


def install(root, name, binary):
    """An installed copy in a home of its own; returns (home, exe)."""
    home = os.path.join(root, name)
    bin_dir = os.path.join(home, ".local", "bin")
    os.makedirs(bin_dir)
    # No idle lock while the other device is being driven.
    config_dir = os.path.join(home, "config", "tarnwick")
    os.makedirs(config_dir)
    with open(os.path.join(config_dir, "config.json"), "w") as f:
        json.dump({"inactivity_timeout_secs": 3600}, f)
    exe = os.path.join(bin_dir, "tarnwick")
    shutil.copy2(binary, exe)
    return home, exe


def data_dir(home):
    return os.path.join(home, "data", "tarnwick")


def data_file(home, name):
    found = glob.glob(os.path.join(home, "data", "**", name), recursive=True)
    return found[0] if found else None


def folders(p, count, what, timeout=120):
    p.wait_until(lambda: len(folder_rows(p)) == count, what, timeout=timeout)


def answered_uploads(fake):
    return len([e for e in fake.log(route="upload") if e["status"] == 200])


def wait_upload(p, fake, before, what):
    """Until an upload after the first `before` ones was answered and a frame after it shows the
    panel back to synced."""
    p.wait_until(lambda: answered_uploads(fake) > before, what, timeout=120)
    p.wait_frame(lambda f: f["jobs"] == 0 and p.shows(SYNCED, f) and not p.shows(SAVING, f), f"{what}: synced again",
                 timeout=120)


def routes(fake):
    return [e["route"] for e in fake.log()]


def sign_in(p, browser):
    """From the welcome screen through the browser's visit."""
    before = len(browser.visits())
    p.click("Sync with Google Drive")
    p.wait_until(lambda: len(browser.visits()) > before, "the browser's visit", timeout=60)


def create_vault(p, passphrase=PASSPHRASE):
    p.click_field("##create_passphrase")
    p.type(passphrase)
    p.click_field("##create_confirm")
    p.type(passphrase)
    p.click("Create Vault")
    p.wait_shows(SEARCH, timeout=90)


def unlock(p, field="##unlock_passphrase", passphrase=PASSPHRASE):
    p.wait_shows("Unlock Tarnwick", timeout=90)
    p.click_field(field)
    p.type(passphrase)
    p.key("Return")
    p.wait_shows(SEARCH, timeout=90)


TOAST_STARTS = ("Synced", "Saved", "Google Drive", "Could not", "Kept", "Accepted", "Switched", "Disconnected",
                "Master passphrase", "Settings saved", "Cloud vault")


def wait_toasts_gone(p):
    """Toasts cover the foot of the window and swallow clicks there."""
    p.wait_until(lambda: not any(i["label"].startswith(TOAST_STARTS) for i in p.items()), "the toasts to go",
                 timeout=60)


def connect_new_vault(root, name, binary, fake, browser, shots):
    """A first device: signs in, finds the cloud empty, creates the vault and uploads it.
    Returns (program, home, exe)."""
    home, exe = install(root, name, binary)
    p = Program(exe, home, shots)
    p.wait_shows("Sync with Google Drive")
    sign_in(p, browser)
    p.wait_shows("Create Vault", timeout=90)
    create_vault(p)
    p.wait_shows(SYNCED, timeout=90)
    p.wait_until(lambda: any(e["status"] == 200 for e in fake.log(route="create")), "the first upload", timeout=90)
    p.wait_until(lambda: data_file(home, "tokencache.enc") is not None, "tokencache.enc", timeout=60)
    return p, home, exe


def connect_existing_vault(root, name, binary, browser, shots, passphrase=PASSPHRASE):
    """A further device: signs in and unlocks the cloud copy. Returns (program, home, exe)."""
    home, exe = install(root, name, binary)
    p = Program(exe, home, shots)
    p.wait_shows("Sync with Google Drive")
    sign_in(p, browser)
    unlock(p, passphrase=passphrase)
    p.wait_shows(SYNCED, timeout=90)
    return p, home, exe


def two_devices_with_one_entry(root, binary, fake, browser, shots):
    """Device A creates the vault with the entry "Shared login" and uploads it; device B connects
    and unlocks it. Returns (a, b)."""
    a, _, _ = connect_new_vault(root, "device-a", binary, fake, browser, shots)
    new_entry(a, "Shared login", "someone@example.org", "first-s3cret-pw")
    wait_upload(a, fake, 0, "the entry's upload")
    b, _, _ = connect_existing_vault(root, "device-b", binary, browser, shots)
    entries(b, 1, "A's entry on B")
    return a, b


def entries(p, count, what):
    p.wait_until(lambda: len(entry_rows(p)) == count, what, timeout=120)


def sync_now(p, fake):
    """"Sync Now" on the Drive card; returns once its pass has listed the cloud and ended."""
    wait_toasts_gone(p)
    open_drive_card(p, "Sync Now")
    listings = len(fake.log(route="list"))
    p.click("Sync Now")
    p.wait_until(lambda: len(fake.log(route="list")) > listings, "the pass's listing", timeout=60)
    p.wait_shows("Sync Now", timeout=120)  # the card shows no button while the pass runs
    p.key("Escape")
    p.wait_gone("TIMERS & PRIVACY")
    p.wait_shows(SYNCED, timeout=120)


def focus(p):
    """Both windows lie at one place on one X screen without a window manager: the one to be used
    goes on top and takes the keyboard. The pointer may rest where it was over the other window,
    which gives this one no motion; a move away and back does."""
    for args in (["windowraise", p.window], ["windowfocus", "--sync", p.window],
                 ["mousemove", "--window", p.window, "3", "3"]):
        subprocess.run(["xdotool", *args], check=True, timeout=30)
    p.move_to(6, 6)


def open_settings(p):
    p.click("File")
    p.click("Settings")
    p.wait_shows("TIMERS & PRIVACY")


def open_drive_card(p, button):
    """Settings with the Drive card unfolded (it starts folded while connected) until `button`
    shows, scrolled into view."""
    open_settings(p)
    if not p.idle_shows(button):
        p.scroll_into_view("GOOGLE DRIVE CLOUD SYNC")
        p.click("GOOGLE DRIVE CLOUD SYNC")
    p.scroll_into_view(button)


def cloud_vault(fake):
    """The one vault file in appDataFolder (its state record)."""
    files = [f for f in fake.state()["files"] if f["name"] == "Tarnwick_data.enc"]
    assert len(files) == 1, files
    return files[0]


def entry_rows(p):
    return p.rows("##tree_entry:")


def search_count(p, text):
    """How many entries the search finds; the search is cleared again."""
    p.click_field("##search")
    p.key("ctrl+a")
    p.type(text)
    # The tree is filtered in the frame after the text changed; an idle frame shows it.
    count = len(p.idle_rows("##tree_entry:"))
    p.click("\u274c")
    return count
