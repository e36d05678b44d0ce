"""What the console tells a responder: earlier runs' console output saved to
a file is known as such, the status line names the file that takes long,
the run closes (or is interrupted) with a summary of the work done, and a
log file with thousands of findings does not flood the console."""
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import termios
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import CORE, SOURCE, ScanTestCase  # noqa: E402

TRANSCRIPT = "File is a ZORVA console transcript"
FINDING_LEVELS = ("Notice", "Warning", "Alert")

def plain(out):
    """Terminal output without colours and line redraws."""
    return re.sub(r"\x1b\[[0-9;]*[mK]", "", out.decode("utf-8", "replace")).replace("\r", "\n")


def json_events(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def demo_finding_line():
    """A line of the demo's auth.log that the default base reports."""
    with open(os.path.join(SOURCE, "demo", "host", "var", "log", "auth.log")) as f:
        for line in f:
            if "/dev/tcp/" in line or "wget" in line or "curl" in line:
                return line.rstrip("\n")
    raise AssertionError("no finding line in the demo's auth.log")


def write_long_log(path, lines, finding_every=0, finding=""):
    normal = "Dec 14 09:12:01 web01 sshd[1201]: pam_unix(sshd:session): session opened for user alice by (uid=0)\n"
    with open(path, "w") as f:
        chunk = []
        for i in range(lines):
            chunk.append(finding + "\n" if finding_every and i % finding_every == 0 else normal)
            if len(chunk) >= 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))


def run_in_pty(args, cwd, env, interrupt_when=None):
    """Runs the scanner with a pseudo-terminal as its standard streams; returns
    (exit status, everything written). With `interrupt_when`, SIGINT goes to
    the scanner once that text has appeared."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        # A Ctrl-C reaches the scanner even where the test runner ignores it.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.execve(CORE, [CORE, *args], env)
    # A terminal wide enough for the whole status line.
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 220, 0, 0))
    out = b""
    sent = False
    while True:
        try:
            r, _, _ = select.select([fd], [], [], 1.0)
            if not r:
                continue
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
        if interrupt_when is not None and not sent and interrupt_when in out:
            os.kill(pid, signal.SIGINT)
            sent = True
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), out


class Transcripts(ScanTestCase):
    """Console output of an earlier run saved to a file (and to a .log) is
    reported once as such; a script behind a copied banner is not hidden."""

    def test_saved_console_output(self):
        host = os.path.join(self.tmp, "host")
        shutil.copytree(os.path.join(SOURCE, "demo", "host"), host, symlinks=True)
        first = self.run_core("--nodoublecheck", "-a", "FileScan", "--sigma", "-p", host, "-l",
                              os.path.join(self.tmp, "first.log"), "-o", os.path.join(self.tmp, "first.csv"))
        self.assertEqual(first.returncode, 0, first.stderr[-2000:])
        transcript = first.stdout
        self.assertIn(b"Fast IOC, YARA and Sigma Scanner", transcript)
        self.assertIn(b"Alert Filescan", transcript)
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(tree)
        with open(os.path.join(SOURCE, "demo", "host", "var", "www", "html", "uploads", "img.php"), "rb") as f:
            shell = f.read()
        banner_end = transcript.index(b"Scan Info")
        files = {"scan.txt": transcript, "scan-copy.log": transcript,
                 "forged.txt": transcript[:banner_end] + shell, "forged.php": transcript}
        for name, data in files.items():
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data)
        r = self.scan("--nodoublecheck", "-a", "FileScan", "--json-file", "--allreasons", "-p", tree)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        events = json_events(self.log)
        recognised = [e for e in events if e.get("message") == TRANSCRIPT]
        self.assertEqual(sorted(e["file"] for e in recognised),
                         sorted(os.path.join(tree, n) for n in ("scan.txt", "scan-copy.log")), "once per file")
        for e in recognised:
            self.assertEqual(e["level"], "Info")
            self.assertRegex(e.get("scan_time", ""), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertTrue(e.get("scan_host"))
        found = {}
        for e in events:
            path = e.get("file") or e.get("object") or ""
            if e.get("level") in FINDING_LEVELS and e.get("module") in ("Filescan", "LogScan"):
                found.setdefault(os.path.basename(path), []).append(e)
        self.assertNotIn("scan.txt", found)
        self.assertNotIn("scan-copy.log", found, "quoted log findings re-reported")
        for name in ("forged.txt", "forged.php"):
            with self.subTest(file=name):
                self.assertIn(name, found)
                reasons = [v for k, v in found[name][0].items() if k.startswith("reason_")]
                self.assertIn("forged scanner log header", reasons)
        self.assertEqual(found["forged.txt"][0]["level"], "Alert")


class Summary(ScanTestCase):
    """The closing summary counts a fixture tree whose numbers are known."""

    def test_counts_of_a_known_tree(self):
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(tree, "logs"))
        for i in range(3):  # read whole (relevant extension)
            with open(os.path.join(tree, f"note{i}.txt"), "w") as f:
                f.write("nothing to see %d\n" % i)
        for i in range(2):  # only typed (unknown extension and type)
            with open(os.path.join(tree, f"data{i}.qqq"), "w") as f:
                f.write("plain data %d\n" % i)
        open(os.path.join(tree, "empty.txt"), "w").close()  # seen, never opened
        with open(os.path.join(tree, "big.txt"), "wb") as f:  # over the size limit
            f.write(b"x" * 5_000_000)
        write_long_log(os.path.join(tree, "logs", "app.log"), 250)
        r = self.scan("--nodoublecheck", "-a", "FileScan", "--json-file", "-p", tree)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        events = json_events(self.log)
        summaries = [e for e in events if e.get("message") == "Scan summary"]
        self.assertEqual(len(summaries), 1)
        s = summaries[0]
        self.assertEqual((s["level"], s["module"]), ("Info", "Report"))
        want = {"files_seen": 8, "files_read": 4, "files_typed": 3, "skipped_size": 1, "skipped_permission": 0,
                "skipped_excluded": 0, "skipped_not_relevant": 2, "log_files": 1, "log_lines": 250}
        self.assertEqual({k: s[k] for k in want}, want)
        self.assertNotIn("journal_entries", s)
        log_size = os.path.getsize(os.path.join(tree, "logs", "app.log"))
        self.assertEqual(s["log_bytes"], log_size)
        self.assertEqual(s["bytes"], sum(len("nothing to see %d\n" % i) for i in range(3)) + log_size)
        self.assertRegex(s["bytes_text"], r"^\d+(\.\d)? (B|KiB|MiB)$")
        # The summary comes after the scan and before the results.
        order = [e.get("message") for e in events]
        self.assertLess(order.index("File scan finished"), order.index("Scan summary"))
        self.assertLess(order.index("Scan summary"), order.index("Results"))
        out = r.stdout.decode()
        self.assertIn("Scan Summary", out)
        self.assertIn("Info Report Files seen: 8, fully read: 4, only typed: 3", out)
        self.assertIn("Info Report Files skipped: permission 0, size 1, exclusion 0, not relevant 2", out)
        self.assertIn("Info Report Log files: 1, lines: 250, bytes: ", out)
        self.assertNotIn("Info Report Scan summary", out, "the console shows the block, not the event line")

    def test_top_files_and_the_interrupt(self):
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(tree)
        finding = demo_finding_line()
        write_long_log(os.path.join(tree, "a.log"), 30, finding_every=10, finding=finding)
        write_long_log(os.path.join(tree, "b.log"), 1_000_000)
        env = dict(os.environ, TERM="xterm")
        # Without the line pre-filters, so that the long log takes long enough
        # to be interrupted in its middle on a fast machine.
        code, out = run_in_pty(["--nodoublecheck", "--noprefilter", "-a", "FileScan", "--json-file", "-p", tree,
                                "-l", self.log, "-o", self.csv], self.tmp, env, interrupt_when=b"b.log")
        text = plain(out)
        self.assertEqual(code, 4, text[-3000:])
        self.assertIn("Scan Summary", text)
        self.assertLess(text.index("Scan Summary"), text.index("Received interrupt signal"))
        # Three log entries and the file itself.
        self.assertRegex(text, r"Info Report +4 " + re.escape(os.path.join(tree, "a.log")))
        events = json_events(self.log)
        order = [e.get("message") for e in events]
        self.assertLess(order.index("Scan summary"), order.index("Received interrupt signal"))
        s = events[order.index("Scan summary")]
        self.assertEqual(s["top_1"], "4 " + os.path.join(tree, "a.log"))
        self.assertGreaterEqual(s["log_files"], 1)


class Progress(ScanTestCase):
    """During a long log the status line names it with its lines and share."""

    def test_long_log_shows_its_progress(self):
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(tree)
        write_long_log(os.path.join(tree, "huge.log"), 1_000_000)
        env = dict(os.environ, TERM="xterm")
        # Without the line pre-filters the log takes long enough for several
        # status lines.
        code, out = run_in_pty(["--nodoublecheck", "--noprefilter", "-a", "FileScan", "--json-file", "-p", tree,
                                "-l", self.log, "-o", self.csv], self.tmp, env)
        self.assertEqual(code, 0, out[-2000:])
        statuses = [s for s in re.split(rb"[\r\n]", out) if b" files/s, " in s]
        self.assertTrue(statuses, out[-2000:])
        named = [s for s in statuses if b"huge.log: " in s and b" lines, " in s and b"%)" in s]
        self.assertTrue(named, statuses[-5:])
        counts = [int(m.group(1)) for s in named for m in [re.search(rb"huge\.log: (\d+) lines", s)] if m]
        self.assertEqual(counts, sorted(counts), "the line count only grows")
        with open(self.log, "rb") as f:
            self.assertNotIn(b"files/s", f.read())


class RepeatedLogFindings(ScanTestCase):
    """Past 1000 findings of one log file the console sums them up per
    thousand; the log file keeps every event."""

    def test_console_sums_up_and_the_log_keeps_all(self):
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(tree)
        finding = demo_finding_line()
        path = os.path.join(tree, "flood.log")
        write_long_log(path, 2500, finding_every=1, finding=finding)
        r = self.scan("--nodoublecheck", "-a", "FileScan", "--json-file", "-p", tree)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        events = [e for e in json_events(self.log) if e.get("module") == "LogScan"
                  and e.get("level") in FINDING_LEVELS and (e.get("object") or e.get("file")) == path]
        self.assertEqual(len(events), 2500)
        out = r.stdout.decode()
        shown = [l for l in out.splitlines() if l.split(" ")[0] in FINDING_LEVELS and " LogScan " in l]
        self.assertEqual(len(shown), 1000)
        sums = re.findall(r"^Info LogScan (\d+) findings in log file (\S+) so far", out, re.M)
        self.assertEqual(sums, [("2000", path)])


if __name__ == "__main__":
    unittest.main()
