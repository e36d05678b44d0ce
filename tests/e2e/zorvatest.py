"""Helpers shared by the end-to-end tests: run the built scanner in a temp dir."""
import os
import shutil
import subprocess
import tempfile
import unittest

CORE = os.environ.get("ZORVA_CORE", "")
SOURCE = os.environ.get("ZORVA_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


class ScanTestCase(unittest.TestCase):
    def setUp(self):
        if not CORE or not os.path.exists(CORE):
            self.fail("ZORVA_CORE does not point at the built scanner")
        self.tmp = tempfile.mkdtemp(prefix="zorva-e2e-")
        self.log = os.path.join(self.tmp, "scan.log")
        self.csv = os.path.join(self.tmp, "scan.csv")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_core(self, *args, timeout=300, env=None, **kw):
        e = dict(os.environ)
        e["TERM"] = "dumb"
        if env:
            e.update(env)
        return subprocess.run([CORE, *args], capture_output=True, timeout=timeout, env=e, cwd=self.tmp, **kw)

    def scan(self, *args, **kw):
        """A quick file-system-only run over a small tree with the temp log and CSV."""
        return self.run_core("-l", self.log, "-o", self.csv, *args, **kw)

    def log_lines(self, path=None):
        with open(path or self.log, "rb") as f:
            return f.read().decode("utf-8").splitlines()

    def messages(self, path=None):
        out = []
        for line in self.log_lines(path):
            _, _, rest = line.partition(" MESSAGE: ")
            out.append(rest)
        return out
