/*
 * Tests OutputFile, which holds written text until Start and then passes the held text and later
 * writes to the file. Open checks the name against the create mode and refuses symbolic links,
 * non-regular files and, in New mode, existing files, without touching the target. The expected
 * results show Discard removing a file that Open created if Start was never called, while an
 * earlier file survives an unstarted Close or Discard unchanged. New files are created with
 * owner-only permissions.
 */
#include "common/outputfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <fstream>
#include <string>
#include <vector>

namespace zorva {
namespace {

class OutputFileTest : public ::testing::Test {
 protected:
  // An empty path means the temporary directory could not be made, and every path built below
  // would be wrong.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string path(const std::string& name) const { return tmp_.file(name); }
  static std::string read(const std::string& p) { return zorva::testing::ReadFile(p); }
  static void write(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
  // lstat does not follow links, so a symbolic link counts as existing even when it dangles.
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }

  zorva::testing::TempDir tmp_{"zorva-outputfile"};
  // Declared after tmp_ so tmp_ is already constructed when this initialiser reads it; swapping
  // the two members would call path() on an unconstructed object.
  const std::string dir_ = tmp_.path();
};

// What is left under the name after each way a run may end, for a name that
// was free and for one that held an earlier result.
TEST_F(OutputFileTest, WhatEachEndLeaves) {
  enum class End { StartThenClose, CloseUnstarted, Discard, DiscardAfterStart };
  struct Case {
    const char* name;
    bool earlier;
    End end;
    bool leftExisting;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"started, free name", false, End::StartThenClose, true, "held\nafter\n"},
      {"started, earlier file", true, End::StartThenClose, true, "held\nafter\n"},
      {"unstarted, free name", false, End::CloseUnstarted, true, "held\n"},
      {"unstarted, earlier file", true, End::CloseUnstarted, true, "earlier result that is longer\n"},
      {"discarded, free name", false, End::Discard, false, ""},
      {"discarded, earlier file", true, End::Discard, true, "earlier result that is longer\n"},
      {"discarded after start", false, End::DiscardAfterStart, true, "held\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    if (c.earlier) write(p, "earlier result that is longer\n");
    auto opened = OutputFile::Open(p, OutputFile::Create::MayExist);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& f = *opened.value();
    // True only when the name was free before Open.
    EXPECT_EQ(f.createdByOpen(), !c.earlier);
    f.Write("held\n");
    // Even flushed, the held text must stay out of the file until Start, as checked next.
    f.Flush();
    // Nothing reaches the file before Start.
    EXPECT_EQ(read(p), c.earlier ? "earlier result that is longer\n" : "");
    switch (c.end) {
      case End::StartThenClose:
        ASSERT_TRUE(f.Start().ok());
        f.Write("after\n");
        EXPECT_TRUE(f.Close().ok());
        break;
      case End::CloseUnstarted: EXPECT_TRUE(f.Close().ok()); break;
      case End::Discard: f.Discard(); break;
      case End::DiscardAfterStart:
        ASSERT_TRUE(f.Start().ok());
        f.Discard();
        break;
    }
    // Every way of ending, Discard included, leaves the object closed.
    EXPECT_TRUE(f.closed());
    EXPECT_EQ(exists(p), c.leftExisting);
    if (c.leftExisting) {
      EXPECT_EQ(read(p), c.content);
    }
  }
}

TEST_F(OutputFileTest, UnusableNamesAreRefusedWithTheReason) {
  write(path("victim"), "precious\n");
  // The link points at victim, whose content is checked at the end to show that a refused Open
  // wrote nothing through the link.
  ASSERT_EQ(::symlink(path("victim").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
  write(path("taken"), "someone else's\n");
  struct Case {
    std::string path;
    OutputFile::Create create;
    std::string error;
  };
  const std::vector<Case> cases = {
      {path("missing/scan.log"), OutputFile::Create::MayExist, "No such file or directory"},
      {path("link"), OutputFile::Create::MayExist, "it is a symbolic link"},
      {path("link"), OutputFile::Create::New, "it is a symbolic link"},
      {path("fifo"), OutputFile::Create::MayExist, "not a regular file"},
      {path("folder"), OutputFile::Create::MayExist, "not a regular file"},
      {"/dev/null", OutputFile::Create::MayExist, "not a regular file"},
      {path("taken"), OutputFile::Create::New, "it exists already (the plaintext file is only ever created new)"},
  };
  // Each case must fail with exactly the listed reason text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = OutputFile::Open(c.path, c.create);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.error);
  }
  EXPECT_EQ(read(path("victim")), "precious\n");
  EXPECT_EQ(read(path("taken")), "someone else's\n");
}

TEST_F(OutputFileTest, CreatedPrivate) {
  auto opened = OutputFile::Open(path("new.log"), OutputFile::Create::New);
  ASSERT_TRUE(opened.ok()) << opened.error();
  struct stat st {};
  ASSERT_EQ(::stat(path("new.log").c_str(), &st), 0);
  // Only owner read and write bits are set on the newly created file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zorva
