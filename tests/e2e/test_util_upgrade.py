"""End-to-end tests of `zorva-core-util upgrade` against real peers on
127.0.0.1: nginx over HTTPS with a test CA, squid with basic and NTLM proxy
authentication, and a misbehaving HTTP server. Packages are signed with
`openssl dgst -sha256 -sign` and the test signing key."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import upgrade_peers as peers
from zorvatest import run_peak_rss

OLD_SCANNER = b"#!/bin/sh\necho zorva 1.0\n"
NEW_SCANNER = b"#!/bin/sh\necho zorva 2.0\n"
PROXY_PASSWORD = "s3cret-Proxy-pw"
STATE = {}


def good_entries():
    return [
        ("zorva-core-linux-x64", NEW_SCANNER, 0o100755),
        ("zorva-core-linux-x64.sig", peers.sign(NEW_SCANNER), None),
        ("changes.log", b"15.12.2026 Version 2.0.0\n01.12.2026 Version 1.0.0\n", None),
        ("signatures/sigrev", b"2026/12/15\n", None),
        ("signatures/iocs/filename-iocs.txt", b"# new iocs\n", None),
        ("config/zorva.cfg", b"[defaults]\n", None),
        ("config/extra.cfg", b"fresh=1\n", None),
        ("tools/zorva-sfx-stub.bin", b"stub", None),
        ("docs/zorva_manual.pdf", b"%PDF", None),
    ]


def put(root, rel, data):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)


def corrupt_last_entry(zip_bytes, marker):
    """Flips a byte inside the stored data `marker` of an entry: its CRC no longer matches."""
    i = zip_bytes.rindex(marker)
    return zip_bytes[:i] + bytes([zip_bytes[i] ^ 0xFF]) + zip_bytes[i + 1:]


LONG_NAME = "L" * 247  # "new-" + name + ".tmp" fits a file name, "orig-" + name + ".tmp" does not


def build_www(www):
    good = peers.make_zip(good_entries())
    nosig = peers.make_zip([e for e in good_entries() if not e[0].endswith(".sig")])
    badsig = peers.make_zip([e if not e[0].endswith(".sig") else (e[0], peers.sign(OLD_SCANNER), None)
                             for e in good_entries()])
    slip = peers.make_zip(good_entries() + [("../escaped.txt", b"outside", None)])
    pack = peers.make_pack(good)
    answers = {
        "zip": good, "pack": pack, "invalid": b"Invalid product requested", "empty": b"",
        "nosig": nosig, "badsig": badsig, "slip": slip,
        "wrongkey": peers.make_pack(good, key=b"W" * 32),
        "cutpack": pack[: len(pack) // 2],
        # Faults inside the installation: a damaged entry after others were
        # extracted, a file where a directory must go, and a replaced file
        # whose rename to its "orig-" name fails after others were swapped in.
        "crc": corrupt_last_entry(peers.make_zip(good_entries() + [("zz-last.txt", b"STORED-DATA" * 50, None)],
                                                 stored=True), b"STORED-DATA"),
        "blocked": peers.make_zip(good_entries() + [("plugins/extra.txt", b"x", None)]),
        "longname": peers.make_zip(good_entries() + [(LONG_NAME, b"new long", None)]),
        # Answers that hold no archive, or an archive without a file.
        "zeropack": peers.make_pack(b""), "zeros": bytes(4096), "emptyzip": peers.make_pack(peers.make_zip([])),
        "dirzip": peers.make_zip([("docs/", b"", 0o40755)]),
        "nozip": peers.make_pack(b"these bytes are no ZIP archive"),
        # 64 MiB of zeros in about 64 KiB.
        "bomb": peers.make_zip(good_entries() + [("data/zeros.bin", bytes(64 << 20), None)]),
        # A failing installation that needed new folders, and an entry named
        # like an existing folder.
        "newdirs": peers.make_zip([e for e in good_entries() if not e[0].endswith(".sig")]
                                  + [("fresh/deep/file.txt", b"new", None)]),
        "dirtarget": peers.make_zip(good_entries() + [("signatures", b"a file named like a folder", None)]),
        # Large enough that its extraction can be interrupted.
        # Stored, not deflated: zeros would deflate past the expansion bound.
        "large": peers.make_zip(good_entries() + [("data/blob%02d.bin" % i, bytes(8 << 20), None)
                                                  for i in range(24)], stored=True),
    }
    for name, body in answers.items():
        put(www, os.path.join(name, "api/v0/update/zorva-core-linux"), body)
    put(www, "legacy.zip", good)
    # A body of 256 MiB (sparse on disk) that starts like a ZIP archive.
    huge = os.path.join(www, "huge", "api/v0/update/zorva-core-linux")
    put(www, os.path.join("huge", "api/v0/update/zorva-core-linux"), b"PK\x03\x04")
    os.truncate(huge, 256 << 20)
    return good


def setUpModule():
    d = tempfile.mkdtemp(prefix="zorva-upgrade-peers-")
    os.chmod(d, 0o755)
    STATE["dir"] = d
    try:
        ca, cert, key = peers.make_ca(d)
        STATE["ca"] = ca
        www = os.path.join(d, "www")
        good = build_www(www)
        STATE["faults"] = peers.FaultServer(good)
        downgrade = "    location /downgrade/ { return 302 %s; }" % STATE["faults"].url("/plain/x")
        STATE["nginx"] = peers.Nginx(d, www, cert, key, extra=downgrade)
        STATE["silent"] = peers.SilentServer()
        STATE["basic"] = peers.Squid(os.path.join(d, "squid-basic"), "basic", {"alice": PROXY_PASSWORD})
        STATE["ntlm"] = peers.Squid(os.path.join(d, "squid-ntlm"), "ntlm")
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    for name in ("nginx", "basic", "ntlm", "faults", "silent"):
        if name in STATE:
            STATE.pop(name).stop()
    shutil.rmtree(STATE.get("dir", ""), ignore_errors=True)


class UpgradeCase(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(peers.UTIL):
            self.fail("zorva-core-util not built at %s" % peers.UTIL)
        self.tmp = tempfile.mkdtemp(prefix="zorva-upgrade-")
        self.inst = os.path.join(self.tmp, "zorva")
        put(self.inst, "zorva-core-linux-x64", OLD_SCANNER)
        os.chmod(os.path.join(self.inst, "zorva-core-linux-x64"), 0o755)
        put(self.inst, "zorva-core-linux-x64.sig", peers.sign(OLD_SCANNER))
        put(self.inst, "changes.log", b"01.12.2026 Version 1.0.0\n")
        put(self.inst, "signatures/sigrev", b"2026/12/01\n")
        put(self.inst, "config/zorva.cfg", b"[mine]\nkept=1\n")
        self.nginx = STATE["nginx"]

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def upgrade(self, *args, env=None, timeout=120):
        e = dict(os.environ)
        e["TERM"] = "dumb"
        for k in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            e.pop(k, None)
        if env:
            e.update(env)
        p = subprocess.run([peers.UTIL, "upgrade", "--path", self.inst, *args], capture_output=True, text=True,
                           timeout=timeout, env=e, cwd=self.tmp)
        return p.returncode, p.stdout + p.stderr

    def ca(self):
        return ["--rootca", STATE["ca"]]

    def scanner(self):
        with open(os.path.join(self.inst, "zorva-core-linux-x64"), "rb") as f:
            return f.read()

    def assertUpgraded(self, rc, out):
        self.assertEqual(rc, 0, out)
        self.assertIn("Successfully upgraded from ZORVA Core 1.0.0 for Linux to ZORVA Core 2.0.0 for Linux", out)
        self.assertEqual(self.scanner(), NEW_SCANNER)
        with open(os.path.join(self.inst, "config/zorva.cfg"), "rb") as f:
            self.assertEqual(f.read(), b"[mine]\nkept=1\n")
        leftovers = [n for _, _, fs in os.walk(self.inst) for n in fs if n.endswith(".tmp")]
        self.assertEqual(leftovers, [])



class UpgradeTest(UpgradeCase):
    # --- endpoints and answers -------------------------------------------
    def test_legacy_endpoint_query_is_replaced(self):
        rc, out = self.upgrade("--url", self.nginx.url("/getcoreupdate.php?x=1"), *self.ca())
        self.assertUpgraded(rc, out)
        self.assertIn("Downloading scanner 'zorva-core-linux'", out)
        self.assertIn("downloaded package as zip", out)
        with open(self.nginx.access_log) as f:
            self.assertIn("GET /getcoreupdate.php?full=1&product=zorva-core-linux ", f.read())

    def test_api_endpoint_installs_and_keeps_cfg(self):
        # Proxy settings of the environment are not used: these point nowhere.
        dead = "http://127.0.0.1:9"
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), *self.ca(),
                               env={"https_proxy": dead, "HTTPS_PROXY": dead, "ALL_PROXY": dead, "all_proxy": dead})
        self.assertUpgraded(rc, out)
        with open(os.path.join(self.inst, "config/extra.cfg"), "rb") as f:
            self.assertEqual(f.read(), b"fresh=1\n")
        self.assertTrue(os.path.exists(os.path.join(self.inst, "tools/zorva-sfx-stub.bin")))
        self.assertIn("checking signature for %s/zorva-core-linux-x64" % self.inst, out)

    def test_encrypted_pack(self):
        rc, out = self.upgrade("--url", self.nginx.url("/pack/"), *self.ca())
        self.assertIn("downloaded encrypted package", out)
        self.assertUpgraded(rc, out)

    def test_refusals_of_the_server(self):
        cases = [
            ("/invalid/", "Error: response from server: Invalid product requested"),
            ("/empty/", "Error: could not read response body: 0 bytes received"),
            ("/missing/", "Error: could not download: error code (404)"),
            ("/missing/", "Debug: response from server: <html>"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                before = peers.tree_hashes(self.inst)
                rc, out = self.upgrade("--url", self.nginx.url(path), *self.ca(), "--debug")
                self.assertEqual(rc, 1, out)
                self.assertIn(message, out)
                self.assertIn("Download failed: No update possible with this update server", out)
                self.assertEqual(peers.tree_hashes(self.inst), before)

    # --- TLS ----------------------------------------------------------------
    def test_certificate_checks(self):
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"))
        self.assertEqual(rc, 1, out)
        self.assertIn("coud not do download: ", out)
        self.assertIn("certificate", out)
        empty = os.path.join(self.tmp, "no-certs.pem")
        with open(empty, "w") as f:
            f.write("no certificates here\n")
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), "--rootca", empty)
        self.assertEqual(rc, 1, out)
        self.assertIn("could not append server cert to certificate pool", out)
        # An unreadable file is skipped: the system roots stay, which do not
        # know the test CA.
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), "--rootca", os.path.join(self.tmp, "missing.pem"))
        self.assertEqual(rc, 1, out)
        self.assertIn("Error: could not read server cert: ", out)
        self.assertIn("certificate", out)
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), "--http-insecure")
        self.assertUpgraded(rc, out)

    # --- proxies ------------------------------------------------------------
    def test_basic_proxy(self):
        squid = STATE["basic"]
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), *self.ca(), "--proxy",
                               "http://127.0.0.1:%d" % squid.port, "-n", "alice", "-p", PROXY_PASSWORD,
                               "--debug", "--superdebug")
        self.assertUpgraded(rc, out)
        self.assertIn("Setting proxy user and pass", out)
        self.assertIn("Proxy-Authorization: [masked]", out)
        self.assertNotIn(PROXY_PASSWORD, out)
        self.assertIn("CONNECT 127.0.0.1:%d alice" % self.nginx.port, squid.log())

    def test_proxy_without_scheme_and_wrong_password(self):
        squid = STATE["basic"]
        address = "127.0.0.1:%d" % squid.port
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), *self.ca(), "--proxy", address, "-n", "alice",
                               "-p", PROXY_PASSWORD)
        self.assertIn("Warning: Proxy address is no parsable URL. Assuming that scheme is http.", out)
        self.assertUpgraded(rc, out)
        before = peers.tree_hashes(self.inst)
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), *self.ca(), "--proxy", address, "-n", "alice",
                               "-p", "wrong-pw", "--debug", "--superdebug")
        self.assertEqual(rc, 1, out)
        self.assertIn("coud not do download: ", out)
        self.assertNotIn("wrong-pw", out)
        self.assertEqual(peers.tree_hashes(self.inst), before)

    def test_ntlm_proxy_sends_domain_and_user(self):
        squid = STATE["ntlm"]
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), *self.ca(), "--proxy",
                               "http://127.0.0.1:%d" % squid.port, "--ntlm", "-n", "CORP\\operator", "-p",
                               PROXY_PASSWORD, "--debug", "--superdebug")
        self.assertUpgraded(rc, out)
        self.assertNotIn(PROXY_PASSWORD, out)
        # squid logs "DOMAIN\\user"; Debian's ntlm_fake_auth reads each name
        # of the NTLM message one byte too far, so a stray letter may follow.
        log = squid.log()
        self.assertRegex(log, r"TCP_TUNNEL/200 \d+ CONNECT 127\.0\.0\.1:%d CORP.?\\\\operator.? " % self.nginx.port)

    # --- signatures and installation -----------------------------------------
    def test_signature_problems_leave_the_installation(self):
        cases = [("/nosig/", "no signature found for %s/zorva-core-linux-x64"),
                 ("/badsig/", "invalid signature for %s/zorva-core-linux-x64"),
                 ("/slip/", "refusing archive entry '../escaped.txt'")]
        for path, message in cases:
            with self.subTest(path=path):
                before = peers.tree_hashes(self.inst)
                rc, out = self.upgrade("--url", self.nginx.url(path), "--url", self.nginx.url("/zip/"), *self.ca())
                self.assertEqual(rc, 1, out)
                self.assertIn("Error: Failed to install to %s from archive: " % self.inst, out)
                self.assertIn(message.replace("%s", self.inst), out)
                self.assertEqual(peers.tree_hashes(self.inst), before)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "escaped.txt")))
                # An installation failure is final: the second server is not asked.
                self.assertEqual(out.count("Downloading from "), 1)

    def test_install_faults_leave_the_installation(self):
        cases = [("/crc/", "could not extract archive entry: CRC error"),
                 ("/blocked/", "could not create %s/plugins: Not a directory"),
                 ("/longname/", "could not rename %s/" + LONG_NAME + " to ")]
        for path, message in cases:
            with self.subTest(path=path):
                self.tearDown()
                self.setUp()
                message = message.replace("%s", self.inst)
                put(self.inst, "plugins", b"a file, not a folder")
                put(self.inst, LONG_NAME, b"old long")
                before = peers.tree_hashes(self.inst)
                rc, out = self.upgrade("--url", self.nginx.url(path), *self.ca())
                self.assertEqual(rc, 1, out)
                self.assertIn(message, out)
                self.assertEqual(peers.tree_hashes(self.inst), before)

    def test_killed_run_leaves_only_temporaries_that_the_next_run_removes(self):
        before = peers.tree_hashes(self.inst)
        e = dict(os.environ, TERM="dumb")
        proc = subprocess.Popen([peers.UTIL, "upgrade", "--path", self.inst, "--url", self.nginx.url("/large/"),
                                 *self.ca()], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=e)
        deadline = time.time() + 60
        while time.time() < deadline and proc.poll() is None:
            if any(n.startswith("new-") for _, _, fs in os.walk(self.inst) for n in fs):
                break
            time.sleep(0.005)
        proc.kill()
        proc.wait()
        after_kill = peers.tree_hashes(self.inst)
        self.assertTrue(any(os.path.basename(r).startswith("new-") for r in after_kill), "not killed while extracting")
        for rel, digest in after_kill.items():
            name = os.path.basename(rel)
            if name.endswith(".tmp") and name.startswith(("new-", "orig-")):
                continue
            self.assertEqual(before.get(rel), digest, rel)
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), *self.ca())
        self.assertUpgraded(rc, out)

    def test_insecure_installs_without_checks(self):
        rc, out = self.upgrade("--url", self.nginx.url("/nosig/"), *self.ca(), "--insecure")
        self.assertUpgraded(rc, out)
        self.assertEqual(out.count("skipping signature verification"), 1)

    def test_minimal_skips_files(self):
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), *self.ca(), "--minimal")
        self.assertUpgraded(rc, out)
        self.assertIn("skipping file 'tools/zorva-sfx-stub.bin' due to '--minimal' flag", out)
        self.assertFalse(os.path.exists(os.path.join(self.inst, "tools/zorva-sfx-stub.bin")))
        self.assertFalse(os.path.exists(os.path.join(self.inst, "docs/zorva_manual.pdf")))

    def test_leftovers_of_a_killed_run_are_removed(self):
        put(self.inst, "new-changes.log.tmp", b"half")
        put(self.inst, "signatures/orig-sigrev.tmp", b"2026/11/01\n")
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), *self.ca())
        self.assertUpgraded(rc, out)

    def test_ambiguous_installation_asks_for_the_type(self):
        put(self.inst, "zorva-core-win-x64.exe", b"MZ")
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), *self.ca())
        self.assertEqual(rc, 1, out)
        self.assertIn("Product type could not be determined, please provide the product type as follows:", out)
        for name in ("zorva-core-win", "zorva-core-linux", "zorva-core-osx"):
            self.assertIn("# zorva-core-util upgrade -t %s" % name, out)
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), *self.ca(), "-t", "zorva-core-linux")
        self.assertEqual(rc, 0, out)
        # The guess still fails, so neither version is known.
        self.assertIn("Successfully upgraded ZORVA Core ? for Linux", out)
        self.assertEqual(self.scanner(), NEW_SCANNER)

    # --- broken downloads: the next server is tried --------------------------
    def test_broken_downloads_fall_through_to_the_next_server(self):
        faults = STATE["faults"]
        cases = [
            (faults.url("/truncated/"), "bytes of update pack via HTTP: transfer closed with"),
            (faults.url("/stall/"), "Read 100 bytes of update pack via HTTP: Operation too slow"),
            (self.nginx.url("/wrongkey/"), "Could not parse ZIP file: "),
            (self.nginx.url("/cutpack/"), "of update pack via HTTP: unexpected EOF"),
        ]
        for url, message in cases:
            with self.subTest(url=url):
                self.tearDown()
                self.setUp()
                rc, out = self.upgrade("--url", url, "--url", self.nginx.url("/zip/"), *self.ca(),
                                       env={"ZORVA_UPGRADE_STALL_SECONDS": "2"})
                self.assertIn(message, out)
                self.assertEqual(out.count("Downloading from "), 2, out)
                self.assertUpgraded(rc, out)


class UpgradeBoundsTest(UpgradeCase):
    """What a hostile or broken server or package may make the updater do."""

    def test_answers_without_an_archive_try_the_next_server(self):
        cases = [("/zeropack/", "the package holds no ZIP archive"),
                 ("/zeros/", "the package holds no ZIP archive"),
                 ("/emptyzip/", "the archive holds no file"),
                 ("/dirzip/", "the archive holds no file"),
                 ("/nozip/", "Could not parse ZIP file: ")]
        for path, message in cases:
            with self.subTest(path=path):
                self.tearDown()
                self.setUp()
                rc, out = self.upgrade("--url", self.nginx.url(path), "--url", self.nginx.url("/zip/"), *self.ca())
                self.assertIn("Could not parse ZIP file: ", out)
                self.assertIn(message, out)
                self.assertEqual(out.count("Downloading from "), 2, out)
                self.assertUpgraded(rc, out)

    def test_zip_bomb_is_refused_before_anything_is_written(self):
        before, dirs = peers.tree_hashes(self.inst), peers.tree_dirs(self.inst)
        rc, out = self.upgrade("--url", self.nginx.url("/bomb/"), *self.ca())
        self.assertEqual(rc, 1, out)
        self.assertIn("Error: Failed to install to %s from archive: archive entry 'data/zeros.bin' expands" % self.inst,
                      out)
        self.assertEqual(peers.tree_hashes(self.inst), before)
        self.assertEqual(peers.tree_dirs(self.inst), dirs)

    def test_download_goes_to_disk_not_memory(self):
        e = dict(os.environ, TERM="dumb")
        rc, out, peak = run_peak_rss([peers.UTIL, "upgrade", "--path", self.inst, "--url", self.nginx.url("/huge/"),
                                      "--url", self.nginx.url("/zip/"), *self.ca()], env=e)
        out = out.decode()
        self.assertIn("Could not parse ZIP file: ", out)
        self.assertUpgraded(rc, out)
        self.assertLess(peak, 96 * 1024, "peak resident KiB")
        self.assertEqual([n for n in os.listdir(self.inst) if n.startswith(".zorva-download")], [])

    def test_download_size_and_time_limits(self):
        faults = STATE["faults"]
        cases = [(self.nginx.url("/large/"), {"ZORVA_UPGRADE_MAX_DOWNLOAD_BYTES": "100000"},
                  "bytes of update pack via HTTP: the package is larger than 100000 bytes"),
                 (faults.url("/drip/"), {"ZORVA_UPGRADE_DOWNLOAD_SECONDS": "3"},
                  "bytes of update pack via HTTP: Operation timed out after")]
        for url, env, message in cases:
            with self.subTest(url=url):
                self.tearDown()
                self.setUp()
                started = time.time()
                rc, out = self.upgrade("--url", url, "--url", self.nginx.url("/zip/"), *self.ca(), env=env,
                                       timeout=60)
                self.assertLess(time.time() - started, 30)
                self.assertIn(message, out)
                self.assertEqual(out.count("Downloading from "), 2, out)
                self.assertUpgraded(rc, out)

    def test_kill_between_the_two_renames_is_repaired_by_the_next_run(self):
        # The second rename of the commit (the new scanner into place) is
        # where the process dies: the scanner is then only "orig-...tmp".
        e = dict(os.environ, TERM="dumb")
        inject = "inject=rename,renameat,renameat2:error=EIO:signal=SIGKILL:when=2"
        p = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e", inject,
                            peers.UTIL, "upgrade", "--path", self.inst, "--url", self.nginx.url("/zip/"), *self.ca()],
                           capture_output=True, env=e, timeout=120)
        self.assertNotEqual(p.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.inst, "zorva-core-linux-x64")))
        self.assertTrue(os.path.exists(os.path.join(self.inst, "orig-zorva-core-linux-x64.tmp")))
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), *self.ca())
        self.assertIn("Restored %s/zorva-core-linux-x64 from an interrupted upgrade" % self.inst, out)
        self.assertIn("Repaired the installation after an interrupted upgrade", out)
        self.assertUpgraded(rc, out)

    def test_tls_handshake_time_out(self):
        started = time.time()
        rc, out = self.upgrade("--url", STATE["silent"].url("/"), *self.ca(), timeout=90)
        elapsed = time.time() - started
        self.assertEqual(rc, 1, out)
        self.assertIn("coud not do download: TLS handshake timeout", out)
        self.assertGreater(elapsed, 9)
        self.assertLess(elapsed, 20)

    def test_redirect_from_https_to_http_is_refused(self):
        faults = STATE["faults"]
        del faults.paths[:]
        rc, out = self.upgrade("--url", self.nginx.url("/downgrade/"), "--url", self.nginx.url("/zip/"), *self.ca())
        self.assertIn("refusing the redirect from https to plain http (%s)" % faults.url("/plain/x"), out)
        self.assertEqual(out.count("Downloading from "), 2, out)
        self.assertUpgraded(rc, out)
        self.assertEqual(faults.paths, [])

    def test_password_in_the_url_is_masked(self):
        url = self.nginx.url("/zip/").replace("https://", "https://updater:Url-s3cret@")
        rc, out = self.upgrade("--url", url, *self.ca(), "--debug", "--superdebug")
        self.assertUpgraded(rc, out)
        self.assertNotIn("Url-s3cret", out)
        self.assertIn("Downloading from https://updater:[masked]@127.0.0.1:%d/zip/..." % self.nginx.port, out)

    def test_rollback_removes_new_folders_and_refuses_folder_targets(self):
        cases = [("/newdirs/", "no signature found for %s/zorva-core-linux-x64"),
                 ("/dirtarget/", "archive entry 'signatures' would replace the folder %s/signatures")]
        for path, message in cases:
            with self.subTest(path=path):
                before, dirs = peers.tree_hashes(self.inst), peers.tree_dirs(self.inst)
                rc, out = self.upgrade("--url", self.nginx.url(path), *self.ca())
                self.assertEqual(rc, 1, out)
                self.assertIn("Error: Failed to install to %s from archive: " % self.inst, out)
                self.assertIn(message.replace("%s", self.inst), out)
                self.assertEqual(peers.tree_hashes(self.inst), before)
                self.assertEqual(peers.tree_dirs(self.inst), dirs)

    def test_ntlm_user_with_two_backslashes_has_no_domain(self):
        squid = STATE["ntlm"]
        rc, out = self.upgrade("--url", self.nginx.url("/zip/"), *self.ca(), "--proxy",
                               "http://127.0.0.1:%d" % squid.port, "--ntlm", "-n", "A\\B\\op2", "-p",
                               PROXY_PASSWORD)
        self.assertUpgraded(rc, out)
        log = squid.log()
        # The whole text is the user, the domain is empty: squid logs
        # "\\A\\B\\op2" (see above for the stray letters).
        self.assertRegex(log, r"(?i)TCP_TUNNEL/200 \d+ CONNECT 127\.0\.0\.1:%d \S?\\\\a\\\\b\\\\op2" % self.nginx.port)


if __name__ == "__main__":
    unittest.main()
