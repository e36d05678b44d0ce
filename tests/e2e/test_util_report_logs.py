"""zorva-core-util report on hand-made logs: long lines, logs of the other
formats, CSV files beside the logs, a log rewritten while the report is
made, and what the page asks of the browser (no outside resources)."""
import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import UtilTestCase  # noqa: E402

HEAD = "2026-12-15T03:00:%02dZ web01/10.0.0.1 ZORVA: "


def line(i, level, module, message):
    return (HEAD % (i % 60)) + "%s: MODULE: %s MESSAGE: %s\n" % (level, module, message)


def text_log(alerts=1, extra=""):
    out = [line(0, "Info", "Init", "Run on system: web01"),
           line(1, "Info", "Filescan", "Starting file system scan")]
    for i in range(alerts):
        out.append(line(2 + i, "Alert", "Filescan", "Malicious file found FILE: /tmp/x%d SCORE: 120" % i))
    out.append(extra)
    out.append(line(50, "Notice", "Filescan", "Suspicious file found FILE: /tmp/n SCORE: 50"))
    return "".join(out)


class ReportLogs(UtilTestCase):
    def report(self, *args, **kw):
        r = self.util("report", *args, **kw)
        return r.returncode, r.stdout.decode(errors="replace"), self.messages(r.stdout)

    def counts(self, out):
        return [tuple(int(x) for x in m) for m in
                re.findall(r"\[ \] Counts: (\d+) alerts, (\d+) warnings, (\d+) notices, (\d+) infos, (\d+) errors",
                           out)]

    def test_long_lines_are_reported_and_parsing_goes_on(self):
        long_alert = line(3, "Alert", "Filescan", "Malicious file found FILE: /" + "d" * 5000 + "/x SCORE: 120")
        huge = "Q" * (2 << 20) + "\n"  # over the 1 MiB line bound
        log = (line(0, "Info", "Init", "Run on system: web01") + long_alert + huge
               + line(5, "Alert", "Filescan", "Malicious file found FILE: /tmp/y SCORE: 120")
               + line(6, "Notice", "Filescan", "Suspicious file found FILE: /tmp/n SCORE: 50"))
        self.write("scan.log", log)
        rc, out, msgs = self.report("--logfile", "scan.log")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.counts(out), [(2, 0, 1, 1, 0)])
        self.assertIn("Warning: [!] line 2 of log file 'scan.log' is %d bytes long (4096 or more); it was parsed whole"
                      % (len(long_alert) - 1), msgs)
        self.assertIn("Warning: [!] line 3 of log file 'scan.log' is %d bytes long, too long to parse; it was left out"
                      % (2 << 20), msgs)
        with open(self.path("scan.htm"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn("d" * 5000, page)
        self.assertIn("/tmp/y", page)

    def test_key_value_and_json_logs_name_the_reason(self):
        kv = (HEAD % 1) + "Alert: MODULE='Filescan' MESSAGE='Malicious file found' FILE='/tmp/x' SCORE='120'\n"
        js = '{"file":"/tmp/x","level":"Alert","message":"Malicious file found","module":"Filescan","score":120}\n'
        reason = "not a text-format scan log: key-value/JSON logs are not supported by the report"
        for name, content in (("kv.log", kv * 3), ("json.log", js * 3)):
            with self.subTest(name=name):
                self.write(name, content)
                rc, out, msgs = self.report("--logfile", name)
                self.assertEqual(rc, 1, out)
                self.assertIn("Error: [!] error while log file parsing: " + reason, msgs)
        os.makedirs(self.path("logs"))
        self.write("logs/a.log", text_log())
        self.write("logs/a.csv", "44d88612fea8a8f36de82e1278abb02f,/tmp/x,120\n")
        self.write("logs/b.log", kv)
        rc, out, msgs = self.report("--logdir", "logs", "--outfile", "r.htm")
        self.assertEqual(rc, 0, out)
        self.assertIn("Info: > skipping 'logs/a.csv': a CSV file is no scan log", msgs)
        self.assertIn("Error: [!] error while log file parsing logs/b.log: " + reason, msgs)
        self.assertEqual([m for m in msgs if m.startswith("Error:")],
                         ["Error: [!] error while log file parsing logs/b.log: " + reason])
        self.assertIn("Info: > 1 log files processed", msgs)

    def test_log_rewritten_while_the_report_is_made(self):
        os.makedirs(self.path("logs"))
        first = self.write("logs/a.log", text_log(alerts=3))
        fifo = self.path("logs", "b.log")
        os.mkfifo(fifo)
        # The report reads b.log (a FIFO) after it parsed a.log; it waits
        # there until this side has rewritten a.log and closes the FIFO.
        holder = os.open(fifo, os.O_RDWR)
        proc = subprocess.Popen([os.environ["ZORVA_UTIL"], "report", "--logdir", "logs", "--outfile", "r.htm"],
                                cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=dict(os.environ, TERM="dumb"))
        try:
            deadline = time.time() + 30
            while time.time() < deadline and not any(
                    os.path.realpath(os.path.join("/proc/%d/fd" % proc.pid, fd)) == fifo
                    for fd in os.listdir("/proc/%d/fd" % proc.pid)):
                time.sleep(0.05)
            with open(first, "r+") as f:
                f.write(text_log(alerts=3).replace("/tmp/x", "/tmp/Z"))
            os.write(holder, text_log().encode())
        finally:
            os.close(holder)
        out = proc.communicate(timeout=60)[0]
        msgs = self.messages(out)
        self.assertEqual(proc.returncode, 1, out)
        self.assertIn("Error: [!] log file 'logs/a.log' changed after it was parsed; no report written", msgs)
        self.assertFalse(os.path.exists(self.path("r.htm")))

    def test_page_needs_nothing_from_outside_and_escapes_bad_utf8(self):
        bad = line(9, "Alert", "Filescan", "Malicious file found FILE: /tmp/caf\xe9-") .encode("latin-1")
        self.write("scan.log", text_log().encode() + bad + "/tmp/Grüße\n".encode())
        rc, out, _ = self.report("--logfile", "scan.log")
        self.assertEqual(rc, 0, out)
        with open(self.path("scan.htm"), "rb") as f:
            page = f.read()
        text = page.decode("utf-8")  # the whole page is valid UTF-8
        self.assertTrue(text.startswith("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"), text[:120])
        self.assertIn("/tmp/caf\\xe9-", text)
        self.assertNotIn("<link", text)
        self.assertIsNone(re.search(r"(src|href)=['\"]?(https?:)?//", text.split("<body>")[0]))
        self.assertIn("font-family: 'Roboto Condensed'", text)


if __name__ == "__main__":
    unittest.main()
