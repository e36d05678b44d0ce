"""The Debian package: built with CPack from the build folder, installed, and
used for a scan from its installation directory /opt/zorva.

As root with apt-get available and no /opt/zorva present, the package is
installed into the system with apt-get and purged afterwards; otherwise (or
with ZORVA_PACKAGE_SYSTEM_INSTALL=0) it is unpacked with dpkg-deb -x into a
temporary root. Labelled "package" in ctest (ctest -LE package skips it).
"""
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import SOURCE  # noqa: E402

BUILD = os.environ.get("ZORVA_BUILD_DIR", os.path.join(SOURCE, "build"))
PREFIX = "/opt/zorva"


def have(tool):
    return shutil.which(tool) is not None


@unittest.skipUnless(have("dpkg-deb") and have("cpack"), "dpkg-deb and cpack are needed")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zorva-pkg-")
        r = subprocess.run(["cpack", "-G", "DEB", "-B", cls.tmp, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                           capture_output=True, timeout=900, cwd=BUILD)
        if r.returncode != 0:
            raise AssertionError("cpack failed: %s %s" % (r.stdout[-2000:], r.stderr[-2000:]))
        debs = glob.glob(os.path.join(cls.tmp, "zorva_*.deb"))
        if len(debs) != 1:
            raise AssertionError("expected one package, found %s" % debs)
        cls.deb = debs[0]
        cls.system = (os.environ.get("ZORVA_PACKAGE_SYSTEM_INSTALL", "1") != "0" and os.geteuid() == 0
                      and have("apt-get") and not os.path.exists(PREFIX))
        if cls.system:
            r = subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "./" + os.path.basename(cls.deb)],
                               capture_output=True, timeout=900, cwd=cls.tmp,
                               env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
            if r.returncode != 0:
                raise AssertionError("apt-get install failed: %s" % r.stderr[-2000:])
            cls.root = "/"
        else:
            cls.root = os.path.join(cls.tmp, "root")
            subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=300)
        cls.install = os.path.join(cls.root, PREFIX.lstrip("/"))

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "system", False):
            subprocess.run(["dpkg", "--purge", "zorva"], capture_output=True, timeout=300)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_control_fields(self):
        out = subprocess.run(["dpkg-deb", "-f", self.deb, "Package", "Architecture", "Depends"],
                             capture_output=True, text=True, check=True).stdout
        self.assertIn("Package: zorva", out)
        self.assertIn("Architecture: amd64", out)
        self.assertIn("libyara", out)
        conffiles = subprocess.run(["dpkg-deb", "-I", self.deb, "conffiles"], capture_output=True, text=True,
                                   check=True).stdout.split()
        self.assertIn(PREFIX + "/config/zorva.cfg", conffiles)

    def test_layout_under_one_directory(self):
        names = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                               check=True).stdout.split("\n")
        paths = [l.split()[5] for l in names if l.strip()]  # a link line ends with "-> target"
        # Everything lives under /opt/zorva; /usr holds only links into it.
        links = {"./usr/bin/zorva-core", "./usr/bin/zorva-core-util", "./usr/share/man/man1/zorva-core.1",
                 "./usr/share/man/man1/zorva-core-util.1"}
        for p in paths:
            self.assertTrue(p.startswith("./opt/") or p == "./" or p in links or
                            p in ("./usr/", "./usr/bin/", "./usr/share/", "./usr/share/man/", "./usr/share/man/man1/"),
                            p)
        for want in ["zorva-core", "config/zorva.cfg", "config/sigma.yml", "config/directory-excludes.cfg",
                     "signature-base/iocs/filename-iocs.txt", "signature-base/misc/file-type-signatures.txt",
                     "signature-base/yara/webshells.yar", "signature-base/sigma/LICENSE.DRL-1.1.md",
                     "share/man/man1/zorva-core.1", "share/man/man1/zorva-core-util.1"]:
            self.assertIn("./opt/zorva/" + want, paths)
            self.assertTrue(os.path.exists(os.path.join(self.install, want)), want)
        self.assertTrue(os.access(os.path.join(self.install, "zorva-core"), os.X_OK))

    def test_scan_from_the_installation_directory(self):
        host = os.path.join(self.tmp, "host")
        if not os.path.exists(host):
            shutil.copytree(os.path.join(SOURCE, "demo", "host"), host, symlinks=True)
            subprocess.run([sys.executable, os.path.join(SOURCE, "demo", "plant_eicar.py"),
                            os.path.join(host, "home", "alice", "Downloads", "eicar.com")], check=True)
        log = os.path.join(self.tmp, "scan.log")
        r = subprocess.run([os.path.join(self.install, "zorva-core"), "--nodoublecheck", "-a", "FileScan",
                            "--json-file", "-p", host, "-l", log, "-o", os.path.join(self.tmp, "scan.csv")],
                           capture_output=True, timeout=600, cwd="/", env=dict(os.environ, TERM="dumb"))
        self.assertEqual(r.returncode, 0, r.stdout[-3000:])
        with open(log) as f:
            events = [json.loads(l) for l in f if l.strip()]
        msgs = [e.get("message") for e in events]
        self.assertIn("Reading assets from working directory %s" % self.install, msgs)
        self.assertNotIn("could not open ZORVA config file", msgs)
        eicar = [e for e in events if e.get("file", "").endswith("/eicar.com")]
        self.assertEqual(len(eicar), 1)
        self.assertEqual(eicar[0]["level"], "Alert")
        self.assertEqual([e for e in events if e.get("level") == "Error"], [])

    def on_path(self, *args, **kw):
        env = dict(os.environ, TERM="dumb", PATH=os.path.join(self.root, "usr", "bin") + ":/usr/bin:/bin")
        return subprocess.run(list(args), capture_output=True, timeout=600, env=env, **kw)

    def test_programs_and_manual_pages_on_the_usual_paths(self):
        r = self.on_path("zorva-core", "--version", cwd=self.tmp)
        self.assertEqual((r.returncode, r.stdout), (0, b"zorva-core 1.16.5\n"))
        r = self.on_path("zorva-core-util", "version", cwd=self.tmp)
        self.assertEqual((r.returncode, r.stdout), (0, b"1.4.6\n"))
        for prog in ("zorva-core", "zorva-core-util"):
            link = os.path.join(self.root, "usr", "bin", prog)
            self.assertTrue(os.path.islink(link))
            self.assertEqual(os.path.realpath(link), os.path.realpath(os.path.join(self.install, prog)))
        if not have("man"):
            self.skipTest("man is not installed")
        for page in ("zorva-core", "zorva-core-util"):
            if self.system:
                r = subprocess.run(["man", "-w", page], capture_output=True, text=True, timeout=60)
            else:
                r = subprocess.run(["man", "-M", os.path.join(self.root, "usr", "share", "man"), "-w", page],
                                   capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.strip().endswith("/man1/%s.1" % page), r.stdout)
        with open(os.path.join(self.install, "share", "man", "man1", "zorva-core.1")) as f:
            page = f.read()
        # The defaults name what they stand for, not the host that built the package.
        self.assertIn("<host>_zorva_<date>.log", page.replace("\\(", "(").replace("\\-", "-"))
        self.assertNotIn(socket.gethostname() + "_zorva_", page)

    def test_scan_started_from_the_path_finds_its_base(self):
        host = os.path.join(self.tmp, "host-path")
        shutil.copytree(os.path.join(SOURCE, "demo", "host"), host, symlinks=True)
        log = os.path.join(self.tmp, "path-scan.log")
        r = self.on_path("zorva-core", "--nodoublecheck", "-a", "FileScan", "-p", host, "-l", log, "--nocsv",
                         cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:])
        with open(log) as f:
            text = f.read()
        self.assertIn("Reading assets from working directory %s" % os.path.realpath(self.install), text)

    def test_packages_built_here_are_unsigned(self):
        # verify reports the missing signatures plainly (status 2).
        r = self.on_path("zorva-core-util", "verify", "--dir", self.install, cwd=self.tmp)
        self.assertEqual(r.returncode, 2, r.stdout[-2000:])

    def test_utility_beside_the_scanner(self):
        util = os.path.join(self.install, "zorva-core-util")
        self.assertTrue(os.access(util, os.X_OK))
        r = subprocess.run([util, "version"], capture_output=True, timeout=60, cwd="/")
        self.assertEqual((r.returncode, r.stdout), (0, b"1.4.6\n"))


if __name__ == "__main__":
    unittest.main()
