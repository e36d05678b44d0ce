#include "util/log/logger.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace zorva::util::log {
namespace {

std::tm fixedTime(int mday) {
  std::tm t{};
  t.tm_year = 2018 - 1900;
  t.tm_mon = 8;  // September
  t.tm_mday = mday;
  t.tm_hour = 9;
  t.tm_min = 1;
  t.tm_sec = 41;
  return t;
}

TEST(FormatLine, PlainLines) {
  struct Case {
    Level level;
    std::string message;
    int mday;
    std::string want;
  };
  const Case cases[] = {
      {Level::Info, "hello", 28, "Sep 28 09:01:41 web01 ZORVA_CORE_UTIL: Info: hello\n"},
      {Level::Warning, "w", 2, "Sep  2 09:01:41 web01 ZORVA_CORE_UTIL: Warning: w\n"},
      {Level::Error, "e\n", 2, "Sep  2 09:01:41 web01 ZORVA_CORE_UTIL: Error: e\n"},  // one newline removed
      {Level::Debug, "two\n\n", 2, "Sep  2 09:01:41 web01 ZORVA_CORE_UTIL: Debug: two\n\n"},
      {Level::Info, "", 2, "Sep  2 09:01:41 web01 ZORVA_CORE_UTIL: Info: \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(c.level, c.message, fixedTime(c.mday), "web01", false), c.want);
  }
}

TEST(FormatLine, ColouredLevelWords) {
  const std::tm t = fixedTime(28);
  EXPECT_EQ(FormatLine(Level::Debug, "m", t, "h", true),
            "Sep 28 09:01:41 h ZORVA_CORE_UTIL: \x1b[1;40;35mDebug:\x1b[0m m\n");
  EXPECT_EQ(FormatLine(Level::Info, "m", t, "h", true),
            "Sep 28 09:01:41 h ZORVA_CORE_UTIL: \x1b[1;40;32mInfo:\x1b[0m m\n");
  EXPECT_EQ(FormatLine(Level::Warning, "m", t, "h", true),
            "Sep 28 09:01:41 h ZORVA_CORE_UTIL: \x1b[1;40;33mWarning:\x1b[0m m\n");
  EXPECT_EQ(FormatLine(Level::Error, "m", t, "h", true),
            "Sep 28 09:01:41 h ZORVA_CORE_UTIL: \x1b[1;40;31mError:\x1b[0m m\n");
}

TEST(Sprint, SpacesOnlyBetweenTwoValuesThatAreNotText) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint("n=", 5), "n=5");
  EXPECT_EQ(Sprint(1, 2, "x", 3), "1 2x3");
  EXPECT_EQ(Sprint(std::string("s"), 1.5), "s1.5");
  EXPECT_EQ(Sprint(), "");
}

TEST(HostName, LowerCaseAndNeverEmpty) {
  const std::string& h = HostName();
  EXPECT_FALSE(h.empty());
  for (char c : h) EXPECT_FALSE(c >= 'A' && c <= 'Z') << h;
}

// Captures the logger's output for one test.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override { SetOutput(&out_); }
  void TearDown() override { SetOutput(nullptr); }
  std::string lines() const {
    std::string s = out_.str();
    // Drop the time and host: keep level word and message.
    std::string kept;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      const std::string line = s.substr(pos, nl - pos);
      kept += line.substr(line.find("ZORVA_CORE_UTIL: ") + 17) + "\n";
      pos = nl + 1;
    }
    return kept;
  }
  std::ostringstream out_;
};

TEST_F(Capture, DebugAndSuperDebugSwitchesAreIndependent) {
  auto logAll = [](Switches switches) {
    ConsoleSink console(switches);
    Info("info ", 1);
    Infof("infof {}", 2);
    Warning("warn");
    Errorf("err {}", "x");
    console.Debug("debug");
    console.Debugf("debugf {}", 3);
    console.SuperDebugf("super {}", 4);
  };
  logAll(Switches{});
  EXPECT_EQ(lines(), "Info: info 1\nInfo: infof 2\nWarning: warn\nError: err x\n");

  out_.str("");
  logAll(Switches{false, true});
  EXPECT_EQ(lines(), "Info: info 1\nInfo: infof 2\nWarning: warn\nError: err x\nDebug: super 4\n");

  out_.str("");
  logAll(Switches{true, false});
  EXPECT_EQ(lines(), "Info: info 1\nInfo: infof 2\nWarning: warn\nError: err x\nDebug: debug\nDebug: debugf 3\n");
}

TEST_F(Capture, RedirectedOutputIsNeverColoured) {
  SetColorMode(true);
  Info("plain");
  PrintUtilTitle("1.2.3");
  SetColorMode(false);
  EXPECT_EQ(out_.str().find('\x1b'), std::string::npos);
}

TEST(UtilTitle, PlainBannerLinesAre89Wide) {
  const std::string t = UtilTitle("1.4.6", false);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < t.size()) {
    const size_t nl = t.find('\n', pos);
    lines.push_back(t.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 9u);
  for (const auto& l : lines) EXPECT_EQ(l.size(), 89u) << l;
  EXPECT_EQ(lines[5], std::string(89, ' '));
  EXPECT_EQ(lines[6].substr(0, 28), "   ZORVA Core Update Utility");
  EXPECT_EQ(lines[7].substr(0, 10), "   v1.4.6 ");
  EXPECT_EQ(lines[8], std::string(89, ' '));
}

TEST(UtilTitle, ColourBannerHasBandsAndResetLineEnds) {
  const std::string t = UtilTitle("1.4.6", true);
  const std::string band = "\x1b[1;90;42m" + std::string(89, ' ') + "\x1b[0m\x1b[0;40;37m\n\x1b[0m";
  EXPECT_EQ(t.substr(0, band.size()), band);
  EXPECT_EQ(t.substr(t.size() - band.size()), band);
  EXPECT_NE(t.find("\x1b[1;32;40m   ZORVA Core Update Utility"), std::string::npos);
}

TEST(StdLine, DateTimePrefix) {
  EXPECT_EQ(StdLine("msg", fixedTime(2)), "2018/09/02 09:01:41 msg\n");
  EXPECT_EQ(StdLine("msg\n", fixedTime(28)), "2018/09/28 09:01:41 msg\n");
}

}  // namespace
}  // namespace zorva::util::log
