"""zorva-core-util's command line: banner, help and usage of every command,
version, command-line errors (status 255) and the console log lines."""
import os
import pty
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import UTIL, UtilTestCase  # noqa: E402

BANNER_TAIL = "   ZORVA Core Update Utility".ljust(89) + "\n" + "   v1.4.6".ljust(89) + "\n" + " " * 89 + "\n"

COMMANDS = {
    "decrypt": ("Decrypt log- and csv-files from MAVO/ZORVA", "zorva-core-util decrypt <file|files> [flags]",
                ["--privkey string", "--debug"]),
    "encrypt": ("Encrypt signature files", "zorva-core-util encrypt <file|files> [flags]",
                ["--destdir string", "--debug"]),
    "report": ("Generate an HTML report from a log file", "zorva-core-util report [flags]",
               ["--logfile string", "--logdir string", "--outfile string", "--filter string", "--debug"]),
    "upgrade": ("Upgrade program files and signature data (no config files)", "zorva-core-util upgrade [flags]",
                ["-a, --proxy string", "-n, --proxy-user string", "-p, --proxy-pass string", "--rootca strings",
                 "--insecure", "--minimal", "--http-insecure", "--ntlm", "-u, --url URL",
                 "-t, --product-type string", "--path string", "--debug"]),
    "verify": ("Verify the signature of an executable file", "zorva-core-util verify [flags]",
               ["--file string", "--dir string", "--debug"]),
    "version": ("Print the version number of ZORVA Core Util", "zorva-core-util version [flags]", []),
}


class Cli(UtilTestCase):
    def test_version_prints_only_the_version(self):
        r = self.util("version")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"1.4.6\n")
        self.assertEqual(r.stderr, b"")

    def test_root_help_lists_every_command(self):
        for args in ([], ["--help"], ["-h"], ["help"]):
            r = self.util(*args)
            self.assertEqual(r.returncode, 0, args)
            out = r.stdout.decode()
            banner, _, help_text = out.partition(BANNER_TAIL)
            self.assertEqual(len(banner.splitlines()), 6, args)  # five lines of lettering and one blank
            self.assertTrue(help_text.startswith("ZORVA Core Update Utility\n\nUsage:\n  zorva-core-util [command]\n"))
            for name, (short, _, _) in COMMANDS.items():
                self.assertIn("\n  %-11s %s\n" % (name, short), help_text)
            self.assertTrue(help_text.endswith(
                'Use "zorva-core-util [command] --help" for more information about a command.\n'))

    def test_help_of_every_command(self):
        for name, (short, use, flags) in COMMANDS.items():
            for args in ([name, "--help"], [name, "-h"], ["help", name]):
                r = self.util(*args)
                self.assertEqual(r.returncode, 0, args)
                out = r.stdout.decode()
                if args[0] == "version":  # no banner when "version" comes first
                    self.assertNotIn(BANNER_TAIL, out)
                    help_text = out
                else:
                    help_text = out.split(BANNER_TAIL, 1)[1]
                self.assertTrue(help_text.startswith(short + "\n\nUsage:\n  " + use + "\n"), help_text)
                for flag in flags + ["-h, --help"]:
                    self.assertIn(flag, help_text, (name, flag))
                self.assertNotIn("--superdebug", help_text)
                self.assertNotIn("--dev ", help_text)
        r = self.util("encrypt", "--help")
        self.assertIn("Examples:\n  mavo-util encrypt foo.txt\n  mavo-util encrypt foo.txt bar.txt baz.txt\n"
                      "  mavo-util encrypt *.txt\n", r.stdout.decode())
        r = self.util("decrypt", "--help")
        self.assertIn("Examples:\n  mavo-util decrypt --privkey /path/to/privatekey.pem scan-results.log\n",
                      r.stdout.decode())
        r = self.util("upgrade", "--help")
        self.assertIn("-u, --url URL               Download URL (default [https://", r.stdout.decode())
        self.assertIn('--path string           Application path (default ".")', r.stdout.decode())

    def test_command_line_errors_end_with_status_255(self):
        cases = [
            (["frobnicate"], 'unknown command "frobnicate" for "zorva-core-util"', None),
            (["encrpyt"], 'unknown command "encrpyt" for "zorva-core-util"\n\nDid you mean this?\n\tencrypt\n',
             None),
            (["encrypt", "--nope"], "unknown flag: --nope", "zorva-core-util encrypt <file|files> [flags]"),
            (["verify", "-x"], "unknown shorthand flag: 'x' in -x", "zorva-core-util verify [flags]"),
            (["decrypt", "--privkey"], "flag needs an argument: --privkey",
             "zorva-core-util decrypt <file|files> [flags]"),
            (["upgrade", "--url", "not a url"], 'invalid argument "not a url" for "-u, --url" flag: invalid URL',
             "zorva-core-util upgrade [flags]"),
            (["upgrade", "-t", "zorva-core-amiga"],
             'invalid argument "zorva-core-amiga" for "-t, --product-type" flag: unknown type',
             "zorva-core-util upgrade [flags]"),
        ]
        for args, error, usage in cases:
            r = self.util(*args)
            self.assertEqual(r.returncode, 255, args)
            err = r.stderr.decode()
            self.assertTrue(err.startswith("Error: " + error + "\n"), err)
            if usage:
                self.assertIn("Usage:\n  " + usage + "\n", err)
            else:
                self.assertIn("Run 'zorva-core-util --help' for usage.\n", err)
            # The error once more on its own line of standard output, after the banner.
            self.assertTrue(r.stdout.decode().startswith(" "), args)
            self.assertTrue(r.stdout.decode().endswith(error + "\n"), r.stdout)

    def test_url_twice_is_accepted(self):
        r = self.util("upgrade", "--url", "https://127.0.0.1:1/one.php", "-u", "https://127.0.0.1:2/two.php", "--help")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_report_and_upgrade_fail_clearly_until_built(self):
        # Placeholders in a build without them: an error and status 1, never a silent success.
        for name in ("report", "upgrade"):
            r = self.util(name, "--path", self.tmp) if name == "upgrade" else self.util(name)
            if b"not available in this build" not in r.stdout:
                continue  # the command is part of this build
            self.assertEqual(r.returncode, 1)
            self.assertIn("Error: the '%s' command is not available in this build" % name,
                          self.messages(r.stdout))

    def test_log_lines_are_plain_when_piped(self):
        r = self.util("encrypt", env={"TERM": "xterm-256color"})
        self.assertEqual(r.returncode, 1)
        self.assertNotIn(b"\x1b", r.stdout)
        lines = r.stdout.decode().splitlines()
        self.assertRegex(lines[-1], r"^[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d [^ A-Z]+ ZORVA_CORE_UTIL: "
                                    r"Info: No file specified to be encrypted$")

    def run_in_terminal(self, term, *args):
        """Runs the utility with a pseudo terminal as standard output."""
        master, slave = pty.openpty()
        try:
            p = subprocess.Popen([UTIL, *args], stdout=slave, stderr=slave, cwd=self.tmp,
                                 env=dict(os.environ, TERM=term))
            os.close(slave)
            data = b""
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
            p.wait(timeout=60)
            return p.returncode, data
        finally:
            os.close(master)

    def test_colours_only_on_a_terminal_that_is_not_dumb(self):
        code, out = self.run_in_terminal("xterm", "encrypt")
        self.assertEqual(code, 1)
        self.assertIn(b"\x1b[1;90;42m" + b" " * 89, out)  # the green band of the banner
        self.assertIn(b"\x1b[1;40;32mInfo:\x1b[0m No file specified to be encrypted", out)
        code, out = self.run_in_terminal("dumb", "encrypt")
        self.assertEqual(code, 1)
        self.assertNotIn(b"\x1b", out)
        code, out = self.run_in_terminal("xterm", "version")
        self.assertEqual(out.replace(b"\r\n", b"\n"), b"1.4.6\n")


if __name__ == "__main__":
    unittest.main()
