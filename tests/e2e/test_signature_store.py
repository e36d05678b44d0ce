"""The scanner reads its signature base from the working directory and from
an archive appended to its own executable."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import CORE, SOURCE, ScanTestCase  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(__file__), "fixtures", "sigbase")
MAKE = os.path.join(SOURCE, "scripts", "make-selfcontained.sh")


class SignatureStore(ScanTestCase):
    def setUp(self):
        super().setUp()
        self.tree = os.path.join(self.tmp, "tree")
        os.makedirs(self.tree)
        with open(os.path.join(self.tree, "page.php"), "w") as f:
            f.write("<?php // ZORVA_E2E_PLANTED_MARKER ?>\n")
        with open(os.path.join(self.tree, "clean.txt"), "w") as f:
            f.write("nothing here\n")

    def run_from(self, core):
        return subprocess.run([core, "-l", self.log, "-o", self.csv, "--nodoublecheck", "-a", "FileScan",
                               "-p", self.tree], capture_output=True, timeout=300, cwd=self.tmp,
                              env=dict(os.environ, TERM="dumb"))

    def check_findings(self, source_message):
        msgs = self.messages()
        self.assertIn(source_message, msgs)
        self.assertIn("Rule Set Sizes default: 1, log: 1, reg: 0, key: 1, prc: 0", msgs)
        warnings = [l for l in self.log_lines() if " ZORVA: Warning: MODULE: Filescan " in l]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn("FILE: " + os.path.join(self.tree, "page.php"), warnings[0])
        self.assertIn("REASON_1: YARA rule Planted_Marker_File / planted test marker", warnings[0])

    def test_working_directory(self):
        inst = os.path.join(self.tmp, "inst")
        shutil.copytree(FIXTURE, inst)
        core = os.path.join(inst, "zorva-core")
        shutil.copy(CORE, core)
        r = self.run_from(core)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        self.check_findings("Reading assets from working directory " + inst)

    def test_appended_archive(self):
        inst = os.path.join(self.tmp, "inst")
        os.makedirs(inst)
        core = os.path.join(inst, "zorva-core")
        subprocess.run(["bash", MAKE, CORE, FIXTURE, core], check=True, timeout=120)
        r = self.run_from(core)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        self.check_findings("Reading assets from embedded ZIP file")

    def test_damaged_archive_falls_back_to_working_directory(self):
        inst = os.path.join(self.tmp, "inst")
        shutil.copytree(FIXTURE, inst)
        core = os.path.join(inst, "zorva-core")
        shutil.copy(CORE, core)
        with open(core, "ab") as f:
            f.write(b"PK\x03\x04garbage" + (13).to_bytes(4, "little"))
        r = self.run_from(core)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        self.check_findings("Reading assets from working directory " + inst)


if __name__ == "__main__":
    unittest.main()
