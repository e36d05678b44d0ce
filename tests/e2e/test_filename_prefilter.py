"""File-name IOCs behind the master rule: the pre-filter never hides a file
that the IOC itself names, also for non-ASCII names and case-insensitive
IOCs with non-ASCII letters."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import CORE, SOURCE, ScanTestCase  # noqa: E402

# A plain string makes the scanner build the master rule.
IOCS = (
    "/plain-marker-tool;70\n"
    "(?i)/\u00dcMLAUT[a-z]*\\.sh$;80\n"  # (?i)/ÜMLAUT[a-z]*\.sh$
    "/caf.\\.bin$;80\n"
    "(?i)/kit-[0-9]+\\.sh$;80\n"
)

# name below the tree -> reported (True) or not (False)
CASES = {
    "\u00fcmlautabc.sh": True,        # ümlautabc.sh: Unicode case folding
    "\u00dcMLAUT.sh": True,           # the IOC's own spelling
    "caf\u00e9.bin": True,            # "." is one character of two bytes
    "\u212ait-7.sh": True,            # KELVIN SIGN folds to k
    "plain-marker-tool": True,
    "umlaut.sh": False,
    "cafe.bin.txt": False,
}


class MasterRulePrefilter(ScanTestCase):
    def setUp(self):
        super().setUp()
        inst = os.path.join(self.tmp, "inst")
        os.makedirs(os.path.join(inst, "signature-base", "iocs"))
        with open(os.path.join(inst, "signature-base", "iocs", "filename-iocs.txt"), "w", encoding="utf-8") as f:
            f.write(IOCS)
        os.makedirs(os.path.join(inst, "config"))
        shutil.copy(os.path.join(SOURCE, "config", "zorva.cfg"), os.path.join(inst, "config", "zorva.cfg"))
        self.core = os.path.join(inst, "zorva-core")
        os.symlink(CORE, self.core)
        self.tree = os.path.join(self.tmp, "tree")
        os.makedirs(self.tree)
        for name in CASES:
            with open(os.path.join(self.tree, name), "w") as f:
                f.write("x\n")

    def test_every_named_file_is_reported(self):
        r = subprocess.run([self.core, "-l", self.log, "-o", self.csv, "--nodoublecheck", "-a", "FileScan",
                            "--json-file", "--debug", "-p", self.tree],
                           capture_output=True, timeout=300, cwd=self.tmp, env=dict(os.environ, TERM="dumb"))
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        with open(self.log, encoding="utf-8") as f:
            events = [json.loads(l) for l in f if l.strip()]
        self.assertTrue(any(e.get("message", "").startswith("master filename IOC rule count: 1 strings")
                            for e in events), "no master rule was built")
        self.assertEqual([e["message"] for e in events if e.get("level") == "Error"], [])
        reported = {os.path.basename(e["file"]) for e in events
                    if e.get("module") == "Filescan" and e.get("level") in ("Notice", "Warning", "Alert")}
        for name, want in CASES.items():
            with self.subTest(name=name):
                self.assertEqual(name in reported, want)


if __name__ == "__main__":
    unittest.main()
