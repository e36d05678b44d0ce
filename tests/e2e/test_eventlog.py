"""The Eventlog module on real journal files made without journald (export
format converted by systemd-journal-remote): an attack's traces in a
journal earn the expected Sigma findings, the benign entries beside them
nothing, and a damaged journal file is reported once while the others are
still read."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import ScanTestCase  # noqa: E402

T0 = 1765782000000000  # 2025-12-15T07:00:00Z
BOOT = "0123456789abcdef0123456789abcdef"
REMOTE = next((p for p in ("/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote")
               if os.access(p, os.X_OK)), None)


def entry(n, identifier, pid, message, **extra):
    """A syslog message; programs that write their pid into the tag (sshd, useradd) have SYSLOG_PID, sudo not."""
    fields = {"__REALTIME_TIMESTAMP": str(T0 + n * 1000000), "__MONOTONIC_TIMESTAMP": str(n * 1000000 + 7),
              "_BOOT_ID": BOOT, "_HOSTNAME": "web01", "_TRANSPORT": "syslog", "SYSLOG_IDENTIFIER": identifier,
              "_PID": str(pid), "_COMM": identifier, "MESSAGE": message}
    if identifier != "sudo":
        fields["SYSLOG_PID"] = str(pid)
    fields.update(extra)
    return fields


def audit(n, audit_id, type_name, body):
    return {"__REALTIME_TIMESTAMP": str(T0 + n * 1000000), "__MONOTONIC_TIMESTAMP": str(n * 1000000 + 7),
            "_BOOT_ID": BOOT, "_HOSTNAME": "web01", "_TRANSPORT": "audit", "SYSLOG_IDENTIFIER": "audit",
            "SYSLOG_FACILITY": "4", "_AUDIT_TYPE_NAME": type_name, "_AUDIT_ID": str(audit_id),
            "_SOURCE_REALTIME_TIMESTAMP": str(T0 + n * 1000000), "MESSAGE": type_name + " " + body}


BENIGN = [
    entry(1, "sshd", 900, "Accepted publickey for deploy from 198.51.100.4 port 50522 ssh2: ED25519 SHA256:abc"),
    entry(2, "sudo", 901, "  deploy : TTY=pts/0 ; PWD=/home/deploy ; USER=root ; COMMAND=/usr/bin/systemctl restart nginx"),
    entry(3, "CRON", 902, "pam_unix(cron:session): session opened for user root(uid=0) by (uid=0)"),
    entry(4, "systemd", 1, "Started Daily apt upgrade and clean activities.", _TRANSPORT="journal"),
    entry(5, "kernel", 0, "usb 1-1: new high-speed USB device number 2 using xhci_hcd", _TRANSPORT="kernel"),
    entry(6, "useradd", 903, "new user: name=builder, UID=1001, GID=1001, home=/home/builder, shell=/bin/bash, from=/dev/pts/0"),
]

ATTACK = [entry(10 + i, "sshd", 1000 + i, "Failed password for root from 203.0.113.50 port %d ssh2" % (40000 + i))
          for i in range(12)]
ATTACK += [
    entry(30, "sshd", 1100, "Accepted password for root from 203.0.113.50 port 40100 ssh2"),
    entry(31, "sudo", 1101, "  mallory : TTY=pts/1 ; PWD=/home/mallory ; USER=root ; COMMAND=/tmp/.x/run"),
    entry(32, "useradd", 1102, "new user: name=toor, UID=0, GID=0, home=/root, shell=/bin/bash, from=/dev/pts/1"),
    audit(33, 4711, "SYSCALL", 'arch=c000003e syscall=313 success=yes exit=0 a0=3 a1=5581d2 a2=0 a3=0 items=0 '
          'ppid=1200 pid=1201 auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts1 ses=3 '
          'comm="insmod" exe="/usr/bin/kmod" key=(null)'),
    audit(33, 4711, "PROCTITLE", "proctitle=696E736D6F64002F746D702F6576696C2E6B6F"),
]

EXPECTED = {
    "Root Login Over SSH Accepted With Password":
        "Dec 15 07:00:30 web01 sshd[1100]: Accepted password for root from 203.0.113.50 port 40100 ssh2",
    "Sudo Runs a Program From a Temporary Folder":
        "Dec 15 07:00:31 web01 sudo:   mallory : TTY=pts/1 ; PWD=/home/mallory ; USER=root ; COMMAND=/tmp/.x/run",
    "Account With User Id 0 Created":
        "Dec 15 07:00:32 web01 useradd[1102]: new user: name=toor, UID=0, GID=0, home=/root, shell=/bin/bash, "
        "from=/dev/pts/1",
    "Loading of Kernel Module via Insmod":
        'type=SYSCALL msg=audit(1765782033.000:4711): arch=c000003e syscall=313 success=yes exit=0 a0=3 a1=5581d2 '
        'a2=0 a3=0 items=0 ppid=1200 pid=1201 auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 '
        'tty=pts1 ses=3 comm="insmod" exe="/usr/bin/kmod" key=(null)',
}


def make_journal(entries, path):
    export = path + ".export"
    with open(export, "w") as f:
        for e in entries:
            f.write("".join("%s=%s\n" % kv for kv in e.items()) + "\n")
    subprocess.run([REMOTE, "-o", path, export], check=True, capture_output=True)
    os.remove(export)


@unittest.skipUnless(REMOTE, "systemd-journal-remote is not installed")
class Eventlog(ScanTestCase):
    def run_eventlog(self, *targets):
        args = ["--nodoublecheck", "--sigma", "--json-file", "-l", self.log, "--nocsv", "-a", "Eventlog"]
        for t in targets:
            args += ["--eventlog", t]
        r = self.run_core(*args)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:])
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(l) for l in f if l.strip()]

    @staticmethod
    def findings(events):
        return [e for e in events if e.get("level") in ("Notice", "Warning", "Alert")
                and ("Sigma match" in e.get("message", "") or " found" in e.get("message", ""))]

    def test_attack_traces_earn_their_rules_and_benign_entries_nothing(self):
        journal = os.path.join(self.tmp, "system.journal")
        entries = sorted(BENIGN + ATTACK, key=lambda e: int(e["__REALTIME_TIMESTAMP"]))
        make_journal(entries, journal)
        events = self.run_eventlog(journal)
        found = self.findings(events)
        if os.environ.get("ZORVA_E2E_SHOW"):
            for e in found:
                print(e.get("message"), e.get("reason_1"), e.get("reason_2"), e.get("desc"), "|", e.get("element"))
        by_element = {}
        for e in found:
            self.assertEqual(e.get("module"), "Eventlog", e)
            self.assertIn(e.get("file", e.get("object")), (journal,), e)
            self.assertEqual(e.get("boot_id"), BOOT, e)
            self.assertTrue(e.get("cursor", "").startswith("s="), e)
            by_element.setdefault(e.get("element"), set()).update(
                {e.get("reason_%d" % n) for n in (1, 2)} - {None})
        for title, element in EXPECTED.items():
            self.assertIn(element, by_element, title)
            self.assertIn(title, by_element[element])
        self.assertEqual(set(by_element), set(EXPECTED.values()), "findings only on the attack's entries")
        done = [e for e in events if e.get("message") == "Finished scanning the systemd journal"]
        self.assertEqual([(d.get("files"), d.get("entries")) for d in done], [(1, len(entries))])

    def test_damaged_journal_file_is_one_warning_and_the_others_are_read(self):
        folder = os.path.join(self.tmp, "copied", "var", "log", "journal", "5b1d6c0e9f2a4e3c8f1a2b3c4d5e6f70")
        os.makedirs(folder)
        make_journal(ATTACK, os.path.join(folder, "system.journal"))
        make_journal(BENIGN, os.path.join(folder, "user-1000.journal"))
        with open(os.path.join(folder, "system.journal"), "rb") as f:
            data = f.read()
        damaged = os.path.join(folder, "system@0005f7a1b2c3d4e5-0123456789abcdef.journal~")
        with open(damaged, "wb") as f:
            f.write(data[: len(data) // 2])
        events = self.run_eventlog(os.path.join(self.tmp, "copied", "var", "log", "journal"))
        warnings = [e for e in events if e.get("level") == "Warning" and e not in self.findings(events)]
        self.assertEqual([(w.get("message"), w.get("file")) for w in warnings],
                         [("Cannot read journal file", damaged)])
        titles = {e.get("reason_1") for e in self.findings(events)} | {e.get("reason_2") for e in self.findings(events)}
        self.assertLessEqual(set(EXPECTED), titles)
        done = [e for e in events if e.get("message") == "Finished scanning the systemd journal"]
        self.assertEqual([(d.get("files"), d.get("entries")) for d in done], [(3, len(ATTACK) + len(BENIGN))])


if __name__ == "__main__":
    unittest.main()
