#!/usr/bin/env python3
"""What a lock leaves in the process's memory, read from outside: the real program under Xvfb
creates a vault with one password; started again, it is unlocked by typing the passphrase, gets a
second password typed into the entry editor and the first one peeked, and is locked through the
File menu. Every readable mapping of /proc/PID/mem is then searched for the passphrase and both
passwords in UTF-8, UTF-16 and UTF-32 and for the master key, which the test derives itself from
the passphrase and the salt in local_vault.enc with Argon2id, and the subkeys derived from it. While unlocked the key may sit only
in a locked page that core images leave out; after the lock it must be nowhere.

Then the same for a session synced with the fake Google Drive: a vault connected and uploaded,
the program started again and unlocked through the token cache, an entry added whose upload has
its first request turned down (so that the refresh token goes out and a new access token comes
back), and the lock. After it, no access token and no refresh token the fake ever issued may be
anywhere in the process either.

Run inside xvfb-run as root (reading another process's memory, which is not dumpable, needs
CAP_SYS_PTRACE):
memory_after_lock_test.py <tarnwick binary> <fake_google binary> <fake xdg-open> <screenshot prefix>
"""
import base64
import hashlib
import hmac
import json
import os
import shutil
import sys
import tempfile

try:
    from argon2.low_level import Type, hash_secret_raw
except ImportError:
    # ctest takes 77 for a skip (SKIP_RETURN_CODE); CMake's configure step warned of it too.
    print(f"SKIPPED: {sys.executable} has no module argon2; install the Debian package python3-argon2 "
          "(bash scripts/install-deps.sh) or configure with -DPython3_EXECUTABLE=<a python3 that has it>")
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drive_common  # noqa: E402
from drive_common import SYNCED, Browser, answered_uploads, connect_new_vault, wait_toasts_gone  # noqa: E402
from driver import Program, create_local_vault, install_copy, new_entry  # noqa: E402
from fake_google_client import FakeGoogleProcess  # noqa: E402

BINARY, FAKE, XDG_OPEN, SHOTS = sys.argv[1:5]
PASSPHRASE = "umber kestrel folds ninety paper cranes"
FIRST_PASSWORD = "Qx7-first-entry-pw-Lm2"
TYPED_PASSWORD = "Zr4-typed-later-pw-Hk9"


def lock(p):
    p.click("File")
    p.click("Lock Vault")
    p.wait_shows("Unlock Tarnwick", timeout=30)
    # A few frames more: the frame after a lock wipes the screens' buffers and the GUI memory, and
    # the lock's save and the session's workers end.
    for x in (20, 40, 20):
        p.key("shift")
        p.move_to(x, x)
    p.wait_idle()


def unlock(p, passphrase=PASSPHRASE):
    p.click_field("##unlock_passphrase")
    p.type(passphrase)
    p.key("Return")
    p.wait_shows("\U0001F50D Search:", timeout=90)


def master_key(home, passphrase=PASSPHRASE):
    with open(os.path.join(home, "data", "tarnwick", "local_vault.enc")) as f:
        envelope = json.load(f)
    salt_text = envelope["salt"]
    salt = base64.b64decode(salt_text + "=" * (-len(salt_text) % 4))
    kdf = envelope["kdf"]
    assert kdf["algorithm"] == "argon2id", kdf
    return hash_secret_raw(passphrase.encode(), salt, time_cost=kdf["t_cost"], memory_cost=kdf["m_cost"],
                           parallelism=kdf["p_cost"], hash_len=32, type=Type.ID, version=19)


def readable_mappings(pid):
    """(start, end, name, locked and dump-excluded) for every readable mapping."""
    mappings = []
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                start, end = (int(v, 16) for v in head[0].split("-"))
                current = {"start": start, "end": end, "perms": head[1], "name": head[5] if len(head) > 5 else "",
                           "flags": set()}
                mappings.append(current)
            elif head[0] == "VmFlags:" and current is not None:
                current["flags"] = set(head[1:])
    return [m for m in mappings if m["perms"].startswith("r") and m["name"] != "[vvar]"]


def scan(pid, needles):
    """Every place each needle occurs: {name: [(address, mapping)]}, plus the bytes and mappings read."""
    found = {name: [] for name in needles}
    scanned = 0
    read = 0
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for m in readable_mappings(pid):
            try:
                mem.seek(m["start"])
                data = mem.read(m["end"] - m["start"])
            except OSError:
                continue
            if not data:
                continue
            scanned += len(data)
            read += 1
            for name, needle in needles.items():
                at = data.find(needle)
                while at >= 0:
                    found[name].append((m["start"] + at, m))
                    at = data.find(needle, at + 1)
    return found, scanned, read


# The purpose subkeys: HKDF-Expand for one block, HMAC-SHA256(master key, label || 0x01).
SUBKEY_LABELS = ("tarnwick/entry-pw/v1", "tarnwick/vault-outer/v1", "tarnwick/local-state/v1",
                 "tarnwick/base-snapshot/v1", "tarnwick/dup-fp/v1")


def secret_needles(key, passphrase=PASSPHRASE, passwords=(FIRST_PASSWORD, TYPED_PASSWORD)):
    needles = {"master key": key}
    for label in SUBKEY_LABELS:
        needles[f"subkey {label}"] = hmac.new(key, label.encode() + b"\x01", hashlib.sha256).digest()
    for label, text in (("passphrase", passphrase), *((f"password {n}", pw) for n, pw in enumerate(passwords, 1))):
        for encoding in ("utf-8", "utf-16-le", "utf-32-le"):
            needles[f"{label} ({encoding})"] = text.encode(encoding)
    return needles


def assert_key_only_in_locked_pages(pid, key):
    found, scanned, read = scan(pid, {"master key": key})
    print(f"unlocked: {read} mappings, {scanned} bytes scanned, key found {len(found['master key'])} time(s)")
    assert found["master key"], "the scan does not see the session key: the derivation or the scan is wrong"
    page = os.sysconf("SC_PAGE_SIZE")
    for address, m in found["master key"]:
        assert address % page == 0, f"a key copy at {address:#x} is not at the start of a page ({m['name']})"
        assert {"lo", "dd"} <= m["flags"], f"a key copy at {address:#x} is not in a locked page ({m['flags']})"


def assert_nothing_left(pid, needles):
    found, scanned, read = scan(pid, needles)
    print(f"locked: {read} mappings, {scanned} bytes scanned")
    left = {name: [f"{a:#x} {m['name'] or 'anonymous'} {m['end'] - m['start']}" for a, m in hits]
            for name, hits in found.items() if hits}
    assert not left, f"secrets left in memory after the lock: {left}"


def local_session(root):
    home, exe = install_copy(root, BINARY)
    first = Program(exe, home, SHOTS)
    create_local_vault(first, PASSPHRASE)
    new_entry(first, "Mail", None, FIRST_PASSWORD)
    first.close()

    # A fresh process, so that its first key derivation (and the first calls into the crypto
    # libraries, bound lazily) happens on the unlock worker, as when a user starts the program.
    p = Program(exe, home, SHOTS)
    unlock(p)
    new_entry(p, "Bank", None, TYPED_PASSWORD)
    mail = p.wait_rows("##tree_entry:", 2, "both entries")[0]
    p.click(mail)
    p.wait_shows("Copy Password")
    p.click("Peek")
    p.wait_shows("Hide")
    p.shot("m01-peeked")
    key = master_key(home)
    assert_key_only_in_locked_pages(p.proc.pid, key)
    lock(p)
    p.shot("m02-locked")
    assert_nothing_left(p.proc.pid, secret_needles(key))
    p.close()


def refreshes(fake):
    return [e for e in fake.log(route="token") if ["grant_type", "refresh_token"] in e["form"] and e["status"] == 200]


def synced_session(root, fake):
    browser = Browser(root, XDG_OPEN)
    p, home, exe = connect_new_vault(root, "synced", BINARY, fake, browser, SHOTS)
    p.close()

    # A fresh process unlocked through the token cache, as a connected device starts.
    p = Program(exe, home, SHOTS)
    p.wait_shows("Unlock Tarnwick")
    unlock(p, drive_common.PASSPHRASE)
    p.wait_shows(SYNCED, timeout=120)
    wait_toasts_gone(p)
    # The upload's first request is turned down as an expired token is: a refresh, then the resend.
    uploads, refreshed = answered_uploads(fake), len(refreshes(fake))
    fake.knob("metadata", force_unauthorized=True)
    new_entry(p, "Mail", None, FIRST_PASSWORD)
    p.wait_until(lambda: answered_uploads(fake) > uploads and len(refreshes(fake)) > refreshed and p.shows(SYNCED)
                 and not p.shows("Status: Saving to Google Drive..."), "the upload after a refresh", timeout=120)
    p.shot("m03-synced")
    tokens = fake.state()["tokens"]
    assert len(tokens) >= 2, tokens
    needles = secret_needles(master_key(home, drive_common.PASSPHRASE), drive_common.PASSPHRASE, (FIRST_PASSWORD,))
    for n, t in enumerate(tokens, 1):
        needles[f"access token {n}"] = t["access_token"].encode()
        needles[f"refresh token {n}"] = t["refresh_token"].encode()
    # The scan sees the session's tokens while it is unlocked.
    found, _, _ = scan(p.proc.pid, {"access token": tokens[-1]["access_token"].encode()})
    assert found["access token"], "the scan does not see the access token of the unlocked session"
    lock(p)
    p.shot("m04-synced-locked")
    assert_nothing_left(p.proc.pid, needles)
    p.close()


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-memory.")
    try:
        local_session(os.path.join(root, "local"))
        with FakeGoogleProcess(FAKE) as fake:
            os.environ["TARNWICK_GOOGLE_OVERRIDE"] = json.dumps(fake.urls)
            synced_session(os.path.join(root, "synced"), fake)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
