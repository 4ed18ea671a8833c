#!/usr/bin/env python3
"""The unlock screens over damaged files, under Xvfb: the real program, the right passphrase typed
five times, and nothing counted, nothing wiped.

A local vault: typed at once after the start, before any click, the passphrase opens it; the same
wrong passphrase five times counts one try, another wrong one a second; with local_vault.enc
damaged in its header beside an intact older save, the right passphrase five times names the copy
that opens and counts nothing, wrong ones still count, and once the copy is put back the vault
opens.

A vault connected to the fake Google Drive: tokencache.enc cut short, not JSON, with another
salt, a pipe, a directory: each time the right passphrase opens the vault, says the cache was
removed, counts nothing; a wrong passphrase beside a damaged cache still counts. With no vault
beside it, an unreadable cache gives its reason, and Try Again goes on to the welcome screen.

Run inside xvfb-run:
unlock_damage_flow_test.py <tarnwick binary> <fake_google binary> <fake xdg-open> <screenshot prefix>
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_common import PASSPHRASE, SEARCH, Browser, connect_new_vault, data_dir  # noqa: E402
from driver import Program, create_local_vault, install_copy, submit_unlock  # noqa: E402
from fake_google_client import FakeGoogleProcess  # noqa: E402

BINARY, FAKE, XDG_OPEN, SHOTS = sys.argv[1:5]
WRONG = "velvet harbor quietly juggles seventeen lantern"
OTHER_WRONG = "velvet harbour quietly juggles seventeen lanterns"
DAMAGED = "Corrupted vault format: Vault file is damaged; a backup copy opens with this passphrase: "
CACHE_REMOVED = "Token cache could not be read; removed it (reconnect Google Drive)"


def counted(home):
    """The failed tries the audit log holds."""
    log = os.path.join(data_dir(home), "tarnwick.log")
    if not os.path.exists(log):
        return 0
    with open(log, encoding="utf-8") as f:
        return sum(1 for line in f if "Master decryption failed" in line)


def attempt(p, passphrase, answer):
    """One try: the passphrase and Return, then the answer shown. The answer may be the text the
    screen already showed, so the unlock job that the Return started is waited for first: the frame
    that took the key counts it, and the program is idle only once it has ended."""
    submit_unlock(p, passphrase)
    p.wait_idle()
    p.wait_shows(answer, timeout=90)


def files(home):
    """Every file of the data directory but the audit log, with its bytes."""
    out = {}
    for name in sorted(os.listdir(data_dir(home))):
        path = os.path.join(data_dir(home), name)
        if name != "tarnwick.log" and os.path.isfile(path):
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


def local_flow(root):
    home, exe = install_copy(root, BINARY)
    p = Program(exe, home, SHOTS)
    create_local_vault(p, PASSPHRASE)
    p.close()
    local = os.path.join(data_dir(home), "local_vault.enc")

    # Typed the moment the window shows, with no click: the field has the focus from the first
    # frame, and nothing typed before it took it is lost.
    p = Program(exe, home, SHOTS)
    p.move_to(6, 6)  # the pointer over the window, which takes the keyboard without a window manager
    p.type(PASSPHRASE)
    p.key("Return")
    p.wait_shows(SEARCH, timeout=90)
    p.shot("u01-typed-at-once")
    p.close()

    # The same wrong passphrase five times is one guess.
    p = Program(exe, home, SHOTS)
    p.wait_shows("Unlock Tarnwick")
    for _ in range(5):
        attempt(p, WRONG, "Incorrect Master Passphrase. (1/5)")
    assert counted(home) == 1, counted(home)
    attempt(p, OTHER_WRONG, "Incorrect Master Passphrase. (2/5)")
    assert counted(home) == 2, counted(home)
    p.shot("u02-one-guess-counted-once")
    submit_unlock(p, PASSPHRASE)
    p.wait_shows(SEARCH, timeout=90)
    p.close()

    # local_vault.enc with another salt in its header; its older save intact beside it.
    with open(local, "rb") as f:
        intact = f.read()
    shutil.copyfile(local, local + ".bak")
    envelope = json.loads(intact)
    envelope["salt"] = "b3RoZXJzYWx0b3RoZXJzYQ"
    with open(local, "w") as f:
        json.dump(envelope, f)
    before = files(home)
    logged = counted(home)
    p = Program(exe, home, SHOTS)
    p.wait_shows("Unlock Tarnwick")
    for _ in range(5):
        attempt(p, PASSPHRASE, DAMAGED + "local_vault.enc.bak")
    p.shot("u03-damaged-vault-copy-named")
    assert counted(home) == logged and files(home) == before, "the right passphrase was counted or files changed"
    # Wrong passphrases open no copy and count as ever, each new one once.
    attempt(p, WRONG, "Incorrect Master Passphrase. (1/5)")
    attempt(p, WRONG, "Incorrect Master Passphrase. (1/5)")
    attempt(p, OTHER_WRONG, "Incorrect Master Passphrase. (2/5)")
    attempt(p, PASSPHRASE, DAMAGED + "local_vault.enc.bak")
    assert counted(home) == logged + 2, counted(home)
    assert files(home) == before, "a file changed"
    p.close()

    # The copy put back: the vault opens.
    shutil.copyfile(local + ".bak", local)
    p = Program(exe, home, SHOTS)
    p.wait_shows("Unlock Tarnwick")
    submit_unlock(p, PASSPHRASE)
    p.wait_shows(SEARCH, timeout=90)
    p.close()


def replace(path, make):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)
    make(path)


def write(data):
    def make(path):
        with open(path, "wb") as f:
            f.write(data)
    return make


def drive_flow(root, fake):
    browser = Browser(root, XDG_OPEN)
    p, home, exe = connect_new_vault(root, "device-a", BINARY, fake, browser, SHOTS)
    p.close()
    cache = os.path.join(data_dir(home), "tokencache.enc")
    with open(cache, "rb") as f:
        sealed = f.read()
    other_salt = json.loads(sealed)
    other_salt["salt"] = "b3RoZXJzYWx0b3RoZXJzYQ"
    damages = [
        ("cut short", write(sealed[: len(sealed) // 2])),
        ("not JSON", write(bytes(range(256)))),
        ("another salt", write(json.dumps(other_salt).encode())),
        ("a pipe", os.mkfifo),
        ("a directory", os.mkdir),
    ]
    # The right passphrase five times, over five kinds of damage: the vault opens each time.
    for n, (name, make) in enumerate(damages, 1):
        replace(cache, make)
        vault_before = files(home)["local_vault.enc"]
        p = Program(exe, home, SHOTS)
        p.wait_shows("Unlock Tarnwick")
        submit_unlock(p, PASSPHRASE)
        p.wait_shows(SEARCH, timeout=90)
        p.wait_shows(CACHE_REMOVED)
        p.shot(f"u1{n}-cache-{name.replace(' ', '-')}")
        assert not os.path.lexists(cache), f"{name}: the cache is still there"
        assert counted(home) == 0, f"{name}: {counted(home)} tries counted"
        assert files(home)["local_vault.enc"] == vault_before, f"{name}: the vault changed"
        p.close()

    # A wrong passphrase beside a damaged cache is tested against the vault and counted.
    replace(cache, write(json.dumps(other_salt).encode()))
    p = Program(exe, home, SHOTS)
    p.wait_shows("Unlock Tarnwick")
    attempt(p, WRONG, "Incorrect Master Passphrase. (1/5)")
    attempt(p, WRONG, "Incorrect Master Passphrase. (1/5)")
    attempt(p, OTHER_WRONG, "Incorrect Master Passphrase. (2/5)")
    assert os.path.lexists(cache) and counted(home) == 2, counted(home)
    submit_unlock(p, PASSPHRASE)
    p.wait_shows(SEARCH, timeout=90)
    p.wait_shows(CACHE_REMOVED)
    p.close()

    # Nothing beside the cache to test the passphrase against: the reason, and no way back here.
    os.remove(os.path.join(data_dir(home), "local_vault.enc"))
    replace(cache, os.mkfifo)
    p = Program(exe, home, SHOTS)
    p.wait_shows("Unlock Tarnwick")
    submit_unlock(p, PASSPHRASE)
    p.wait_shows("Token cache could not be read (path is not a regular file); removed it (reconnect Google Drive)",
               timeout=90)
    p.shot("u16-unreadable-cache-alone")
    assert not os.path.lexists(cache)
    p.click("Try Again")
    p.wait_shows("Sync with Google Drive")
    assert counted(home) == 2, counted(home)
    p.close()


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-unlock-damage.")
    try:
        local_flow(os.path.join(root, "local"))
        with FakeGoogleProcess(FAKE) as fake:
            os.environ["TARNWICK_GOOGLE_OVERRIDE"] = json.dumps(fake.urls)
            drive_flow(os.path.join(root, "drive"), fake)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("unlock damage flow: ok")


if __name__ == "__main__":
    main()
