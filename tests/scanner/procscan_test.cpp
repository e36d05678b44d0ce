/*
 * Tests process scanning at three levels: the text parsers for /proc status and cmdline data, the
 * reading of processes from a directory laid out like /proc, and a full ZorvaCore scan that must
 * report a live child by the keyword in its command line. Child spawns a shell in its own process
 * group and polls ReadProcess until the new argv is visible, so the scan never sees the pre-exec
 * command line; its destructor kills the whole group. ProcScanTest loads and compiles one
 * commented keyword IOC, makes exit a no-op, turns resource control off and routes events into a
 * MemorySink before any scan runs. Autostart entries are checked through scanAutorun against files
 * in a TempDir.
 */
#include "scanner/procscan.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rulehub/rulehub.h"
#include "rulehub/yara.h"
#include "scanner/core.h"
#include "test_support.h"

extern char** environ;

namespace zorva::scanner {
namespace {

using testing::TempDir;
using testing::WithMessage;
using namespace std::string_literals;

// The Name value holds backslash escapes as raw text: the text "my\\tool\nx" must decode to one
// backslash, "tool", a real newline and "x". The "\t" left after decoding must not turn into a
// tab, so escapes are decoded in a single left-to-right pass.
constexpr const char* kStatus =
    "Name:\tmy\\\\tool\\nx\n"
    "Umask:\t0022\n"
    "State:\tS (sleeping)\n"
    "Uid:\t1000\t0\t0\t0\n"
    "Gid:\t1000\t1000\t1000\t1000\n";

TEST(ProcText, StatusFields) {
  EXPECT_EQ(ParseStatusName(kStatus), "my\\tool\nx");
  // Only the first Uid field, the real uid 1000, is taken; the other three fields on the line are
  // 0.
  EXPECT_EQ(ParseStatusUid(kStatus), 1000u);
  // A missing key gives nullopt, but an empty value gives "". "NameX:" does not match "Name", so
  // the key must end exactly at the colon.
  EXPECT_EQ(ParseStatusName("Umask:\t0022\n"), std::nullopt);
  EXPECT_EQ(ParseStatusUid("Uid:\tabc\t0\n"), std::nullopt);
  EXPECT_EQ(ParseStatusUid("Name:\tx\n"), std::nullopt);
  EXPECT_EQ(ParseStatusName("Name:\t\n"), "");
  EXPECT_EQ(ParseStatusName("NameX:\ty\nName:\tz"), "z");
}

// NUL separators become single spaces and trailing NULs are dropped. The empty argument in
// "a\0\0b\0" survives as two spaces, so only the trailing NULs are trimmed.
TEST(ProcText, CommandLinesAndNames) {
  const std::vector<std::pair<std::string, std::string>> cmdlines = {
      {"/usr/bin/python3\0-c\0print(1)\0"s, "/usr/bin/python3 -c print(1)"},
      {"nginx: worker process\0\0\0"s, "nginx: worker process"},
      {"a\0\0b\0"s, "a  b"},
      {"", ""},
  };
  for (const auto& [raw, want] : cmdlines) EXPECT_EQ(JoinCmdline(raw), want);

  // The explicit length of 41 keeps the embedded NULs, which the const char* constructor would
  // stop at.
  const std::string longArgs("/opt/x/verylongprocessname-helper\0--flag\0", 41);
  // The 15-character status name is a prefix of the basename of argv[0], so the longer basename
  // wins. A non-matching basename or an empty cmdline keeps the status name, and "short" stays
  // even though "shortened" begins with it, so a matching prefix alone does not cause the swap.
  EXPECT_EQ(ProcessName("verylongprocess", longArgs), "verylongprocessname-helper");
  EXPECT_EQ(ProcessName("verylongprocess", "/bin/other\0"s), "verylongprocess");
  EXPECT_EQ(ProcessName("verylongprocess", ""), "verylongprocess");
  EXPECT_EQ(ProcessName("short", "/bin/shortened\0"s), "short");

  // Only all-digit entries that fit in int32 survive, sorted numerically. "self", "007x", "" and
  // 99999999999 (above INT32_MAX) are dropped.
  EXPECT_EQ(ParsePidEntries({"12", "self", "1", "007x", "", "99999999999", "3"}), (std::vector<int32_t>{1, 3, 12}));

  ProcessFacts p;
  p.pid = 42;
  p.name = "sshd";
  // Fields left unset print as "-".
  EXPECT_EQ(ProcessDescription(p), "PID = 42 , NAME = sshd , CMD = - , USER = -");
}

// ListProcesses takes only numeric directory names, so "self" and "cpuinfo" are skipped. The empty
// "300" directory is still listed.
TEST(ProcTree, ReadsFixtureProcesses) {
  TempDir t;
  t.write("100/status", std::string("Name:\tbash\nUid:\t0\t0\t0\t0\n"));
  t.write("100/cmdline", "-bash\0"s);
  t.write("200/status", std::string("Name:\tkworker/0:1\nUid:\t0\t0\t0\t0\n"));
  t.write("200/cmdline", "");
  t.mkdir("300");  // nothing readable inside
  t.write("self/status", "Name:\tx\n");
  t.write("cpuinfo", "x");

  auto pids = ListProcesses(t.path());
  ASSERT_TRUE(pids.ok());
  EXPECT_EQ(pids.value(), (std::vector<int32_t>{100, 200, 300}));
  // A missing root gives an error status, not an empty list.
  EXPECT_FALSE(ListProcesses(t / "missing").ok());

  ProcessRead a = ReadProcess(100, t.path());
  EXPECT_FALSE(a.gone);
  EXPECT_TRUE(a.openError.ok());
  EXPECT_EQ(a.facts.name, "bash");
  EXPECT_EQ(a.facts.cmd, "-bash");
  EXPECT_EQ(a.facts.user, UserName(0));

  ProcessRead k = ReadProcess(200, t.path());
  EXPECT_EQ(k.facts.name, "kworker/0:1");
  // An empty cmdline file yields "-" instead of an empty string.
  EXPECT_EQ(k.facts.cmd, "-");

  // A pid directory whose files cannot be read is not reported as gone; its facts simply stay
  // empty.
  ProcessRead n = ReadProcess(300, t.path());
  EXPECT_FALSE(n.gone);
  EXPECT_EQ(ProcessDescription(n.facts), "PID = 300 , NAME = - , CMD = - , USER = -");

  // Only a missing pid directory sets gone.
  EXPECT_TRUE(ReadProcess(400, t.path()).gone);
  EXPECT_EQ(UserName(0), "root");
  EXPECT_EQ(UserName(4000000000u), "-");
}

// A child process whose command line carries a keyword IOC.
class Child {
 public:
  // For sh -c, the word after the script becomes $0, so the keyword shows up in the command line
  // without being run.
  Child() {
    const char* argv[] = {"/bin/sh", "-c", "sleep 30; true", "procscan-mimikatz", nullptr};
    // Its own process group, so that the shell's sleep ends with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // If the spawn fails, pid_ stays -1, so the polling loop, the destructor and the test's
    // ASSERT_GT all see the failure.
    if (posix_spawn(&pid_, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    // The command line is the new program's once /proc shows it.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      ProcessRead r = ReadProcess(pid_);
      if (r.facts.cmd.find("procscan-mimikatz") != std::string::npos) break;
      usleep(10000);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      // The negative pid signals the whole process group. Because setpgroup 0 made the child's pid
      // the group id, this also kills the shell's sleep.
      kill(-pid_, SIGKILL);
      // Reaping the child keeps a zombie from lingering for the rest of the test binary.
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class ProcScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.status().ok());
    // The "#" line supplies the description of the keyword below it, which the alert later carries
    // as "desc".
    core.rules.processPlainIOC("# Credential dumper\nprocscan-mimikatz\n");
    core.rules.compilePlainIOCs();
    // A no-op exit keeps any stop path inside the scan from ending the test process.
    core.exit = [](int) {};
    core.settings.norescontrol = true;
    core.sink = &sink;
  }
  yara::Library lib;
  MemorySink sink;
  ZorvaCore core;
};

TEST_F(ProcScanTest, ReportsAChildWithAKeywordButNeverItself) {
  Child child;
  ASSERT_GT(child.pid(), 0);
  std::string err;
  // This exclusion matches the child's command line. The test still expects the keyword alert plus
  // exactly one skip message, so a fixed exclusion skips only the intense check.
  core.rules.ProcExclusionsRegex = rulehub::compileRegex("sleep 30; true", &err);
  core.scanProcesses(false);

  ProcessRead facts = ReadProcess(child.pid());
  auto found = WithMessage(sink, "Malicious keyword found");
  ASSERT_EQ(found.size(), 1u);
  const auto& e = found[0];
  EXPECT_EQ(e["level"], "Alert");
  EXPECT_EQ(e["module"], "ProcessCheck");
  EXPECT_EQ(e["score"], 100);
  EXPECT_EQ(e["pid"], child.pid());
  EXPECT_EQ(e["name"], facts.facts.name);
  EXPECT_EQ(e["object"], facts.facts.name);
  // The cmd field is the joined argv, with NULs turned into spaces.
  EXPECT_EQ(e["cmd"], "/bin/sh -c sleep 30; true procscan-mimikatz");
  EXPECT_EQ(e["user"], UserName(getuid()));
  EXPECT_EQ(e["desc"], "Credential dumper");
  EXPECT_EQ(e["matched_strings"], "procscan-mimikatz");

  bool sawChild = false;
  for (auto& c : WithMessage(sink, "Checking process")) {
    // The scanner's own pid must never appear among the checked processes.
    EXPECT_NE(c["pid"], getpid());
    if (c["pid"] == child.pid()) sawChild = true;
  }
  EXPECT_TRUE(sawChild);
  const std::string skip = "Skipping intense process check due to fixed exclusion " + ProcessDescription(facts.facts);
  EXPECT_EQ(WithMessage(sink, skip).size(), 1u);
}

TEST_F(ProcScanTest, OneAutostartEntry) {
  TempDir t;
  t.write("bin/agent", "#!/bin/sh\necho hi\n");
  AutostartEntry e;
  e.Type = "service";
  e.ImagePath = t / "bin/agent";
  e.ImageName = "agent";
  e.LaunchString = "/x/agent --daemon";
  core.scanAutorun(e);
  auto info = WithMessage(sink, "Autostart entry");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["module"], "Autoruns");
  EXPECT_EQ(info[0]["type"], "service");
  EXPECT_EQ(info[0]["image_path"], t / "bin/agent");
  EXPECT_EQ(info[0]["launch_string"], "/x/agent --daemon");
  // The event carries a sha256 key whose value is empty for this script.
  EXPECT_EQ(info[0]["sha256"], "");
  EXPECT_TRUE(WithMessage(sink, "could not open image path").empty());

  // A missing image path yields exactly one error event, whose error text comes from the failed
  // open.
  e.ImagePath = t / "bin/missing";
  core.scanAutorun(e);
  auto failed = WithMessage(sink, "could not open image path");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].value("error", "").find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace zorva::scanner
