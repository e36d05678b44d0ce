#include "util/product/product.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture_sink.h"

namespace zorva::util::product {
namespace {
namespace fs = std::filesystem;
using testing::CaptureSink;

TEST(ProductType, NamesAndPrettyForms) {
  struct Case {
    const char* name;
    int type;  // -1: refused
  } cases[] = {
      {"zorva-core-win", Win},       {"zorva-core-linux", Linux},   {"zorva-core-osx", Osx},
      {"zorva-core-mac", Osx},       {"zorva-core-macos", Osx},     {"zorva-core-macosx", Osx},
      {"zorva-core-darwin", Osx},    {"Zorva-Core-Win", -1},        {"", -1},
      {"zorva-core-linux ", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Type> t = Set(c.name);
    if (c.type < 0) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error(), "unknown type");
    } else {
      ASSERT_TRUE(t.ok());
      EXPECT_EQ(t.value(), c.type);
    }
  }
  EXPECT_EQ(String(0), "");
  EXPECT_EQ(String(Osx), "zorva-core-osx");
  EXPECT_EQ(Pretty(Win, "1.2"), "ZORVA Core 1.2 for Windows");
  EXPECT_EQ(Pretty(Linux, "1.2"), "ZORVA Core 1.2 for Linux");
  EXPECT_EQ(Pretty(Osx, "?"), "ZORVA Core ? for mac OS");
  EXPECT_EQ(Pretty(0, "1.2"), "");
  EXPECT_EQ(CanonicalNames(), "zorva-core-win, zorva-core-linux, zorva-core-osx");
}

TEST(ProductGuess, ChangeLogAndSignatureVersions) {
  CaptureSink sink;
  EXPECT_EQ(VersionFromChangeLogLine("18.09.2018 Version 1.2.3", sink), "1.2.3");
  EXPECT_EQ(VersionFromChangeLogLine("18.09.2018  Version\t1.2.3 beta", sink), "1.2.3");
  EXPECT_EQ(VersionFromChangeLogLine("18.09.2018 Version 1.2.3 beta two", sink), "");
  EXPECT_EQ(VersionFromChangeLogLine("18.09.2018 version 1.2.3", sink), "");
  EXPECT_EQ(VersionFromChangeLogLine("", sink), "");
  EXPECT_TRUE(sink.Has(LogLevel::SuperDebug,
                       "version guess: found fields []string{\"18.09.2018\", \"Version\", \"1.2.3\"}"));
  EXPECT_EQ(SignatureVersion("2018/09/25\n", sink), "2018.09.25");
  EXPECT_EQ(SignatureVersion("2018/9/25", sink), "?");
  EXPECT_EQ(SignatureVersion("2018/09/", sink), "?");
  EXPECT_TRUE(sink.Has(LogLevel::SuperDebug, "signature guess: line length is too short, got: 8"));
}

class GuessTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zorva-guess-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "signatures");
  }
  void TearDown() override { fs::remove_all(dir); }
  void put(const std::string& name, const std::string& content) { std::ofstream(dir / name) << content; }
  fs::path dir;
  CaptureSink sink;
};

TEST_F(GuessTree, LinuxInstallation) {
  put("zorva-core-linux-x64", "");
  put("changes.log", "ZORVA Core changes\n\n15.12.2026 Version 1.16.5\n01.01.2026 Version 1.0.0\n");
  put("signatures/sigrev", "2026/12/01\n");
  Result<Guess> g = GuessFromPath(dir.string(), sink);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(g.value().type, Linux);
  EXPECT_EQ(g.value().version, "1.16.5");
  EXPECT_EQ(g.value().signatureVersion, "2026.12.01");
}

TEST_F(GuessTree, EmptyInstallationIsUnknownWithoutError) {
  Result<Guess> g = GuessFromPath(dir.string(), sink);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.value().type, Unknown);
  EXPECT_EQ(g.value().version, "?");
  EXPECT_EQ(g.value().signatureVersion, "?");
}

TEST_F(GuessTree, ContradictingIndicatorsFail) {
  put("zorva-core-win-x64.exe", "");
  put("zorva-core-linux-x86", "");
  Result<Guess> g = GuessFromPath(dir.string(), sink);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), "Contradicting indicators for product type");
}

}  // namespace
}  // namespace zorva::util::product
