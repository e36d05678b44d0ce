"""Log file scan and process scan of a whole run against a small signature base."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import CORE, SOURCE, ScanTestCase  # noqa: E402

KEYWORDS = "# Evil tools\nmimikatz\n# Process marker\ne2e-proc-mimikatz\n"
FILENAME_IOCS = "# Thirty\nthirty_marker;30\n# Ten\nten_marker;10\n# Twenty\ntwenty_marker;20\n"
LOG_RULES = """
rule LogNoScore {
  meta:
    description = "Marker without score"
  strings:
    $a = "LOG_NOSCORE_MARKER"
  condition:
    $a
}
rule LogScored {
  meta:
    description = "Marker with score"
    score = 85
  strings:
    $a = "LOG_SCORED_MARKER"
  condition:
    $a
}
"""
SIGMA_CONFIG = """logsources:
  e2e-logs:
    product: linux
    sources: ["File:sigma.log"]
"""
SIGMA_RULES = """title: Alpha seen
level: medium
logsource: {product: linux}
detection: {k: [alpha], condition: k}
---
title: Beta seen
level: medium
logsource: {product: linux}
detection: {k: [beta], condition: k}
---
title: Gamma one
level: low
logsource: {product: linux}
detection: {k: [gamma], condition: k}
---
title: Gamma two
level: low
logsource: {product: linux}
detection: {k: [gamma], condition: k}
---
title: Gamma three
level: informational
logsource: {product: linux}
detection: {k: [gamma], condition: k}
"""
OWN_LINE = b"2026-12-15T03:00:00Z host/10.0.0.1 ZORVA: Info: MODULE: Init MESSAGE: Starting scan mimikatz\n"
OWN_LOG = OWN_LINE + OWN_LINE
# Only the first line is the scanner's: the rest is scanned like any log.
FORGED_LOG = OWN_LINE.replace(b" mimikatz", b"") + b"mimikatz\n"

LOG_FILES = {
    "keyword.log": b"Dec 15 10:00:01 host sshd[1]: user ran mimikatz\n",
    "fn40.log": b"thirty_marker ten_marker\n",
    "fn50.log": b"thirty_marker twenty_marker\n",
    "yara.log": b"LOG_NOSCORE_MARKER\nLOG_SCORED_MARKER\n",
    "sigma.log": b"alpha\nalpha beta\ngamma\n",
    "long.log": b"mimikatz one\n" + b"x" * 70000 + b"\nmimikatz two\n",
    "nonascii.log": "caf\u00e9\nmimikatz\n".encode("utf-8"),
    "own.log": OWN_LOG,
    "forged.log": FORGED_LOG,
    "crlf.log": b"first\r\nmimikatz crlf\r\n",
    "binary.log": b"\x7fELF\x02\x01\x01\x00\x00\x00 mimikatz \xff\xfe\n\x00\x01",
}


class LogScanRun(ScanTestCase):
    def setUp(self):
        super().setUp()
        inst = os.path.join(self.tmp, "inst")
        self.core = os.path.join(inst, "zorva-core")
        base = os.path.join(inst, "signature-base")
        for sub in ("iocs", "yara", "sigma"):
            os.makedirs(os.path.join(base, sub))
        os.makedirs(os.path.join(inst, "config"))
        os.symlink(CORE, self.core)
        shutil.copy(os.path.join(SOURCE, "config", "zorva.cfg"), os.path.join(inst, "config", "zorva.cfg"))
        files = {
            "signature-base/iocs/keywords.txt": KEYWORDS,
            "signature-base/iocs/filename-iocs.txt": FILENAME_IOCS,
            "signature-base/yara/log-rules.yar": LOG_RULES,
            "signature-base/sigma/e2e-rules.yml": SIGMA_RULES,
            "config/sigma.yml": SIGMA_CONFIG,
        }
        for rel, text in files.items():
            with open(os.path.join(inst, rel), "w") as f:
                f.write(text)
        self.logs = os.path.join(self.tmp, "logs")
        os.makedirs(self.logs)
        for name, data in LOG_FILES.items():
            with open(os.path.join(self.logs, name), "wb") as f:
                f.write(data)

    def run_scan(self, *args):
        e = dict(os.environ)
        e["TERM"] = "dumb"
        r = subprocess.run([self.core, "-l", self.log, "-o", self.csv, "--nodoublecheck", "--keyval", "--json-file",
                            *args], capture_output=True, timeout=300, env=e, cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr)
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def of(self, events, name):
        path = os.path.join(self.logs, name)
        return [e for e in events if e.get("object") == path or e.get("file") == path]

    def test_log_findings(self):
        events = self.run_scan("--debug", "--sigma", "-a", "FileScan", "-p", self.logs)
        log_scan = [e for e in events if e.get("module") == "LogScan"]

        (kw,) = [e for e in self.of(log_scan, "keyword.log") if e["level"] != "Debug"]
        self.assertEqual((kw["level"], kw["message"], kw["score"]), ("Alert", "Malicious log entry found", 100))
        self.assertEqual(kw["matched_strings"], "mimikatz")
        self.assertEqual(kw["desc"], "Evil tools")
        self.assertEqual(kw["element"], "Dec 15 10:00:01 host sshd[1]: user ran mimikatz")

        self.assertEqual([e for e in self.of(log_scan, "fn40.log") if e["level"] != "Debug"], [])
        (fn,) = [e for e in self.of(log_scan, "fn50.log") if e["level"] != "Debug"]
        self.assertEqual((fn["level"], fn["message"], fn["score"]), ("Notice", "Noteworthy log entry found", 50))
        self.assertEqual(fn["matched_strings"], "thirty_marker / twenty_marker")
        self.assertEqual(fn["desc"], "Thirty / Twenty")

        yara = [e for e in self.of(log_scan, "yara.log") if e["level"] != "Debug"]
        self.assertEqual([(e["level"], e["message"], e["score"], e["rulename"]) for e in yara],
                         [("Warning", "Suspicious log entry found", 75, "LogNoScore"),
                          ("Alert", "Malicious log entry found", 85, "LogScored")])

        sigma = [e for e in self.of(log_scan, "sigma.log") if e["level"] != "Debug"]
        self.assertEqual([(e["level"], e["message"], e["score"]) for e in sigma],
                         [("Notice", "Medium Sigma match on log entry", 50),
                          ("Alert", "Medium Sigma match on log entry", 100),
                          ("Alert", "Low Sigma match on log entry", 120)])
        self.assertEqual(sigma[0]["reason_1"], "Alpha seen")
        self.assertNotIn("reason_2", sigma[0])
        self.assertEqual({sigma[1]["reason_1"], sigma[1]["reason_2"]}, {"Alpha seen", "Beta seen"})
        self.assertNotIn("reason_3", sigma[2])

        long_ = self.of(log_scan, "long.log")
        # A line longer than the buffer is checked on its first part and the
        # scan goes on; one Info per file counts the cut lines.
        self.assertEqual([e["element"] for e in long_ if e["level"] == "Alert"], ["mimikatz one", "mimikatz two"])
        (cut,) = [e for e in long_ if e["level"] == "Info"]
        self.assertEqual((cut["message"], cut["cut_lines"], cut["line_limit"]),
                         ("Very long lines checked on their first part", 1, 65536))

        # A first line in UTF-8 is text.
        self.assertEqual([e["element"] for e in self.of(log_scan, "nonascii.log") if e["level"] == "Alert"],
                         ["mimikatz"])
        self.assertEqual([e["message"] for e in self.of(log_scan, "own.log") if e["level"] != "Debug"],
                         ["File is a MAVO or ZORVA log file (Regex match)"])
        self.assertEqual([e["element"] for e in self.of(log_scan, "forged.log") if e["level"] == "Alert"],
                         ["mimikatz"])
        (crlf,) = [e for e in self.of(log_scan, "crlf.log") if e["level"] == "Alert"]
        self.assertEqual(crlf["element"], "mimikatz crlf")
        self.assertEqual([e for e in self.of(log_scan, "binary.log") if e["level"] != "Debug"], [])

    def test_sigma_only_with_the_flag(self):
        events = self.run_scan("-a", "FileScan", "-p", self.logs)
        self.assertFalse([e for e in events if "Sigma match" in e.get("message", "")])
        self.assertTrue([e for e in events if e.get("message") == "Malicious log entry found"])
        # Without --debug no per-line message is written.
        self.assertFalse([e for e in events if e.get("message", "").startswith("Checking string")])

    def test_process_with_keyword(self):
        child = subprocess.Popen(["/bin/sh", "-c", "sleep 60; true", "e2e-proc-mimikatz"], start_new_session=True)
        try:
            for _ in range(100):
                with open(f"/proc/{child.pid}/cmdline", "rb") as f:
                    if b"e2e-proc-mimikatz" in f.read():
                        break
                time.sleep(0.02)
            events = self.run_scan("-a", "ProcessScan")
        finally:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        found = [e for e in events if e.get("message") == "Malicious keyword found" and e.get("pid") == child.pid]
        self.assertEqual(len(found), 1, [e for e in events if e.get("module") == "ProcessCheck"][-5:])
        e = found[0]
        self.assertEqual((e["level"], e["module"], e["score"]), ("Alert", "ProcessCheck", 100))
        self.assertEqual(e["name"], "sh")
        self.assertEqual(e["object"], "sh")
        self.assertEqual(e["cmd"], "/bin/sh -c sleep 60; true e2e-proc-mimikatz")
        import pwd
        self.assertEqual(e["user"], pwd.getpwuid(os.getuid()).pw_name)
        checked = [x for x in events if x.get("message") == "Checking process"]
        self.assertTrue(checked)
        self.assertFalse([x for x in checked if x.get("cmd", "").startswith(self.core)])


if __name__ == "__main__":
    unittest.main()
