#!/usr/bin/env python3
"""The files the Linux and the Windows build share: a vault, a backup export and a config.json
written by one build's probe open in the other's with the same entries and settings, both ways.

    cross_platform_files.py LINUX_PROBE WINDOWS_PROBE_EXE

The Windows probe runs under Wine (WINEPREFIX and a running wineserver are the caller's). Each
side keeps its files in a data directory of its own (PROBE_DATA_DIR, the portable override), so
nothing reaches a real home or the Wine prefix's profile. A probe built without the program has no
backup writer; its half of the backup check is then reported as skipped, never passed.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

LINUX_PROBE = WINDOWS_PROBE = ""

PASSPHRASE = "correct horse battery staple \u2013 \u00dcn\u00efc\u00f6de"
SALT = "c2FsdHNhbHRzYWx0c2FsdA"
SETTINGS = {
    "inactivity_timeout_secs": 900,
    "clipboard_timeout_secs": 45,
    "hide_portable_warning": True,
    "prevent_screen_capture": False,
}
# Texts a byte-for-byte crossing must keep: non-ASCII in every field, a line break in the notes,
# an internationalised host, a folder below the root.
TREE_OPS = [
    {"op": "add_folder", "parent": "root", "name": "W\u00f6rk \u2615"},
    {"op": "add_entry", "folder": "$0", "title": "B\u00fccher", "username": "jane@example.com",
     "password": "p\u00e455-w\u00f6rd-\U0001f511", "url": "https://b\u00fccher.example/",
     "notes": "line one\nline two \u65e5\u672c"},
    {"op": "add_entry", "folder": "root", "title": "Plain", "username": "u", "password": "p@ss"},
]


class Side:
    def __init__(self, name, command, to_native, data_dir):
        self.name, self.command, self.to_native, self.data_dir = name, command, to_native, data_dir
        self.under_wine = command[0] == "wine"
        os.makedirs(data_dir, exist_ok=True)

    def run(self, *args, stdin=b"", check=True):
        env = dict(os.environ, PROBE_DATA_DIR=self.to_native(self.data_dir))
        for attempt in range(3):
            r = subprocess.run(self.command + list(args), input=stdin, capture_output=True, env=env, timeout=180)
            # The probe's errors print their text and exit with status 1; a crash under Wine
            # prints Wine's report (status 5 for a fault, 253 for a stack overflow), and an abort
            # gives status 3. Status 1 with nothing on either stream is none of these; a clean run
            # once met it, and 160 tries never brought it back. Only that run is repeated, and
            # said so.
            if not (self.under_wine and r.returncode == 1 and not r.stdout and not r.stderr):
                break
            print(f"{self.name} probe {' '.join(args)}: Wine ended it with status {r.returncode} and no "
                  f"output (attempt {attempt + 1}); running it again", file=sys.stderr, flush=True)
        if check and r.returncode != 0:
            raise AssertionError(f"{self.name} probe {' '.join(args)} failed ({r.returncode}): "
                                 f"standard error {r.stderr.decode(errors='replace')!r}, "
                                 f"standard output {r.stdout.decode(errors='replace')!r}")
        return r

    def json_lines(self, *args, stdin=b""):
        out = self.run(*args, stdin=stdin).stdout.decode()
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def path(self, name):
        return os.path.join(self.data_dir, name)


def wine_path(unix_path):
    return subprocess.run(["winepath", "-w", unix_path], capture_output=True, check=True,
                          text=True).stdout.strip()


def write_files(side):
    """Writes local_vault.enc, the backup (when the probe has the writer) and config.json; returns
    what the writer itself reads back, and whether it wrote a backup."""
    pw = PASSPHRASE.encode()
    key = side.json_lines("derive", "--salt", SALT, "--m-cost", "65536", "--t-cost", "3", "--p-cost", "1",
                          stdin=pw)[0]["key"]
    vault = side.run("vault-new", "--salt", SALT).stdout.strip()
    tree = side.json_lines("tree", stdin=key.encode() + b"\n" + vault + b"\n" + json.dumps(TREE_OPS).encode())[0]
    vault_json = json.dumps(tree["vault"], ensure_ascii=False, separators=(",", ":")).encode()
    side.run("save", stdin=key.encode() + b"\n" + vault_json)
    backup = side.run("backup", "--out", side.to_native(side.path("Tarnwick_backup.enc")), check=False)
    has_backup = backup.returncode == 0
    if not has_backup and b"usage:" not in backup.stderr:
        raise AssertionError(f"{side.name} backup failed: {backup.stderr.decode(errors='replace')}")
    side.json_lines("config", "--save", stdin=json.dumps(SETTINGS).encode())
    return read_files(side, side, has_backup), has_backup


def read_files(reader, writer, has_backup):
    """What reader sees of writer's files, copied into reader's own data directory."""
    if reader is not writer:
        shutil.rmtree(reader.data_dir)
        os.makedirs(reader.data_dir)
        for name in ["local_vault.enc", "config.json"] + (["Tarnwick_backup.enc"] if has_backup else []):
            shutil.copyfile(writer.path(name), reader.path(name))
    seen = {}
    for name in ["local_vault.enc"] + (["Tarnwick_backup.enc"] if has_backup else []):
        tries = reader.json_lines("unlock", "--file", reader.to_native(reader.path(name)), "--entries",
                                  stdin=PASSPHRASE.encode() + b"\n")
        assert len(tries) == 1 and tries[0]["ok"], f"{reader.name} cannot open {writer.name}'s {name}: {tries}"
        seen[name] = {k: tries[0][k] for k in ("vault_id", "version", "serial_number", "salt", "kdf", "entry_list")}
    settings = reader.json_lines("config")[0]
    assert os.path.normcase(settings.pop("path")) == os.path.normcase(reader.to_native(reader.path("config.json"))), \
        f"{reader.name} read another config.json"
    seen["config.json"] = settings
    return seen


class CrossPlatformFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="tarnwick-cross-")
        cls.linux = Side("Linux", [LINUX_PROBE], lambda p: p, os.path.join(cls.scratch, "linux"))
        cls.windows = Side("Windows", ["wine", WINDOWS_PROBE], wine_path, os.path.join(cls.scratch, "windows"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def check_direction(self, writer, reader):
        written, has_backup = write_files(writer)
        entries = written["local_vault.enc"]["entry_list"]
        self.assertEqual([e["title"] for e in entries], ["Plain", "B\u00fccher"])
        self.assertEqual(entries[1]["password"], TREE_OPS[1]["password"])
        self.assertEqual(written["config.json"], SETTINGS)
        seen = read_files(reader, writer, has_backup)
        self.assertEqual(seen, written)
        if has_backup:
            self.assertEqual(seen["Tarnwick_backup.enc"], seen["local_vault.enc"])
        else:
            self.skipTest(f"the {writer.name} probe has no backup writer (built without the program); "
                          "vault and config.json crossed")

    def test_linux_files_open_in_the_windows_build(self):
        self.check_direction(self.linux, self.windows)

    def test_windows_files_open_in_the_linux_build(self):
        self.check_direction(self.windows, self.linux)


if __name__ == "__main__":
    LINUX_PROBE, WINDOWS_PROBE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
