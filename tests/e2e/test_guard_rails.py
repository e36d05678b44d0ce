"""Guard rails for the usual mistakes: results are never lost, and a run that
cannot do what was asked says so instead of ending as a clean scan."""
import fcntl
import glob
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
BUILD = os.environ.get("ZORVA_BUILD_DIR", os.path.join(SOURCE, "build"))
LOCK = "/var/lock/zorva.lock"
LOG_PUBLIC = os.path.join(SOURCE, "keys", "log_public.pem")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def results(msgs):
    """The counters of the "Results" line as a dict."""
    line = next(m for m in msgs if m.startswith("Results ALERTS: "))
    return {k.lower(): int(v) for k, v in re.findall(r"(\w+): (\d+)", line)}


class Helpers(ScanTestCase):
    def install_beside(self, name, signatures=True):
        """A folder with a link to the built scanner (and, when asked, a link to its signature base)."""
        inst = os.path.join(self.tmp, name)
        os.makedirs(inst)
        core = os.path.join(inst, "zorva-core")
        os.symlink(CORE, core)
        if signatures:
            os.symlink(os.path.join(os.path.dirname(CORE), "signature-base"), os.path.join(inst, "signature-base"))
        return inst, core

    def run_program(self, core, *args, timeout=300, cwd=None, **kw):
        return subprocess.run([core, *args], capture_output=True, timeout=timeout, cwd=cwd or self.tmp,
                              env=dict(os.environ, TERM="dumb"), **kw)


class LostResults(Helpers):
    def test_refused_second_instance_leaves_the_running_scan_files_alone(self):
        # The first run holds the lock and writes default-named files in the
        # current folder; it is frozen so its files cannot change meanwhile.
        first = subprocess.Popen([CORE, "-a", "FileScan", "-p", "/usr", "--intense"], cwd=self.tmp,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=dict(os.environ, TERM="dumb"))
        try:
            deadline = time.time() + 120
            logs = []
            while time.time() < deadline:
                logs = glob.glob(os.path.join(self.tmp, "*_zorva_*.log"))
                if logs and os.path.getsize(logs[0]) > 0:
                    break
                time.sleep(0.01)
            self.assertTrue(logs, "the first run wrote no log")
            first.send_signal(signal.SIGSTOP)
            csvs = glob.glob(os.path.join(self.tmp, "*_zorva_*.csv"))
            before = {p: read(p) for p in logs + csvs}

            second = self.run_core("-a", "FileScan", "-p", DEMO)
            self.assertEqual(second.returncode, 4, second.stdout[-2000:])
            self.assertIn(b"ZORVA already running. Use '--nodoublecheck' to ignore this", second.stderr)
            after = {p: read(p) for p in before}
            self.assertEqual(after, before)
            self.assertEqual(sorted(os.listdir(self.tmp)), sorted(os.path.basename(p) for p in before))
        finally:
            first.send_signal(signal.SIGCONT)
            first.send_signal(signal.SIGINT)
            first.wait(timeout=120)
        with open(logs[0], "rb") as f:
            self.assertTrue(f.read().startswith(before[logs[0]]))

    def test_refused_run_creates_no_file(self):
        fd = os.open(LOCK, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            r = self.run_core("-p", DEMO)
            self.assertEqual(r.returncode, 4)
            self.assertIn(b"Exiting ZORVA with error code 4", r.stdout + r.stderr)
            self.assertEqual(os.listdir(self.tmp), [])
        finally:
            fcntl.lockf(fd, fcntl.LOCK_UN)
            os.close(fd)

    def test_default_names_never_overwrite_an_earlier_run(self):
        r = self.run_core("--nodoublecheck", "--fsonly", "-p", DEMO)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        [log] = glob.glob(os.path.join(self.tmp, "*_zorva_*.log"))
        base = log[:-len(".log")]
        first = {p: read(p) for p in (base + ".log", base + ".csv")}
        for n in (2, 3):
            r = self.run_core("--nodoublecheck", "--fsonly", "-p", DEMO)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            numbered = "%s-%d.log" % (base, n)
            self.assertIn("Writing report file to: " + os.path.basename(numbered), self.messages(numbered))
            self.assertTrue(os.path.exists("%s-%d.csv" % (base, n)))
        self.assertEqual({p: read(p) for p in first}, first)
        # A sealed run's leftover plaintext also keeps its name.
        with open("%s-4.log.raw" % base, "w") as f:
            f.write("kept\n")
        r = self.run_core("--nodoublecheck", "--fsonly", "-p", DEMO)
        self.assertTrue(os.path.exists("%s-5.log" % base))
        self.assertEqual(read("%s-4.log.raw" % base), b"kept\n")

    def test_given_paths_keep_their_meaning(self):
        with open(self.log, "w") as f:
            f.write("old\n")
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["scan.csv", "scan.log"])
        self.assertNotIn("old", self.messages())
        self.assertIn("Writing report file to: " + self.log, self.messages())


class FailuresAreReported(Helpers):
    def test_missing_scan_path_is_an_error_and_the_others_are_scanned(self):
        missing = os.path.join(self.tmp, "no-such-folder")
        r = self.scan("--nodoublecheck", "--fsonly", "-p", missing, "-p", DEMO)
        self.assertEqual(r.returncode, 5)
        msgs = self.messages()
        self.assertIn("Cannot scan path %s ERROR: No such file or directory" % missing, msgs)
        self.assertFalse(any(m.startswith("Scanning " + missing) for m in msgs), msgs)
        self.assertIn("Scanning %s RECURSIVE" % DEMO, msgs)
        self.assertEqual(results(msgs)["errors"], 1)
        # The user's own mistake is not a fault to report to the developers.
        self.assertFalse(any(m.startswith("Please report errors via") for m in msgs))
        # Findings win with --findings-status: a fleet script must not miss them.
        r = self.scan("--nodoublecheck", "--fsonly", "-p", missing, "-p", DEMO, "--findings-status")
        self.assertEqual(r.returncode, 1)

    def test_no_scan_path_exists_ends_before_scanning_with_status_5(self):
        missing = [os.path.join(self.tmp, "typo1"), os.path.join(self.tmp, "typo2")]
        with open(self.log, "w") as f:
            f.write("earlier result\n")
        r = self.scan("--nodoublecheck", "--fsonly", "-p", missing[0], "-p", missing[1], "--findings-status")
        self.assertEqual(r.returncode, 5, r.stdout[-2000:])
        err = r.stderr.decode()
        for m in missing:
            self.assertIn("Cannot scan path %s ERROR: No such file or directory" % m, err)
        self.assertIn("Nothing to scan: none of the paths given with -p exists", err)
        self.assertNotIn(b"Zorva scan started", r.stdout)
        # Ended before the scan: the earlier result under -l is kept, and
        # the new CSV holds this run's nothing.
        self.assertEqual(read(self.log), b"earlier result\n")
        self.assertIn("Log file written: none (%s left as it was)" % self.log, r.stdout.decode())

    def test_module_list_without_a_valid_module_ends_with_status_2(self):
        for args in (["-a", "FileScna"], ["-a", "foo,bar", "--fsonly"]):
            with self.subTest(args=args):
                r = self.run_core(*args, "-p", DEMO)
                self.assertEqual(r.returncode, 2)
                bad = args[1].split(",")[0]
                self.assertIn(("could not convert '%s' to a valid module: not found" % bad).encode(), r.stderr)
                self.assertIn(b"FileScan, ProcessScan", r.stderr)
                self.assertEqual(os.listdir(self.tmp), [])
        # One valid module is enough, as before.
        r = self.scan("--nodoublecheck", "-a", "foo,FileScan", "-p", DEMO)
        self.assertEqual(r.returncode, 0)

    def test_no_signature_base_ends_with_status_3_naming_the_folders(self):
        alone = os.path.join(self.tmp, "alone")
        os.makedirs(alone)
        core = os.path.join(alone, "zorva-core")
        shutil.copy(CORE, core)
        r = self.run_program(core, "-l", self.log, "-o", self.csv, "--nodoublecheck", "--fsonly", "-p", DEMO)
        self.assertEqual(r.returncode, 3, r.stdout[-2000:])
        msgs = self.messages()
        err = next(m for m in msgs if m.startswith("No signatures loaded"))
        for sub in ("signature-base", "signatures", "custom-signatures"):
            self.assertIn(os.path.join(alone, sub), err)
        self.assertEqual(msgs[-1], "Exiting ZORVA with error code 3")

    def test_started_through_a_link_finds_the_signatures_beside_the_program(self):
        inst, core = self.install_beside("bin", signatures=False)
        r = self.run_program(core, "-l", self.log, "-o", self.csv, "--nodoublecheck", "--fsonly", "-p", DEMO)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        real = os.path.dirname(os.path.realpath(CORE))
        self.assertIn("Reading assets from working directory " + real, self.messages())
        self.assertGreater(results(self.messages())["alerts"] + results(self.messages())["warnings"], 0)

    def test_unusable_named_output_ends_before_scanning_with_status_2(self):
        missing = os.path.join(self.tmp, "nope")
        folder = os.path.join(self.tmp, "folder")
        os.makedirs(folder)
        cases = [
            ("-l", os.path.join(missing, "scan.log"), "log file given with -l", "No such file or directory"),
            ("-o", os.path.join(missing, "scan.csv"), "CSV file given with -o", "No such file or directory"),
            ("-l", folder, "log file given with -l", "not a regular file"),
            ("-o", folder, "CSV file given with -o", "not a regular file"),
        ]
        for silent in ([], ["--silent"]):
            for opt, path, what, reason in cases:
                with self.subTest(opt=opt, path=path, silent=silent):
                    args = {"-l": self.log, "-o": self.csv}
                    args[opt] = path
                    r = self.run_core("-l", args["-l"], "-o", args["-o"], "--nodoublecheck", "--fsonly",
                                      "-p", DEMO, *silent)
                    self.assertEqual(r.returncode, 2, r.stdout[-2000:])
                    err = r.stderr.decode()
                    self.assertIn("Cannot write the %s: %s: %s" % (what, path, reason), err)
                    self.assertIn("Nothing was scanned", err)
                    self.assertNotIn(b"Zorva scan started", r.stdout)
                    self.assertNotIn(b"Please report errors via", r.stdout + r.stderr)
                    # The other output, which could be created, is not left behind.
                    self.assertEqual(sorted(os.listdir(self.tmp)), ["folder"])
        # An earlier result under the usable name is left byte for byte.
        with open(self.log, "w") as f:
            f.write("earlier result\n")
        r = self.run_core("-l", self.log, "-o", os.path.join(missing, "x.csv"), "--nodoublecheck", "--fsonly",
                          "-p", DEMO)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(read(self.log), b"earlier result\n")

    def test_output_without_write_permission_as_another_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the scan as another user")
        os.chmod(self.tmp, 0o755)  # the user may read, not write
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO,
                      preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))
        self.assertEqual(r.returncode, 2, r.stdout[-2000:])
        self.assertIn("Cannot write the log file given with -l: %s: Permission denied" % self.log, r.stderr.decode())
        self.assertEqual(os.listdir(self.tmp), [])

    def test_default_name_that_cannot_be_created_goes_on(self):
        # The default names go on without the file, as before (the current
        # folder is not writable for this user).
        if os.geteuid() != 0:
            self.skipTest("needs root to run the scan as another user")
        os.chmod(self.tmp, 0o755)
        r = self.run_core("--nodoublecheck", "--fsonly", "-p", DEMO,
                          preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        self.assertIn(b"Cannot initialize log file", r.stdout)
        self.assertIn(b"Zorva scan finished", r.stdout)


class FailedStartKeepsEarlierResults(Helpers):
    """A run that ends before its scan starts never empties a named file."""

    def earlier(self):
        files = {}
        for p, text in ((self.log, b"line\n" * 79), (self.csv, b"d41d8cd98f00b204e9800998ecf8427e,/x,80\n")):
            with open(p, "wb") as f:
                f.write(text)
            files[p] = text
        return files

    def test_no_signature_base(self):
        alone = os.path.join(self.tmp, "alone")
        os.makedirs(alone)
        core = os.path.join(alone, "zorva-core")
        shutil.copy(CORE, core)
        for extra in ([], ["--encrypt"], ["--json-file"]):
            with self.subTest(extra=extra):
                before = self.earlier()
                r = self.run_program(core, "-l", self.log, "-o", self.csv, "--nodoublecheck", "--fsonly",
                                     "-p", DEMO, *extra)
                self.assertEqual(r.returncode, 3, r.stdout[-2000:])
                self.assertEqual({p: read(p) for p in before}, before)
                self.assertEqual(sorted(os.listdir(self.tmp)), ["alone", "scan.csv", "scan.log"])
                self.assertIn("Log file written: none (%s left as it was)" % self.log, r.stdout.decode())
                self.assertIn("CSV file written: none (%s left as it was)" % self.csv, r.stdout.decode())

    def test_new_named_file_gets_the_failed_run(self):
        alone = os.path.join(self.tmp, "alone")
        os.makedirs(alone)
        core = os.path.join(alone, "zorva-core")
        shutil.copy(CORE, core)
        r = self.run_program(core, "-l", self.log, "-o", self.csv, "--nodoublecheck", "--fsonly", "-p", DEMO)
        self.assertEqual(r.returncode, 3)
        self.assertEqual(self.messages()[-1], "Exiting ZORVA with error code 3")

    def test_interrupt_during_start_up(self):
        before = self.earlier()
        p = subprocess.Popen([CORE, "-l", self.log, "-o", self.csv, "--nodoublecheck", "--fsonly", "-p", DEMO],
                             cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=dict(os.environ, TERM="dumb"))
        # The banner is printed before the signature base is loaded.
        p.stdout.read1(1)
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 4)
        if b"Zorva scan started" not in out:
            self.assertEqual({q: read(q) for q in before}, before)

    def test_successful_run_replaces_the_named_files(self):
        self.earlier()
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO)
        self.assertEqual(r.returncode, 0)
        self.assertNotIn("line", self.log_lines())
        self.assertTrue(self.messages()[0])
        self.assertFalse(read(self.csv).startswith(b"d41d8cd98f00b204e9800998ecf8427e,/x,80"))


class NonRegularTargets(Helpers):
    """FIFOs and devices are refused at once instead of blocking the run."""

    def test_output_and_image_targets(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        cases = [
            (["-l", fifo, "-o", self.csv], "Cannot initialize log file %s: not a regular file" % fifo),
            (["-l", self.log, "-o", fifo], "Cannot initialize csv file %s: not a regular file" % fifo),
            (["-l", self.log, "-o", "/dev/zero"], "Cannot initialize csv file /dev/zero: not a regular file"),
            (["-l", fifo, "-o", self.csv, "--encrypt"], "Cannot initialize log file %s: not a regular file" % fifo),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = self.run_core(*args, "--nodoublecheck", "--fsonly", "-p", DEMO, timeout=120)
                # Named outputs that cannot be written end the run before the scan.
                self.assertEqual(r.returncode, 2)
                self.assertIn(text, r.stdout.decode().splitlines())
        for image in (fifo, "/dev/zero"):
            with self.subTest(image=image):
                r = self.scan("--nodoublecheck", "-m", image, timeout=120)
                self.assertEqual(r.returncode, 0)
                self.assertIn("could not deep dive scan on file '%s' ERROR: %s: not a regular file" % (image, image),
                              self.messages())

    def test_key_and_configuration_files(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        big = os.path.join(self.tmp, "big.pem")
        with open(big, "wb") as f:
            f.write(b"x" * (1 << 20))
        for key, text in ((fifo, "not a regular file"), ("/dev/zero", "not a regular file"),
                          (big, "file too large")):
            with self.subTest(key=key):
                r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "--encrypt", "--pubkey", key, timeout=120)
                self.assertEqual(r.returncode, 3)
                out = (r.stdout + r.stderr).decode()
                self.assertIn("could not read public key from file", out)
                self.assertIn(text, out)
        inst, core = self.install_beside("inst")
        os.makedirs(os.path.join(inst, "config"))
        os.mkfifo(os.path.join(inst, "config", "zorva.cfg"))
        r = self.run_program(core, "-l", self.log, "-o", self.csv, "--nodoublecheck", "--fsonly", "-p", DEMO,
                             timeout=120)
        self.assertEqual(r.returncode, 0)
        self.assertIn("could not open ZORVA config file ERROR: %s/config/zorva.cfg: not a regular file" % inst,
                      self.messages())


class Warnings(Helpers):
    def test_sigma_without_log_sources(self):
        inst, core = self.install_beside("inst")
        r = self.run_program(core, "-l", self.log, "-o", self.csv, "--nodoublecheck", "--fsonly", "--sigma",
                             "-p", DEMO)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        warned = [m for m in self.messages() if m.startswith("Sigma is active but no log sources are configured")]
        self.assertEqual(warned, ["Sigma is active but no log sources are configured; looked for "
                                  "%s/signatures/sigma/zorva.yms and %s/config/sigma.yml" % (inst, inst)])
        # With the log sources beside the program there is no warning.
        r = self.scan("--nodoublecheck", "--fsonly", "--sigma", "-p", DEMO)
        self.assertFalse(any(m.startswith("Sigma is active") for m in self.messages()))

    def test_encryption_that_protects_nothing(self):
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "--pubkey", LOG_PUBLIC)
        self.assertEqual(r.returncode, 0)
        self.assertIn("--pubkey has no effect without --encrypt: the log and CSV files are written in plaintext",
                      self.messages())
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "--encrypt")
        self.assertEqual(r.returncode, 0)
        self.assertIn("sealed with the built-in key; use --pubkey with your own key for confidentiality",
                      r.stdout.decode())
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "--encrypt", "--pubkey", LOG_PUBLIC)
        self.assertNotIn(b"built-in key", r.stdout)

    def test_not_root(self):
        text = "Not running as root: files and folders this user may not read are not scanned"
        if os.geteuid() != 0:
            r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO)
            self.assertIn(text, self.messages())
            return
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO)
        self.assertNotIn(text, self.messages())
        os.remove(self.log)
        os.remove(self.csv)
        os.chmod(self.tmp, 0o777)
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, preexec_fn=lambda: (os.setgid(65534),
                                                                                    os.setuid(65534)))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn(text, self.messages())


class ForScripts(Helpers):
    def test_version(self):
        r = self.run_core("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout.decode(), r"^zorva-core \d+\.\d+\.\d+\S*\n$")
        self.assertEqual(os.listdir(self.tmp), [])

    def test_manual_page_is_built_and_installed(self):
        page = os.path.join(BUILD, "zorva-core.1")
        with open(page) as f:
            text = f.read()
        self.assertIn(".TH ZORVA-CORE", text)
        self.assertIn("findings\\-status", text)
        prefix = os.path.join(self.tmp, "prefix")
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix, "--component", "scanner"],
                           capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(prefix, "share", "man", "man1", "zorva-core.1")))

    def test_findings_status(self):
        clean = os.path.join(self.tmp, "clean")
        os.makedirs(clean)
        cases = [
            ([DEMO], [], 0),
            ([DEMO], ["--findings-status"], 1),
            ([clean], ["--findings-status"], 0),
            # Warnings about the set-up are not findings.
            ([clean], ["--findings-status", "--pubkey", LOG_PUBLIC], 0),
        ]
        for paths, extra, status in cases:
            with self.subTest(paths=paths, extra=extra):
                args = [a for p in paths for a in ("-p", p)]
                r = self.scan("--nodoublecheck", "--fsonly", *args, *extra)
                self.assertEqual(r.returncode, status, r.stdout[-1500:])
        # Errors keep their statuses.
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "--findings-status", "--encrypt", "--pubkey",
                      "/nonexistent/key.pem")
        self.assertEqual(r.returncode, 3)

    def test_written_files_at_the_end(self):
        os.makedirs(os.path.join(self.tmp, "out"))
        r = self.run_core("-l", "out/a.log", "-o", "out/a.csv", "--nodoublecheck", "--fsonly", "-p", DEMO)
        self.assertEqual(r.returncode, 0)
        out = os.path.join(self.tmp, "out")
        self.assertTrue(r.stdout.decode().endswith("Log file written: %s/a.log\nCSV file written: %s/a.csv\n"
                                                   % (out, out)), r.stdout[-300:])
        r = self.run_core("-l", "out/b.log", "--nocsv", "--nodoublecheck", "--fsonly", "-p", DEMO)
        self.assertTrue(r.stdout.decode().endswith("Log file written: %s/b.log\nCSV file written: none\n" % out))
        r = self.run_core("--nolog", "-o", "out/c.csv", "--nodoublecheck", "--fsonly", "-p", DEMO, "--encrypt")
        self.assertTrue(r.stdout.decode().endswith("Log file written: none\nCSV file written: %s/c.csv\n" % out))
        self.assertEqual(sorted(os.listdir(out)), ["a.csv", "a.log", "b.log", "c.csv"])
        # Only on the console.
        with open(os.path.join(out, "a.log")) as f:
            self.assertNotIn("file written", f.read())


if __name__ == "__main__":
    unittest.main()
