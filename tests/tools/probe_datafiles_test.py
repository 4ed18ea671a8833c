"""Each data file replaced by a FIFO, a directory or a dangling link: the probe's unlock, state,
config and import commands answer at once with their error text or their empty answer. Before
the reads were made non-blocking, a FIFO left the command waiting for a writer forever; every
probe run here has a time-out, so a hang fails the test instead of stalling it. Also: the CSV
import's passwords as they read back under the import's key."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from probe_home import ProbeHome

PROBE = os.environ["PROBE"]

PASSPHRASE = b"correct horse battery staple"
NOT_REGULAR = "I/O error: path is not a regular file"
LOOP = "I/O error: Too many levels of symbolic links (os error 40)"
DEFAULTS = {"inactivity_timeout_secs": 120, "clipboard_timeout_secs": 30, "hide_portable_warning": False,
            "prevent_screen_capture": True}


class Home(ProbeHome):
    """A fresh home with its own XDG directories, removed afterwards."""

    TIMEOUT = 30

    def __init__(self):
        super().__init__("probe_datafiles.")
        self.paths = self.probe("paths")

    def file(self, name):
        return self.paths["files"][name] if name in self.paths["files"] else os.path.join(self.root, name)


def put_in_place(path, stand):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if stand == "fifo":
        os.mkfifo(path, 0o600)
    elif stand == "directory":
        os.mkdir(path)
    else:
        os.symlink(path + ".nowhere", path)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.unlink(path)


STANDS = ("fifo", "directory", "dangling link")


class NotARegularFile(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.close)

    def test_unlock_answers_with_the_error_when_the_vault_file_is_not_a_file(self):
        for stand in STANDS:
            with self.subTest(stand=stand):
                home = Home()
                self.addCleanup(home.close)
                put_in_place(home.paths["local_vault_path"], stand)
                out = home.probe("unlock", stdin=PASSPHRASE + b"\n")
                self.assertEqual(out, {"ok": False, "error": LOOP if stand == "dangling link" else NOT_REGULAR,
                                       "failed_decryptions": 0})

    def test_unlock_counts_a_wrong_passphrase_whatever_stands_at_the_log(self):
        # The failed attempt writes an audit line and trims the log: neither may wait on a FIFO.
        self.home.probe("create", stdin=PASSPHRASE + b"\n")
        log = self.home.file("tarnwick.log")
        for stand in STANDS:
            with self.subTest(stand=stand):
                remove(log)
                put_in_place(log, stand)
                out = self.home.probe("unlock", stdin=b"not the passphrase at all\n")
                self.assertFalse(out["ok"])
                self.assertTrue(out["error"].startswith("Cryptographic error: MasterDecryptionFailed"), out["error"])

    def test_state_reads_nothing_when_the_state_or_the_snapshot_is_not_a_file(self):
        created = self.home.probe("create", stdin=PASSPHRASE + b"\n")
        key = created["master_key"].encode() + b"\n"
        for name in ("local_state.enc", "local_vault.base.enc"):
            for stand in STANDS:
                with self.subTest(file=name, stand=stand):
                    path = self.home.file(name)
                    remove(path)
                    put_in_place(path, stand)
                    out = self.home.probe("state", stdin=key)
                    self.assertIsNone(out["state"] if name == "local_state.enc" else out["base_snapshot_sha256"])
                    remove(path)

    def test_config_gives_the_defaults_when_the_settings_file_is_not_a_file(self):
        for stand in STANDS:
            with self.subTest(stand=stand):
                path = self.home.paths["config_path"]
                remove(path)
                put_in_place(path, stand)
                out = self.home.probe("config")
                self.assertEqual(out.pop("path"), path)
                self.assertEqual(out, DEFAULTS)

    def test_imports_refuse_what_is_not_a_file(self):
        cases = {
            "import-csv": ("import.csv", "CSV import path must be a regular file.",
                           "Failed to open file: No such file or directory (os error 2)"),
            "import-psafe3": ("import.psafe3", "Password Safe import path must be a regular file.",
                              "Failed to open file: No such file or directory"),
        }
        for command, (name, not_regular, dangling) in cases.items():
            for stand in STANDS:
                with self.subTest(command=command, stand=stand):
                    path = os.path.join(self.home.root, stand.replace(" ", "_") + "." + name)
                    put_in_place(path, stand)
                    p = self.home.run(command, path, stdin=b"pw\n")
                    self.assertEqual(p.returncode, 1)
                    self.assertEqual(p.stderr.decode().strip(), dangling if stand == "dangling link" else not_regular)


class CsvImport(unittest.TestCase):
    def test_passwords_read_back_under_the_import_key(self):
        home = Home()
        self.addCleanup(home.close)
        path = os.path.join(home.root, "logins.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write("name,url,username,password\n"
                    "Mail,https://mail.example.com,ann,s3cr\u00e9t p\u00e4ss\n"
                    "Bank,https://bank.example.com,ann,\"with,comma\"\n")
        out = home.probe("import-csv", path)
        self.assertEqual(out["entries"], 2)
        self.assertEqual(sorted(out["passwords"]), sorted(["s3cr\u00e9t p\u00e4ss", "with,comma"]))
        # The stored folder holds them sealed only.
        self.assertNotIn("with,comma", json.dumps(out["folder"]))

    def test_chrome_layout_damaged_quoting_and_skipped_rows(self):
        home = Home()
        self.addCleanup(home.close)
        path = os.path.join(home.root, "chrome.csv")
        # Chrome's and Edge's columns; a stray quote in an unquoted field, text after a closing
        # quote, a quoted line break, a row without a password and one that is not UTF-8.
        with open(path, "wb") as f:
            f.write(b"name,url,username,password,note\r\n"
                    b"Mail,https://mail.example.com,ann,p4ss,6\" screen\r\n"
                    b"Bank,https://bank.example.com,ann,\"ab\"cd,\"two\r\nlines\"\r\n"
                    b"Empty,https://empty.example.com,ann,,nothing\r\n"
                    b"Latin,https://latin.example.com,ann,\xe9t\xe9,x\r\n"
                    b"Last,https://last.example.com,ann,l4st,\r\n")
        out = home.probe("import-csv", path)
        self.assertEqual(out["entries"], 3)
        self.assertEqual(sorted(out["passwords"]), sorted(["p4ss", "abcd", "l4st"]))
        notes = {e["title"]: e.get("notes") for e in out["folder"]["entries"]}
        self.assertEqual(notes["Mail"], "6\" screen")
        self.assertEqual(notes["Bank"], "two\r\nlines")
        self.assertEqual(out["skipped_without_password"], 1)
        self.assertEqual(out["skipped_unreadable"], 1)


if __name__ == "__main__":
    unittest.main()
