"""Drives the Password Safe import through probe (import-psafe3) over the databases written by other
programs, which live beside the repository and are never copied into it: the tree and counts of a
database that opens, and the exact texts (exit 1) of those that are refused."""

import json
import os
import pathlib
import subprocess
import unittest

PROBE = os.environ["PROBE"]
TESTDATA = pathlib.Path(__file__).resolve().parents[3] / "shared" / "testdata" / "psafe3"


def import_psafe3(name, password):
    return subprocess.run([PROBE, "import-psafe3", str(TESTDATA / name)], input=password + b"\n",
                          capture_output=True, timeout=60)


@unittest.skipUnless(TESTDATA.is_dir(), f"Password Safe test databases not found in {TESTDATA}")
class ImportPsafe3(unittest.TestCase):
    def test_opened_database_prints_its_tree_and_counts(self):
        p = import_psafe3("pwsafe-sample3.psafe3", b"Pa$$word")
        self.assertEqual(p.returncode, 0, p.stderr)
        out = json.loads(p.stdout)
        self.assertEqual((out["folders"], out["entries"]), (2, 2))
        tree = out["tree"]
        self.assertEqual(tree["name"], "root")
        self.assertEqual(tree["entries"], [])
        self.assertEqual([f["name"] for f in tree["subfolders"]], ["Group1", "Group2"])
        self.assertEqual(tree["subfolders"][0]["entries"], [{
            "title": "Title1", "username": "User1", "password": "Password1", "url": "http://url1.com",
            "notes": "Notes1"}])

    def test_refusals_print_their_text_and_exit_1(self):
        cases = [
            ("cryptpwsafe3-tom.psafe3", b"wrong", "Invalid password or file: the password does not open this database"),
            ("gopwsafe-simple.psafe3", b"password", "Failed to read DB version: the file is damaged (unexpected header)"),
            ("gopwsafe-badhmac.psafe3", b"password", "Failed to read DB version: the file is damaged (unexpected header)"),
            ("missing.psafe3", b"x", "Failed to open file: No such file or directory"),
        ]
        for name, password, text in cases:
            with self.subTest(name=name):
                p = import_psafe3(name, password)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout, b"")
                self.assertEqual(p.stderr.decode().strip(), text)


if __name__ == "__main__":
    unittest.main()
