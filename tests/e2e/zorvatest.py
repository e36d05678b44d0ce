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


UTIL = os.environ.get("ZORVA_UTIL", "")


class UtilTestCase(unittest.TestCase):
    """Runs the built zorva-core-util in a temp dir; `util()` returns the completed process."""

    def setUp(self):
        if not UTIL or not os.path.exists(UTIL):
            self.fail("ZORVA_UTIL does not point at the built utility")
        self.tmp = tempfile.mkdtemp(prefix="zorva-util-e2e-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, rel, data, mode=0o644):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(p, mode)
        return p

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def util(self, *args, timeout=120, env=None, **kw):
        e = dict(os.environ)
        e["TERM"] = "dumb"
        if env:
            e.update(env)
        return subprocess.run([UTIL, *args], capture_output=True, timeout=timeout, env=e, cwd=self.tmp, **kw)

    @staticmethod
    def messages(stdout):
        """The "Level: message" part of the utility's log lines."""
        out = []
        for line in stdout.decode().splitlines():
            _, sep, rest = line.partition(" ZORVA_CORE_UTIL: ")
            if sep:
                out.append(rest)
        return out


def run_peak_rss(args, **kw):
    """Runs `args`; returns (status, output bytes, peak resident KiB of the
    program itself). The peak is read from /proc while it runs (a child's
    ru_maxrss would also count the test process it was forked from)."""
    import threading
    import time
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    out = []
    reader = threading.Thread(target=lambda: out.append(proc.stdout.read()))
    reader.start()
    peak = 0
    while proc.poll() is None:
        try:
            with open("/proc/%d/status" % proc.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
        time.sleep(0.02)
    reader.join()
    return proc.returncode, out[0], peak
