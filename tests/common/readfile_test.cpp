/*
 * Tests ReadRegularFile and ReadAll. ReadRegularFile takes options with a size ceiling and an
 * optional pointer that receives a ReadFailure category alongside the error text. It refuses
 * missing paths, anything that is not a regular file, and files above the ceiling. ReadAll appends
 * from an open descriptor to a string until end of file, stops once the string exceeds the
 * ceiling, and reports a read failure's errno.
 */
#include "common/readfile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/tempdir.h"

namespace zorva::files {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  // An empty path means the temporary directory could not be made.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string Write(const std::string& name, const std::string& content) { return tmp_.write(name, content); }
  zorva::testing::TempDir tmp_{"zorva-readfile"};
  const std::string dir_ = tmp_.path();
};

TEST_F(ReadFileTest, ReadsRegularFilesUpToTheLimit) {
  // Preset to a failure value so the test can see ReadRegularFile overwrite it with None on
  // success.
  ReadFailure failure = ReadFailure::Open;
  // The ceiling is inclusive: a 5-byte file passes with maxSize 5, while the 6-byte file below is
  // refused.
  auto r = ReadRegularFile(Write("a.cfg", "12345"), {.maxSize = 5, .failure = &failure});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "12345");
  EXPECT_EQ(failure, ReadFailure::None);
  auto empty = ReadRegularFile(Write("empty.cfg", ""), {.maxSize = 0});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty.value(), "");
}

TEST_F(ReadFileTest, RefusesWhatIsNotASmallRegularFile) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = Write("big.cfg", std::string(6, 'x'));
  struct Case {
    std::string path;
    ReadFailure failure;
    std::string error;
  } cases[] = {
      {dir_ + "/missing", ReadFailure::Missing, "open " + dir_ + "/missing: No such file or directory"},
      // A FIFO without a writer would block a plain open for ever.
      {fifo, ReadFailure::NotRegular, fifo + ": not a regular file"},
      {"/dev/zero", ReadFailure::NotRegular, "/dev/zero: not a regular file"},
      {dir_, ReadFailure::NotRegular, dir_ + ": not a regular file"},
      {big, ReadFailure::TooLarge, big + ": file too large (more than 5 bytes)"},
  };
  for (const auto& c : cases) {
    ReadFailure failure = ReadFailure::None;
    const auto start = std::chrono::steady_clock::now();
    auto r = ReadRegularFile(c.path, {.maxSize = 5, .failure = &failure});
    // The time bound turns a read that blocks on the FIFO into a failure instead of a hung test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(failure, c.failure) << c.path;
  }
}

TEST_F(ReadFileTest, ReadAllReadsToTheEndOrStopsPastTheCeiling) {
  const std::string content(200 * 1024, 'z');  // several pieces
  const std::string path = Write("data.bin", content);
  struct Case {
    uint64_t maxSize;
    bool tooLarge;
  };
  // The ceiling counts what `out` holds, the 5 bytes it started with included.
  const uint64_t total = 5 + content.size();
  // total passes, total - 1 is one byte short, and 0 fails because the "head:" prefix alone
  // already exceeds it.
  const Case cases[] = {{UINT64_MAX, false}, {total, false}, {total - 1, true}, {0, true}};
  for (const auto& c : cases) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string out = "head:";
    const ReadAllOutcome r = ReadAll(fd, out, c.maxSize);
    ::close(fd);
    EXPECT_EQ(r.tooLarge, c.tooLarge) << c.maxSize;
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(out.substr(0, 5), "head:");
    if (c.tooLarge) {
      // ReadAll stops after passing the ceiling, not exactly at it, so out may hold more than
      // maxSize.
      EXPECT_GT(out.size(), c.maxSize);
    } else {
      EXPECT_EQ(out, "head:" + content);
    }
  }
  // A directory opens but does not read: the failure's errno comes back.
  const int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  std::string out;
  // Uses the default ceiling; the directory fails on the read, not the open.
  const ReadAllOutcome r = ReadAll(dirFd, out);
  ::close(dirFd);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err, EISDIR);
}

}  // namespace
}  // namespace zorva::files
