"""zorva-core-util encrypt: output names, --destdir, errors, and sealed
signature files (.dat, .yas, .yms) that the scanner loads and uses."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import CORE, SOURCE, UtilTestCase  # noqa: E402

INTEROP = os.path.join(SOURCE, "tests", "cipher", "interop.sh")
KEYS = os.path.join(SOURCE, "keys")

YARA_RULE = ('rule Util_Sealed_Marker { meta: score = 75 description = "sealed by the utility" '
             'strings: $a = "ZORVA_UTIL_SEALED_MARKER" condition: $a }\n')
SIGMA_RULE = """title: Util sealed sigma
level: high
logsource: {product: linux}
detection: {k: [util_sealed_sigma_marker], condition: k}
"""
SIGMA_CONFIG = """logsources:
  e2e-logs:
    product: linux
    sources: ["File:app.log"]
"""


class Encrypt(UtilTestCase):
    def open_envelope(self, path):
        """The plaintext of a sealed signature file, opened with openssl alone."""
        plain = path + ".plain"
        subprocess.run(["bash", INTEROP, "open", path, os.path.join(KEYS, "signature_private.pem"), plain],
                       check=True, timeout=60)
        with open(plain, "rb") as f:
            data = f.read()
        os.remove(plain)
        return data

    def test_three_times_into_one_folder(self):
        self.write("rules.yar", YARA_RULE)
        outputs = []
        for want in ("rules.yas", "2_rules.yas", "3_rules.yas"):
            r = self.util("encrypt", "rules.yar")
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertEqual(self.messages(r.stdout), ["Info: 'rules.yar' ---> '%s'" % want])
            outputs.append(self.path(want))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["2_rules.yas", "3_rules.yas", "rules.yar", "rules.yas"])
        for p in outputs:
            self.assertEqual(self.open_envelope(p), YARA_RULE.encode())
            self.assertEqual(os.stat(p).st_mode & 0o777, 0o644 & ~current_umask())
        self.assertEqual(self.read("rules.yar"), YARA_RULE.encode())

    def test_names_and_nested_destdir(self):
        names = {"Rules.YAR": "Rules.yas", "x.yara": "x.yas", "sigma.YAML": "sigma.yms", "s.yml": "s.yms",
                 "iocs.txt": "iocs.dat", "notes": "notes.enc", "a.tar.gz": "a.tar.gz.enc"}
        for name in names:
            self.write(os.path.join("in", name), "content of " + name)
        dest = os.path.join("out", "a", "b")
        r = self.util("encrypt", "--destdir", dest, *[os.path.join("in", n) for n in names], "--debug")
        self.assertEqual(r.returncode, 0, r.stdout)
        msgs = self.messages(r.stdout)
        self.assertIn("Debug: directory does not exist, creating it...", msgs)
        self.assertIn("Debug: file is a .yaml, rename to 'sigma.yms'", msgs)
        self.assertIn("Debug: unknown file type, rename to 'a.tar.gz.enc'", msgs)
        self.assertEqual(sorted(os.listdir(self.path(dest))), sorted(names.values()))
        for name, sealed in names.items():
            self.assertEqual(self.open_envelope(self.path(dest, sealed)), ("content of " + name).encode())
        self.assertEqual(sorted(os.listdir(self.path("in"))), sorted(names))

    def test_errors(self):
        r = self.util("encrypt")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.messages(r.stdout), ["Info: No file specified to be encrypted"])

        # The first failing file ends the command; later files are not touched.
        self.write("one.txt", "1")
        self.write("three.txt", "3")
        r = self.util("encrypt", "one.txt", "missing.txt", "three.txt")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.messages(r.stdout), [
            "Info: 'one.txt' ---> 'one.dat'",
            "Info: could not encrypt file 'missing.txt': open missing.txt: no such file or directory"])
        self.assertEqual(sorted(os.listdir(self.tmp)), ["one.dat", "one.txt", "three.txt"])

        # One byte over 300 MiB is refused (a sparse file) and leaves nothing.
        with open(self.path("big.txt"), "wb") as f:
            f.truncate(314572801)
        r = self.util("encrypt", "big.txt")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.messages(r.stdout),
                         ["Info: could not encrypt file 'big.txt': file too big, max size is 314572800 bytes"])
        self.assertNotIn("big.dat", os.listdir(self.tmp))

    @unittest.skipUnless(CORE and os.path.exists(CORE), "needs zorva-core")
    def test_scanner_loads_sealed_signatures(self):
        inst = self.path("inst")
        base = os.path.join(inst, "signature-base")
        for d in ("iocs", "yara", "sigma"):
            os.makedirs(os.path.join(base, d))
        os.makedirs(os.path.join(inst, "config"))
        shutil.copy(os.path.join(SOURCE, "config", "zorva.cfg"), os.path.join(inst, "config", "zorva.cfg"))
        with open(os.path.join(inst, "config", "sigma.yml"), "w") as f:
            f.write(SIGMA_CONFIG)
        core = os.path.join(inst, "zorva-core")
        shutil.copy(CORE, core)

        sample = b"ZORVA utility sealed hash sample\n"
        plain = {
            "hash-iocs.txt": hashlib.md5(sample).hexdigest() + ";hash sealed by the utility\n",
            "util-rules.yar": YARA_RULE,
            "util-sigma.yml": SIGMA_RULE,
        }
        for name, text in plain.items():
            self.write(os.path.join("plain", name), text)
        for name, dest in (("hash-iocs.txt", "iocs"), ("util-rules.yar", "yara"), ("util-sigma.yml", "sigma")):
            r = self.util("encrypt", "--destdir", os.path.join(base, dest), os.path.join("plain", name))
            self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(os.listdir(os.path.join(base, "iocs")), ["hash-iocs.dat"])
        self.assertEqual(os.listdir(os.path.join(base, "yara")), ["util-rules.yas"])
        self.assertEqual(os.listdir(os.path.join(base, "sigma")), ["util-sigma.yms"])

        tree = self.path("tree")
        os.makedirs(tree)
        for name, data in (("sample.php", sample), ("marker.php", b"<?php ZORVA_UTIL_SEALED_MARKER ?>\n"),
                           ("clean.php", b"<?php echo 1; ?>\n"), ("app.log", b"ok\nutil_sealed_sigma_marker\n")):
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data)
        log = self.path("scan.log")
        r = subprocess.run([core, "-l", log, "-o", self.path("scan.csv"), "--nodoublecheck", "--json-file",
                            "--sigma", "-a", "FileScan", "-p", tree],
                           capture_output=True, timeout=300, cwd=self.tmp, env=dict(os.environ, TERM="dumb"))
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        with open(log) as f:
            events = [json.loads(line) for line in f if line.strip()]
        self.assertFalse([e["message"] for e in events if e["message"].startswith("could not")])
        by_file = {}
        for e in events:
            if e.get("level") in ("Alert", "Warning", "Notice") and (e.get("file") or e.get("object")):
                by_file.setdefault(os.path.basename(e.get("file") or e.get("object")), []).append(e)
        self.assertEqual(sorted(by_file), ["app.log", "marker.php", "sample.php"])
        self.assertEqual(by_file["sample.php"][0]["reason_1"], "hash sealed by the utility")
        self.assertIn("Util_Sealed_Marker", json.dumps(by_file["marker.php"]))
        self.assertIn("Util sealed sigma", json.dumps(by_file["app.log"]))


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()
