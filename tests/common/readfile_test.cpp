#include "common/readfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zorva::files {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorva-readfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(ReadFileTest, ReadsRegularFilesUpToTheLimit) {
  ReadFailure failure = ReadFailure::Open;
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(failure, c.failure) << c.path;
  }
}

}  // namespace
}  // namespace zorva::files
