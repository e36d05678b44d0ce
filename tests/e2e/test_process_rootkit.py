"""Process facts and rootkit checks of a whole run against real processes
started by the test: a deleted copy of sleep, a program run from a memfd, a
sleep with LD_PRELOAD, a shell whose standard input is a socket, a process
holding a keyword in its memory only (found with --procmem), and a clean
process."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from zorvatest import CORE, SOURCE, ScanTestCase  # noqa: E402

MEMORY_KEYWORD = "zk-e2e-mem-marker-5521"
KEYWORDS = "# Memory marker\n%s\n" % MEMORY_KEYWORD
FINDINGS = ("Notice", "Warning", "Alert")
# A rule for the deleted program's file: it is read through /proc/PID/exe
# and reported under its old path.
PROGRAM_RULE = """
rule DeletedProgramCopy {
  meta:
    score = 70
    description = "Program copy of the test"
  condition:
    uint32(0) == 0x464c457f and filename == "sleepcopy"
}
"""

MEMFD_HELPER = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
int main(int argc, char** argv) {
  (void)argc;
  int in = open(argv[1], O_RDONLY);
  int mem = memfd_create("e2e-helper", 0);
  char buf[65536];
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0) {
    if (write(mem, buf, (size_t)n) != n) return 2;
  }
  close(in);
  char* args[] = {"sleep", "60", 0};
  fexecve(mem, args, (char*[]){0});
  return 1;
}
"""


def wait_until(predicate, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def exe_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return ""


class ProcessRun(ScanTestCase):
    def setUp(self):
        super().setUp()
        inst = os.path.join(self.tmp, "inst")
        self.core = os.path.join(inst, "zorva-core")
        for sub in ("iocs", "yara", "misc"):
            os.makedirs(os.path.join(inst, "signature-base", sub))
        with open(os.path.join(inst, "signature-base", "yara", "programs.yar"), "w") as f:
            f.write(PROGRAM_RULE)
        with open(os.path.join(inst, "signature-base", "misc", "file-type-signatures.txt"), "w") as f:
            f.write("7f 45 4c 46;ELF\n")
        os.makedirs(os.path.join(inst, "config"))
        os.symlink(CORE, self.core)
        shutil.copy(os.path.join(SOURCE, "config", "zorva.cfg"), os.path.join(inst, "config", "zorva.cfg"))
        with open(os.path.join(inst, "signature-base", "iocs", "keywords.txt"), "w") as f:
            f.write(KEYWORDS)
        self.children = []

    def tearDown(self):
        for child in self.children:
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            child.wait()
        super().tearDown()

    def start(self, args, **kw):
        child = subprocess.Popen(args, start_new_session=True, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, **kw)
        self.children.append(child)
        return child

    def build(self, name, source, *flags):
        src = os.path.join(self.tmp, name + ".c")
        with open(src, "w") as f:
            f.write(source)
        out = os.path.join(self.tmp, name)
        subprocess.run(["cc", "-O0", "-o", out, src, *flags], check=True, capture_output=True)
        return out

    def run_scan(self, *args):
        r = subprocess.run([self.core, "-l", self.log, "--nocsv", "--nodoublecheck", "--json-file", *args],
                           capture_output=True, timeout=300, env=dict(os.environ, TERM="dumb"), cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr)
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    @staticmethod
    def findings_of(events, pid):
        return [e for e in events if e.get("pid") == pid and e.get("level") in FINDINGS]

    def by_check(self, events, pid):
        return {e["check"]: e for e in self.findings_of(events, pid) if "check" in e}

    def test_running_implants_are_reported_and_a_clean_process_is_not(self):
        # A copy of sleep, started and then deleted.
        copy = os.path.join(self.tmp, "bin", "sleepcopy")
        os.makedirs(os.path.dirname(copy))
        shutil.copy("/bin/sleep", copy)
        deleted = self.start([copy, "60"])
        self.assertTrue(wait_until(lambda: exe_of(deleted.pid) == copy))
        os.remove(copy)
        # A program run from memory.
        helper = self.build("memfd-helper", MEMFD_HELPER)
        memfd = self.start([helper, "/bin/sleep"])
        self.assertTrue(wait_until(lambda: exe_of(memfd.pid).startswith("/memfd:e2e-helper")))
        # sleep with an empty library forced in.
        empty = self.build("libempty.so", "int zorva_e2e_empty;\n", "-shared", "-fPIC")
        preload = self.start(["/bin/sleep", "60"], env={"PATH": "/usr/bin:/bin", "LD_PRELOAD": empty})
        # A shell whose standard input is a connection to a local listener.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        client = socket.create_connection(listener.getsockname())
        accepted, _ = listener.accept()
        shell = self.start(["/bin/sh", "-c", "sleep 60; true"], stdin=client.fileno())
        client.close()
        # A clean process.
        clean = self.start(["/bin/sleep", "60"], env={"PATH": "/usr/bin:/bin"})
        self.assertTrue(wait_until(lambda: exe_of(shell.pid) != "" and exe_of(preload.pid) != ""))
        try:
            events = self.run_scan("-a", "ProcessScan")
        finally:
            accepted.close()
            listener.close()

        found = self.by_check(events, deleted.pid)
        self.assertIn("deleted_executable", found, self.findings_of(events, deleted.pid))
        e = found["deleted_executable"]
        self.assertEqual((e["level"], e["module"], e["score"]), ("Warning", "ProcessCheck", 75))
        self.assertEqual(e["message"], "Suspicious process found")
        self.assertEqual(e["exe"], copy)
        self.assertEqual(e["matched_strings"], copy)
        with open("/bin/sleep", "rb") as f:
            import hashlib
            self.assertEqual(e["sha256"], hashlib.sha256(f.read()).hexdigest())
        self.assertIn("temporary_executable", found)
        # The deleted file itself went through the file scan, once.
        files = [e for e in events if e.get("module") == "Filescan" and e.get("file") == copy]
        self.assertEqual(len(files), 1, [e for e in events if e.get("module") == "Filescan"])
        self.assertEqual((files[0]["level"], files[0]["score"]), ("Warning", 70))
        self.assertEqual(files[0]["reason_1"], "YARA rule DeletedProgramCopy / Program copy of the test")
        self.assertEqual(files[0]["sha256"], e["sha256"])

        found = self.by_check(events, memfd.pid)
        self.assertEqual(list(found), ["memory_executable"], self.findings_of(events, memfd.pid))
        self.assertEqual((found["memory_executable"]["level"], found["memory_executable"]["score"]), ("Alert", 80))
        self.assertTrue(found["memory_executable"]["exe"].startswith("/memfd:e2e-helper"))

        found = self.by_check(events, preload.pid)
        self.assertEqual(list(found), ["ld_preload"], self.findings_of(events, preload.pid))
        self.assertEqual(found["ld_preload"]["matched_strings"], empty)
        self.assertEqual(found["ld_preload"]["score"], 70)

        found = self.by_check(events, shell.pid)
        self.assertEqual(list(found), ["network_shell"], self.findings_of(events, shell.pid))
        self.assertEqual(found["network_shell"]["score"], 85)
        self.assertRegex(found["network_shell"]["matched_strings"], r"^stdin: tcp 127\.0\.0\.1:\d+ -> 127\.0\.0\.1:\d+$")

        self.assertEqual(self.findings_of(events, clean.pid), [])
        checked = [e for e in events if e.get("message") == "Checking process" and e.get("pid") == clean.pid]
        self.assertEqual(len(checked), 1)

    def test_keyword_in_process_memory_only_with_procmem(self):
        # The keyword is joined at run time: it is in no command line or file.
        half = len(MEMORY_KEYWORD) // 2
        code = "import time; a = %r; b = %r; k = ''.join([a, b]); time.sleep(60)" % (
            MEMORY_KEYWORD[:half], MEMORY_KEYWORD[half:])
        child = self.start([sys.executable, "-c", code])
        time.sleep(0.5)
        events = self.run_scan("-a", "ProcessScan", "--procmem")
        hits = [e for e in self.findings_of(events, child.pid) if e.get("check") == "memory_keyword"]
        self.assertEqual(len(hits), 1, self.findings_of(events, child.pid))
        e = hits[0]
        self.assertEqual((e["level"], e["module"], e["score"]), ("Alert", "ProcessCheck", 100))
        self.assertEqual(e["message"], "Malicious keyword in process memory found")
        self.assertEqual(e["matched_strings"], MEMORY_KEYWORD)
        self.assertEqual(e["desc"], "Memory marker")
        self.assertRegex(e["address"], r"^0x[0-9a-f]+$")

        events = self.run_scan("-a", "ProcessScan")
        self.assertFalse([e for e in events if e.get("check") in ("memory_keyword", "memory_yara")])
        events = self.run_scan("-a", "ProcessScan", "--procmem", "--soft")
        self.assertFalse([e for e in events if e.get("check") in ("memory_keyword", "memory_yara")])
        self.assertIn("Process memory scan skipped in soft mode", [e["message"] for e in events])

    def test_rootkit_checks_report_what_they_saw(self):
        events = self.run_scan("-a", "Rootkit")
        infos = [e["message"] for e in events if e.get("module") == "Rootkit" and e["level"] == "Info"]
        self.assertEqual(infos, ["Checked for hidden processes", "Checked kernel modules",
                                 "Checked /etc/ld.so.preload", "Checked network interfaces",
                                 "Checked packet and raw sockets", "Checked socket owners"])
        hidden = [e for e in events if e.get("message") == "Checked for hidden processes"][0]
        self.assertEqual(hidden["hidden"], "0")
        self.assertGreater(int(hidden["processes"]), 1)
        # A listener of this test is held by a visible process: never unowned.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        try:
            events = self.run_scan("-a", "Rootkit")
        finally:
            port = listener.getsockname()[1]
            listener.close()
        unowned = [e for e in events if e.get("check") == "unowned_socket"]
        self.assertFalse([e for e in unowned if ":%d " % port in e["object"]], unowned)


if __name__ == "__main__":
    unittest.main()
