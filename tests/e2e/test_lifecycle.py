"""Command line, lifecycle statuses and log files of a whole run."""
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import CORE, SOURCE, ScanTestCase  # noqa: E402

DEMO = os.path.join(SOURCE, "demo")
LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \S+/\S* ZORVA: (Debug|Info|Notice|Alert|Warning|Error): "
                  r"MODULE: \w+ MESSAGE: ")


class CommandLine(ScanTestCase):
    def test_help(self):
        for flag in ("-h", "--help"):
            r = self.run_core(flag)
            self.assertEqual(r.returncode, 2)
            self.assertTrue(r.stdout.endswith(b"Exit due to --help flag\n"), r.stdout[-200:])
            self.assertIn(b"Flags for ZorvaCore:", r.stdout)
            self.assertNotIn(b"--memprofile", r.stdout)
            self.assertEqual(os.listdir(self.tmp), [])

    def test_bad_command_lines(self):
        cases = [
            (["--min", "abc"], b'invalid value "abc" for --min: not a number'),
            (["-x", "many"], b'invalid value "many" for -x: not a number'),
            (["--bogus"], b"unknown flag: --bogus"),
            (["-Q"], b"unknown shorthand flag: 'Q' in -Q"),
            (["--log"], b"flag needs an argument: --log"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = self.run_core(*args)
                self.assertEqual(r.returncode, 2)
                self.assertTrue(r.stderr.startswith(text), r.stderr)
                self.assertIn(text, r.stdout.splitlines()[-1])
                self.assertIn(b"Flags for Corvane:", r.stdout)
                self.assertEqual(os.listdir(self.tmp), [])


class Run(ScanTestCase):
    def test_run_writes_lifecycle_events_in_order(self):
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = self.log_lines()
        for line in lines:
            self.assertRegex(line, LINE)
        msgs = self.messages()
        order = ["skipping double check due to --nodoublecheck flag", "Active modules: ", "Zorva scan started",
                 "Results ALERTS: ", "Zorva scan finished"]
        pos = [next(i for i, m in enumerate(msgs) if m.startswith(o)) for o in order]
        self.assertEqual(pos, sorted(pos), msgs)
        self.assertFalse(any(m.startswith("Please report errors via") for m in msgs))
        self.assertTrue(any(m.startswith("Please report false positives ") for m in msgs))
        self.assertRegex(msgs[-1], r"^Zorva scan finished HOSTNAME: \S+ TIME: \S+Z DURATION: \d+m \d+s$")

    def test_file_formats(self):
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "--keyval")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(all(" MODULE='" in l for l in self.log_lines()))
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "--keyval", "--json-file")
        self.assertEqual(r.returncode, 0)
        for line in self.log_lines():
            obj = json.loads(line)
            self.assertEqual(obj["scanner"], "ZORVA")
            self.assertIn(obj["level"], ["Info", "Notice", "Warning", "Alert", "Error"])

    def test_uncreatable_named_log_ends_with_status_2(self):
        missing = os.path.join(self.tmp, "nope", "scan.log")
        r = self.run_core("-l", missing, "-o", self.csv, "--nodoublecheck", "--fsonly", "-p", DEMO)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"Cannot initialize log file " + missing.encode(), r.stdout)

    def test_cmdlog_prints_log_lines(self):
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "--cmdlog")
        self.assertEqual(r.returncode, 0)
        out = r.stdout.decode()
        self.assertIn(" ZORVA: Notice: MODULE: Result MESSAGE: Zorva scan started", out)
        self.assertNotIn("Flags for", out)


class StartupFailures(ScanTestCase):
    def test_unreadable_key_file_ends_with_status_3(self):
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "--encrypt", "--pubkey", "/nonexistent/key.pem")
        self.assertEqual(r.returncode, 3)
        out = r.stdout.decode() + r.stderr.decode()
        self.assertIn("could not read public key from file", out)
        self.assertIn("Exiting ZORVA with error code 3", out)

    def test_broken_yara_rule_ends_with_status_3_naming_the_file(self):
        # A scanner copy with its own signature base beside it.
        core = os.path.join(self.tmp, "zorva-core")
        shutil.copy(CORE, core)
        os.makedirs(os.path.join(self.tmp, "signature-base", "yara"))
        with open(os.path.join(self.tmp, "signature-base", "yara", "broken.yar"), "w") as f:
            f.write("rule broken { strings: $a = \"x\" condition: $a and }\n")
        r = subprocess.run([core, "-l", self.log, "-o", self.csv, "--nodoublecheck", "--fsonly", "-p", DEMO],
                           capture_output=True, timeout=120, cwd=self.tmp, env=dict(os.environ, TERM="dumb"))
        self.assertEqual(r.returncode, 3, r.stdout[-3000:])
        msgs = self.messages()
        self.assertTrue(any("broken.yar" in m for m in msgs), msgs)
        self.assertTrue(any(m.startswith("Error initializing scanner: ") for m in msgs), msgs)
        self.assertEqual(msgs[-1], "Exiting ZORVA with error code 3")

    def test_memory_floor_ends_with_status_6(self):
        r = self.scan("--nodoublecheck", "-a", "FileScan", "-p", DEMO, "--minmem", "100000000")
        self.assertEqual(r.returncode, 6)
        msgs = self.messages()
        self.assertIn("Stopping ZORVA scan in order to avoid a memory outage (use --norescontrol to avoid this)", msgs)
        self.assertEqual(msgs[-1], "Exiting ZORVA with error code 6")

    def test_silent_prints_nothing_and_profile_is_written(self):
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "--silent", "--cpuprofile")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"")
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "cpu.pprof")))
        self.assertTrue(any(m.startswith("Zorva scan finished") for m in self.messages()))


class Lock(ScanTestCase):
    def test_second_instance_ends_with_status_4(self):
        path = "/var/lock/zorva.lock"
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            r = self.scan("-p", DEMO)
            self.assertEqual(r.returncode, 4, r.stdout)
            # Refused before any output file exists: the report is on the console only.
            self.assertEqual(os.listdir(self.tmp), [])
            self.assertTrue(r.stderr.decode().rstrip("\n").endswith(
                "ZORVA already running. Use '--nodoublecheck' to ignore this"), r.stderr)
            self.assertTrue(r.stdout.decode().rstrip("\n").endswith("Exiting ZORVA with error code 4"), r.stdout)
        finally:
            fcntl.lockf(fd, fcntl.LOCK_UN)
            os.close(fd)
        # A leftover lock file from an ended run does not block the next one.
        r = self.scan("-p", DEMO)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        self.assertFalse(os.path.exists(path))


class Interrupt(ScanTestCase):
    def test_ctrl_c_ends_with_status_4_and_complete_log(self):
        p = subprocess.Popen([CORE, "-l", self.log, "-o", self.csv, "--nodoublecheck", "--fsonly", "--intense",
                              "-p", "/usr", "--debug", "--printall"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, cwd=self.tmp)
        deadline = time.time() + 60
        while time.time() < deadline:
            if os.path.exists(self.log):
                with open(self.log, errors="replace") as f:
                    if "Zorva scan started" in f.read():
                        break
            time.sleep(0.1)
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=60), 4)
        msgs = self.messages()
        self.assertEqual(msgs[-3:], ["Received interrupt signal", "Exiting ZORVA with error code 4", "closing logger"])


if __name__ == "__main__":
    unittest.main()
