"""A fresh home with its own XDG directories for one probe test, removed afterwards: the set-up
the probe tests share."""

import json
import os
import shutil
import subprocess
import tempfile

PROBE = os.environ["PROBE"]


class ProbeHome:
    # Variables that would move the data directory or turn on a test seam.
    UNSET = ("TARNWICK_PORTABLE_DIR", "FLATPAK_ID")
    TIMEOUT = 120

    def __init__(self, prefix):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.env = dict(os.environ)
        for var in self.UNSET:
            self.env.pop(var, None)
        self.env.update(HOME=os.path.join(self.root, "home"), XDG_DATA_HOME=os.path.join(self.root, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.root, "config"))
        os.makedirs(self.env["HOME"])
        self.data = os.path.join(self.root, "data", "tarnwick")

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run(self, *args, stdin=b"", timeout=None):
        return subprocess.run([PROBE, *args], input=stdin, capture_output=True,
                              timeout=timeout or self.TIMEOUT, env=self.env)

    def checked(self, *args, stdin=b""):
        """The probe's standard output; a non-zero exit fails the test with its error text."""
        p = self.run(*args, stdin=stdin)
        if p.returncode != 0:
            raise AssertionError(f"probe {args[0]} failed: {p.stderr.decode()}")
        return p.stdout

    def probe(self, *args, stdin=b""):
        return json.loads(self.checked(*args, stdin=stdin))
