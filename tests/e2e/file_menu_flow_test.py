#!/usr/bin/env python3
"""The File menu and the unsaved-changes prompt under Xvfb, as a new user meets them: create a
vault, back it up through the native save dialog (no session bus here, so the portal fails and a
zenity stand-in on PATH answers, the way the real fallback runs), open the backup with the
passphrase through probe, refuse a backup onto the vault file through a folder that does not
exist, lock and unlock through the menu, then close the window while a change is still unsaved
and choose "Save & Exit": the change is in the vault file afterwards. At the next start the
temporary file a killed save left is gone, one of a running writer kept.

Run inside xvfb-run: file_menu_flow_test.py <tarnwick binary> <probe binary> <screenshot prefix>
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import Program, create_local_vault, folder_rows, install_copy, install_fake_zenity, new_folder  # noqa: E402

BINARY, PROBE, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]
PASSPHRASE = "velvet harbor quietly juggles seventeen lanterns"


def probe_unlock(home, path):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"))
    out = subprocess.run([PROBE, "unlock", "--file", path], input=PASSPHRASE + "\n", capture_output=True,
                         text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[0])


def main():
    root = tempfile.mkdtemp(prefix="tarnwick-file-menu.")
    try:
        home, exe = install_copy(root, BINARY)

        # The save dialog's stand-in: zenity prints the chosen path, here in a folder not made yet.
        answer, zenity_args = install_fake_zenity(root)
        backup = os.path.join(root, "backups", "Tarnwick_backup.enc")
        with open(answer, "w") as f:
            f.write(backup + "\n")

        p = Program(exe, home, SHOTS)
        create_local_vault(p, PASSPHRASE)
        new_folder(p, "Mail")
        p.click("File")
        p.wait_shows("Backup Vault...")
        p.shot("f01-file-menu")
        p.click("Backup Vault...")
        p.wait_shows("Encrypted vault backup saved.")
        p.shot("f02-backup-saved")
        with open(zenity_args) as f:
            args = f.read().splitlines()
        assert "--save" in args and "--filename=Tarnwick_backup.enc" in args, args
        assert "--file-filter=Encrypted Vault | *.enc" in args, args
        assert os.stat(backup).st_mode & 0o777 == 0o600
        with open(backup) as f:
            envelope = json.load(f)
        assert "etag" not in envelope and "unsynced_changes" not in envelope, envelope
        opened = probe_unlock(home, backup)
        assert opened["ok"], opened

        # A destination through a folder that does not exist, then "..": the vault file in use
        # itself. Refused before anything is written; the folder is not made either.
        data_dir = os.path.join(home, "data", "tarnwick")
        vault_file = os.path.join(data_dir, "local_vault.enc")
        with open(vault_file) as f:
            vault_before = f.read()
        with open(answer, "w") as f:
            f.write(os.path.join(data_dir, "missing", "..", "local_vault.enc") + "\n")
        p.click("File")
        p.click("Backup Vault...")
        p.wait_shows("Backup refused: choose a different destination than the active vault file.")
        with open(vault_file) as f:
            assert f.read() == vault_before, "the vault file changed"
        assert "unsynced_changes" in json.loads(vault_before)
        assert not os.path.exists(os.path.join(data_dir, "missing"))

        # Lock through the menu, then unlock again.
        p.click("File")
        p.click("Lock Vault")
        p.wait_shows("Unlock Tarnwick", timeout=30)
        p.click_field("##unlock_passphrase")
        p.type(PASSPHRASE)
        p.key("Return")
        p.wait_shows("\U0001F50D Search:", timeout=90)
        p.wait_until(lambda: len(folder_rows(p)) == 1, "one folder below the root")

        # A change the background save cannot write (a folder stands where the file goes), then a
        # close request: the prompt opens; once the file's place is free, Save & Exit writes it.
        aside = vault_file + ".aside"
        os.rename(vault_file, aside)
        os.mkdir(vault_file)
        new_folder(p, "Banking")
        p.wait_shows("Save failed (will retry): I/O error: destination is not a regular file", timeout=20)
        p.proc.send_signal(signal.SIGTERM)  # SDL turns it into a close request
        p.wait_shows("Save & Exit")
        p.shot("f03-unsaved-prompt")
        os.rmdir(vault_file)
        os.rename(aside, vault_file)
        p.click("Save & Exit")
        assert p.proc.wait(timeout=30) == 0, "the program did not exit cleanly"
        p.stderr.close()
        saved = probe_unlock(home, vault_file)
        assert saved["ok"], saved
        assert saved["serial_number"] > opened["serial_number"], (saved, opened)

        # What killed saves leave: removed at the next start when their writer has gone, kept
        # while it runs (this script stands for a running writer).
        gone = os.path.join(data_dir, ".local_vault.enc.4294967292.7.tmp")
        live = os.path.join(data_dir, f".local_vault.enc.{os.getpid()}.7.tmp")
        for path in (gone, live):
            with open(path, "w") as f:
                f.write("sealed leftovers")
        p = Program(exe, home, SHOTS)
        p.wait_shows("Unlock Tarnwick", timeout=30)
        assert not os.path.exists(gone), "the leftover of a gone writer is still there"
        assert os.path.exists(live), "the temporary file of a running writer was removed"
        p.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
