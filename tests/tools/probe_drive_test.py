"""`probe drive` against the fake Google program: each Drive operation and sign-out, through the
loopback override, with its result line or its DriveError rendering."""
import json
import os
import subprocess
import tempfile
import unittest

from fake_google_client import FakeGoogleProcess

PROBE = os.environ["PROBE"]


class ProbeDriveTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeGoogleProcess()
        self.addCleanup(self.fake.close)
        self.access, self.refresh = self.fake.issue_tokens()
        self.home = tempfile.TemporaryDirectory()
        self.addCleanup(self.home.cleanup)
        self.env = dict(os.environ, TARNWICK_GOOGLE_OVERRIDE=json.dumps(self.fake.urls),
                        XDG_DATA_HOME=self.home.name)

    def probe(self, op, *args, tokens=None):
        stdin = "\n".join(tokens if tokens is not None else [self.access, self.refresh]) + "\n"
        return subprocess.run([PROBE, "drive", op, *args], input=stdin, capture_output=True, text=True,
                              env=self.env, timeout=60)

    def result(self, op, *args):
        run = self.probe(op, *args)
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout)

    def test_file_operations_round_trip(self):
        source = os.path.join(self.home.name, "vault.enc")
        with open(source, "wb") as f:
            f.write(b"sealed envelope")
        created = self.result("upload", "--file", source, "--etag", "*")
        file_id = self.result("find")["id"]
        self.assertEqual(self.fake.content(file_id), b"sealed envelope")
        self.assertEqual(self.result("metadata")["etag"], created["etag"])
        out = os.path.join(self.home.name, "down.enc")
        downloaded = self.result("download", "--out", out)
        self.assertEqual(downloaded, {"etag": created["etag"], "bytes": 15})
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"sealed envelope")
        self.assertEqual(self.result("list"), {"ids": [file_id]})
        self.assertEqual(self.result("delete"), {"result": "deleted"})
        self.assertEqual(self.result("list"), {"ids": []})

    def test_errors_print_the_drive_error_rendering(self):
        self.fake.add_file(b"x")
        cases = [
            ("blank tag", ["upload", "--file", "/dev/null", "--etag", " "], None, "Conflict"),
            ("forced 401 twice", ["list"], {"route": "list", "force_unauthorized": True, "count": 2},
             'AuthError("Unauthorized (401) listing Drive files")'),
            ("server error", ["find"], {"route": "list", "status": 500, "body": "down"},
             'NetworkError("Failed to search drive: 500 Internal Server Error - down")'),
        ]
        for name, args, knob, rendering in cases:
            with self.subTest(name):
                self.fake.clear_knobs()
                if knob:
                    self.fake.knob(**knob)
                run = self.probe(*args)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr.strip(), rendering)
                self.assertNotIn(self.access, run.stderr)
                self.assertNotIn(self.refresh, run.stderr)

    def test_sign_out_revokes_and_deletes_the_cache(self):
        cache = os.path.join(self.home.name, "tokencache.enc")
        with open(cache, "wb") as f:
            f.write(b"sealed")
        self.assertEqual(self.result("sign-out", "--cache", cache), {"result": "signed out"})
        self.assertFalse(os.path.exists(cache))
        revokes = self.fake.log(route="revoke")
        self.assertEqual(len(revokes), 1)
        self.assertIn(self.refresh, [t["refresh_token"] for t in self.fake.state()["tokens"] if t["revoked"]])

    def test_non_loopback_override_is_refused(self):
        self.env["TARNWICK_GOOGLE_OVERRIDE"] = json.dumps(dict(self.fake.urls, api_base="https://www.googleapis.com/drive/v3"))
        run = self.probe("list")
        self.assertEqual(run.returncode, 2)
        self.assertEqual(self.fake.log(), [])


if __name__ == "__main__":
    unittest.main()
