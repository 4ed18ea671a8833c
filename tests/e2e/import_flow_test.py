#!/usr/bin/env python3
"""File > Import under Xvfb, as a new user meets it: create a vault, import a 100,000-row CSV export
through the native open dialog (no session bus here, so a zenity stand-in on PATH answers, the way
the real fallback runs) while the window keeps drawing its spinner, then import a Password Safe
database written by another program: a wrong password first, the right one, and the same file
again, whose entries are all skipped as duplicates. The vault file holds the imports afterwards.

Run inside xvfb-run: import_flow_test.py <tarnwick binary> <probe binary> <screenshot prefix> [psafe3 dir]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import Program, create_local_vault, folder_rows, install_copy, install_fake_zenity  # noqa: E402

BINARY, PROBE, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]
PSAFE_DIR = sys.argv[4] if len(sys.argv) > 4 else ""
PASSPHRASE = "velvet harbor quietly juggles seventeen lanterns"
CSV_ROWS = 100000
# Written by Password Safe itself; two records in the groups Group1 and Group2.
PSAFE_FILE, PSAFE_PASSWORD, PSAFE_RECORDS, PSAFE_GROUPS = "pwsafe-sample3.psafe3", "Pa$$word", 2, 2


def write_export(path):
    with open(path, "w", newline="") as f:
        f.write("name,url,username,password\n")
        for n in range(CSV_ROWS):
            f.write(f"Account {n},https://www.site{n}.example.com/login,user{n}@example.com,pw-{n}-Xq7!vLm2\n")


def import_item(p, item):
    p.click("File")
    p.click("Import")
    p.click(item)


def window_shot(p, name):
    path = f"{SHOTS}{name}.png"
    subprocess.run(["import", "-window", p.window, path], check=True)
    return path


def spinner_moved(p):
    """The frame counter moves on while the import runs: the window is drawing new frames. The
    picture is taken after that, so that a slow screenshot cannot outlast the result's toast."""
    p.wait_shows("##import_spinner", timeout=5)
    first = p.state()["frame"]
    p.wait_until(lambda: p.state()["frame"] > first + 2 or not p.shows("Importing, please wait..."),
                 "new frames or the end of the import")
    drew = p.state()["frame"] > first + 2
    window_shot(p, "i02-importing")
    return True if drew else None  # finished in between: nothing to conclude


def submit_password(p, password):
    # A dialog that just opened is measured in its first frame at a provisional place: the click
    # aims at it as a settled frame draws it.
    p.wait_shows("Password Safe Master Password: ")
    p.click_field("##dialog_focus_input_psafe")
    p.type(password)
    p.click("Import")


def probe_entries(home, path):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"))
    out = subprocess.run([PROBE, "unlock", "--file", path], input=PASSPHRASE + "\n", capture_output=True,
                         text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    unlocked = json.loads(out.stdout.splitlines()[0])
    assert unlocked["ok"], unlocked
    return unlocked["entries"]


def main():
    started = time.time()
    root = tempfile.mkdtemp(prefix="tarnwick-import.")
    p = None
    try:
        home, exe = install_copy(root, BINARY)
        export = os.path.join(root, "exports", "passwords.csv")
        os.makedirs(os.path.dirname(export))
        write_export(export)

        # The open dialog's stand-in: zenity prints the path the test put in `answer`.
        answer, zenity_args = install_fake_zenity(root)

        p = Program(exe, home, SHOTS)
        create_local_vault(p, PASSPHRASE)
        assert folder_rows(p, p.wait_idle()) == [], p.rows("##tree_folder:")

        # CSV: the folder-name dialog offers the default name; the import runs off the GUI thread.
        with open(answer, "w") as f:
            f.write(export + "\n")
        import_item(p, "CSV...")
        p.wait_shows("Folder Name: ")
        p.wait_shows("Import", settled=True)
        p.shot("i01-folder-name")
        with open(zenity_args) as f:
            args = f.read().splitlines()
        assert "--file-selection" in args and "--file-filter=CSV | *.csv" in args and "--save" not in args, args
        p.click("Import")
        p.wait_shows("Importing, please wait...", timeout=30)
        moved = spinner_moved(p)
        assert moved is not False, "the window stopped drawing while the import ran"
        p.wait_shows(f"Imported {CSV_ROWS} entries from CSV!", timeout=120)
        p.shot("i04-csv-imported")
        p.wait_gone("Importing, please wait...")
        p.wait_until(lambda: len(folder_rows(p)) == 1, "the imported folder")
        csv_folders = folder_rows(p, p.wait_idle())
        assert len(csv_folders) == 1, p.rows("##tree_folder:")
        expected_entries = CSV_ROWS

        psafe = os.path.join(PSAFE_DIR, PSAFE_FILE)
        if PSAFE_DIR and os.path.isfile(psafe):
            with open(answer, "w") as f:
                f.write(psafe + "\n")
            import_item(p, "Password Safe (.psafe3)...")
            # The dialog runs on a worker: until the prompt shows, the file may still hold the CSV
            # dialog's arguments.
            p.wait_shows("Password Safe Master Password: ")
            with open(zenity_args) as f:
                args = f.read().splitlines()
            assert "--file-filter=Password Safe | *.psafe3" in args, args

            # A wrong password: the importer's error, and the dialog again for the same file.
            submit_password(p, PSAFE_PASSWORD + "x")
            p.wait_shows("Password Safe Import failed: Invalid password or file: the password does not open this database", timeout=60)
            p.wait_shows("Password Safe Master Password: ")
            p.shot("i05-psafe-wrong-password")
            assert folder_rows(p, p.wait_idle()) == csv_folders, p.rows("##tree_folder:")

            submit_password(p, PSAFE_PASSWORD)
            p.wait_shows(f"Imported {PSAFE_RECORDS} entries from Password Safe!", timeout=60)
            p.shot("i06-psafe-imported")
            p.wait_gone("Password Safe Master Password: ")
            p.wait_until(lambda: len(folder_rows(p)) == 1 + PSAFE_GROUPS, "the imported groups")
            merged_folders = folder_rows(p, p.wait_idle())
            assert len(merged_folders) == 1 + PSAFE_GROUPS, p.rows("##tree_folder:")
            expected_entries += PSAFE_RECORDS

            # The same file again: every record is already in the vault.
            import_item(p, "Password Safe (.psafe3)...")
            submit_password(p, PSAFE_PASSWORD)
            p.wait_shows(f"Imported 0 entries from Password Safe (skipped {PSAFE_RECORDS} duplicates)!", timeout=60)
            p.shot("i07-psafe-duplicates")
            assert sorted(folder_rows(p, p.wait_idle())) == sorted(merged_folders), p.rows("##tree_folder:")
        else:
            print(f"Password Safe half skipped: no {psafe}", file=sys.stderr)

        # The background save writes the imports; the vault file holds them all.
        vault_file = os.path.join(home, "data", "tarnwick", "local_vault.enc")
        p.wait_idle()
        assert probe_entries(home, vault_file) == expected_entries, "the imports never reached the vault file"
        p.close()
        assert moved is not None, "the import ended before the window could be watched drawing"
        print(f"import flow took {time.time() - started:.1f} s", file=sys.stderr)
    finally:
        if p is not None and p.proc.poll() is None:
            p.proc.kill()  # after a failure: it must not write into the folder being removed
            p.proc.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
