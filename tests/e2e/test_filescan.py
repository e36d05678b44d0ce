"""The file scan as a user meets it: the live status line on a terminal, the
closing summary, and files below paths longer than the kernel's path limit."""
import json
import os
import pty
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import CORE, SOURCE, ScanTestCase  # noqa: E402

EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def run_in_pty(args, cwd, env):
    """Runs the scanner with a pseudo-terminal as its standard streams; returns
    (exit status, everything written to the terminal)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execve(CORE, [CORE, *args], env)
    out = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), out


class Progress(ScanTestCase):
    def setUp(self):
        super().setUp()
        # Enough files that a scan lasts longer than one redraw interval.
        self.tree = os.path.join(self.tmp, "tree")
        for d in range(40):
            os.makedirs(os.path.join(self.tree, f"d{d:02}"))
            for f in range(60):
                with open(os.path.join(self.tree, f"d{d:02}", f"f{f}.php"), "w") as fh:
                    fh.write("<?php echo 'hello'; ?>\n" * 200)
        with open(os.path.join(self.tree, "eicar.com"), "w") as fh:
            fh.write(EICAR)

    def summary(self):
        events = [json.loads(l) for l in self.log_lines() if l.strip()]
        found = [e for e in events if e.get("message") == "File scan finished"]
        self.assertEqual(len(found), 1)
        return found[0]

    def test_terminal_shows_the_status_line_and_files_do_not(self):
        env = dict(os.environ, TERM="xterm")
        code, out = run_in_pty(["--nodoublecheck", "-a", "FileScan", "--json-file", "-p", self.tree,
                                "-l", self.log, "-o", self.csv], self.tmp, env)
        self.assertEqual(code, 0, out[-2000:])
        self.assertIn(b" files/s, ", out)
        self.assertIn(b"\r\x1b[K", out)
        # The finding is printed on a line of its own, not glued to the status line.
        self.assertRegex(out, rb"\r\x1b\[K[^\r\n]*Alert[^\r\n]*Malicious file found")
        with open(self.log, "rb") as f:
            log = f.read()
        with open(self.csv, "rb") as f:
            csv = f.read()
        for data in (log, csv):
            self.assertNotIn(b"files/s", data)
            self.assertNotIn(b"\x1b", data)
        s = self.summary()
        self.assertEqual(s["level"], "Info")
        self.assertEqual(s["files"], 40 * 60 + 1)
        self.assertGreater(s["bytes"], 40 * 60 * 4000)
        for key in ("seconds", "skipped_size", "skipped_permission_files", "skipped_permission_folders",
                    "skipped_excluded_files", "skipped_excluded_folders"):
            self.assertIn(key, s)

    def test_redirected_and_dumb_terminals_show_none(self):
        for term, cmdlog in (("xterm", False), ("xterm", True)):
            with self.subTest(term=term, cmdlog=cmdlog):
                extra = ["--cmdlog"] if cmdlog else []
                r = self.run_core("--nodoublecheck", "-a", "FileScan", "--json-file", "-p", self.tree,
                                  "-l", self.log, "-o", self.csv, *extra, env={"TERM": term})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn(b"files/s", r.stdout + r.stderr)
                self.assertNotIn(b"\x1b[K", r.stdout + r.stderr)
                self.assertEqual(self.summary()["files"], 40 * 60 + 1)
        code, out = run_in_pty(["--nodoublecheck", "-a", "FileScan", "-p", self.tree, "-l", self.log,
                                "-o", self.csv], self.tmp, dict(os.environ, TERM="dumb"))
        self.assertEqual(code, 0)
        self.assertNotIn(b"files/s", out)


class LongPaths(ScanTestCase):
    def test_file_below_a_path_longer_than_the_kernel_limit_is_reported(self):
        root = os.path.join(self.tmp, "deep")
        os.mkdir(root)
        # 40 levels of 120-character names: about 4,900 characters.
        names = [f"{i:03}" + "x" * 117 for i in range(40)]
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        for n in names:
            os.mkdir(n, dir_fd=fd)
            nfd = os.open(n, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
        wfd = os.open("eicar.com", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(wfd, EICAR.encode())
        os.close(wfd)
        os.close(fd)
        full = os.path.join(root, *names, "eicar.com")
        self.assertGreater(len(full), 4096)
        r = self.scan("--nodoublecheck", "-a", "FileScan", "--json-file", "-p", root)
        self.assertEqual(r.returncode, 0, r.stderr)
        events = [json.loads(l) for l in self.log_lines() if l.strip()]
        hits = [e for e in events if e.get("file") == full and e.get("level") == "Alert"]
        self.assertEqual(len(hits), 1, [e.get("message") for e in events])
        self.assertIn("EICAR", json.dumps(hits[0]))
        with open(self.csv) as f:
            self.assertIn("," + full + ",", f.read())


class Threads(ScanTestCase):
    """--threads: workers read and match, the output keeps the walk's order."""

    def setUp(self):
        super().setUp()
        self.tree = os.path.join(self.tmp, "host")
        shutil.copytree(os.path.join(SOURCE, "demo", "host"), self.tree, symlinks=True)
        os.makedirs(os.path.join(self.tree, "home", "alice", "Downloads"), exist_ok=True)
        with open(os.path.join(self.tree, "home", "alice", "Downloads", "eicar.com"), "w") as fh:
            fh.write(EICAR)
        # Large and small files side by side, so that workers finish out of order.
        for d in range(8):
            sub = os.path.join(self.tree, "srv", f"site{d}")
            os.makedirs(sub)
            for f in range(30):
                with open(os.path.join(sub, f"p{f:02}.php"), "w") as fh:
                    fh.write("<?php echo 'page'; ?>\n" * (20000 if f % 7 == 0 else 3))
            with open(os.path.join(sub, "eicar.com"), "w") as fh:
                fh.write(EICAR)

    def comparable(self, path, log_name, csv_name):
        """The log lines without time stamps, durations and the run's own file names."""
        out = []
        with open(path) as f:
            for line in f:
                e = json.loads(line)
                for key in ("timestamp", "seconds", "free", "used", "total", "time", "duration", "arguments"):
                    e.pop(key, None)
                text = json.dumps(e, sort_keys=True).replace(log_name, "LOG").replace(csv_name, "CSV")
                out.append(re.sub(r"--threads \d+", "--threads N", text))
        return out

    def run_with(self, threads, *extra):
        log = os.path.join(self.tmp, f"t{threads}.log")
        csv = os.path.join(self.tmp, f"t{threads}.csv")
        # The file scan alone: the host's processes, journal and autostart
        # entries change between two runs.
        r = self.run_core("--nodoublecheck", "-a", "FileScan", "--sigma", "--json-file", "-l", log, "-o", csv,
                          "-p", self.tree, "--threads", str(threads), *extra)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        with open(csv) as f:
            csv_text = f.read()
        return self.comparable(log, log, csv), csv_text, r

    def test_four_threads_report_what_one_thread_reports_in_the_same_order(self):
        one, csv1, _ = self.run_with(1)
        four, csv4, _ = self.run_with(4)
        self.assertIn("Malicious file found", "".join(one))
        self.assertGreater(csv1.count("\n"), 10)
        self.assertEqual(csv4, csv1)
        self.assertEqual(four, one)

    def test_bad_counts_and_soft_mode_scan_with_one_thread(self):
        for args, level, message in (
            (("--threads", "0"), "Error", "Thread count 0 is below 1, scanning with one thread"),
            (("--threads", "-3"), "Error", "Thread count -3 is below 1, scanning with one thread"),
            (("--threads", "4", "--soft"), "Info", "Soft mode: scanning with one thread"),
            (("--threads", "99"), "Warning", "Thread count 99 is above 32, scanning with 32 threads"),
        ):
            with self.subTest(args=args):
                r = self.scan("--nodoublecheck", "-a", "FileScan", "--json-file", "-p", self.tree, *args)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                events = [json.loads(l) for l in self.log_lines() if l.strip()]
                hits = [e for e in events if e.get("message") == message]
                self.assertEqual(len(hits), 1, [e.get("message") for e in events][:30])
                self.assertEqual(hits[0]["level"], level)
                self.assertTrue(any(e.get("message") == "File scan finished" for e in events))


if __name__ == "__main__":
    unittest.main()
