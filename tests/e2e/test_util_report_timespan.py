"""End-to-end: the HTML report shows, per host, the time span of its findings
(first and last modification time of the reported files), taken from real
zorva-core scan logs of the demo tree with planted file times."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import CORE, SOURCE  # noqa: E402

BUILD = os.environ.get("ZORVA_BUILD_DIR", os.path.join(SOURCE, "build"))
UTIL = os.environ.get("ZORVA_UTIL", os.path.join(BUILD, "src", "util", "zorva-core-util"))
DEMO = os.path.join(SOURCE, "demo", "host")


@unittest.skipUnless(CORE and os.path.exists(CORE), "needs zorva-core as a peer")
class FindingsTimeSpan(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zorva-timespan-")
        self.env = dict(os.environ, TERM="dumb", TZ="UTC")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def scan(self, host, times):
        tree = os.path.join(self.tmp, host)
        shutil.copytree(DEMO, tree, symlinks=True)
        # Every file older than the planted ones, then the planted ones.
        for root, _, files in os.walk(tree):
            for f in files:
                subprocess.run(["touch", "-m", "-d", "2024-06-01 00:00:00 UTC", os.path.join(root, f)], check=True)
        for rel, when in times.items():
            subprocess.run(["touch", "-m", "-d", when + " UTC", os.path.join(tree, rel)], check=True)
        log = os.path.join(self.tmp, "logs", host + ".log")
        os.makedirs(os.path.dirname(log), exist_ok=True)
        r = subprocess.run([CORE, "--nodoublecheck", "-a", "FileScan", "-p", tree, "-j", host, "-l", log, "--nocsv"],
                           capture_output=True, env=self.env, cwd=self.tmp, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        return log

    def report(self, *args):
        out = os.path.join(self.tmp, "report.htm")
        r = subprocess.run([UTIL, "report", *args, "--outfile", out], capture_output=True, env=self.env,
                           cwd=self.tmp, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(out, encoding="utf-8") as f:
            return f.read()

    def test_span_per_host(self):
        self.scan("web01", {"var/www/html/uploads/img.php": "2023-01-02 03:04:05", "tmp/linpeas.sh": "2025-02-03 04:05:06"})
        self.scan("db02", {"opt/tools/keys.sh": "2022-07-08 09:10:11"})
        page = self.report("--logdir", os.path.join(self.tmp, "logs"))
        self.assertIn("Findings Time Span</th></tr>", page)
        self.assertIn("<tr><td class='key'>web01</td><td class='value'>2023-01-02T03:04:05Z to 2025-02-03T04:05:06Z"
                      "</td></tr>", page)
        self.assertIn("<tr><td class='key'>db02</td><td class='value'>2022-07-08T09:10:11Z to 2024-06-01T00:00:00Z"
                      "</td></tr>", page)

    def test_no_span_without_file_findings(self):
        log = os.path.join(self.tmp, "quiet.log")
        empty = os.path.join(self.tmp, "empty")
        os.makedirs(empty)
        r = subprocess.run([CORE, "--nodoublecheck", "-a", "FileScan", "-p", empty, "-l", log, "--nocsv"],
                           capture_output=True, env=self.env, cwd=self.tmp, timeout=300)
        self.assertEqual(r.returncode, 0)
        self.assertNotIn("Findings Time Span", self.report("--logfile", log))


if __name__ == "__main__":
    unittest.main()
