"""Drives the vault model through probe (vault-new, tree, gen, strength) and checks what it writes
against layouts built here from first principles: entry passwords open in the Go reference tool
under the right entry key, fingerprints and the legacy identity are recomputed with Python's own
HMAC and SHA-256. Secrets go through standard input only."""

import base64
import hashlib
import hmac
import json
import os
import re
import struct
import subprocess
import unittest

PROBE = os.environ["PROBE"]
REF = os.environ["REFCRYPTO"]
DOCS = os.environ.get("TARNWICK_DOCS", "")

MASTER = bytes(range(0x40, 0x60))
ENTRY_LABEL = b"tarnwick/entry-pw/v1"
FINGERPRINT_LABEL = b"tarnwick/dup-fp/v1"
LEGACY_PREFIX = b"tarnwick/legacy-vault-ids/v1"
UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def run(cmd, stdin=b""):
    return subprocess.run(cmd, input=stdin, capture_output=True, timeout=120)


def probe(*args, stdin=b""):
    p = run([PROBE, *args], stdin)
    if p.returncode != 0:
        raise AssertionError(f"probe {args[0]} failed: {p.stderr.decode()}")
    return json.loads(p.stdout, object_pairs_hook=lambda pairs: pairs)


def as_dict(pairs):
    return {k: v for k, v in pairs}


def subkey(master, label):
    return hmac.new(master, label + b"\x01", hashlib.sha256).digest()


def tree_input(vault_text, ops, master=MASTER):
    return (master.hex() + "\n" + vault_text + "\n" + json.dumps(ops)).encode()


def tree(vault_text, ops, master=MASTER):
    p = run([PROBE, "tree"], tree_input(vault_text, ops, master))
    if p.returncode != 0:
        raise AssertionError(f"probe tree failed: {p.stderr.decode()}")
    return json.loads(p.stdout)


def tree_error(vault_text, ops):
    p = run([PROBE, "tree"], tree_input(vault_text, ops))
    assert p.returncode == 1, "expected a refusal"
    return p.stderr.decode().strip()


def new_vault(salt="c2FsdHNhbHRzYWx0c2FsdA"):
    return run([PROBE, "vault-new", "--salt", salt]).stdout.decode().strip()


def ref_open(key, blob):
    p = run([REF, "xopen"], (key.hex() + "\n" + blob.hex()).encode())
    return bytes.fromhex(p.stdout.decode().strip()) if p.returncode == 0 else None


def le64(n):
    return struct.pack("<Q", n)


class VaultNew(unittest.TestCase):
    def test_keys_in_declaration_order_with_fresh_uuid(self):
        pairs = probe("vault-new", "--salt", "c2FsdA", "--email", "me@example.com")
        self.assertEqual([k for k, _ in pairs], ["vault_id", "version", "created_at", "updated_at",
                                                 "serial_number", "root", "salt", "google_account_email"])
        v = as_dict(pairs)
        self.assertRegex(v["vault_id"], UUID4)
        self.assertEqual((v["version"], v["serial_number"]), (4, 1))
        self.assertEqual(v["created_at"], v["updated_at"])
        self.assertEqual(v["root"], [("id", "root"), ("name", "Root"), ("subfolders", []), ("entries", [])])
        self.assertEqual((v["salt"], v["google_account_email"]), ("c2FsdA", "me@example.com"))
        self.assertIsNone(as_dict(probe("vault-new", "--salt", "c2FsdA"))["google_account_email"])
        self.assertNotEqual(v["vault_id"], as_dict(probe("vault-new", "--salt", "c2FsdA"))["vault_id"])


class Tree(unittest.TestCase):
    def test_operations_refer_to_earlier_results_and_bump_each_time(self):
        start = json.loads(new_vault())
        out = tree(new_vault(), [
            {"op": "add_folder", "parent": "root", "name": "Work"},
            {"op": "add_folder", "parent": "$0", "name": "Mail"},
            {"op": "add_entry", "folder": "$1", "title": "Inbox", "username": "me", "password": "pw",
             "url": "https://mail.example", "notes": None},
            {"op": "update_entry", "id": "$2", "url": None, "notes": "two factor"},
            {"op": "move_folder", "id": "$1", "parent": "root"},
            {"op": "rename_folder", "id": "$0", "name": "Job"},
            {"op": "password", "id": "$2"},
        ])
        r, v = out["results"], out["vault"]
        self.assertRegex(r[0], UUID4)
        self.assertEqual(r[3:], [None, None, None, "pw"])
        self.assertEqual(v["serial_number"], 1 + 6)
        self.assertGreaterEqual(v["updated_at"], start["updated_at"] + 6)
        self.assertEqual([f["name"] for f in v["root"]["subfolders"]], ["Job", "Mail"])
        entry = v["root"]["subfolders"][1]["entries"][0]
        self.assertEqual((entry["id"], entry["url"], entry["notes"]), (r[2], None, "two factor"))
        self.assertNotIn("hash", entry)
        self.assertEqual(out["effective_vault_id"], v["vault_id"])

    def test_first_failure_prints_its_text_and_nothing_else(self):
        v = new_vault()
        cases = [
            ([{"op": "add_folder", "parent": "nope", "name": "x"}], "Folder not found: nope"),
            ([{"op": "delete_folder", "id": "root"}], "Cannot delete root folder"),
            ([{"op": "move_folder", "id": "root", "parent": "root"}], "Cannot move root folder"),
            ([{"op": "add_folder", "parent": "root", "name": "a"}, {"op": "move_folder", "id": "$0", "parent": "$0"}],
             "Cannot move folder into its own subtree: Cannot move folder into itself"),
            ([{"op": "delete_entry", "id": "e"}], "Entry not found: e"),
            ([{"op": "add_folder", "parent": "root", "name": str(i)} if i == 0 else
              {"op": "add_folder", "parent": f"${i - 1}", "name": str(i)} for i in range(17)],
             "Maximum folder nesting depth (16) exceeded"),
        ]
        for ops, text in cases:
            with self.subTest(text):
                p = run([PROBE, "tree"], tree_input(v, ops))
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout, b"")
                self.assertEqual(p.stderr.decode().strip(), text)

    def test_entry_passwords_open_in_the_reference_under_the_entry_key_of_the_version(self):
        v4 = new_vault()
        v3 = json.loads(v4)
        v3["version"] = 3
        for name, text, key in [("version 4: entry-password subkey", v4, subkey(MASTER, ENTRY_LABEL)),
                                ("version 3: the master key", json.dumps(v3), MASTER)]:
            with self.subTest(name):
                out = tree(text, [{"op": "add_entry", "folder": "root", "title": "t", "username": "u",
                                   "password": "s3cret \u00e9"}])
                stored = out["vault"]["root"]["entries"][0]["encrypted_password_b64"]
                blob = base64.b64decode(stored, validate=True)
                self.assertEqual(base64.b64encode(blob).decode(), stored)  # canonical, padded
                self.assertEqual(len(blob), 24 + len("s3cret \u00e9".encode()) + 16)
                self.assertEqual(ref_open(key, blob), "s3cret \u00e9".encode())
                other = MASTER if key != MASTER else subkey(MASTER, ENTRY_LABEL)
                self.assertIsNone(ref_open(other, blob))

    def test_fingerprints_are_hmac_of_length_prefixed_fields(self):
        fp_key = subkey(MASTER, FINGERPRINT_LABEL)
        out = tree(new_vault(), [
            {"op": "add_entry", "folder": "root", "title": "ab", "username": "c", "password": "pw"},
            {"op": "add_entry", "folder": "root", "title": "a", "username": "bc", "password": "pw"},
            {"op": "fingerprint", "id": "$0"},
            {"op": "fingerprint", "id": "$1"},
        ])
        for title, user, got in [(b"ab", b"c", out["results"][2]), (b"a", b"bc", out["results"][3])]:
            msg = le64(len(title)) + title + le64(len(user)) + user + le64(2) + b"pw"
            self.assertEqual(got, hmac.new(fp_key, msg, hashlib.sha256).hexdigest())
        self.assertNotEqual(out["results"][2], out["results"][3])

        # An entry whose password does not open: the marker, then title, user name and stored text.
        stored = base64.b64encode(bytes(41)).decode()
        v = json.loads(new_vault())
        v["root"]["entries"] = [{"id": "e", "title": "ab", "username": "c", "encrypted_password_b64": stored,
                                 "url": None, "notes": None, "last_modified": 1}]
        got = tree(json.dumps(v), [{"op": "fingerprint", "id": "e"}])["results"][0]
        msg = b"undecryptable\x00" + le64(2) + b"ab" + le64(1) + b"c" + le64(len(stored)) + stored.encode()
        self.assertEqual(got, hmac.new(fp_key, msg, hashlib.sha256).hexdigest())

    def test_legacy_identity_is_sha256_of_prefix_salt_and_created_at(self):
        v = json.loads(new_vault("c2FsdHNhbHRzYWx0c2FsdA=="))
        del v["vault_id"]
        out = tree(json.dumps(v), [{"op": "touch"}])
        self.assertNotIn("vault_id", out["vault"])
        want = hashlib.sha256(LEGACY_PREFIX + b"c2FsdHNhbHRzYWx0c2FsdA==" + b":" + le64(v["created_at"])).hexdigest()
        self.assertEqual(out["effective_vault_id"], want)

    @unittest.skipUnless(DOCS, "TARNWICK_DOCS not set")
    def test_file_format_document_records_the_legacy_prefix(self):
        with open(os.path.join(DOCS, "file-format.md"), encoding="utf-8") as f:
            text = f.read()
        for needle in ["`" + LEGACY_PREFIX.decode() + "`", "`undecryptable`"]:
            self.assertTrue(needle in text, f"file-format.md does not record {needle}")


class Generator(unittest.TestCase):
    def test_length_and_sets(self):
        cases = [
            ([], "abcdefghijklmnopqrstuvwxyz"),
            (["--digits"], "0123456789"),
            (["--upper", "--symbols"], "ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*()-_=+[]{}|;:,.<>?"),
        ]
        for flags, alphabet in cases:
            with self.subTest(flags):
                p = as_dict(probe("gen", "--length", "40", *flags))["password"]
                self.assertEqual(len(p), 40)
                self.assertTrue(set(p) <= set(alphabet), p)
        self.assertEqual(as_dict(probe("gen", "--length", "0", "--upper"))["password"], "")


class Strength(unittest.TestCase):
    def test_scores(self):
        for passphrase, score in [("", 0), ("password", 0), ("greenhouse42", 2), ("correcthorsebatterystaple", 4)]:
            with self.subTest(passphrase):
                self.assertEqual(as_dict(probe("strength", stdin=passphrase.encode() + b"\n"))["score"], score)


if __name__ == "__main__":
    unittest.main()
