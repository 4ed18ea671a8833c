"""Drives the passphrase change, the format upgrade, the sync decision and the staging of remote
copies through probe (change-passphrase, upgrade, decide, stage), each scenario in a fresh home, and
checks the files byte for byte: keys are re-derived and payloads opened with the Go reference tool,
refusals and rolled-back changes must leave every file as it was, and the audit log may gain only
the lines named here. Secrets go through standard input only."""

import base64
import json
import os
import re
import subprocess
import tempfile
import unittest

import probe_storage_test as st

PASSPHRASE = st.PASSPHRASE
NEW_PASSPHRASE = b"plum harbour seventeen lanterns"
LEGACY = {"algorithm": "argon2id", "m_cost": 19456, "t_cost": 2, "p_cost": 1}


def ref_argon2id(passphrase, salt, kdf):
    p = subprocess.run([st.REF, "argon2id", "--salt", salt, "--m", str(kdf["m_cost"]), "--t", str(kdf["t_cost"]),
                        "--p", str(kdf["p_cost"])], input=passphrase.hex().encode(), capture_output=True, timeout=120)
    return bytes.fromhex(p.stdout.decode().strip())


def ref_seal(key, plaintext, aad=b""):
    p = subprocess.run([st.REF, "xseal", "--nonce", os.urandom(24).hex(), "--aad", aad.hex()],
                       input=(key.hex() + "\n" + plaintext.hex()).encode(), capture_output=True, timeout=60)
    return bytes.fromhex(p.stdout.decode().strip())


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


class RekeyTest(st.HomeTest):
    def files(self, with_log=True):
        """Every file of the data directory with its mode and bytes."""
        out = {}
        for name in sorted(os.listdir(self.home.data)):
            if name == "tarnwick.log" and not with_log:
                continue
            path = os.path.join(self.home.data, name)
            out[name] = (os.lstat(path).st_mode, self.home.file(name))
        return out

    def log(self):
        path = os.path.join(self.home.data, "tarnwick.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode()

    def put(self, name, data):
        path = os.path.join(self.home.data, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o600)  # as every file the program writes

    def fails_with(self, args, stdin, text):
        p = self.home.run(*args, stdin=stdin)
        self.assertEqual(p.returncode, 1, p.stdout.decode())
        self.assertEqual(p.stderr.decode().strip(), text)

    def unlocks(self, passphrase):
        return self.home.probe("unlock", stdin=passphrase + b"\n")["ok"]


class ChangePassphrase(RekeyTest):
    def setUp(self):
        super().setUp()
        created = self.home.probe("create", stdin=PASSPHRASE + b"\n")
        self.master = bytes.fromhex(created["master_key"])
        self.salt = created["salt"]
        _, vault = self.open_vault_file(self.master)
        self.home.state(self.master, "--record-synced", "etag-1", stdin_tail=compact(vault).encode())

    def test_new_salt_and_key_prior_salt_kept_companions_rekeyed_or_purged(self):
        for name in ("local_vault.enc.conflict-1700000000-0", "local_vault.enc.premigrate"):
            self.put(name, b"sealed under the old key")
        out = self.home.probe("change-passphrase", stdin=PASSPHRASE + b"\n" + NEW_PASSPHRASE + b"\n")
        master = bytes.fromhex(out["master_key"])
        self.assertEqual(len(out["salt"]), 22)
        self.assertNotEqual(out["salt"], self.salt)
        self.assertEqual((out["version"], out["serial_number"], out["removed"], out["failed"]), (4, 2, 3, 0))
        self.assertEqual(master, ref_argon2id(NEW_PASSPHRASE, out["salt"], st.RECOMMENDED))
        self.assertEqual(sorted(os.listdir(self.home.data)),
                         ["local_state.enc", "local_vault.base.enc", "local_vault.enc", "tarnwick.log"])

        env, vault = self.open_vault_file(master)
        self.assertEqual((env["format_version"], env["salt"], env["kdf"]), (4, out["salt"], st.RECOMMENDED))
        self.assertEqual((vault["salt"], vault["serial_number"]), (out["salt"], 2))
        state = dict(self.open_state(master))
        self.assertEqual(state["prior_salts"], [self.salt])
        self.assertEqual(state["last_synced_etag"], "etag-1")
        snapshot = st.ref_open(st.subkey(master, st.BASE_SNAPSHOT), self.home.file("local_vault.base.enc"),
                               st.BASE_SNAPSHOT)
        self.assertEqual(json.loads(snapshot)["salt"], out["salt"])
        self.assertIsNone(st.ref_open(st.subkey(self.master, st.LOCAL_STATE), self.home.file("local_state.enc")))
        self.assertTrue(self.log().endswith("[SECURITY_AUDIT] Master passphrase changed; vault re-keyed under a new "
                                            "salt\n"))

        self.assertFalse(self.unlocks(PASSPHRASE))
        self.assertTrue(self.unlocks(NEW_PASSPHRASE))

    def test_refusals_leave_every_file_byte_identical(self):
        cases = [
            ("pending decision", PASSPHRASE + b"\n" + NEW_PASSPHRASE, True,
             "Format error: Resolve the pending sync decision before changing the passphrase"),
            ("weak", PASSPHRASE + b"\naaaaaaaaaaaa", False,
             "Passphrase is too easy to guess (strength 0/4, at least 3/4 required). Try a longer phrase made of "
             "several unrelated words that you compose yourself."),
            ("same", PASSPHRASE + b"\n" + PASSPHRASE, False,
             "Format error: The new passphrase must differ from the current passphrase"),
            ("wrong current", PASSPHRASE + b"\nincorrect horse battery staple\n" + NEW_PASSPHRASE, False,
             "The passphrase is incorrect"),
        ]
        for name, stdin, pending, text in cases:
            with self.subTest(name):
                if pending:
                    self.put("local_vault.enc.pending_remote", b"staged remote")
                before = self.files()
                self.fails_with(["change-passphrase"], stdin + b"\n", text)
                self.assertEqual(self.files(), before)
                if pending:
                    os.remove(os.path.join(self.home.data, "local_vault.enc.pending_remote"))

    def test_failure_after_the_write_puts_the_exact_files_back(self):
        cases = [
            ("--fail-after-write", "Format error: Passphrase change verification failed", "verification failed"),
            ("--fail-write", "I/O error: Input/output error (os error 5)", "write failed"),
        ]
        for flag, text, reason in cases:
            with self.subTest(flag):
                before, log = self.files(with_log=False), self.log()
                self.fails_with(["change-passphrase", flag], PASSPHRASE + b"\n" + NEW_PASSPHRASE + b"\n", text)
                self.assertEqual(self.files(with_log=False), before)
                added = self.log()[len(log):]
                self.assertTrue(self.log().startswith(log))
                self.assertRegex(added, r"^\[\d+\] \[WARN\] Passphrase change rolled back: " + reason + "\n$")
                # local_state.enc is back under the old key, high-water marks and all.
                self.assertEqual(dict(self.open_state(self.master))["last_synced_etag"], "etag-1")


class Upgrade(RekeyTest):
    def setUp(self):
        super().setUp()
        self.salt = base64.b64encode(os.urandom(16)).decode().rstrip("=")
        self.old_master = ref_argon2id(PASSPHRASE, self.salt, LEGACY)
        vault = json.loads(self.home.run("vault-new", "--salt", self.salt).stdout)
        vault["version"] = 3
        ops = [{"op": "add_entry", "folder": "root", "title": "t", "username": "u", "password": "entry secret"}]
        p = self.home.run("tree", stdin=(self.old_master.hex() + "\n" + compact(vault) + "\n" +
                                         json.dumps(ops)).encode())
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.vault = json.loads(p.stdout)["vault"]
        # Format 3: no format_version, the payload sealed under the master key without associated data.
        blob = ref_seal(self.old_master, compact(self.vault).encode())
        self.old_file = compact({"salt": self.salt, "payload_b64": base64.b64encode(blob).decode(), "etag": None,
                                 "kdf": LEGACY}).encode()
        os.makedirs(self.home.data, mode=0o700)
        self.put("local_vault.enc", self.old_file)

    def test_format3_legacy_vault_is_upgraded_at_unlock_and_a_current_one_left_alone(self):
        out = self.home.probe("upgrade", stdin=PASSPHRASE + b"\n")
        master = bytes.fromhex(out["master_key"])
        self.assertEqual((out["upgraded"], out["format_version"], out["kdf"], out["pre_upgrade_key"]),
                         (True, 4, st.RECOMMENDED, True))
        self.assertEqual((out["version"], out["salt"], out["serial_number"]),
                         (4, self.salt, self.vault["serial_number"]))
        self.assertEqual(master, ref_argon2id(PASSPHRASE, self.salt, st.RECOMMENDED))
        self.assertEqual(self.home.file("local_vault.enc.premigrate"), self.old_file)
        env, vault = self.open_vault_file(master)
        self.assertEqual((env["format_version"], env["salt"], env["kdf"]), (4, self.salt, st.RECOMMENDED))
        self.assertEqual((vault["version"], vault["serial_number"]), (4, self.vault["serial_number"]))
        self.assertRegex(self.log(), r"\[\d+\] \[INFO\] Vault upgraded to v4: Argon2id m=19456 t=2 p=1 -> "
                                     r"m=65536 t=3 p=1\n$")

        upgraded = self.home.file("local_vault.enc")
        log = self.log()
        again = self.home.probe("upgrade", stdin=PASSPHRASE + b"\n")
        self.assertEqual((again["upgraded"], again["pre_upgrade_key"]), (False, False))
        self.assertEqual(self.home.file("local_vault.enc"), upgraded)
        self.assertFalse(os.path.exists(os.path.join(self.home.data, "local_vault.enc.premigrate")))
        self.assertEqual(self.log(), log)

    def test_failed_read_back_restores_the_old_file_and_keeps_the_copy(self):
        before = self.files(with_log=False)
        self.fails_with(["upgrade", "--fail-after-write"], PASSPHRASE + b"\n",
                        "Format error: Vault upgrade verification failed")
        after = self.files(with_log=False)
        self.assertEqual(after.pop("local_vault.enc.premigrate")[1], self.old_file)
        self.assertEqual(after, before)
        self.assertRegex(self.log(), r"^\[\d+\] \[WARN\] Vault upgrade rolled back: verification failed\n$")


class DecideAndStage(RekeyTest):
    def setUp(self):
        super().setUp()
        self.fixtures = tempfile.mkdtemp(dir=self.home.root)

    def fixture(self, name, obj):
        path = os.path.join(self.fixtures, name)
        with open(path, "w") as f:
            f.write(compact(obj))
        return path

    def test_decision_codes_over_fixtures(self):
        base = json.loads(self.home.run("vault-new", "--salt", "c2FsdHNhbHRzYWx0c2FsdA").stdout)
        newer = dict(base, updated_at=base["updated_at"] + 5, serial_number=base["serial_number"] + 1)
        record = {"vault_id": base["vault_id"], "max_serial": 9, "format_version": 4, "kdf": st.RECOMMENDED}
        local, remote = self.fixture("local.json", base), self.fixture("newer.json", newer)
        same = self.fixture("same.json", base)
        cases = [
            ("no remote", ["--local", local], 1),
            ("remote newer", ["--local", local, "--remote", remote], 0),
            ("identical", ["--local", local, "--remote", same], 2),
            ("identical with a pre-upgrade key", ["--local", local, "--remote", same, "--pre-upgrade-key"], 1),
            ("no local, remote below the record", ["--remote", remote, "--state", self.fixture("s.json", record)], 4),
        ]
        for name, args, code in cases:
            with self.subTest(name):
                self.assertEqual(self.home.probe("decide", *args)["decision"], code)

    def test_rollback_remote_is_staged_in_format4_and_a_rekeyed_one_as_downloaded(self):
        created = self.home.probe("create", stdin=PASSPHRASE + b"\n")
        master = bytes.fromhex(created["master_key"])
        _, vault = self.open_vault_file(master)
        vault["version"] = 3
        remote = compact({"salt": created["salt"],
                          "payload_b64": base64.b64encode(ref_seal(master, compact(vault).encode())).decode(),
                          "etag": None, "kdf": st.RECOMMENDED})
        path = self.fixture("remote.enc", json.loads(remote))
        local = self.home.file("local_vault.enc")

        out = self.home.probe("stage", "--kind", "rollback", "--remote", path, "--etag", "etag-r",
                              stdin=master.hex().encode() + b"\n")
        self.assertEqual((out["format_version"], out["etag"], out["opens_with_key"]), (4, "etag-r", True))
        staged = json.loads(self.home.file("local_vault.enc.pending_remote"))
        plain = st.ref_open(st.subkey(master, st.VAULT_OUTER), base64.b64decode(staged["payload_b64"]),
                            st.envelope_aad(staged["salt"], staged["kdf"]))
        self.assertEqual(json.loads(plain)["version"], 4)
        self.assertEqual(self.home.file("local_vault.enc"), local)
        self.assertIn("[SECURITY_AUDIT] ROLLBACK DETECTED - remote vault has lower serial_number or format version "
                      "than local high-water mark\r\nCall Stack:\n", self.log())

        other_text = compact(dict(json.loads(remote), salt="b3RoZXIgZGV2aWNlIHNhbHQ"))
        other = self.fixture("other.enc", json.loads(other_text))
        out = self.home.probe("stage", "--kind", "rekeyed", "--remote", other, "--etag", "etag-x",
                              stdin=master.hex().encode() + b"\n")
        self.assertEqual((out["etag"], out["opens_with_key"]), ("etag-x", False))
        self.assertIn("[SECURITY_AUDIT] REMOTE REKEYED - cloud vault was re-keyed or replaced on another device; "
                      "awaiting user decision\r\nCall Stack:\n", self.log())
        # Each probe run is a process of its own, so two runs within one second share a backup name.
        backups = [self.home.file(n) for n in os.listdir(self.home.data) if n.startswith("local_vault.enc.conflict-")]
        self.assertIn(other_text.encode(), backups)


if __name__ == "__main__":
    unittest.main()
