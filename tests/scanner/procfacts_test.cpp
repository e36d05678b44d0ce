/*
 * Checks how one process is judged. JudgeProcess turns facts from a ProcessImage into named checks
 * scored from process_scores: its executable, loader environment, deleted libraries,
 * standard-stream sockets and names. ReadProcessImage fills that image from a /proc-style tree,
 * here a fake one built as files and symbolic links under a temporary directory. Most cases build
 * an image by hand so that one rule is hit at a time.
 */
#include "scanner/procfacts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zorva::scanner {
namespace {

using testing::TempDir;
using namespace std::string_literals;
namespace ps = process_scores;

std::vector<std::pair<std::string, int32_t>> checks(const ProcessImage& p) {
  std::vector<std::pair<std::string, int32_t>> out;
  // Keeps JudgeProcess's order, so every expectation below also fixes the order of findings.
  for (const ProcessFinding& f : JudgeProcess(p)) out.emplace_back(f.check, f.score);
  return out;
}

// A regular, executable file with only device, inode and link count set; the cases vary the inode
// and link count to tell the running file from the one now at its path.
struct stat fileStat(dev_t dev, ino_t ino, nlink_t links = 1) {
  struct stat st {};
  st.st_dev = dev;
  st.st_ino = ino;
  st.st_nlink = links;
  st.st_mode = S_IFREG | 0755;
  return st;
}

// The running file is always device 1, inode 10, with link count 0 exactly when the link text
// carries the deleted mark. pathFile is not set here; each case adds it or pathMissing.
ProcessImage withExe(const std::string& link) {
  ProcessImage p;
  p.pid = 100;
  p.statusName = "prog";
  p.exe = ParseExeLink(link);
  p.exeFile = fileStat(1, 10, p.exe->deletedMark ? 0 : 1);
  return p;
}

NetSocket tcpTo(uint16_t port) {
  NetSocket s;
  s.proto = "tcp";
  s.localAddress = s.remoteAddress = "127.0.0.1";
  s.localPort = 40000;
  s.remotePort = port;
  s.state = kTcpEstablished;
  s.inode = 7;
  return s;
}

using Expect = std::vector<std::pair<std::string, int32_t>>;

// Running file 1/10 with the same file at its path: nothing to report.
TEST(ProcessJudge, ExecutableFacts) {
  ProcessImage clean = withExe("/usr/bin/sleep");
  clean.pathFile = fileStat(1, 10);
  EXPECT_EQ(checks(clean), Expect{});

  // Deleted and nothing at its path.
  ProcessImage deleted = withExe("/usr/local/bin/implant (deleted)");
  deleted.pathMissing = true;
  EXPECT_EQ(checks(deleted), (Expect{{"deleted_executable", ps::kDeletedExecutable}}));

  // Deleted, and a new file (inode 11) now at the path.
  ProcessImage updated = withExe("/usr/sbin/sshd (deleted)");
  updated.pathFile = fileStat(1, 11);
  EXPECT_EQ(checks(updated), (Expect{{"replaced_executable", ps::kReplacedExecutable}}));

  // Not marked deleted, yet the path holds another inode (12).
  ProcessImage swapped = withExe("/usr/sbin/cron");
  swapped.pathFile = fileStat(1, 12);
  EXPECT_EQ(checks(swapped), (Expect{{"swapped_executable", ps::kSwappedExecutable}}));

  // A file really named "... (deleted)" that still has its link is not deleted.
  ProcessImage named = withExe("/opt/x (deleted)");
  // Link count 1 outweighs the mark in the link text.
  named.exeFile = fileStat(1, 10, 1);
  named.pathMissing = true;
  EXPECT_EQ(checks(named), Expect{});

  // A memfd gets memory_executable alone, with no path facts needed.
  ProcessImage memfd = withExe("/memfd:payload (deleted)");
  EXPECT_EQ(checks(memfd), (Expect{{"memory_executable", ps::kMemoryExecutable}}));

  ProcessImage tmp = withExe("/tmp/.x/sleep (deleted)");
  tmp.pathMissing = true;
  // Deleted from /tmp scores twice, the deleted finding first.
  EXPECT_EQ(checks(tmp), (Expect{{"deleted_executable", ps::kDeletedExecutable},
                                 {"temporary_executable", ps::kTemporaryExecutable}}));
  ProcessImage hidden = withExe("/home/u/.local/share/.x/agent");
  EXPECT_EQ(checks(hidden), (Expect{{"hidden_executable", ps::kHiddenExecutable}}));
  // Findings on the program file carry aboutExecutable.
  EXPECT_TRUE(JudgeProcess(hidden).front().aboutExecutable);
}

TEST(ProcessJudge, LoaderFacts) {
  ProcessImage p = withExe("/usr/bin/sleep");
  p.ldPreload = "/home/u/libhook.so";
  p.ldLibraryPath = "/opt/app/lib";
  p.deletedLibraries = {"/usr/lib/x86_64-linux-gnu/libc.so.6"};
  EXPECT_EQ(checks(p), (Expect{{"ld_preload", ps::kLdPreload},
                              {"ld_library_path", ps::kLdLibraryPath},
                              {"deleted_library", ps::kDeletedLibrary}}));
  // An empty component, a relative path, /tmp and a hidden directory each make LD_LIBRARY_PATH
  // odd.
  const std::vector<std::string> odd = {"/opt/lib::/usr/lib", "lib", "/tmp/l", "/opt/.l"};
  for (const std::string& value : odd) {
    ProcessImage q = withExe("/usr/bin/sleep");
    q.ldLibraryPath = value;
    EXPECT_EQ(checks(q), (Expect{{"ld_library_path", ps::kLdLibraryPathOdd}})) << value;
  }
  ProcessImage empty = withExe("/usr/bin/sleep");
  // Whitespace-only LD_PRELOAD and empty LD_LIBRARY_PATH count as unset.
  empty.ldPreload = " ";
  empty.ldLibraryPath = "";
  EXPECT_EQ(checks(empty), Expect{});

  ProcessImage many = withExe("/usr/bin/sleep");
  // Seven ordinary deleted libraries, then one in /dev/shm.
  for (int i = 0; i < 7; ++i) many.deletedLibraries.push_back("/usr/lib/l" + std::to_string(i) + ".so");
  many.deletedLibraries.push_back("/dev/shm/x.so");
  auto found = JudgeProcess(many);
  // Eight libraries give a single finding: five are listed and "(and 3 more)" counts the rest.
  // With a /dev/shm path among them the score is kDeletedOddLibrary, unlike the plain
  // kDeletedLibrary above.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].score, ps::kDeletedOddLibrary);
  EXPECT_EQ(found[0].matched,
            "/usr/lib/l0.so, /usr/lib/l1.so, /usr/lib/l2.so, /usr/lib/l3.so, /usr/lib/l4.so (and 3 more)");
}

TEST(ProcessJudge, NetworkShellsAndKernelThreadNames) {
  ProcessImage sh = withExe("/usr/bin/dash");
  sh.statusName = "sh";
  sh.stdioNet[0] = tcpTo(4444);
  auto found = JudgeProcess(sh);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].check, "network_shell");
  EXPECT_EQ(found[0].score, ps::kNetworkShell);
  // matched names the stream, then the protocol and both endpoints.
  EXPECT_EQ(found[0].matched, "stdin: tcp 127.0.0.1:40000 -> 127.0.0.1:4444");

  ProcessImage logging = withExe("/usr/bin/python3.11");
  logging.stdioNet[2] = tcpTo(514);  // standard error alone
  EXPECT_EQ(checks(logging), Expect{});
  ProcessImage server = withExe("/usr/sbin/nginx");
  server.stdioNet[0] = tcpTo(80);  // not a shell
  EXPECT_EQ(checks(server), Expect{});

  // A kernel-thread name in brackets on a program in a hidden directory; stat is present but
  // empty.
  ProcessImage mimic = withExe("/var/lib/.x/kw");
  mimic.argv0 = "[kworker/0:1]";
  mimic.stat = StatFields{};
  EXPECT_EQ(checks(mimic), (Expect{{"hidden_executable", ps::kHiddenExecutable},
                                  {"kernel_thread_mimic", ps::kKernelThreadMimic}}));
  // The status name alone, on a process with a program file, is enough.
  ProcessImage renamed = withExe("/usr/bin/x");
  renamed.statusName = "kworker/u8:2";
  renamed.argv0 = "/usr/bin/x";
  EXPECT_EQ(checks(renamed), (Expect{{"kernel_thread_mimic", ps::kKernelThreadMimic}}));
  ProcessImage kthread;  // no program file
  kthread.statusName = "kworker/0:1";
  EXPECT_EQ(checks(kthread), Expect{});
  // The program "[" has a bracket name, but "[" alone is not a kernel-thread name.
  ProcessImage testProgram = withExe("/usr/bin/[");
  testProgram.argv0 = "[";
  EXPECT_EQ(checks(testProgram), Expect{});

  // A login shell's leading dash, a full path, version suffixes and upper case are all accepted;
  // "bashful" is a different name.
  for (const char* yes : {"bash", "-bash", "/bin/sh", "python3.11", "perl5.36", "nc", "busybox", "PHP8"}) {
    EXPECT_TRUE(IsShellOrInterpreter(yes)) << yes;
  }
  for (const char* no : {"sshd", "nginx", "bashful", "", "systemd"}) EXPECT_FALSE(IsShellOrInterpreter(no)) << no;
  // Worker names need their slash part, brackets are allowed, and kthreadd must match exactly.
  for (const char* yes : {"kworker/0:1", "[ksoftirqd/3]", "kthreadd", "[rcu_sched]"}) {
    EXPECT_TRUE(LooksLikeKernelThread(yes)) << yes;
  }
  for (const char* no : {"kworker", "worker/1", "sshd", "[", "kthreadd2"}) EXPECT_FALSE(LooksLikeKernelThread(no)) << no;
}

// A fake /proc entry: the links a process directory holds, as symbolic links.
void link(const TempDir& t, const std::string& target, const std::string& rel) {
  // create_symlink makes no parent directories, so they are made first.
  std::filesystem::create_directories(std::filesystem::path(t / rel).parent_path());
  std::filesystem::create_symlink(target, t / rel);
}

TEST(ProcessImageRead, FixtureProcessTree) {
  TempDir t;
  t.write("proc/100/status", "Name:\tsh\nTgid:\t100\nUid:\t0\t0\t0\t0\n");
  // The 22nd field, 77, is the start time asserted below.
  t.write("proc/100/stat", "100 (sh) S 1 100 100 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 77 0 0 0\n");
  // The s suffix keeps the NULs that separate arguments; argv0 is the first one.
  t.write("proc/100/cmdline", "sh\0-i\0"s);
  // Only LD_PRELOAD is set, so ldLibraryPath stays nullopt.
  t.write("proc/100/environ", "PATH=/bin\0LD_PRELOAD=/tmp/hook.so\0"s);
  // The deleted program itself is not a library. libgone is mapped twice but listed once, and libc
  // is not deleted.
  t.write("proc/100/maps",
          "00400000-00401000 r-xp 00000000 08:01 5 /tmp/x/sh (deleted)\n"
          "7f0000000000-7f0000001000 r-xp 00000000 08:01 6 /opt/lib/libgone.so (deleted)\n"
          "7f0000001000-7f0000002000 r-xp 00000000 08:01 6 /opt/lib/libgone.so (deleted)\n"
          "7f0000002000-7f0000003000 r-xp 00000000 08:01 7 /usr/lib/libc.so.6\n");
  // The remote port field, hex 115C, is 4444, and inode 40123 matches the stdin link below.
  t.write("proc/100/net/tcp",
          "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
          "   1: 0100007F:9C40 0100007F:115C 01 00000000:00000000 00:00000000 00000000     0        0 40123 1 0\n");
  link(t, "/tmp/x/sh (deleted)", "proc/100/exe");
  // Standard input is the socket above; standard output is a terminal, so stdioNet[1] stays empty.
  link(t, "socket:[40123]", "proc/100/fd/0");
  link(t, "/dev/pts/1", "proc/100/fd/1");
  link(t, "net:[4026531840]", "proc/100/ns/net");
  t.mkdir("rootfs");
  // The process root is an empty tree, so /tmp/x/sh is looked up there and found missing.
  link(t, t / "rootfs", "proc/100/root");

  NetTables nets(t / "proc");
  ProcessImage p = ReadProcessImage(100, t / "proc", nets);
  EXPECT_EQ(p.statusName, "sh");
  EXPECT_EQ(p.argv0, "sh");
  ASSERT_TRUE(p.stat);
  EXPECT_EQ(p.stat->startTime, 77u);
  ASSERT_TRUE(p.exe);
  EXPECT_EQ(p.exe->path, "/tmp/x/sh");
  EXPECT_TRUE(p.exe->deletedMark);
  EXPECT_TRUE(p.pathMissing);
  EXPECT_EQ(p.ldPreload, "/tmp/hook.so");
  EXPECT_EQ(p.ldLibraryPath, std::nullopt);
  EXPECT_EQ(p.deletedLibraries, (std::vector<std::string>{"/opt/lib/libgone.so"}));
  ASSERT_TRUE(p.stdioNet[0]);
  EXPECT_EQ(p.stdioNet[0]->remotePort, 4444);
  EXPECT_FALSE(p.stdioNet[1]);
  // Findings about the executable come first, then loader, libraries and network.
  EXPECT_EQ(checks(p), (Expect{{"deleted_executable", ps::kDeletedExecutable},
                              {"temporary_executable", ps::kTemporaryExecutable},
                              {"ld_preload", ps::kLdPreload},
                              {"deleted_library", ps::kDeletedLibrary},
                              {"network_shell", ps::kNetworkShell}}));

  // A process that is gone leaves an empty image and no findings.
  ProcessImage gone = ReadProcessImage(999, t / "proc", nets);
  // Nothing is read for pid 999, so exe stays empty.
  EXPECT_FALSE(gone.exe);
  EXPECT_EQ(checks(gone), Expect{});
}

TEST(ProcessImageRead, ReplacedExecutableThroughTheProcessRoot) {
  TempDir t;
  // The process's root is a tree of its own (a container): its file at the
  // executable's path is a new one, the running one is deleted.
  t.write("ctr/usr/sbin/daemon", "new");
  link(t, "/usr/sbin/daemon (deleted)", "proc/5/exe");
  link(t, t / "ctr", "proc/5/root");
  NetTables nets(t / "proc");
  ProcessImage p = ReadProcessImage(5, t / "proc", nets);
  // The path is looked up under proc/5/root, that is ctr/usr/sbin/daemon, not on the host.
  ASSERT_TRUE(p.pathFile);
  EXPECT_EQ(checks(p), (Expect{{"replaced_executable", ps::kReplacedExecutable}}));
}

}  // namespace
}  // namespace zorva::scanner
