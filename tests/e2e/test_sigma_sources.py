"""The shipped Sigma log sources (config/sigma.yml) with the default base:
each service's rules see only the logs that carry that service's lines, and
ordinary lines of a clean host earn no Sigma finding except from the public
rules that signatures/README.md lists as noisy."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import CORE, SOURCE  # noqa: E402

REAL_AUTH_LOG = os.path.join(SOURCE, "third_party", "testdata", "logs", "auth.log")
BUILD = os.environ.get("ZORVA_BUILD_DIR", os.path.join(SOURCE, "build"))
SELFCONTAINED = os.path.join(BUILD, "zorva-core-selfcontained")

# Ordinary lines of a clean Debian or RHEL host, by log file.
CLEAN = {
    "var/log/syslog": [
        'Dec 15 06:25:01 web01 kernel: [  12.345678] audit: type=1400 audit(1702621501.123:42): '
        'apparmor="STATUS" operation="profile_replace" profile="unconfined" name="/usr/sbin/cupsd" pid=812 '
        'comm="apparmor_parser"',
        "Dec 15 06:25:01 web01 CRON[4242]: (root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)",
        "Dec 15 06:30:00 web01 systemd[1]: Started Daily apt upgrade and clean activities.",
    ],
    "var/log/messages": [
        'Dec 15 06:25:01 rhel01 kernel: audit: type=1400 audit(1702621501.123:42): apparmor="STATUS" '
        'operation="profile_replace" name="/usr/bin/man" pid=900 comm="apparmor_parser"',
    ],
    "var/log/auth.log": [
        "Dec 15 07:01:02 web01 sshd[5151]: Accepted publickey for deploy from 198.51.100.4 port 50522 ssh2: "
        "ED25519 SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG",
        "Dec 15 07:01:03 web01 sshd[5151]: subsystem request for sftp by user deploy",
        "Dec 15 07:02:00 web01 sudo:   deploy : TTY=pts/0 ; PWD=/home/deploy ; USER=root ; "
        "COMMAND=/usr/bin/systemctl restart nginx",
    ],
}

# A line of a cron log (rsyslog's cron.* file) that the cron rules are for.
CRON_LOG = ("var/log/cron.log", "Dec 15 07:05:00 web01 crontab[7001]: (root) REPLACE (root)", "Modifying Crontab")

# Which services' rules may look at which log files of a host.
SERVICES_OF = {
    "/var/log/syslog": {"syslog"},
    "/var/log/syslog.1": {"syslog"},
    "/var/log/messages": {"syslog"},
    "/var/log/kern.log": {"syslog"},
    "/var/log/auth.log": {"auth", "sshd", "sudo"},
    "/var/log/secure": {"auth", "sshd", "sudo"},
    "/var/log/cron": {"cron"},
    "/var/log/cron.log": {"cron"},
    "/var/log/audit/audit.log": {"auditd"},
}


def noisy_rules():
    """Titles of the public Sigma rules signatures/README.md lists as noisy."""
    with open(os.path.join(SOURCE, "signatures", "README.md")) as f:
        text = f.read()
    section = text.split("## Noisy public Sigma rules", 1)[1].split("\n## ", 1)[0]
    return set(re.findall(r"^\| `[^`]+\.yml` \| ([^|]+?) \|", section, re.M))


def file_pattern(entry):
    """The engine's reading of a File: entry: unanchored, * any text, ? one character."""
    return re.compile(re.escape(entry[len("File:"):]).replace(r"\*", ".*").replace(r"\?", "."))


class Mapping(unittest.TestCase):
    @staticmethod
    def shipped_sources():
        """config/sigma.yml read line by line (its layout is fixed: two-space steps)."""
        sources = {}
        current = None
        with open(os.path.join(SOURCE, "config", "sigma.yml")) as f:
            for line in f:
                if re.match(r"^  [\w-]+:\s*$", line):
                    current = sources.setdefault(line.strip()[:-1], {"sources": []})
                elif current is not None and (m := re.match(r"^    (product|category|service):\s*(\S+)", line)):
                    current[m.group(1)] = m.group(2)
                elif current is not None and (m := re.match(r'^      - "?([^"]+)"?\s*$', line)):
                    current["sources"].append(m.group(1))
        return sources

    def test_each_log_reaches_only_its_services(self):
        sources = self.shipped_sources()
        self.assertGreaterEqual(len(sources), 5)
        for path, allowed in SERVICES_OF.items():
            with self.subTest(path=path):
                services = {s.get("service") for s in sources.values()
                            if any(file_pattern(e).search(path) for e in s.get("sources", []) if e.startswith("File:"))}
                self.assertLessEqual(services, allowed)
                self.assertTrue(services, "no source for " + path)


class ShippedSources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not CORE or not os.path.exists(CORE):
            raise unittest.SkipTest("scanner not built")
        cls.tmp = tempfile.mkdtemp(prefix="zorva-e2e-")
        cls.tree = os.path.join(cls.tmp, "tree")
        for rel, lines in list(CLEAN.items()) + [(CRON_LOG[0], [CRON_LOG[1]])]:
            path = os.path.join(cls.tree, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("\n".join(lines) + "\n")
        shutil.copy(REAL_AUTH_LOG, os.path.join(cls.tree, "var", "log", "auth.log.1"))
        log = os.path.join(cls.tmp, "scan.log")
        r = subprocess.run([CORE, "--nodoublecheck", "-a", "FileScan", "--sigma", "--json-file", "-p", cls.tree,
                            "-l", log, "-o", os.path.join(cls.tmp, "scan.csv")],
                           capture_output=True, timeout=600, cwd=cls.tmp, env=dict(os.environ, TERM="dumb"))
        cls.result = r
        with open(log, encoding="utf-8") as f:
            cls.events = [json.loads(l) for l in f if l.strip()]
        cls.sigma = [e for e in cls.events if e.get("module") == "LogScan" and "Sigma match" in e.get("message", "")]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def titles(self, event):
        return {event.get("reason_%d" % n) for n in range(1, 10)} - {None}

    def test_run_ends_cleanly(self):
        self.assertEqual(self.result.returncode, 0, self.result.stdout[-2000:])

    def test_cron_rules_see_only_cron_logs(self):
        for e in self.sigma:
            if "Modifying Crontab" in self.titles(e):
                self.assertTrue(e.get("file", e.get("object", "")).endswith("/" + CRON_LOG[0]), e)
        hits = [e for e in self.sigma if CRON_LOG[2] in self.titles(e)]
        self.assertEqual([e.get("element") for e in hits], [CRON_LOG[1]])

    def test_clean_lines_earn_only_listed_noisy_rules(self):
        noisy = noisy_rules()
        self.assertIn("Remote File Copy", noisy)
        for e in self.sigma:
            if CRON_LOG[1] in e.get("element", ""):
                continue
            with self.subTest(line=e.get("element")):
                self.assertLessEqual(self.titles(e), noisy)
                self.assertEqual(e["level"], "Notice")

    def test_no_warning_or_alert_on_clean_logs(self):
        found = [e for e in self.events if e.get("level") in ("Warning", "Alert")
                 and e.get("module") in ("LogScan", "Filescan")]
        self.assertEqual(found, [])


class SelfContainedConfig(unittest.TestCase):
    """As the README describes: the self-contained scanner reads config/sigma.yml
    from the config/ folder beside it (a user's edit takes effect), and loads
    no log source without that file."""

    LINE = "Dec 15 07:00:00 web01 sshd[77]: Accepted password for root from 198.51.100.7 port 4242 ssh2"
    TITLE = "Root Login Over SSH Accepted With Password"

    def setUp(self):
        if not os.path.exists(SELFCONTAINED):
            self.skipTest("not built: " + SELFCONTAINED)
        self.tmp = tempfile.mkdtemp(prefix="zorva-e2e-")
        self.inst = os.path.join(self.tmp, "inst")
        os.makedirs(os.path.join(self.inst, "config"))
        shutil.copy(os.path.join(SOURCE, "config", "zorva.cfg"), os.path.join(self.inst, "config"))
        self.core = os.path.join(self.inst, "zorva-core")
        shutil.copy(SELFCONTAINED, self.core)
        self.tree = os.path.join(self.tmp, "tree", "var", "log")
        os.makedirs(self.tree)
        with open(os.path.join(self.tree, "auth.log"), "w") as f:
            f.write(self.LINE + "\n")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def sigma_titles(self):
        log = os.path.join(self.tmp, "scan.log")
        r = subprocess.run([self.core, "--nodoublecheck", "-a", "FileScan", "--sigma", "--json-file",
                            "-p", os.path.join(self.tmp, "tree"), "-l", log, "--nocsv"],
                           capture_output=True, timeout=300, cwd=self.tmp, env=dict(os.environ, TERM="dumb"))
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        with open(log, encoding="utf-8") as f:
            events = [json.loads(l) for l in f if l.strip()]
        return {e.get("reason_1") for e in events if "Sigma match" in e.get("message", "")}

    def test_without_the_file_beside_it_no_log_source_is_loaded(self):
        self.assertEqual(self.sigma_titles(), set())

    def test_the_file_beside_it_is_the_one_read(self):
        shutil.copy(os.path.join(SOURCE, "config", "sigma.yml"), os.path.join(self.inst, "config"))
        self.assertEqual(self.sigma_titles(), {self.TITLE})
        with open(os.path.join(self.inst, "config", "sigma.yml"), "w") as f:
            f.write("# an edited copy that maps nothing\nlogsources: {}\n")
        self.assertEqual(self.sigma_titles(), set())


if __name__ == "__main__":
    unittest.main()
