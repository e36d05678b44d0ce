/*
 * Checks the run-lifecycle helpers: how a span between two time points is printed, which directory
 * a program path yields, the single-instance lock file, and the watchdog that ends an over-long
 * run. The lock tests share a fixture that gives each test process its own empty temporary
 * directory with a lock path inside it. Acquire reports its result through an outcome and an error
 * string, and it returns null when it cannot take the lock. Anything that must end or block a
 * process runs in a forked child, and a pipe or waitpid makes the parent wait for the child.
 */
#include "scanner/lifecycle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace zorva::scanner {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Minutes count the whole span and seconds are rounded without a carry. So 59600 ms prints as 0m
// 60s, and 2 h 3 min 4.6 s (7384600 ms) prints as 123m 5s.
TEST(GetDuration, MinutesAreNotCarriedIntoHours) {
  // A default time point; only the difference between the two arguments is printed.
  auto t0 = std::chrono::system_clock::time_point{};
  struct Case {
    milliseconds d;
    const char* want;
  } cases[] = {
      {milliseconds(59600), "0m 60s"},
      {milliseconds(60000), "1m 0s"},
      {milliseconds((2 * 3600 + 3 * 60) * 1000 + 4600), "123m 5s"},
      {milliseconds(0), "0m 0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(getDuration(t0, t0 + c.d), c.want);
}

// A relative program path is resolved against the current directory and normalised, so
// ./bin/../zorva-core yields the current directory itself. A program at the root yields /.
TEST(GetWorkingDir, DirectoryOfProgramPath) {
  std::string cwd = fs::current_path().string();
  EXPECT_EQ(getWorkingDir("/opt/zorva/zorva-core"), "/opt/zorva");
  EXPECT_EQ(getWorkingDir("zorva-core"), cwd);
  EXPECT_EQ(getWorkingDir("./bin/../zorva-core"), cwd);
  EXPECT_EQ(getWorkingDir("/zorva-core"), "/");
}

// The directory name carries the process id and is wiped before and after each test, so leftovers
// from an earlier run cannot change an outcome.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zorva_lock_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "zorva.lock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(LockTest, TakenReleasedAndRemoved) {
  InstanceLock::Outcome out;
  std::string err;
  auto lock = InstanceLock::Acquire(path_, out, err);
  ASSERT_EQ(out, InstanceLock::Outcome::Locked) << err;
  // Masking with perms::all drops the set-id and sticky bits, so only owner read and write may
  // remain.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(lock->Release().ok());
  // Release also deletes the lock file.
  EXPECT_FALSE(fs::exists(path_));
}

// The child takes the lock and reports over the pipe. The parent reads before it tries, so it
// never races ahead of the child's Acquire.
TEST_F(LockTest, HeldByAnotherProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    InstanceLock::Outcome out;
    std::string err;
    auto lock = InstanceLock::Acquire(path_, out, err);
    char c = out == InstanceLock::Outcome::Locked ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::sleep(5);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has written; 'y' means the child holds the lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  InstanceLock::Outcome out;
  std::string err;
  EXPECT_EQ(InstanceLock::Acquire(path_, out, err), nullptr);
  EXPECT_EQ(out, InstanceLock::Outcome::HeldByOther);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The record lock dies with its process: a leftover file does not block.
  auto lock = InstanceLock::Acquire(path_, out, err);
  EXPECT_EQ(out, InstanceLock::Outcome::Locked);
  ::close(ready[0]);
  ::close(ready[1]);
}

// The lock path is a symlink to a name that does not exist. Acquire must refuse it with
// CannotCreate and must not create the target through it.
TEST_F(LockTest, PlantedSymlinkIsNotFollowed) {
  fs::path target = dir_ / "victim";
  fs::create_symlink(target, path_);
  InstanceLock::Outcome out;
  std::string err;
  EXPECT_EQ(InstanceLock::Acquire(path_, out, err), nullptr);
  EXPECT_EQ(out, InstanceLock::Outcome::CannotCreate);
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace zorva::scanner

namespace zorva::scanner {
namespace {

// The watchdog ends the whole process, so it runs in a child.
TEST(RuntimeWatchdog, EndsTheRunWithStatus4AndAClosedLog) {
  std::string log = (fs::temp_directory_path() / ("zorva_watchdog_" + std::to_string(::getpid()) + ".log")).string();
  pid_t child = ::fork();
  // The child installs a file logger, starts the watchdog and then only waits, so it can end only
  // through the watchdog. waitpid returning at all shows that the 20 ms argument, not the 3 hours,
  // set the wait.
  if (child == 0) {
    log::LoggerOptions o;
    o.logFile = log;
    o.noCsv = true;
    o.hostname = "h";
    o.hostip = "i";
    SetLogger(std::make_unique<log::Logger>(std::move(o)));
    StartRuntimeWatchdog(3, milliseconds(20));
    for (;;) ::pause();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 4 must come from a normal exit, not from a signal.
  EXPECT_EQ(WEXITSTATUS(status), 4);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both lines end in a newline, so the log was written out in full before the process exited.
  EXPECT_NE(text.find("MESSAGE: Maximum runtime has exceeded, killing ZorvaCore MAX_RUNTIME: 3\n"), std::string::npos);
  EXPECT_NE(text.find("MESSAGE: Exiting ZORVA with error code 4\n"), std::string::npos);
  fs::remove(log);
}

TEST(RuntimeWatchdog, ZeroHoursStartsNothing) {
  // Would end this test process if a watchdog were started.
  StartRuntimeWatchdog(0, milliseconds(1));
  // Negative hours start nothing either.
  StartRuntimeWatchdog(-5, milliseconds(1));
  // Waits far longer than the 1 ms given above, so a started watchdog would have ended this
  // process first.
  std::this_thread::sleep_for(milliseconds(50));
  SUCCEED();
}

}  // namespace
}  // namespace zorva::scanner
