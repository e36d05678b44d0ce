/*
 * Tests the directory walker and the path helpers beside it. Walk visits the root and then every
 * entry depth first, calling back with the path, its mode and an error status. Answering SkipDir
 * prunes a directory's subtree, and WalkFlat lists only the direct entries. Further cases cover
 * walking and path access under a lowered descriptor limit and past PATH_MAX, path cleaning and
 * splitting, the :NOWALK suffix, environment expansion and file-system classes.
 */
#include "scanner/walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zorva::scanner {
namespace {

using testing::TempDir;

// One callback call: the path, its mode and whether its status was an error.
struct Visit {
  std::string path;
  mode_t mode;
  bool error;
};

// Records every callback in order. A visited path that equals an entry of prune answers SkipDir,
// and every other path answers Continue.
std::vector<Visit> walkAll(const std::string& root, const std::vector<std::string>& prune = {}, bool flat = false) {
  std::vector<Visit> v;
  auto fn = [&](const std::string& p, const struct stat& st, const Status& err) {
    v.push_back({p, st.st_mode, !err.ok()});
    for (const auto& x : prune) {
      if (p == x) return WalkResult::SkipDir;
    }
    return WalkResult::Continue;
  };
  if (flat) {
    WalkFlat(root, fn);
  } else {
    Walk(root, fn);
  }
  return v;
}

// Strips the root prefix, so the root itself becomes the empty string; paths that do not start
// with root are kept whole.
std::vector<std::string> paths(const std::vector<Visit>& v, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.path.substr(0, root.size()) == root ? x.path.substr(root.size()) : x.path);
  return out;
}

TEST(Walk, DepthFirstInByteOrderWithoutFollowingLinks) {
  TempDir t;
  t.write("b", "b");
  t.write("a/z", "z");
  t.write("a/y/x", "x");
  t.write("C", "c");
  t.write("\xc3\xa9", "e-acute sorts after ASCII");
  t.write("new\nline", "name with a line break");
  t.write("bad\xff", "not UTF-8");
  ASSERT_EQ(symlink("a", (t / "sym").c_str()), 0);
  ASSERT_EQ(symlink(".", (t / "loop").c_str()), 0);
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);

  // Names are ordered by raw bytes, so uppercase C comes before a, and a name whose first byte is
  // above ASCII comes last.
  auto v = walkAll(t.path());
  std::vector<std::string> want = {"",      "/C",         "/a",   "/a/y",       "/a/y/x", "/a/z",
                                   "/b",    "/bad\xff",   "/fifo", "/loop",     "/new\nline", "/sym",
                                   "/\xc3\xa9"};
  EXPECT_EQ(paths(v, t.path()), want);
  for (const auto& x : v) {
    EXPECT_FALSE(x.error) << x.path;
    // Links are reported with their own mode and are not entered, which is why loop, a link to its
    // own directory, does not recurse.
    if (x.path == t / "sym" || x.path == t / "loop") {
      EXPECT_TRUE(S_ISLNK(x.mode)) << x.path;
    }
    if (x.path == t / "fifo") {
      EXPECT_TRUE(S_ISFIFO(x.mode));
    }
  }
}

TEST(Walk, SkipDirPrunesTheSubtreeOnly) {
  TempDir t;
  t.write("a/deep/f", "f");
  t.write("a/g", "g");
  t.write("b/h", "h");
  // The pruned directory a is still visited itself, but its children are not, and b is walked as
  // usual.
  auto v = walkAll(t.path(), {t / "a"});
  EXPECT_EQ(paths(v, t.path()), (std::vector<std::string>{"", "/a", "/b", "/b/h"}));
}

TEST(Walk, SkipDirAtTheRootVisitsOnlyTheRoot) {
  TempDir t;
  t.write("a", "a");
  // SkipDir on the root ends the walk after the root's own visit.
  auto v = walkAll(t.path(), {t.path()});
  EXPECT_EQ(paths(v, t.path()), (std::vector<std::string>{""}));
}

TEST(Walk, MissingRootIsOneVisitWithAnError) {
  TempDir t;
  // A missing root gives exactly one callback, with the error set.
  auto v = walkAll(t / "nothing");
  ASSERT_EQ(v.size(), 1U);
  EXPECT_TRUE(v[0].error);
}

TEST(Walk, RootThatIsAFileIsVisitedOnce) {
  TempDir t;
  t.write("f", "x");
  auto v = walkAll(t / "f");
  ASSERT_EQ(v.size(), 1U);
  EXPECT_FALSE(v[0].error);
  EXPECT_TRUE(S_ISREG(v[0].mode));
}

TEST(Walk, UnreadableDirectoryIsVisitedTwiceTheSecondTimeWithItsError) {
  // A root user could read a directory with mode 0, so the expected sequence of visits would not
  // hold.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir t;
  t.write("locked/secret", "s");
  t.write("open/f", "f");
  ASSERT_EQ(chmod((t / "locked").c_str(), 0), 0);
  auto v = walkAll(t.path());
  // The locked directory is first visited from its own stat without an error, then again with the
  // error when it cannot be opened, and the walk goes on to open.
  EXPECT_EQ(paths(v, t.path()), (std::vector<std::string>{"", "/locked", "/locked", "/open", "/open/f"}));
  EXPECT_FALSE(v[1].error);
  EXPECT_TRUE(v[2].error);
}

TEST(Walk, TreeDeeperThanTheDescriptorLimit) {
  TempDir t;
  std::string rel = "d";
  for (int i = 0; i < 60; ++i) rel += "/d";
  t.write(rel + "/leaf", "x");
  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // With only 24 descriptors, a walk that kept one open per level of this 61-deep tree would run
  // out, yet every visit must still succeed.
  low.rlim_cur = 24;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto v = walkAll(t.path());
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(v.size(), 63U);  // root, 61 directories, the leaf
  EXPECT_EQ(v.back().path, t / rel + "/leaf");
  for (const auto& x : v) EXPECT_FALSE(x.error);
}

// Entries below paths longer than the kernel's limit are reached and opened
// with their full path, with few descriptors.
TEST(Walk, PathsLongerThanTheKernelLimit) {
  TempDir t;
  const std::string name(200, 'n');
  int fd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string full = t.path();
  for (int i = 0; i < 30; ++i) {  // about 6,000 characters
    // Each level is made and opened relative to the previous descriptor, so no single call is
    // given the whole long path.
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0700), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    // The parent is closed before moving down, so the test itself never holds more than two
    // descriptors.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    full += "/" + name;
  }
  int w = openat(fd, "leaf", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, "abc", 3), 3);
  close(w);
  close(fd);
  full += "/leaf";
  // The case is only meaningful if the leaf's full path exceeds PATH_MAX.
  ASSERT_GT(full.size(), static_cast<size_t>(PATH_MAX));

  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = 24;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto v = walkAll(t.path());
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(v.size(), 32U);  // root, 30 directories, the leaf
  // The leaf is reported under its full path, which is longer than PATH_MAX.
  EXPECT_EQ(v.back().path, full);
  EXPECT_TRUE(S_ISREG(v.back().mode));
  for (const auto& x : v) EXPECT_FALSE(x.error) << x.path.size();

  struct stat st{};
  // StatPath, OpenPath and LstatPath accept such paths. LstatPath reports failure as -1 with errno
  // set, here ENOENT for a name that was never created.
  ASSERT_EQ(StatPath(full, st), 0);
  EXPECT_EQ(st.st_size, 3);
  int r = OpenPath(full, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(r, 0);
  char buf[4] = {};
  EXPECT_EQ(read(r, buf, sizeof buf), 3);
  close(r);
  EXPECT_EQ(LstatPath(full + "-missing", st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(WalkFlat, ListsOnlyDirectEntriesSorted) {
  TempDir t;
  t.write("b", "b");
  t.write("a/inner", "i");
  ASSERT_EQ(symlink("a", (t / "s").c_str()), 0);
  auto v = walkAll(t.path(), {}, true);
  // The root itself is not visited. The entries come sorted, and the link s is given with its own
  // mode rather than followed.
  EXPECT_EQ(paths(v, t.path()), (std::vector<std::string>{"/a", "/b", "/s"}));
  EXPECT_TRUE(S_ISLNK(v[2].mode));
}

TEST(WalkFlat, UnreadableOrMissingDirectoryGivesNothing) {
  TempDir t;
  t.write("f", "x");
  // A missing path and a regular file both produce no callbacks at all, not even one carrying an
  // error.
  EXPECT_TRUE(walkAll(t / "missing", {}, true).empty());
  EXPECT_TRUE(walkAll(t / "f", {}, true).empty());
}

TEST(Paths, Clean) {
  // Repeated slashes, . parts and trailing slashes go away, and .. is resolved by text alone. An
  // absolute path cannot climb above /, a relative one keeps its leading .., and empty input
  // becomes a dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},          {"/", "/"},         {"//a//b/", "/a/b"},  {"a/./b", "a/b"},
      {"/a/../..", "/"},  {"a/../../b", "../b"}, {"./x/", "x"},     {"/opt/zorva/", "/opt/zorva"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Paths, BaseAndDir) {
  // A trailing slash is ignored and the root stays /, while DirName gives a dot for a name without
  // a slash.
  EXPECT_EQ(BaseName("/var/log/syslog"), "syslog");
  EXPECT_EQ(BaseName("/var/log/"), "log");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(DirName("/var/log/syslog"), "/var/log");
  EXPECT_EQ(DirName("/syslog"), "/");
  EXPECT_EQ(DirName("syslog"), ".");
}

TEST(ScanPaths, NowalkSuffix) {
  struct Case {
    std::string raw, path;
    bool recursive;
  };
  // Only an uppercase :NOWALK turns recursion off, and a repeated suffix is stripped entirely. One
  // in the middle is removed from the path while recursion stays on, and lowercase or other colon
  // suffixes are left in place.
  const std::vector<Case> cases = {
      {"/etc", "/etc", true},
      {"/etc:NOWALK", "/etc", false},
      {"/etc:NOWALK:NOWALK", "/etc", false},
      {"/data:2024", "/data:2024", true},
      {"/a:NOWALK/b", "/a/b", true},
      {"/x:nowalk", "/x:nowalk", true},
  };
  for (const auto& c : cases) {
    ScanPath sp = ParseScanPath(c.raw);
    EXPECT_EQ(sp.path, c.path) << c.raw;
    EXPECT_EQ(sp.recursive, c.recursive) << c.raw;
  }
}

TEST(ScanPaths, EnvironmentExpansion) {
  setenv("ZORVA_T_HOME", "/home/t", 1);
  setenv("ProgramFiles(x86)", "pf86", 1);
  unsetenv("ZORVA_T_UNSET");
  // $NAME, ${NAME} and %NAME% are all expanded, the last form also for names with parentheses, and
  // an unset name expands to nothing. A path containing $Recycle.Bin is left whole, including its
  // later $ZORVA_T_HOME, and a trailing $ stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$ZORVA_T_HOME/x", "/home/t/x"},
      {"${ZORVA_T_HOME}x", "/home/tx"},
      {"%ZORVA_T_HOME%/y", "/home/t/y"},
      {"%ProgramFiles(x86)%", "pf86"},
      {"/a/$ZORVA_T_UNSET/b", "/a//b"},
      {"/$Recycle.Bin/$ZORVA_T_HOME", "/$Recycle.Bin/$ZORVA_T_HOME"},
      {"/cost$", "/cost$"},
      {"/plain", "/plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(customExpandEnv(in), want) << in;
}

TEST(FileSystems, Classes) {
  const std::vector<std::pair<uint32_t, FsClass>> cases = {
      {0x6969, FsClass::Remote},     {0xFF534D42, FsClass::Remote}, {0x517B, FsClass::Remote},
      {0xABABABAB, FsClass::Remote}, {0x9FA0, FsClass::Pseudo},     {0x62656572, FsClass::Pseudo},
      {0xF97CFF8C, FsClass::Pseudo}, {0xEF53, FsClass::Local},      {0x01021994, FsClass::Local},
  };
  // std::hex prints a failing type in hexadecimal, in the same form as the table.
  for (const auto& [type, want] : cases) EXPECT_EQ(FsClassOfType(type), want) << std::hex << type;
}

TEST(FileSystems, ProcIsPseudoAndQueriesThatFailAreScanned) {
  if (FsClassOf("/proc/self") != FsClass::Pseudo) GTEST_SKIP() << "no proc file system mounted";
  EXPECT_TRUE(skipPath("/proc", false));
  EXPECT_TRUE(skipPath("/proc", true));
  // A path whose file-system query fails is not skipped, so the scan still reaches it.
  EXPECT_FALSE(skipPath("/nonexistent/zorva/path", false));
}

}  // namespace
}  // namespace zorva::scanner
