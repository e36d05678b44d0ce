"""A signature base with sealed (hybrid) ".dat" and ".yas" files and a legacy
".dat" file loads and finds what the sealed signatures describe."""
import hashlib
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import CORE, SOURCE, ScanTestCase  # noqa: E402

INTEROP = os.path.join(SOURCE, "tests", "cipher", "interop.sh")
KEYS = os.path.join(SOURCE, "keys")


def read_key_text(name):
    with open(os.path.join(KEYS, name)) as f:
        return f.read().rstrip("\r\n")


def seal_hybrid(plain, out, tmp):
    src = os.path.join(tmp, "plain.tmp")
    with open(src, "wb") as f:
        f.write(plain)
    subprocess.run(["bash", INTEROP, "seal", src, os.path.join(KEYS, "signature_public.pem"), out], check=True,
                   timeout=60)
    os.remove(src)


def seal_legacy(plain, out):
    """Writes the older scheme: length, IV, AES-256-CBC under a key bound to the base name."""
    base = os.path.splitext(os.path.basename(out))[0]
    s = read_key_text("legacy_passphrase.txt") + read_key_text("legacy_salt.txt")
    s = hashlib.md5((s + base).encode()).hexdigest()
    key = hashlib.md5(s.encode()).hexdigest().encode()
    iv = os.urandom(16)
    padded = plain + b"\0" * ((16 - len(plain) % 16) % 16)
    body = subprocess.run(["openssl", "enc", "-e", "-aes-256-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex()],
                          input=padded, capture_output=True, check=True).stdout
    with open(out, "wb") as f:
        f.write(len(plain).to_bytes(8, "little") + iv + body)


class EncryptedSignatures(ScanTestCase):
    def test_sealed_and_legacy_files_load(self):
        inst = os.path.join(self.tmp, "inst")
        for d in ("iocs", "yara"):
            os.makedirs(os.path.join(inst, "signature-base", d))
        shutil.copytree(os.path.join(SOURCE, "config"), os.path.join(inst, "config"))
        core = os.path.join(inst, "zorva-core")
        shutil.copy(CORE, core)

        sample = b"ZORVA sealed hash sample\n"
        iocs = os.path.join(inst, "signature-base", "iocs")
        seal_hybrid(hashlib.md5(sample).hexdigest().encode() + b";sealed hash sample\n",
                    os.path.join(iocs, "hash-iocs.dat"), self.tmp)
        seal_legacy(b"zorva_legacy_named;80\n", os.path.join(iocs, "filename-iocs-legacy.dat"))
        rule = (b'rule Sealed_Yara_Marker { meta: score = 75 description = "sealed rule" '
                b'strings: $a = "ZORVA_SEALED_YARA_MARKER" condition: $a }\n')
        seal_hybrid(rule, os.path.join(inst, "signature-base", "yara", "sealed.yas"), self.tmp)

        tree = os.path.join(self.tmp, "tree")
        os.makedirs(tree)
        for name, data in (("sample.php", sample), ("marker.php", b"<?php ZORVA_SEALED_YARA_MARKER ?>\n"),
                           ("zorva_legacy_named.php", b"x\n"), ("clean.php", b"<?php echo 1; ?>\n")):
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data)

        r = subprocess.run([core, "-l", self.log, "-o", self.csv, "--nodoublecheck", "-a", "FileScan", "-p", tree],
                           capture_output=True, timeout=300, cwd=self.tmp, env=dict(os.environ, TERM="dumb"))
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        msgs = self.messages()
        self.assertIn("Reading encrypted hash IOCs 'signature-base/iocs/hash-iocs.dat'", msgs)
        self.assertIn("Reading encrypted file name IOCs 'signature-base/iocs/filename-iocs-legacy.dat'", msgs)
        self.assertFalse([m for m in msgs if m.startswith("could not")], msgs)
        found = {}
        for line in self.log_lines():
            if " MODULE: Filescan MESSAGE: " in line and " file found FILE: " in line:
                found[line.split(" FILE: ")[1].split(" SCORE: ")[0]] = line
        self.assertEqual(sorted(os.path.basename(f) for f in found),
                         ["marker.php", "sample.php", "zorva_legacy_named.php"])
        self.assertIn("REASON_1: sealed hash sample", found[os.path.join(tree, "sample.php")])
        self.assertIn("Sealed_Yara_Marker", found[os.path.join(tree, "marker.php")])


if __name__ == "__main__":
    unittest.main()
