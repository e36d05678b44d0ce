"""zorva-core-util verify: detached signatures made with
`openssl dgst -sha256 -sign`, single files and directory trees, statuses
0 (valid or nothing to check), 1 (usage or access) and 2 (missing or invalid
signature)."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import SOURCE, UtilTestCase  # noqa: E402

SIGNING_KEY = os.path.join(SOURCE, "tests", "util", "testdata", "signing_private.pem")
OTHER_KEY = os.path.join(SOURCE, "keys", "log_private.pem")
SCRIPT = b"#!/bin/sh\necho signed\n"
NOBODY = 65534


def as_nobody():
    os.setgid(NOBODY)
    os.setgroups([])
    os.setuid(NOBODY)


def all_traversable(path):
    """Whether every folder above `path` lets others pass."""
    path = os.path.dirname(os.path.abspath(path))
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


class Verify(UtilTestCase):
    def sign(self, rel, key=SIGNING_KEY, of=None):
        subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", self.path(rel + ".sig"),
                        self.path(of or rel)], check=True, capture_output=True)

    def check(self, args, status, messages, **kw):
        r = self.util("verify", *args, **kw)
        self.assertEqual(r.returncode, status, r.stdout)
        self.assertEqual(self.messages(r.stdout), messages)

    def test_single_files(self):
        self.write("tool.sh", SCRIPT, 0o755)
        self.sign("tool.sh")
        self.assertEqual(len(self.read("tool.sh.sig")), 256)
        self.check(["--file", "tool.sh"], 0, ["Info: > signature verified"])

        self.write("plain.sh", SCRIPT, 0o644)
        self.check(["--file", "plain.sh"], 0, ["Warning: > file is not an executable, skip verification"])

        self.write("tampered.sh", SCRIPT, 0o755)
        self.sign("tampered.sh")
        self.write("tampered.sh", SCRIPT + b"rm -rf /tmp/x\n", 0o755)
        self.check(["--file", "tampered.sh"], 2, ["Warning: [!] signature invalid, possibly modified executable"])

        self.write("other.sh", SCRIPT.replace(b"signed", b"other"), 0o755)
        self.sign("other.sh", of="tool.sh")  # a signature made for another file
        self.check(["--file", "other.sh"], 2, ["Warning: [!] signature invalid, possibly modified executable"])

        self.write("foreign.sh", SCRIPT, 0o755)
        self.sign("foreign.sh", key=OTHER_KEY)
        self.check(["--file", "foreign.sh"], 2, ["Warning: [!] signature invalid, possibly modified executable"])

        self.write("short.sh", SCRIPT, 0o755)
        self.sign("short.sh")
        self.write("short.sh.sig", self.read("short.sh.sig")[:255])
        self.check(["--file", "short.sh"], 2, ["Warning: [!] signature invalid, possibly modified executable"])

        self.write("unsigned.sh", SCRIPT, 0o755)
        self.check(["--file", "unsigned.sh"], 2, ["Warning: [!] no *.sig file found"])

        self.check(["--file", "missing.sh"], 1, ["Error: [!] file does not exist or can not be opened"])

    def test_windows_executable_without_execute_bits(self):
        self.write("setup.exe", b"MZ\x90\x00\x03" + b"\x00" * 64, 0o644)
        self.check(["--file", "setup.exe"], 2, ["Warning: [!] no *.sig file found"])
        self.sign("setup.exe")
        self.check(["--file", "setup.exe"], 0, ["Info: > signature verified"])

    def test_usage_errors(self):
        self.check([], 1, ["Warning: [!] '--file <file>' or '--dir <directory>' is required"])
        self.check(["--file", "a", "--dir", "b"], 1,
                   ["Warning: [!] you are not allowed to use '--file <file>' and '--dir <directory>' at the same time"])

    def test_directories(self):
        for rel, data, mode in (("pkg/zorva-core", SCRIPT, 0o755), ("pkg/bin/helper", SCRIPT + b"#2\n", 0o755),
                                ("pkg/bin/setup.exe", b"MZ" + b"\x00" * 32, 0o644),
                                ("pkg/config/zorva.cfg", b"[x]\n", 0o644), ("pkg/readme.txt", b"hi\n", 0o644)):
            self.write(rel, data, mode)
        for rel in ("pkg/zorva-core", "pkg/bin/helper", "pkg/bin/setup.exe"):
            self.sign(rel)
        self.check(["--dir", "pkg"], 0, ["Info: > 3 signature(s) verified"])

        r = self.util("verify", "--dir", "pkg", "--debug")
        msgs = self.messages(r.stdout)
        checked = [m[len("Debug: checking: "):] for m in msgs if m.startswith("Debug: checking: ")]
        self.assertEqual(checked, ["pkg", "pkg/bin", "pkg/bin/helper", "pkg/bin/helper.sig", "pkg/bin/setup.exe",
                                   "pkg/bin/setup.exe.sig", "pkg/config", "pkg/config/zorva.cfg", "pkg/readme.txt",
                                   "pkg/zorva-core", "pkg/zorva-core.sig"])

        os.makedirs(self.path("empty"))
        self.check(["--dir", "empty"], 0, ["Info: > no files found that are executable and need a signature"])
        self.check(["--dir", "nowhere"], 1, ["Error: [!] directory does not exist or could not be walked"])

        # The first problem ends the walk.
        self.write("pkg/bin/helper", SCRIPT + b"#changed\n", 0o755)
        self.check(["--dir", "pkg"], 2, ["Warning: [!] signature invalid for 'pkg/bin/helper', possibly modified "
                                         "executable"])
        os.remove(self.path("pkg/bin/helper.sig"))
        self.check(["--dir", "pkg"], 2, ["Error: [!] no *.sig file found for 'pkg/bin/helper'"])

    def test_unreadable_entries(self):
        """Root reads everything, so as root the utility runs as nobody on files only root may read."""
        drop = as_nobody if os.geteuid() == 0 else None
        if drop and not all_traversable(self.tmp):
            self.skipTest("the temporary folder is not reachable for nobody")
        os.chmod(self.tmp, 0o755)
        self.write("pkg/tool.sh", SCRIPT, 0o755)
        self.sign("pkg/tool.sh")
        os.chmod(self.path("pkg/tool.sh.sig"), 0o600 if drop else 0o000)
        # A signature file that cannot be read counts as missing.
        self.check(["--file", "pkg/tool.sh"], 2, ["Warning: [!] no *.sig file found"], preexec_fn=drop)
        self.check(["--dir", "pkg"], 2, ["Error: [!] no *.sig file found for 'pkg/tool.sh'"], preexec_fn=drop)
        os.chmod(self.path("pkg/tool.sh.sig"), 0o644)

        self.write("pkg/secret.bin", b"x", 0o600 if drop else 0o000)
        self.check(["--dir", "pkg"], 1, ["Error: [!] file 'pkg/secret.bin' could not be opened"], preexec_fn=drop)
        os.remove(self.path("pkg/secret.bin"))

        os.makedirs(self.path("pkg/locked"))
        os.chmod(self.path("pkg/locked"), 0o700 if drop else 0o000)
        self.check(["--dir", "pkg"], 1, ["Error: [!] directory does not exist or could not be walked"],
                   preexec_fn=drop)
        os.chmod(self.path("pkg/locked"), 0o755)
        self.check(["--dir", "pkg"], 0, ["Info: > 1 signature(s) verified"], preexec_fn=drop)

    def test_fifos_do_not_block(self):
        """A FIFO without a writer: opening it for reading would wait for ever."""
        self.write("pkg/tool.sh", SCRIPT, 0o755)
        self.sign("pkg/tool.sh")
        os.mkfifo(self.path("pkg/pipe"))
        os.chmod(self.path("pkg/pipe"), 0o755)
        self.check(["--dir", "pkg"], 0, ["Info: > 1 signature(s) verified"], timeout=30)
        self.check(["--file", "pkg/pipe"], 1, ["Error: [!] file does not exist or can not be opened"], timeout=30)
        # A FIFO in the place of a signature counts as missing.
        os.remove(self.path("pkg/tool.sh.sig"))
        os.mkfifo(self.path("pkg/tool.sh.sig"))
        self.check(["--file", "pkg/tool.sh"], 2, ["Warning: [!] no *.sig file found"], timeout=30)
        self.check(["--dir", "pkg"], 2, ["Error: [!] no *.sig file found for 'pkg/tool.sh'"], timeout=30)


if __name__ == "__main__":
    unittest.main()
