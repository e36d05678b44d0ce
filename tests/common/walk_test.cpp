/*
 * Tests three directory walks, Walk, WalkFlat and WalkListed. Each calls a callback with a path,
 * its stat data and an error status, and is steered by the WalkResult returned. SetUp builds the
 * tree a/b/f1, a/f2, c/f3, f4 under a fresh directory. The walk helper records paths relative to
 * that root and gives a chosen answer at one path, and the bool returned tells whether the walk
 * ran to its end.
 */
#include "common/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorva::files {
namespace {

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorva-walk-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created directory afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Parents come before children in this list, since mkdir can't create /a/b before /a exists.
    for (const char* d : {"/a", "/a/b", "/c"}) ASSERT_EQ(::mkdir((root_ + d).c_str(), 0755), 0);
    for (const char* f : {"/a/b/f1", "/a/f2", "/c/f3", "/f4"}) std::ofstream(root_ + f) << "x";
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  // The visited paths below the root ("" for the root) and whether the walk
  // ran to its end, answering `answer` at `at`.
  std::pair<std::vector<std::string>, bool> walk(const std::string& at, WalkResult answer, bool flat = false,
                                                 bool listed = false) {
    std::vector<std::string> seen;
    // Every entry in this tree is readable, so any error passed to the callback fails the test.
    auto fn = [&](const std::string& p, const struct stat&, const Status& err) {
      EXPECT_TRUE(err.ok()) << err.message();
      // Cutting the root prefix turns the root into "" and every other path into "/...".
      const std::string rel = p.substr(root_.size());
      seen.push_back(rel);
      return rel == at ? answer : WalkResult::Continue;
    };
    // flat takes precedence over listed; with neither set, plain Walk is used.
    const bool complete = flat ? WalkFlat(root_, fn) : listed ? WalkListed(root_, fn) : Walk(root_, fn);
    return {seen, complete};
  }

  std::string root_;
};

TEST_F(WalkTest, TheCallbacksAnswerSteersTheWalk) {
  using V = std::vector<std::string>;
  // The cases show depth-first order by name, with each directory before its contents. SkipDir on
  // a directory drops its subtree, while SkipDir on a file changes nothing and the walk still
  // completes. Stop ends the walk at once and makes it incomplete. WalkFlat neither reports the
  // root nor descends: it sees only /a, /c and /f4.
  struct Case {
    std::string at;
    WalkResult answer;
    bool flat;
    V seen;
    bool complete;
  } cases[] = {
      {"", WalkResult::Continue, false, V{"", "/a", "/a/b", "/a/b/f1", "/a/f2", "/c", "/c/f3", "/f4"}, true},
      {"/a", WalkResult::SkipDir, false, V{"", "/a", "/c", "/c/f3", "/f4"}, true},
      {"/a/b/f1", WalkResult::SkipDir, false, V{"", "/a", "/a/b", "/a/b/f1", "/a/f2", "/c", "/c/f3", "/f4"}, true},
      {"/a/b", WalkResult::Stop, false, V{"", "/a", "/a/b"}, false},
      {"/c/f3", WalkResult::Stop, false, V{"", "/a", "/a/b", "/a/b/f1", "/a/f2", "/c", "/c/f3"}, false},
      {"", WalkResult::Stop, false, V{""}, false},
      {"", WalkResult::SkipDir, false, V{""}, true},
      {"/c", WalkResult::Stop, true, V{"/a", "/c"}, false},
      {"/a", WalkResult::SkipDir, true, V{"/a", "/c", "/f4"}, true},
  };
  for (const auto& c : cases) {
    const auto [seen, complete] = walk(c.at, c.answer, c.flat);
    EXPECT_EQ(seen, c.seen) << c.at;
    EXPECT_EQ(complete, c.complete) << c.at;
  }
}

TEST_F(WalkTest, ErrorsGoToTheCallbackWhichMayStop) {
  std::vector<std::string> errors;
  const std::string missing = root_ + "/missing";
  // A missing root is reported once, with a zeroed stat and an error text of the form "lstat
  // <path>: <system text>". Answering Stop makes the walk return false.
  const bool complete = Walk(missing, [&](const std::string&, const struct stat& st, const Status& err) {
    errors.push_back(err.message());
    EXPECT_EQ(st.st_mode, 0u);
    return WalkResult::Stop;
  });
  EXPECT_FALSE(complete);
  EXPECT_EQ(errors, std::vector<std::string>{"lstat " + missing + ": No such file or directory"});

  // A process running as root ignores mode 0, so the rest of this test would not see an error.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  // Mode 0 makes /a unreadable. substr(0, 4) keeps only the first word of the listing error,
  // "open".
  ASSERT_EQ(::chmod((root_ + "/a").c_str(), 0), 0);
  std::vector<std::string> visits;
  const bool ended = Walk(root_, [&](const std::string& p, const struct stat&, const Status& err) {
    visits.push_back(p.substr(root_.size()) + (err.ok() ? "" : " " + err.message().substr(0, 4)));
    return err.ok() ? WalkResult::Continue : WalkResult::Stop;
  });
  ::chmod((root_ + "/a").c_str(), 0755);
  // The callback answers Stop on the error, so the walk is incomplete.
  EXPECT_FALSE(ended);
  // The directory is visited, then again with its listing's error.
  EXPECT_EQ(visits, (std::vector<std::string>{"", "/a", "/a open"}));
}

// WalkListed gives the same order and the same handling of SkipDir and Stop as Walk for these
// cases.
TEST_F(WalkTest, TheListedWalkSteersTheSameWay) {
  using V = std::vector<std::string>;
  struct Case {
    std::string at;
    WalkResult answer;
    V seen;
    bool complete;
  } cases[] = {
      {"", WalkResult::Continue, V{"", "/a", "/a/b", "/a/b/f1", "/a/f2", "/c", "/c/f3", "/f4"}, true},
      {"/a", WalkResult::SkipDir, V{"", "/a", "/c", "/c/f3", "/f4"}, true},
      {"/a/b", WalkResult::Stop, V{"", "/a", "/a/b"}, false},
      {"", WalkResult::SkipDir, V{""}, true},
  };
  for (const auto& c : cases) {
    const auto [seen, complete] = walk(c.at, c.answer, false, true);
    EXPECT_EQ(seen, c.seen) << c.at;
    EXPECT_EQ(complete, c.complete) << c.at;
  }
}

// Passed to WalkListed as the error-text function. It ignores its int argument and returns a fixed
// word, so the expected messages don't depend on the system's wording.
std::string shout(int) { return "REASON"; }

TEST_F(WalkTest, TheListedWalkVisitsAnUnreadableDirectoryOnceWithItsError) {
  std::vector<std::string> missing;
  // With Continue as the answer, a missing root still counts as a complete walk. The word from
  // shout replaces the system text after "lstat <path>: ".
  EXPECT_TRUE(WalkListed(
      root_ + "/missing",
      [&](const std::string& p, const struct stat& st, const Status& err) {
        EXPECT_EQ(st.st_mode, 0u);
        missing.push_back(p.substr(root_.size()) + " " + err.message());
        return WalkResult::Continue;
      },
      shout));
  EXPECT_EQ(missing, std::vector<std::string>{"/missing lstat " + root_ + "/missing: REASON"});

  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  ASSERT_EQ(::chmod((root_ + "/a").c_str(), 0), 0);
  std::vector<std::string> visits;
  const bool complete = WalkListed(
      root_ + "/",
      [&](const std::string& p, const struct stat&, const Status& err) {
        visits.push_back(p.substr(root_.size()) + (err.ok() ? "" : " " + err.message()));
        return WalkResult::Continue;
      },
      shout);
  ::chmod((root_ + "/a").c_str(), 0755);
  EXPECT_TRUE(complete);
  // Unlike Walk, the unreadable /a appears once, already carrying its "open" error. The walk then
  // goes on to /c and /f4 and still completes.
  EXPECT_EQ(visits, (std::vector<std::string>{"/", "/a open " + root_ + "/a: REASON", "/c", "/c/f3", "/f4"}));
}

}  // namespace
}  // namespace zorva::files
