"""--encrypt leaves only sealed log and CSV files that openssl alone can open."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import SOURCE, ScanTestCase  # noqa: E402

DEMO = os.path.join(SOURCE, "demo")
INTEROP = os.path.join(SOURCE, "tests", "cipher", "interop.sh")
LOG_PRIVATE = os.path.join(SOURCE, "keys", "log_private.pem")
LOG_PUBLIC = os.path.join(SOURCE, "keys", "log_public.pem")


class Encrypt(ScanTestCase):
    def open_envelope(self, path):
        plain = path + ".plain"
        subprocess.run(["bash", INTEROP, "open", path, LOG_PRIVATE, plain], check=True, timeout=60)
        with open(plain, "rb") as f:
            data = f.read()
        os.remove(plain)
        return data

    def check_sealed_run(self, *extra):
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "--encrypt", *extra)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        self.assertEqual(sorted(os.listdir(self.tmp)), ["scan.csv", "scan.log"])
        with open(self.log, "rb") as f:
            envelope = f.read()
        self.assertNotIn(b"\n", envelope)
        log = self.open_envelope(self.log).decode()
        self.assertIn("MESSAGE: Zorva scan finished", log)
        self.open_envelope(self.csv)

    def test_default_key(self):
        self.check_sealed_run()

    def test_key_file_and_inline_key(self):
        self.check_sealed_run("--pubkey", LOG_PUBLIC)
        with open(LOG_PUBLIC) as f:
            pem = f.read()
        self.check_sealed_run("--pubkey", pem)

    def test_unusable_key_ends_with_status_3(self):
        bad = os.path.join(self.tmp, "bad.pem")
        with open(bad, "w") as f:
            f.write("-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n")
        r = self.scan("--nodoublecheck", "--fsonly", "-p", DEMO, "--encrypt", "--pubkey", bad)
        self.assertEqual(r.returncode, 3)
        self.assertIn(b"could not use public key for encryption: ", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
