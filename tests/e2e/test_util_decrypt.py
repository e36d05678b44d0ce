"""zorva-core-util decrypt: scan logs and CSV files sealed by zorva-core
--encrypt (default key, --pubkey), the --privkey forms, bad input, and a
write failure that must leave the sealed file as it was."""
import os
import resource
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import CORE, SOURCE, UTIL, UtilTestCase, run_peak_rss  # noqa: E402

DEMO = os.path.join(SOURCE, "demo")
INTEROP = os.path.join(SOURCE, "tests", "cipher", "interop.sh")
LOG_PUBLIC = os.path.join(SOURCE, "keys", "log_public.pem")


def seal(tmp, plain, public_key, out):
    src = os.path.join(tmp, "seal.tmp")
    with open(src, "wb") as f:
        f.write(plain)
    subprocess.run(["bash", INTEROP, "seal", src, public_key, out], check=True, timeout=60)
    os.remove(src)


class Decrypt(UtilTestCase):
    def scan_sealed(self, *extra):
        """Runs the scanner with --encrypt; returns the sealed log and CSV paths."""
        log, csv = self.path("scan.log"), self.path("scan.csv")
        r = subprocess.run([CORE, "-l", log, "-o", csv, "--nodoublecheck", "--fsonly", "-p", DEMO, "--encrypt",
                            *extra], capture_output=True, timeout=300, cwd=self.tmp, env=dict(os.environ, TERM="dumb"))
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        with open(log, "rb") as f:
            self.assertNotIn(b"MESSAGE:", f.read())
        return log, csv

    def assert_opened(self, r, *files):
        self.assertEqual(r.returncode, 0, r.stdout)
        msgs = self.messages(r.stdout)
        for f in files:
            self.assertIn("Info: Decrypting file '%s' ..." % f, msgs)
        self.assertFalse([m for m in msgs if "Could not" in m], msgs)

    @unittest.skipUnless(CORE and os.path.exists(CORE), "needs zorva-core")
    def test_scanner_log_with_the_default_key(self):
        log, csv = self.scan_sealed()
        r = self.util("decrypt", log, csv)
        self.assert_opened(r, log, csv)
        with open(log) as f:
            self.assertIn("MESSAGE: Zorva scan finished", f.read())
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["scan.csv", "scan.log"])

    @unittest.skipUnless(CORE and os.path.exists(CORE), "needs zorva-core")
    def test_scanner_log_with_pubkey_and_privkey(self):
        priv, pub = self.path("k", "priv.pem"), self.path("k", "pub.pem")
        os.makedirs(self.path("k"))
        subprocess.run(["openssl", "genrsa", "-traditional", "-out", priv, "2048"], check=True, capture_output=True)
        subprocess.run(["openssl", "rsa", "-in", priv, "-pubout", "-out", pub], check=True, capture_output=True)
        with open(priv) as f:
            priv_text = f.read()

        log, _ = self.scan_sealed("--pubkey", pub)
        sealed = self.read("scan.log")
        # The default key cannot open it, and the file stays as it was.
        r = self.util("decrypt", log)
        self.assertEqual(r.returncode, 0)
        self.assertIn("Info: Could not decrypt: could not decrypt file '%s': could not decode session key" % log,
                      "\n".join(self.messages(r.stdout)))
        self.assertEqual(self.read("scan.log"), sealed)
        # A key file, then the key text itself.
        r = self.util("decrypt", "--privkey", priv, log)
        self.assert_opened(r, log)
        self.assertIn(b"MESSAGE: Zorva scan finished", self.read("scan.log"))

        log, _ = self.scan_sealed("--pubkey", pub)
        r = self.util("decrypt", "--privkey=" + priv_text, log)
        self.assert_opened(r, log)
        self.assertIn(b"MESSAGE: Zorva scan finished", self.read("scan.log"))

    def test_bad_keys(self):
        self.write("x.log", "data")
        r = self.util("decrypt")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.messages(r.stdout), ["Info: No file specified to be decrypted"])

        # A PKCS #8 key text is taken for a file name; the key is not echoed.
        pkcs8 = subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in",
                                os.path.join(SOURCE, "keys", "log_private.pem")],
                               capture_output=True, check=True).stdout.decode()
        r = self.util("decrypt", "--privkey", pkcs8, "x.log")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.messages(r.stdout), [
            "Info: Could not read private key file: open <PEM text given to --privkey>: no such file or directory"])
        self.assertNotIn(pkcs8.splitlines()[1].encode(), r.stdout + r.stderr)

        os.makedirs(self.path("keydir"))
        for key, reason in (("missing.pem", "open missing.pem: no such file or directory"),
                            ("keydir", "read keydir: is a directory"),
                            ("/dev/zero", "read /dev/zero: not a regular file")):
            r = self.util("decrypt", "--privkey", key, "x.log")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(self.messages(r.stdout), ["Info: Could not read private key file: " + reason])
        self.assertEqual(self.read("x.log"), b"data")

        # A file that holds no key at all.
        self.write("nokey.pem", "not a key")
        r = self.util("decrypt", "--privkey", "nokey.pem", "x.log")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Info: Could not decrypt: could not parse private key: could not decode pem",
                      self.messages(r.stdout))

    def test_bad_files_are_reported_and_left_alone(self):
        plain = b"2026-12-15T03:00:00Z host/10.0.0.1 ZORVA: Info: MODULE: Init MESSAGE: Starting scan\n"
        seal(self.tmp, plain, LOG_PUBLIC, self.path("good.log"))
        self.write("plain.log", plain)
        with open(self.path("good.log"), "rb") as f:
            self.write("cut.log", f.read()[:200])
        r = self.util("decrypt", "plain.log", "missing.log", "cut.log", "good.log")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.messages(r.stdout), [
            "Info: Decrypting file 'plain.log' ...",
            "Info: Could not decrypt: could not decrypt file 'plain.log': could not base64 decode the cipher: "
            "illegal base64 data at input byte 4",
            "Info: Decrypting file 'missing.log' ...",
            "Info: Could not decrypt: could not read from file 'missing.log': open missing.log: "
            "no such file or directory",
            "Info: Decrypting file 'cut.log' ...",
            "Info: Could not decrypt: could not decrypt file 'cut.log': cipher too short, got: 150",
            "Info: Decrypting file 'good.log' ...",
            "Info: File 'good.log' decrypted",
        ])
        self.assertEqual(self.read("plain.log"), plain)
        self.assertEqual(len(self.read("cut.log")), 200)
        self.assertEqual(self.read("good.log"), plain)

    def big_sealed_log(self, name):
        lines = [b"2026-12-15T03:00:00Z host/10.0.0.1 ZORVA: Info: MODULE: Filescan MESSAGE: line %d\n" % i
                 for i in range(40000)]
        seal(self.tmp, b"".join(lines), LOG_PUBLIC, self.path(name))
        return self.read(name)

    def test_write_failure_leaves_the_sealed_file(self):
        """The kernel refuses the write (file size limit): nothing is lost."""
        sealed = self.big_sealed_log("big.log")
        self.assertLess(len(sealed), 512 * 1024)

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1024 * 1024, 1024 * 1024))

        r = self.util("decrypt", "big.log", preexec_fn=limit)
        self.assertEqual(r.returncode, 0)
        self.assertIn("Info: Could not decrypt: could not write to file 'big.log': file too large",
                      self.messages(r.stdout))
        self.assertEqual(self.read("big.log"), sealed)
        self.assertEqual(os.listdir(self.tmp), ["big.log"])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "mounting needs root")
    def test_full_file_system_leaves_the_sealed_file(self):
        """A small tmpfs that fills up while the plaintext is written."""
        mnt = self.path("mnt")
        os.makedirs(mnt)
        m = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "zorva-e2e", mnt], capture_output=True)
        if m.returncode != 0:
            self.skipTest("tmpfs cannot be mounted here: %s" % m.stderr.decode().strip())
        try:
            sealed = self.big_sealed_log(os.path.join("mnt", "scan.log"))
            r = self.util("decrypt", os.path.join("mnt", "scan.log"))
            self.assertEqual(r.returncode, 0)
            self.assertIn("Info: Could not decrypt: could not write to file 'mnt/scan.log': no space left on device",
                          self.messages(r.stdout))
            self.assertEqual(self.read(os.path.join("mnt", "scan.log")), sealed)
            self.assertEqual(os.listdir(mnt), ["scan.log"])
        finally:
            subprocess.run(["umount", mnt], capture_output=True)


class DecryptKeepsTheFile(UtilTestCase):
    """What a decrypted file keeps of the sealed one, and plaintexts of any size."""

    LINES = b"".join(b"2026-12-15T03:00:00Z host/10.0.0.1 ZORVA: Info: MODULE: Filescan MESSAGE: line %d\n" % i
                     for i in range(2000))

    def sealed(self, name, plain=None):
        seal(self.tmp, self.LINES if plain is None else plain, LOG_PUBLIC, self.path(name))
        return self.path(name)

    @unittest.skipUnless(os.geteuid() == 0, "giving files away needs root")
    def test_owner_group_and_mode_stay(self):
        log = self.sealed("scan.log")
        os.chown(log, 1234, 2345)
        os.chmod(log, 0o640)
        r = self.util("decrypt", "scan.log")
        self.assertEqual(r.returncode, 0, r.stdout)
        st = os.stat(log)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (1234, 2345, 0o640))
        self.assertEqual(self.read("scan.log"), self.LINES)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["scan.log"])

    def test_hard_links_stay_one_file(self):
        log = self.sealed("scan.log")
        os.link(log, self.path("copy.log"))
        r = self.util("decrypt", "scan.log")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Info: File 'scan.log' was rewritten in place: it has 2 hard links", self.messages(r.stdout))
        self.assertEqual(self.read("copy.log"), self.LINES)
        self.assertTrue(os.path.samefile(log, self.path("copy.log")))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["copy.log", "scan.log"])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("chattr"), "chattr +i needs root")
    def test_immutable_folder_is_rewritten_in_place(self):
        os.makedirs(self.path("logs"))
        log = self.sealed(os.path.join("logs", "scan.log"))
        if subprocess.run(["chattr", "+i", self.path("logs")], capture_output=True).returncode != 0:
            self.skipTest("this file system has no immutable flag")
        try:
            r = self.util("decrypt", "logs/scan.log", env={"TMPDIR": self.tmp})
        finally:
            subprocess.run(["chattr", "-i", self.path("logs")], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Info: File 'logs/scan.log' was rewritten in place: its folder takes no new file",
                      self.messages(r.stdout))
        self.assertEqual(self.read(os.path.join("logs", "scan.log")), self.LINES)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["logs"])

    def test_plaintext_over_256_mib_in_little_memory(self):
        plain = self.path("zeros.bin")
        with open(plain, "wb") as f:
            f.truncate(300 << 20)
        subprocess.run(["bash", INTEROP, "seal", plain, LOG_PUBLIC, self.path("big.log")], check=True, timeout=300)
        os.remove(plain)
        self.assertLess(os.path.getsize(self.path("big.log")), 2 << 20)
        rc, out, peak = run_peak_rss([UTIL, "decrypt", "big.log"], cwd=self.tmp, env=dict(os.environ, TERM="dumb"))
        self.assertEqual(rc, 0, out)
        self.assertFalse([m for m in self.messages(out) if "Could not" in m], out)
        self.assertEqual(os.path.getsize(self.path("big.log")), 300 << 20)
        self.assertLess(peak, 64 * 1024, "peak resident KiB")
        with open(self.path("big.log"), "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                self.assertEqual(chunk.count(0), len(chunk))


if __name__ == "__main__":
    unittest.main()
