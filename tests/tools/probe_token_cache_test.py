"""The token cache and the Google sign-in through probe: token-cache seal, decode, unlock, rekey
and tag over a real vault, and authorize against tests/tools/fake_google with the fake xdg-open."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from probe_home import ProbeHome

from fake_google_client import FakeGoogleProcess

PROBE = os.environ["PROBE"]
PASSPHRASE = b"Tarnwick token cache probe passphrase 7!"
WRONG = b"not the passphrase at all, sorry 7!"
# The older payload, only the tokens object: it carries no inner salt or parameters to check.
TOKENS = b'{"scope":{"access_token":"probe-access-secret","refresh_token":"probe-refresh-secret","expires_at":null,"id_token":null}}'


class Home(ProbeHome):
    """A fresh home with its own XDG directories, removed afterwards."""

    UNSET = ProbeHome.UNSET + ("TARNWICK_GOOGLE_OVERRIDE",)

    def __init__(self):
        super().__init__("probe_token_cache.")

    def probe(self, *args, stdin=b""):
        return [json.loads(line) for line in self.checked(*args, stdin=stdin).splitlines()]

    def cache(self):
        return os.path.join(self.data, "tokencache.enc")


class TokenCacheProbeTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)
        created = self.home.probe("create", stdin=PASSPHRASE + b"\n")[0]
        self.key = created["master_key"].encode()
        self.salt = created["salt"]

    def seal(self, key=None):
        [env] = self.home.probe("token-cache", "seal", "--salt", self.salt,
                                stdin=(key or self.key) + b"\n" + TOKENS)
        with open(self.home.cache(), "w") as f:
            f.write(json.dumps(env, separators=(",", ":")))
        return env

    def test_sealed_cache_holds_no_token_and_decodes_with_the_key(self):
        env = self.seal()
        self.assertEqual(env["format_version"], 4)
        with open(self.home.cache(), "rb") as f:
            text = f.read()
        self.assertNotIn(b"probe-access-secret", text)
        self.assertNotIn(b"probe-refresh-secret", text)
        [decoded] = self.home.probe("token-cache", "decode", stdin=self.key + b"\n")
        self.assertIsNone(decoded["salt"])
        self.assertEqual(decoded["tokens"]["scope"]["refresh_token"], True)
        [a] = self.home.probe("token-cache", "tag", "--salt", self.salt, stdin=self.key + b"\n")
        [b] = self.home.probe("token-cache", "tag", "--salt", self.salt + "==", stdin=self.key + b"\n")
        self.assertEqual(a["tag"], b["tag"])

    def test_unlock_counts_wrong_passphrases_with_the_vault_and_a_right_one_resets(self):
        self.seal()
        # The same wrong passphrase again is the same guess: counted once.
        other = WRONG + b" (another)"
        tries = self.home.probe("token-cache", "unlock",
                                stdin=b"\n".join([WRONG, WRONG, other, PASSPHRASE, WRONG]) + b"\n")
        self.assertEqual([t["failed_decryptions"] for t in tries], [1, 1, 2, 0, 1])
        self.assertEqual(tries[0]["error"], "MasterDecryptionFailed(1)")
        self.assertEqual(tries[1]["error"], "MasterDecryptionFailed(1)")
        self.assertTrue(tries[3]["ok"])
        self.assertEqual(tries[3]["key"], self.key.decode())
        self.assertFalse(tries[3]["cache_removed"])
        with open(os.path.join(self.home.data, "tarnwick.log")) as f:
            counted = [line for line in f if "Master decryption failed" in line]
        self.assertEqual(len(counted), 3, counted)

    def test_a_cache_that_cannot_be_read_or_parsed_leaves_the_vault_to_the_passphrase(self):
        sealed = json.dumps(self.seal(), separators=(",", ":"))

        def edited(**members):
            env = json.loads(sealed)
            env.update(members)
            return json.dumps(env, separators=(",", ":"))

        def write(text):
            with open(self.home.cache(), "w") as f:
                f.write(text)

        def pipe():
            os.mkfifo(self.home.cache())

        def directory():
            os.mkdir(self.home.cache())

        def too_large():
            with open(self.home.cache(), "wb") as f:
                f.truncate(64 * 1024 * 1024 + 1)

        cases = [
            ("empty", lambda: write("")),
            ("cut short", lambda: write(sealed[:40])),
            ("salt not a salt", lambda: write(edited(salt="!!"))),
            ("parameters changed", lambda: write(edited(kdf={"algorithm": "argon2id", "m_cost": 19456, "t_cost": 3,
                                                              "p_cost": 1}))),
            ("payload not base64", lambda: write(edited(payload_b64="not base64!"))),
            ("a pipe", pipe),
            ("a directory", directory),
            ("over 64 MiB", too_large),
        ]
        for name, make in cases:
            with self.subTest(name):
                if os.path.isdir(self.home.cache()):
                    os.rmdir(self.home.cache())
                elif os.path.lexists(self.home.cache()):
                    os.remove(self.home.cache())
                make()
                # The wrong passphrase is counted against the vault; the right one, five times over
                # (the cache made anew each time), opens it and counts nothing.
                [wrong] = self.home.probe("token-cache", "unlock", stdin=WRONG + b"\n")
                self.assertEqual(wrong["error"], "MasterDecryptionFailed(1)")
                for _ in range(5):
                    if not os.path.lexists(self.home.cache()):
                        make()
                    [t] = self.home.probe("token-cache", "unlock", stdin=PASSPHRASE + b"\n")
                    self.assertTrue(t["ok"], t)
                    self.assertTrue(t["cache_removed"])
                    self.assertTrue(t["cache_gone"])
                    self.assertEqual(t["key"], self.key.decode())
                    self.assertEqual(t["salt"], self.salt)
                    self.assertEqual(t["failed_decryptions"], 0)
                    self.assertFalse(os.path.lexists(self.home.cache()))
                self.assertTrue(os.path.exists(os.path.join(self.home.data, "local_vault.enc")))

        # With no vault to test the passphrase against, the cache is set aside as unusable.
        os.remove(os.path.join(self.home.data, "local_vault.enc"))
        pipe()
        [alone] = self.home.probe("token-cache", "unlock", stdin=PASSPHRASE + b"\n")
        self.assertEqual(alone["error"], "Unusable")
        self.assertEqual(alone["reason"], "path is not a regular file")
        self.assertEqual(alone["failed_decryptions"], 0)
        self.assertFalse(os.path.lexists(self.home.cache()))

    def test_a_cache_the_vaults_own_passphrase_cannot_open_is_removed_not_counted(self):
        self.seal(key=b"22" * 32)
        [t] = self.home.probe("token-cache", "unlock", stdin=PASSPHRASE + b"\n")
        self.assertTrue(t["ok"])
        self.assertTrue(t["cache_removed"])
        self.assertEqual(t["failed_decryptions"], 0)
        self.assertFalse(os.path.exists(self.home.cache()))
        with open(os.path.join(self.home.data, "tarnwick.log")) as f:
            self.assertIn("[WARN] Token cache could not be read; removed it (reconnect Google Drive)", f.read())

    def test_a_failed_write_during_a_passphrase_change_removes_the_cache_with_a_warning(self):
        self.seal()
        new_passphrase = b"plum harbour seventeen lanterns"
        [out] = self.home.probe("change-passphrase", "--fail-token-cache-write",
                                stdin=PASSPHRASE + b"\n" + new_passphrase + b"\n")
        self.assertNotEqual(out["salt"], self.salt)
        self.assertFalse(os.path.exists(self.home.cache()))
        with open(os.path.join(self.home.data, "tarnwick.log"), "rb") as f:
            log = f.read().decode()
        self.assertIn("[WARN] Token cache could not be re-keyed; removed it (reconnect Google Drive)\n", log)
        [unlocked] = self.home.probe("unlock", stdin=new_passphrase + b"\n")
        self.assertTrue(unlocked["ok"])

    def test_rekey_moves_the_cache_to_the_new_key(self):
        self.seal()
        new_key = b"11" * 32
        [out] = self.home.probe("token-cache", "rekey", "--salt", "bmV3c2FsdG5ld3NhbHQ",
                                stdin=self.key + b"\n" + new_key + b"\n")
        self.assertTrue(out["exists"])
        [decoded] = self.home.probe("token-cache", "decode", stdin=new_key + b"\n")
        self.assertEqual(decoded["salt"], "bmV3c2FsdG5ld3NhbHQ")
        self.assertNotEqual(self.home.run("token-cache", "decode", stdin=self.key + b"\n").returncode, 0)


def override(urls):
    return json.dumps({"auth_uri": urls["auth_url"], "token_uri": urls["token_url"], "revoke_uri": urls["revoke_url"],
                       "api_base": urls["api_base"], "upload_base": urls["upload_base"],
                       "client_id": urls["client_id"], "client_secret": urls["client_secret"],
                       "project_id": "fake-project", "scope": urls["scope"]})


class AuthorizeProbeTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)
        self.bin = os.path.join(self.home.root, "bin")
        os.makedirs(self.bin)

    def browser(self, script):
        path = os.path.join(self.bin, "xdg-open")
        if os.path.exists(script):
            shutil.copy(script, path)
        else:
            with open(path, "w") as f:
                f.write(script)
        os.chmod(path, 0o755)
        self.home.env["PATH"] = self.bin + os.pathsep + self.home.env.get("PATH", "")

    def test_sign_in_through_the_fake_browser_seals_the_tokens(self):
        created = self.home.probe("create", stdin=PASSPHRASE + b"\n")[0]
        with FakeGoogleProcess() as fake:
            self.home.env["TARNWICK_GOOGLE_OVERRIDE"] = override(fake.urls)
            self.browser(os.environ["FAKE_XDG_OPEN"])
            p = self.home.run("authorize", "--timeout", "30", "--salt", created["salt"],
                              stdin=created["master_key"].encode() + b"\n")
            self.assertEqual(p.returncode, 0, p.stderr.decode() + p.stdout.decode())
            out = json.loads(p.stdout)
            self.assertTrue(out["ok"])
            self.assertTrue(out["token_cache"])
            with open(self.home.cache(), "rb") as f:
                text = f.read()
            for token in fake.state()["tokens"]:
                self.assertNotIn(token["access_token"].encode(), text)
                self.assertNotIn(token["refresh_token"].encode(), text)

    def test_no_callback_times_out(self):
        with FakeGoogleProcess() as fake:
            self.home.env["TARNWICK_GOOGLE_OVERRIDE"] = override(fake.urls)
            self.browser("#!/bin/sh\nexit 0\n")
            p = self.home.run("authorize", "--timeout", "2")
            self.assertEqual(p.returncode, 1)
            out = json.loads(p.stdout)
            self.assertEqual(out["error"], 'AuthError("Timed out waiting for Google Drive authorization")')
            self.assertTrue(out["published_url"])


if __name__ == "__main__":
    unittest.main()
