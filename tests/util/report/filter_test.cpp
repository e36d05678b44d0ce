/*
 * Tests FilterSet, which loads regular expressions from a file, one per line, and answers through
 * CheckString whether a log line matches any of them. The cases cover an empty path, CRLF and
 * missing final line ends, blank lines, invalid and over-long lines and a missing file. Each case
 * checks both the returned Status and the Std messages on the recording console.
 */
#include "util/report/filter.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace zorva::report {
namespace {

using testing::RecordingConsole;
using testing::TempDir;

TEST(FilterSetTest, NoFilterFileGivesNoFilters) {
  FilterSet f;
  RecordingConsole c;
  // An empty path is not an error: it yields zero filters and a notice.
  ASSERT_TRUE(f.Initialize("", c).ok());
  EXPECT_EQ(f.GetSize(), 0u);
  EXPECT_FALSE(f.CheckString("anything"));
  EXPECT_EQ(c.lines, std::vector<std::string>{"Std: [!] filter file is empty or no filter file defined"});
}

TEST(FilterSetTest, ReadsOneExpressionPerLine) {
  TempDir tmp;
  // CRLF line ends; no final line end.
  const std::string path = tmp.write("filters.txt", "FILE: /opt/known\r\nSCORE: [0-5][0-9] \nkworker(d)?$");
  FilterSet f;
  RecordingConsole c;
  ASSERT_TRUE(f.Initialize(path, c).ok());
  // All three lines are kept; the last one counts although it has no line end.
  EXPECT_EQ(f.GetSize(), 3u);
  EXPECT_EQ(c.lines, std::vector<std::string>{"Std: [+] 3 regular expression filters initialized"});
  struct Case {
    const char* line;
    bool filtered;
  } cases[] = {
      {"MESSAGE: x FILE: /opt/known/bin SCORE: 90", true},
      {"MESSAGE: x FILE: /opt/other SCORE: 45 SIZE: 1", true},
      {"MESSAGE: x FILE: /tmp/.kworkerd", true},
      {"MESSAGE: x FILE: /tmp/.kworkerd.bak", false},
      {"MESSAGE: x FILE: /opt/other SCORE: 145 SIZE: 1", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(f.CheckString(tc.line), tc.filtered) << tc.line;
}

TEST(FilterSetTest, BlankLineMatchesEveryLineAndIsPointedOut) {
  TempDir tmp;
  const std::string path = tmp.write("filters.txt", "never-matches-xyz\n\nalso-never\n");
  FilterSet f;
  RecordingConsole c;
  ASSERT_TRUE(f.Initialize(path, c).ok());
  // The blank line stays in the set as a third filter rather than being dropped.
  EXPECT_EQ(f.GetSize(), 3u);
  EXPECT_TRUE(f.CheckString("2026-12-14T23:59:01Z web01/10.1.2.3 ZORVA: Alert: MODULE: Filescan MESSAGE: x"));
  // An empty expression matches any text, even an empty string.
  EXPECT_TRUE(f.CheckString(""));
  // The warning names the blank line by its number, counted from one.
  EXPECT_EQ(c.With("Std: [!] filter line 2 is empty").size(), 1u);
}

TEST(FilterSetTest, BadFilterFilesFail) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // part of the message
  } cases[] = {
      {"invalid.txt", "ok-line\n(unclosed\n", "line 2: error parsing regexp: missing ): (unclosed"},
      {"toolong.txt", "a\n" + std::string(65536, 'x') + "\n", "line 2 is too long"},
  };
  for (const auto& tc : cases) {
    FilterSet f;
    RecordingConsole c;
    const Status s = f.Initialize(tmp.write(tc.name, tc.content), c);
    ASSERT_FALSE(s.ok()) << tc.name;
    // The message must contain the line number and the cause; 65536 characters is over the bound.
    EXPECT_NE(s.message().find(tc.error), std::string::npos) << s.message();
    // A failed load prints no success message.
    EXPECT_TRUE(c.With("Std: [+]").empty()) << tc.name;
  }
  FilterSet f;
  RecordingConsole c;
  const Status missing = f.Initialize(tmp.file("missing.txt"), c);
  ASSERT_FALSE(missing.ok());
  // A missing file returns an error that carries the system's message.
  EXPECT_NE(missing.message().find("No such file or directory"), std::string::npos) << missing.message();
}

TEST(FilterSetTest, LongestAllowedLineIsRead) {
  TempDir tmp;
  FilterSet f;
  RecordingConsole c;
  // 65535 characters followed by a line end is the longest line that still loads.
  ASSERT_TRUE(f.Initialize(tmp.write("long.txt", std::string(65535, 'x') + "\n"), c).ok());
  EXPECT_EQ(f.GetSize(), 1u);
}

}  // namespace
}  // namespace zorva::report
