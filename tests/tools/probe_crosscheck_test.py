"""Cross-checks the core, driven through probe, against the independent Go reference tool and
against layouts built here from first principles. Secrets go through standard input only."""

import json
import os
import struct
import subprocess
import unittest

PROBE = os.environ["PROBE"]
REF = os.environ["REFCRYPTO"]
DOCS = os.environ.get("TARNWICK_DOCS", "")

LABELS = {
    "entry-password": b"tarnwick/entry-pw/v1",
    "vault-outer": b"tarnwick/vault-outer/v1",
    "local-state": b"tarnwick/local-state/v1",
    "token-cache": b"tarnwick/token-cache/v1",
    "base-snapshot": b"tarnwick/base-snapshot/v1",
    "fingerprint": b"tarnwick/dup-fp/v1",
}
AAD_LABELS = {"vault": b"tarnwick/vault-envelope/v1", "token-cache": b"tarnwick/token-cache-envelope/v1"}


def run(cmd, stdin=b"", ok=True):
    p = subprocess.run(cmd, input=stdin, capture_output=True, timeout=120)
    if ok and p.returncode != 0:
        raise AssertionError(f"{cmd[:2]} failed: {p.stderr.decode()}")
    return p


def probe(*args, stdin=b""):
    return json.loads(run([PROBE, *args], stdin).stdout)


def probe_error(*args, stdin=b""):
    p = run([PROBE, *args], stdin, ok=False)
    assert p.returncode != 0, "expected a refusal"
    return p.stderr.decode().strip()


def ref(*args, stdin=b"", ok=True):
    return run([REF, *args], stdin, ok).stdout.decode().strip()


def kdf_args(m, t, p):
    return ["--m-cost", str(m), "--t-cost", str(t), "--p-cost", str(p)]


def layout_aad(label, salt_text, alg, m, t, p):
    salt = salt_text.rstrip("=").encode()
    u32 = lambda v: struct.pack("<I", v)
    return (u32(len(label)) + label + u32(4) + u32(len(salt)) + salt + u32(len(alg)) + alg.encode()
            + u32(m) + u32(t) + u32(p))


class Derive(unittest.TestCase):
    SALT16 = "c29tZXNhbHRzb21lc2FsdA"          # 16 bytes
    SALT12 = "dHdlbHZlYnl0ZXMh"                # 12 bytes
    SALT25 = "dHdlbnR5LWZvdXIgYnl0ZXMgb2Ygc2FsdA"  # 25 bytes; its padded form is tested too

    def test_matches_reference_for_parameter_sets_and_salts(self):
        cases = [
            ("recommended", self.SALT16, (65536, 3, 1)),
            ("legacy", self.SALT16, (19456, 2, 1)),
            ("four lanes", self.SALT16, (65536, 3, 4)),
            ("upper bounds", self.SALT12, (262144, 2, 4)),
            ("twelve-byte salt", self.SALT12, (19456, 2, 1)),
            ("padded salt", self.SALT25 + "==", (19456, 2, 2)),
            ("unpadded salt", self.SALT25, (19456, 2, 2)),
        ]
        pw = "correct horse battery staple".encode()
        for name, salt, (m, t, p) in cases:
            with self.subTest(name):
                got = probe("derive", "--salt", salt, *kdf_args(m, t, p), stdin=pw)["key"]
                want = ref("argon2id", "-salt", salt, "-m", str(m), "-t", str(t), "-p", str(p), stdin=pw.hex().encode())
                self.assertEqual(got, want)

    def test_decomposed_accent_is_keyed_from_its_composed_form(self):
        decomposed = "cafe\u0301 au lait".encode()
        composed = "caf\u00e9 au lait".encode()
        args = ["--salt", self.SALT16, *kdf_args(19456, 2, 1)]
        normalized = probe("derive", *args, stdin=decomposed)
        as_typed = probe("derive", *args, "--as-typed", stdin=decomposed)
        self.assertTrue(normalized["nfc_differs"])
        ref_args = ["argon2id", "-salt", self.SALT16, "-m", "19456", "-t", "2", "-p", "1"]
        self.assertEqual(normalized["key"], ref(*ref_args, stdin=composed.hex().encode()))
        self.assertEqual(as_typed["key"], ref(*ref_args, stdin=decomposed.hex().encode()))
        self.assertNotEqual(normalized["key"], as_typed["key"])
        self.assertFalse(probe("derive", *args, stdin=composed)["nfc_differs"])

    def test_refusals(self):
        cases = [
            ("m_cost below", ["--salt", self.SALT16, *kdf_args(19455, 2, 1)], "Cryptographic error: KeyDerivationFailed"),
            ("m_cost above", ["--salt", self.SALT16, *kdf_args(262145, 2, 1)], "Cryptographic error: KeyDerivationFailed"),
            ("t_cost", ["--salt", self.SALT16, *kdf_args(19456, 7, 1)], "Cryptographic error: KeyDerivationFailed"),
            ("p_cost", ["--salt", self.SALT16, *kdf_args(19456, 2, 5)], "Cryptographic error: KeyDerivationFailed"),
            ("algorithm", ["--salt", self.SALT16, "--algorithm", "Argon2id", *kdf_args(19456, 2, 1)],
             "Cryptographic error: KeyDerivationFailed"),
            ("salt under 8 bytes", ["--salt", "c2FsdHNhbA", *kdf_args(19456, 2, 1)], "Cryptographic error: KeyDerivationFailed"),
            ("salt with space", ["--salt", "c29tZXNh bHQ", *kdf_args(19456, 2, 1)], "Invalid salt string"),
            ("salt too long", ["--salt", "A" * 65, *kdf_args(19456, 2, 1)], "Invalid salt string"),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                self.assertEqual(probe_error("derive", *args, stdin=b"pw"), text)


class Subkeys(unittest.TestCase):
    def test_every_purpose_is_hkdf_expand_of_its_label(self):
        master = bytes(range(32)).hex()
        for purpose, label in LABELS.items():
            with self.subTest(purpose):
                got = probe("subkey", "--purpose", purpose, stdin=master.encode())
                self.assertEqual(got["label"].encode(), label)
                message = (label + b"\x01").hex()
                want = ref("hmac", stdin=f"{master}\n{message}".encode())
                self.assertEqual(got["subkey"], want)


class AssociatedData(unittest.TestCase):
    def test_layout_and_selector(self):
        for which, label in AAD_LABELS.items():
            for salt in ["c29tZXNhbHRzb21lc2FsdA", "c29tZXNhbHRzb21lc2FsdA=="]:
                with self.subTest(which=which, salt=salt):
                    want = layout_aad(label, salt, "argon2id", 65536, 3, 1)
                    raw = probe("aad", "--label", which, "--salt", salt, *kdf_args(65536, 3, 1))
                    self.assertEqual(bytes.fromhex(raw["aad"]), want)
                    self.assertEqual(raw["length"], 28 + len(label) + 22 + 8)
                    v4 = probe("aad", "--label", which, "--salt", salt, "--format-version", "4", *kdf_args(65536, 3, 1))
                    self.assertEqual(v4["aad"], raw["aad"])
                    v3 = probe("aad", "--label", which, "--salt", salt, "--format-version", "3", *kdf_args(65536, 3, 1))
                    self.assertEqual(v3["aad"], "")
        self.assertEqual(
            probe_error("aad", "--label", "vault", "--salt", "c2FsdA", "--format-version", "5", *kdf_args(65536, 3, 1)),
            "Cryptographic error: UnsupportedFormatVersion(5)")


class SealAndOpen(unittest.TestCase):
    KEY = bytes(range(100, 132)).hex()

    def test_probe_seal_opens_in_reference_and_back(self):
        for plaintext, aad in [(b"", b""), (b"hunter2", b""), (os.urandom(1000), b"header"), (b"x", os.urandom(60))]:
            with self.subTest(length=len(plaintext), aad=len(aad)):
                blob = probe("seal", "--aad", aad.hex(), stdin=f"{self.KEY}\n{plaintext.hex()}".encode())["blob"]
                self.assertEqual(len(blob) // 2, 24 + len(plaintext) + 16)
                self.assertEqual(ref("xopen", "-aad", aad.hex(), stdin=f"{self.KEY}\n{blob}".encode()), plaintext.hex())

                nonce = os.urandom(24).hex()
                theirs = ref("xseal", "-nonce", nonce, "-aad", aad.hex(), stdin=f"{self.KEY}\n{plaintext.hex()}".encode())
                opened = probe("open", "--aad", aad.hex(), stdin=f"{self.KEY}\n{theirs}".encode())
                self.assertEqual(opened["plaintext"], plaintext.hex())

    def test_damaged_or_misbound_blobs_are_refused(self):
        nonce = "00" * 24
        blob = ref("xseal", "-nonce", nonce, "-aad", "aa", stdin=f"{self.KEY}\n{b'secret'.hex()}".encode())
        flipped = blob[:-2] + ("00" if blob[-2:] != "00" else "01")
        cases = [("tag flipped", flipped, "aa"), ("other aad", blob, "ab"), ("no aad", blob, ""),
                 ("23 bytes", "00" * 23, ""), ("39 bytes", "00" * 39, "")]
        for name, b, aad in cases:
            with self.subTest(name):
                self.assertEqual(probe_error("open", "--aad", aad, stdin=f"{self.KEY}\n{b}".encode()),
                                 "Cryptographic error: DecryptionFailed")


class WorkedExample(unittest.TestCase):
    """The known-answer example printed in docs/file-format.md, checked value by value."""

    def test_document_values(self):
        path = os.path.join(os.path.dirname(__file__), "..", "data", "worked_example.json")
        with open(path) as f:
            ex = json.load(f)
        kdf = ex["kdf"]
        key = probe("derive", "--salt", ex["salt"], *kdf_args(kdf["m_cost"], kdf["t_cost"], kdf["p_cost"]),
                    stdin=ex["passphrase"].encode())["key"]
        self.assertEqual(key, ex["master_key"])
        outer = probe("subkey", "--purpose", "vault-outer", stdin=key.encode())["subkey"]
        self.assertEqual(outer, ex["vault_outer_key"])
        aad = probe("aad", "--label", "vault", "--salt", ex["salt"], "--format-version", "4",
                    *kdf_args(kdf["m_cost"], kdf["t_cost"], kdf["p_cost"]))["aad"]
        self.assertEqual(aad, ex["aad"])
        opened = probe("open", "--aad", aad, stdin=f"{outer}\n{ex['blob']}".encode())["plaintext"]
        self.assertEqual(bytes.fromhex(opened).decode(), ex["plaintext"])
        parsed = probe("envelope-parse", stdin=ex["envelope"].encode())
        self.assertEqual(parsed["effective_format_version"], 4)
        self.assertEqual(parsed["serialized"], ex["envelope"])
        if DOCS:
            with open(os.path.join(DOCS, "file-format.md")) as f:
                doc = f.read()
            for field in ["master_key", "vault_outer_key", "aad", "blob", "envelope"]:
                self.assertIn(ex[field], doc, field)


class Envelope(unittest.TestCase):
    def test_reader_outcomes(self):
        cases = [
            ("minimal", b'{"salt":"c2FsdA","payload_b64":"AAAA"}', None),
            ("trailing white space", b'{"salt":"c2FsdA","payload_b64":"AAAA"}\n  ', None),
            ("second value", b'{"salt":"c2FsdA","payload_b64":"AAAA"} {}', "trailing characters"),
            ("duplicate salt", b'{"salt":"a","salt":"b","payload_b64":"AAAA"}', "duplicate field `salt`"),
            ("missing payload", b'{"salt":"c2FsdA"}', "missing field `payload_b64`"),
        ]
        for name, text, error in cases:
            with self.subTest(name):
                if error is None:
                    out = probe("envelope-parse", stdin=text)
                    self.assertEqual(out["serialized"], '{"salt":"c2FsdA","payload_b64":"AAAA","etag":null}')
                    self.assertEqual(out["value_route"], '{"etag":null,"payload_b64":"AAAA","salt":"c2FsdA"}')
                    self.assertEqual(out["effective_format_version"], 2)
                else:
                    self.assertIn(error, probe_error("envelope-parse", stdin=text))


class Hardening(unittest.TestCase):
    def test_core_dumps_off_and_key_page_locked(self):
        r = probe("harden-report")
        self.assertEqual((r["rlimit_core_soft"], r["rlimit_core_hard"], r["dumpable"]), (0, 0, False))
        self.assertTrue(r["page_mapped"])
        self.assertTrue(r["page_dump_excluded"])
        # Locking needs room under RLIMIT_MEMLOCK; where there is none the key is still used.
        if r["memlock_limit"] >= r["page_length"]:
            self.assertTrue(r["page_locked"])


if __name__ == "__main__":
    unittest.main()
