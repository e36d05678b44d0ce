/*
 * Tests WriteFile, which puts content at a path under Publish::Replace or Publish::NoReplace. It
 * returns a WriteOutcome holding the status, the failing Step, the errno and, for NoReplace,
 * whether the target already existed. The fixture gives each test a fresh temporary directory and
 * lists its entries, so each test can check that no temporary file is left beside the target.
 */
#include "common/safefile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <fstream>
#include <string>
#include <vector>

namespace zorva::safefile {
namespace {

class SafeFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string path(const std::string& name) const { return tmp_.file(name); }
  static std::string read(const std::string& p) { return zorva::testing::ReadFile(p); }
  static void write(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
  std::vector<std::string> entries() const { return tmp_.entries(); }

  zorva::testing::TempDir tmp_{"zorva-safefile"};
  // Members are initialised in declaration order, so tmp_ must be declared before dir_, which
  // reads its path.
  const std::string dir_ = tmp_.path();
};

TEST_F(SafeFile, ReplaceWritesTheWholeContentWithTheMode) {
  write(path("out"), "old content");
  const WriteOutcome w = WriteFile(path("out"), "new", 0600, Publish::Replace);
  ASSERT_TRUE(w.status.ok()) << w.status.message();
  EXPECT_EQ(read(path("out")), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path("out").c_str(), &st), 0);
  // The mask 0777 drops the file-type bits, so the check compares only the permission bits against
  // the requested 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only "out" remains, so no temporary file was left next to the target.
  EXPECT_EQ(entries(), std::vector<std::string>{"out"});
}

TEST_F(SafeFile, NoReplaceLeavesAnExistingTargetAlone) {
  write(path("taken"), "mine");
  const WriteOutcome w = WriteFile(path("taken"), "theirs", 0644, Publish::NoReplace);
  EXPECT_TRUE(w.status.ok());
  // Under NoReplace an occupied target is not an error: the status is ok, exists is set, and the
  // old content stays.
  EXPECT_TRUE(w.exists);
  EXPECT_EQ(read(path("taken")), "mine");
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});

  // A dangling link is taken as well: nothing is written through it.
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("link").c_str()), 0);
  EXPECT_TRUE(WriteFile(path("link"), "x", 0644, Publish::NoReplace).exists);
  // The dangling link's target still does not exist, so nothing was created through the link.
  EXPECT_NE(::access(path("nowhere").c_str(), F_OK), 0);

  const WriteOutcome fresh = WriteFile(path("fresh"), "data", 0644, Publish::NoReplace);
  EXPECT_TRUE(fresh.status.ok());
  EXPECT_FALSE(fresh.exists);
  EXPECT_EQ(read(path("fresh")), "data");
}

TEST_F(SafeFile, MissingDirectoryFailsAtCreate) {
  const WriteOutcome w = WriteFile(path("no/such/file"), "x", 0600, Publish::Replace);
  ASSERT_FALSE(w.status.ok());
  // The failure is reported at the Create step with ENOENT, and the message carries ErrnoText's
  // lower-case wording.
  EXPECT_EQ(w.failed, Step::Create);
  EXPECT_EQ(w.err, ENOENT);
  EXPECT_NE(w.status.message().find("no such file or directory"), std::string::npos);
}

// A write failure from the kernel (file size limit: EFBIG) in a child
// process leaves the old file and no temporary file behind.
TEST_F(SafeFile, WriteFailureKeepsTheOldContent) {
  write(path("sealed"), "the old sealed content");
  // Work in a child process, so the file-size limit and the ignored signal never reach the test
  // runner.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 4096-byte file-size limit. With SIGXFSZ ignored, the oversized write fails with EFBIG
    // instead of killing the child.
    const rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The write of 1 MiB exceeds the limit. The exit code is 0 only when the failure is at
    // Step::Write with EFBIG.
    const WriteOutcome w = WriteFile(path("sealed"), std::string(1 << 20, 'p'), 0600, Publish::Replace);
    ::_exit(!w.status.ok() && w.failed == Step::Write && w.err == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child must exit normally; being killed by a signal would also fail the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(path("sealed")), "the old sealed content");
  // The old content is intact and only "sealed" is left in the directory.
  EXPECT_EQ(entries(), std::vector<std::string>{"sealed"});
}

TEST(ErrnoText, LowerCaseFirstLetter) {
  // ErrnoText lowers the first letter of the system message.
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace zorva::safefile
