"""What a run tells about itself: quick mode's paths, syslog receivers that
failed, the host's name, what was not scanned, the signature base, and the
console summary."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import CORE, SOURCE, ScanTestCase  # noqa: E402

DEMO = os.path.join(SOURCE, "demo")


def results(msgs):
    line = next(m for m in msgs if m.startswith("Results ALERTS: "))
    return {k.lower(): int(v) for k, v in re.findall(r"(\w+): (\d+)", line)}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class QuickMode(ScanTestCase):
    def test_given_paths_are_replaced_with_a_warning_and_missing_quick_folders_are_debug(self):
        p = subprocess.Popen([CORE, "-l", self.log, "-o", self.csv, "--nodoublecheck", "--quick", "--debug",
                              "-a", "FileScan", "-p", DEMO], cwd=self.tmp, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=dict(os.environ, TERM="dumb"))
        try:
            # Everything of interest is written before the scan starts; the
            # scan of this host's folders itself is not waited for.
            deadline = time.time() + 180
            while time.time() < deadline:
                if os.path.exists(self.log) and any("Zorva scan started" in m for m in self.messages()):
                    break
                time.sleep(0.2)
        finally:
            p.send_signal(signal.SIGINT)
            p.wait(timeout=120)
        msgs = self.messages()
        self.assertIn("--quick scans its own list of the most relevant folders; the paths given with -p are not "
                      "scanned: " + DEMO, msgs)
        self.assertFalse([m for m in msgs if m.startswith("Cannot scan path")], msgs)
        for folder in ("/usr/local/www", "/home/httpd", "/usr/local/apache2", "/usr/local/httpd", "/var/apache"):
            if not os.path.exists(folder):
                self.assertIn("Quick mode folder %s does not exist on this host" % folder, msgs)
        levels = [l.split(" ZORVA: ")[1].split(":")[0] for l in self.log_lines() if "Quick mode folder" in l]
        self.assertEqual(set(levels), {"Debug"})


class SyslogAtStart(ScanTestCase):
    def test_failed_receiver_is_a_counted_warning_in_the_log(self):
        target = "127.0.0.1:%d:DEFAULT:TCP" % free_port()
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "-s", target)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        lines = [l for l in self.log_lines() if "Syslog receiver not used" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("ZORVA: Warning: MODULE: Init MESSAGE: Syslog receiver not used ", lines[0])
        self.assertIn(" RECEIVER: %s" % target, lines[0])
        self.assertRegex(lines[0], r" ERROR: .*Connection refused")
        # Counted with the other Warnings of the run.
        msgs = self.messages()
        warnings = sum(1 for l in self.log_lines() if " ZORVA: Warning: " in l)
        self.assertEqual(results(msgs)["warnings"], warnings)


class HostName(ScanTestCase):
    def test_localhost_in_etc_hosts_gives_the_kernel_host_name(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a private /etc/hosts and host name")
        hosts = os.path.join(self.tmp, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost zorva-e2e-host\n::1 localhost ip6-localhost\n")
        script = 'mount --bind "$1" /etc/hosts && hostname zorva-e2e-host && shift && exec "$@"'
        r = subprocess.run(["unshare", "--mount", "--uts", "sh", "-c", script, "sh", hosts, CORE, "-l", self.log,
                            "-o", self.csv, "--nodoublecheck", "--fsonly", "-p", DEMO],
                           capture_output=True, timeout=300, cwd=self.tmp, env=dict(os.environ, TERM="dumb"))
        if r.returncode != 0 and b"mount" in r.stderr[:500]:
            self.skipTest("cannot bind-mount here: %r" % r.stderr[:200])
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        lines = self.log_lines()
        self.assertTrue(all(" zorva-e2e-host/" in l for l in lines), lines[0])
        self.assertIn("Run on system: zorva-e2e-host", self.messages())
        self.assertFalse(any("localhost/" in l for l in lines))


class NotScanned(ScanTestCase):
    def test_unlisted_folders_are_named_up_to_100_then_counted(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the scan as another user")
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(tree)
        for i in range(102):
            d = os.path.join(tree, "locked%03d" % i)
            os.makedirs(d)
            os.chmod(d, 0o700)
        os.chmod(self.tmp, 0o777)
        r = self.scan("--nodoublecheck", "--fsonly", "-p", tree,
                      preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        msgs = self.messages()
        named = [m for m in msgs if m.startswith("Folder not scanned: cannot be listed")]
        self.assertEqual(len(named), 100)
        self.assertIn(" FOLDER: %s/locked000" % tree, named[0])
        self.assertRegex(named[0], r" ERROR: .*Permission denied")
        self.assertIn("Further folders not scanned: cannot be listed COUNT: 2", msgs)
        summary = next(m for m in msgs if m.startswith("File scan finished"))
        self.assertIn("SKIPPED_PERMISSION_FOLDERS: 102", summary)

    def test_signature_base_revision_and_sizes(self):
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "--sigma")
        self.assertEqual(r.returncode, 0)
        line = next(m for m in self.messages() if m.startswith("Signature Database: "))
        counts = {k.lower(): int(v) for k, v in re.findall(r"([A-Z0-9_]+): (\d+)\b", line)}
        for kind in ("yara_rules", "yara_log_rules", "keyword_iocs", "filename_iocs", "md5_iocs", "sigma_rules"):
            self.assertGreater(counts.get(kind, 0), 0, (kind, line))
        self.assertRegex(line, r"^Signature Database: \S+ ")
        # "Rule Set Sizes" counts compiled sets; the new line counts rules.
        self.assertGreater(counts["yara_rules"], 100)


class OneFindingPerLogLine(ScanTestCase):
    def test_yara_and_sigma_reasons_in_one_event(self):
        host = os.path.join(self.tmp, "host")
        shutil.copytree(os.path.join(SOURCE, "demo", "host"), host, symlinks=True)
        r = self.run_core("-l", self.log, "--nocsv", "--nodoublecheck", "--json-file", "--sigma", "-a", "FileScan",
                          "-p", host)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        import json
        with open(self.log) as f:
            events = [json.loads(l) for l in f if l.strip()]
        line = [e for e in events if e.get("module") == "LogScan" and "useradd[2305]" in e.get("element", "")]
        self.assertEqual(len(line), 1, line)
        ev = line[0]
        self.assertEqual((ev["level"], ev["message"]), ("Alert", "Malicious log entry found"))
        reasons = {}
        n = 1
        while "reason_%d" % n in ev:
            reasons[ev["reason_%d" % n]] = (ev["subscore_%d" % n], ev.get("ref_%d" % n, ""))
            n += 1
        # The YARA log rule and the Sigma rule, each with its own score.
        self.assertEqual(reasons["Account With User Id 0 Created"][0], 70)
        yara = [v for v in reasons.values() if v[1] == "ZORVA_Log_New_User_UID0"]
        self.assertEqual(len(yara), 1, reasons)
        self.assertEqual(ev["score"], sum(v[0] for v in reasons.values()))
        subs = [ev["subscore_%d" % k] for k in range(1, n)]
        self.assertEqual(subs, sorted(subs, reverse=True))
        self.assertEqual(ev["rulename"], "ZORVA_Log_New_User_UID0")
        self.assertFalse([e for e in events if "Sigma match" in e.get("message", "")
                          and "useradd[2305]" in e.get("element", "")])


class ConsoleSummary(ScanTestCase):
    def test_field_names_are_not_cut(self):
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO)
        self.assertEqual(r.returncode, 0)
        out = r.stdout.decode()
        lines = out.splitlines()
        at = next(i for i, l in enumerate(lines) if "File scan finished" in l)
        self.assertIn(" SKIPPED_SIZE: ", lines[at])
        self.assertFalse(lines[at].endswith("SKIPPED_"))
        self.assertFalse(lines[at + 1].startswith("SIZE: "), lines[at + 1])
        # Finding events still start their SIZE: field on a line of its own.
        self.assertTrue([l for l in lines if l.startswith("SIZE: ")])


if __name__ == "__main__":
    unittest.main()
