"""Drives vault creation, saving and the local sync state through probe (create, save, state), each
scenario in a fresh temporary home, and checks the files against layouts rebuilt here: keys are
re-derived and payloads opened with the Go reference tool, subkeys and associated data are built
with Python's own HMAC and struct packing. Secrets go through standard input only."""

import base64
import hashlib
import hmac
import json
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest

from probe_home import ProbeHome

PROBE = os.environ["PROBE"]
REF = os.environ["REFCRYPTO"]

PASSPHRASE = b"correct horse battery staple"
MASTER = bytes(range(0x20, 0x40))
VAULT_OUTER = b"tarnwick/vault-outer/v1"
VAULT_AAD = b"tarnwick/vault-envelope/v1"
LOCAL_STATE = b"tarnwick/local-state/v1"
BASE_SNAPSHOT = b"tarnwick/base-snapshot/v1"
RECOMMENDED = {"algorithm": "argon2id", "m_cost": 65536, "t_cost": 3, "p_cost": 1}


def subkey(master, label):
    return hmac.new(master, label + b"\x01", hashlib.sha256).digest()


def le32(n):
    return struct.pack("<I", n)


def envelope_aad(salt, kdf):
    text = lambda b: le32(len(b)) + b
    alg = kdf["algorithm"].encode()
    return (text(VAULT_AAD) + le32(4) + text(salt.rstrip("=").encode()) + text(alg) + le32(kdf["m_cost"]) +
            le32(kdf["t_cost"]) + le32(kdf["p_cost"]))


def ref_open(key, blob, aad=b""):
    p = subprocess.run([REF, "xopen", "--aad", aad.hex()], input=(key.hex() + "\n" + blob.hex()).encode(),
                       capture_output=True, timeout=60)
    return bytes.fromhex(p.stdout.decode().strip()) if p.returncode == 0 else None


class Home(ProbeHome):
    """A fresh home with its own XDG directories, removed afterwards."""

    def __init__(self):
        super().__init__("probe_storage.")

    def file(self, name):
        with open(os.path.join(self.data, name), "rb") as f:
            return f.read()

    def state(self, master, *args, stdin_tail=b""):
        return self.probe("state", *args, stdin=master.hex().encode() + b"\n" + stdin_tail)

    def save(self, master, vault_text):
        return self.probe("save", stdin=master.hex().encode() + b"\n" + vault_text.encode())


class HomeTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)

    def open_vault_file(self, master):
        env = json.loads(self.home.file("local_vault.enc"))
        blob = base64.b64decode(env["payload_b64"], validate=True)
        plain = ref_open(subkey(master, VAULT_OUTER), blob, envelope_aad(env["salt"], env["kdf"]))
        self.assertIsNotNone(plain, "the vault payload does not open under the layout's key and associated data")
        return env, json.loads(plain)

    def open_state(self, master):
        plain = ref_open(subkey(master, LOCAL_STATE), self.home.file("local_state.enc"))
        self.assertIsNotNone(plain, "local_state.enc does not open under the local state subkey")
        return json.loads(plain, object_pairs_hook=lambda pairs: pairs)


class Create(HomeTest):
    def test_created_vault_is_private_format4_recorded_and_keyed_by_the_passphrase(self):
        out = self.home.probe("create", stdin=PASSPHRASE + b"\n")
        master = bytes.fromhex(out["master_key"])
        self.assertEqual(len(out["salt"]), 22)
        self.assertEqual((out["version"], out["serial_number"]), (4, 1))

        path = os.path.join(self.home.data, "local_vault.enc")
        self.assertEqual(out["path"], path)
        self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.lstat(self.home.data).st_mode), 0o700)

        # The key is Argon2id over the passphrase with the recommended set, as an independent
        # implementation computes it.
        ref = subprocess.run([REF, "argon2id", "--salt", out["salt"], "--m", "65536", "--t", "3", "--p", "1"],
                             input=PASSPHRASE.hex().encode(), capture_output=True, timeout=120)
        self.assertEqual(ref.stdout.decode().strip(), out["master_key"])

        raw = self.home.file("local_vault.enc").decode()
        env, vault = self.open_vault_file(master)
        self.assertEqual(list(json.loads(raw, object_pairs_hook=lambda p: [k for k, _ in p])),
                         ["format_version", "kdf", "payload_b64", "salt", "unsynced_changes"])
        self.assertEqual(env["format_version"], 4)
        self.assertEqual(env["kdf"], RECOMMENDED)
        self.assertIs(env["unsynced_changes"], True)
        self.assertEqual(env["salt"], out["salt"])
        self.assertEqual((vault["vault_id"], vault["serial_number"], vault["salt"]),
                         (out["vault_id"], 1, out["salt"]))

        state = self.open_state(master)
        self.assertEqual(state, [("vault_id", out["vault_id"]), ("max_serial", 1), ("format_version", 4),
                                 ("kdf", list(RECOMMENDED.items()))])
        self.assertEqual(self.home.state(master)["state"]["max_serial"], 1)

    def test_refusals_print_their_user_text_and_create_nothing(self):
        cases = [
            (b"xK9#mP2$v", "Passphrase too short: minimum 10 characters required"),
            (b"aaaaaaaaaa", "Passphrase is too easy to guess (strength 0/4, at least 3/4 required). Try a longer "
                            "phrase made of several unrelated words that you compose yourself."),
            (b"\xff" * 10, "Format error: Invalid UTF-8 passphrase"),
        ]
        for passphrase, text in cases:
            with self.subTest(text=text):
                p = self.home.run("create", stdin=passphrase)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stderr.decode().strip(), text)
                self.assertEqual(p.stdout, b"")
        self.assertFalse(os.path.exists(self.home.data))


class DamagedVaultWithACopy(HomeTest):
    """local_vault.enc damaged in its header beside an intact older save: the right passphrase is
    told which copy opens and counts nothing; wrong passphrases count, each new one once."""

    def unlock(self, *passphrases):
        out = self.home.checked("unlock", stdin=b"".join(p + b"\n" for p in passphrases))
        return [json.loads(line) for line in out.splitlines()]

    def test_the_right_passphrase_names_the_copy_and_counts_nothing(self):
        self.home.probe("create", stdin=PASSPHRASE + b"\n")
        local = os.path.join(self.home.data, "local_vault.enc")
        intact = self.home.file("local_vault.enc")
        damaged_text = "Format error: Vault file is damaged; a backup copy opens with this passphrase: "
        wrong, other_wrong = b"incorrect horse battery staple", b"incorrect horse battery stable"

        def header(**members):
            env = json.loads(intact)
            env.update(members)
            return json.dumps(env).encode()

        def payload_altered(text):
            env = json.loads(text)
            blob = bytearray(base64.b64decode(env["payload_b64"]))
            blob[len(blob) // 2] ^= 1
            env["payload_b64"] = base64.b64encode(bytes(blob)).decode()
            return json.dumps(env).encode()

        cases = [
            ("salt changed", header(salt="b3RoZXJzYWx0b3RoZXJzYQ"), "local_vault.enc.bak", intact),
            ("parameters changed", header(kdf=dict(RECOMMENDED, t_cost=2)), "local_vault.enc.bak", intact),
            ("payload altered", payload_altered(intact), "local_vault.enc.prechange", intact),
            ("the copy damaged too", header(salt="b3RoZXJzYWx0b3RoZXJzYQ"), "local_vault.enc.bak",
             payload_altered(intact)),
        ]
        for name, local_bytes, copy_name, copy_bytes in cases:
            with self.subTest(name):
                for left in os.listdir(self.home.data):
                    if left.startswith("local_vault.enc.") or left == "tarnwick.log":
                        os.remove(os.path.join(self.home.data, left))
                with open(local, "wb") as f:
                    f.write(local_bytes)
                with open(os.path.join(self.home.data, copy_name), "wb") as f:
                    f.write(copy_bytes)
                tries = self.unlock(PASSPHRASE, PASSPHRASE, PASSPHRASE, PASSPHRASE, PASSPHRASE, wrong, wrong,
                                    other_wrong, PASSPHRASE)
                if copy_bytes != intact:
                    # Nothing opens: the right passphrase is a guess like any, counted once.
                    self.assertEqual([t["failed_decryptions"] for t in tries], [1, 1, 1, 1, 1, 2, 2, 3, 3])
                    continue
                self.assertEqual([t["error"] for t in tries[:5]], [damaged_text + copy_name] * 5)
                self.assertEqual([t["failed_decryptions"] for t in tries], [0, 0, 0, 0, 0, 1, 1, 2, 2])
                self.assertEqual(tries[5]["error"], "Cryptographic error: MasterDecryptionFailed(1)")
                self.assertEqual(tries[8]["error"], damaged_text + copy_name)
                self.assertEqual(self.home.file("local_vault.enc"), local_bytes)
                self.assertEqual(self.home.file(copy_name), copy_bytes)
                with open(local, "wb") as f:
                    f.write(intact)
                [opened] = self.unlock(PASSPHRASE)
                self.assertTrue(opened["ok"], opened)


class SaveAndState(HomeTest):
    def new_vault(self):
        return self.home.run("vault-new", "--salt", "c2FsdHNhbHRzYWx0c2FsdA").stdout.decode().strip()

    def add_entry(self, vault_text):
        ops = [{"op": "add_entry", "folder": "root", "title": "t", "username": "u", "password": "p"}]
        p = self.home.run("tree", stdin=(MASTER.hex() + "\n" + vault_text + "\n" + json.dumps(ops)).encode())
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return json.dumps(json.loads(p.stdout)["vault"], separators=(",", ":"), ensure_ascii=False)

    def test_saves_raise_the_serial_mark_and_never_lower_it(self):
        first = self.new_vault()
        second = self.add_entry(first)
        self.home.save(MASTER, second)
        self.assertEqual(self.home.state(MASTER)["state"]["max_serial"], 2)
        _, vault = self.open_vault_file(MASTER)
        self.assertEqual(vault["serial_number"], 2)

        self.home.save(MASTER, first)  # an older revision written over it
        _, vault = self.open_vault_file(MASTER)
        self.assertEqual(vault["serial_number"], 1)
        state = dict(self.open_state(MASTER))
        self.assertEqual((state["max_serial"], state["format_version"]), (2, 4))

    def test_recorded_sync_writes_a_snapshot_that_matches_the_state(self):
        vault_text = self.new_vault()
        self.home.save(MASTER, vault_text)
        out = self.home.state(MASTER, "--record-synced", '"e1"', stdin_tail=vault_text.encode())
        state = out["state"]
        snapshot = self.home.file("local_vault.base.enc")
        self.assertEqual(out["base_snapshot_sha256"], hashlib.sha256(snapshot).hexdigest())
        self.assertEqual(state["base_snapshot_sha256"], hashlib.sha256(snapshot).hexdigest())
        self.assertEqual((state["last_synced_etag"], state["last_synced_serial"], state["base_snapshot_serial"]),
                         ('"e1"', 1, 1))

        key = subkey(MASTER, BASE_SNAPSHOT)
        plain = ref_open(key, snapshot, BASE_SNAPSHOT)
        self.assertEqual(json.loads(plain), json.loads(vault_text))
        self.assertIsNone(ref_open(key, snapshot))
        self.assertIsNone(ref_open(subkey(MASTER, LOCAL_STATE), snapshot, BASE_SNAPSHOT))

    def test_state_without_a_file_is_null(self):
        out = self.home.state(MASTER)
        self.assertIsNone(out["state"])
        self.assertIsNone(out["base_snapshot_sha256"])


if __name__ == "__main__":
    unittest.main()
