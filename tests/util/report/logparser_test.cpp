/*
 * Tests LogParser, which turns a scanner log into a HostLog: lines sorted into level lists, line
 * counts per module section, header facts under env keys, the number of filters applied and a list
 * of long lines. The level lists are read back from the file when asked, so changing the file
 * after parsing makes Get and Texts fail. ParseOutcome carries the log, a failure kind with its
 * message, and the long lines. The cases cover a real fixture, edge cases in line ends and
 * filtering, rejected log formats, header facts, open failures, pipes and changed files.
 */
#include "util/report/logparser.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_util.h"

namespace zorva::report {
namespace {

using testing::Line;
using testing::TempDir;

// The fixture lies under a directory the build defines.
const std::string kFixture = std::string(ZORVA_TEST_DATA_DIR) + "/testdata/web01.log";

// The filters come from lines in memory rather than a file; EXPECT is used because a helper that
// returns a value cannot ASSERT.
LogParser makeParser(const std::vector<std::string>& filters = {}) {
  FilterSet f;
  EXPECT_TRUE(f.InitializeFromLines(filters).ok());
  auto p = LogParser::Create(std::move(f));
  EXPECT_TRUE(p.ok()) << p.error();
  return std::move(p).value();
}

// On failure the expectation records it and an empty list is returned.
std::vector<std::string> texts(const LineList& l) {
  auto t = l.Texts();
  EXPECT_TRUE(t.ok()) << t.error();
  return t.ok() ? t.value() : std::vector<std::string>{};
}

TEST(LogParserTest, ParsesAScannerLog) {
  const ParseOutcome out = makeParser().ParseLog(kFixture);
  ASSERT_TRUE(out.ok()) << out.error;
  // The counts and sections below follow the fixture's contents.
  const HostLog& log = out.log;
  EXPECT_EQ(log.fileName, "web01.log");
  EXPECT_EQ(log.filtersApplied, 0u);
  EXPECT_EQ(log.alerts.size(), 1u);
  EXPECT_EQ(log.warnings.size(), 2u);
  EXPECT_EQ(log.notices.size(), 4u);
  EXPECT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.infos.size(), 9u);
  // Whole lines, in file order.
  EXPECT_EQ(texts(log.warnings)[1],
            "2026-12-14T23:59:04Z web01/10.1.2.3 ZORVA: Warning: MODULE: LogScan MESSAGE: High Sigma match on log "
            "entry FILE: /var/log/auth.log SCORE: 70 ELEMENT: sshd[2211]: Accepted password for root from "
            "198.51.100.23");
  // Init, Result and Report are not sections; the Debug line counts.
  const std::map<std::string, int64_t> sections{{"Filescan", 5}, {"LogScan", 2}};
  EXPECT_EQ(log.sections, sections);

  const std::map<std::string, std::string> env{
      {"scanner", "ZORVA Core"},
      {"version", "1.16.5"},
      {"hostname", "web01"},
      {"arguments", "/opt/zorva/zorva-core --sigma -p /srv"},
      {"sigDate", "-"},
      {"startTime", "2026-12-14T23:59:01Z"},
      {"endTime", "2026-12-14T23:59:06Z"},
      {"ip", "10.1.2.3, 192.0.2.10"},
      {"username", "root"},
      {"admin", "yes"},
      {"platform", "linux  (Linux web01 6.1.0 x86_64 GNU/Linux  )"},
  };
  EXPECT_EQ(log.env, env);
}

// Parses `content` written to a temporary log.
ParseOutcome parseText(const std::string& content, const std::vector<std::string>& filters = {}) {
  TempDir tmp;
  return makeParser(filters).ParseLog(tmp.write("scan.log", content));
}

TEST(LogParserTest, EdgeCases) {
  const std::string alert = Line("Alert", "Filescan", "Malicious file found FILE: /tmp/x");
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> filters;
    ParseFailure failure;
    size_t alerts, infos, debugSections;
  } cases[] = {
      {"every line filtered", alert + alert, {"ZORVA"}, ParseFailure::kNoSection, 0, 0, 0},
      {"empty filter line", alert + alert, {"nothing-like-this", ""}, ParseFailure::kNoSection, 0, 0, 0},
      {"only Init and Startup",
       Line("Info", "Init", "x") + Line("Alert", "Startup", "y") + Line("Info", "startup", "z"),
       {},
       ParseFailure::kNoSection,
       1,
       2,
       0},
      {"lower-case report is blacklisted", Line("Notice", "report", "Results"), {}, ParseFailure::kNoSection, 0, 0, 0},
      {"Debug line counts its section only", Line("Debug", "Filescan", "x"), {}, ParseFailure::kNone, 0, 0, 1},
      {"CRLF line ends", "x\r\n" + Line("Alert", "Filescan", "y\r"), {}, ParseFailure::kNone, 1, 0, 0},
      {"no line end at the end", alert.substr(0, alert.size() - 1), {}, ParseFailure::kNone, 1, 0, 0},
      {"not a log", "hello\nworld\n\x01\x02\n", {}, ParseFailure::kNoSection, 0, 0, 0},
      {"empty file", "", {}, ParseFailure::kNoSection, 0, 0, 0},
  };
  // Each content is written to a fresh log and parsed with the case's filters.
  for (const auto& tc : cases) {
    const ParseOutcome out = parseText(tc.content, tc.filters);
    EXPECT_EQ(out.failure, tc.failure) << tc.name;
    if (tc.failure == ParseFailure::kNoSection) {
      // Only kNoSection carries this fixed message.
      EXPECT_EQ(out.error, "not a single section found in log") << tc.name;
    }
    // The level lists are filled even when parsing fails: in the Init and Startup case one alert
    // and two infos are counted although no section was found, and "startup" is excluded despite
    // its case.
    EXPECT_EQ(out.log.alerts.size(), tc.alerts) << tc.name;
    EXPECT_EQ(out.log.infos.size(), tc.infos) << tc.name;
    // filtersApplied counts filter lines, including an empty one.
    EXPECT_EQ(out.log.filtersApplied, tc.filters.size()) << tc.name;
    if (tc.debugSections > 0) {
      // A Debug line adds to its section count but to no level list.
      EXPECT_EQ(out.log.sections.at("Filescan"), 1) << tc.name;
    }
  }
}

TEST(LogParserTest, CarriageReturnIsNotPartOfTheLine) {
  const ParseOutcome out = parseText(Line("Alert", "Filescan", "x SCORE: 90\r"));
  ASSERT_TRUE(out.ok());
  // The CR before the line end is dropped, so the text ends with the score's last digit.
  EXPECT_EQ(texts(out.log.alerts)[0].back(), '0');
}

TEST(LogParserTest, LongLinesAreNotedAndParsingGoesOn) {
  const std::string a = Line("Alert", "Filescan", "first");
  struct Case {
    size_t len;
    size_t alerts;
    std::vector<LongLine> noted;
  } cases[] = {
      {4095, 4, {}},
      {4096, 4, {{2, 4096, true}}},
      {5000, 4, {{2, 5000, true}}},
      // Over the line bound: left out, the lines after it still count.
      {(size_t{2} << 20), 3, {{2, size_t{2} << 20, false}}},
  };
  for (const Case& c : cases) {
    // The helper's line ends with a line end; removing it and padding with x makes a line of
    // exactly c.len bytes.
    std::string longLine = Line("Alert", "Filescan", "");
    longLine.pop_back();
    longLine.resize(c.len, 'x');
    // The long line is the second of four Alert lines, which is why each expected record has
    // number 2.
    const ParseOutcome out = parseText(a + longLine + "\n" + a + a);
    ASSERT_TRUE(out.ok()) << c.len;
    EXPECT_EQ(out.log.alerts.size(), c.alerts) << c.len;
    ASSERT_EQ(out.longLines.size(), c.noted.size()) << c.len;
    for (size_t i = 0; i < c.noted.size(); i++) {
      EXPECT_EQ(out.longLines[i].number, c.noted[i].number);
      EXPECT_EQ(out.longLines[i].length, c.noted[i].length);
      EXPECT_EQ(out.longLines[i].parsed, c.noted[i].parsed);
    }
    // 4095 bytes is not noted, 4096 is noted and parsed, and 2 MiB is noted but dropped, leaving
    // three alerts.
    if (c.alerts == 4) {
      auto texts = out.log.alerts.Texts();
      ASSERT_TRUE(texts.ok());
      // A long line that was parsed reads back whole.
      EXPECT_EQ(texts.value()[1], longLine);
    }
  }
}

TEST(LogParserTest, KeyValueAndJSONLogsSayWhy) {
  const std::string kv = "2026-12-15T03:00:00Z h/1.2.3.4 ZORVA: Alert: MODULE='Filescan' MESSAGE='x' SCORE='90'\n";
  const std::string js = "{\"level\":\"Alert\",\"message\":\"x\",\"module\":\"Filescan\"}\n";
  for (const std::string& text : {kv, js}) {
    const ParseOutcome out = parseText(text + text);
    // Key=value and JSON lines get their own failure kind and message.
    EXPECT_EQ(out.failure, ParseFailure::kNotText) << text;
    EXPECT_EQ(out.error, kNotTextMessage);
  }
  // Text that is simply not a log fails as kNoSection instead.
  const ParseOutcome plain = parseText("just some text\n");
  EXPECT_EQ(plain.failure, ParseFailure::kNoSection);
}

TEST(LogParserTest, HeaderFacts) {
  struct Case {
    const char* key;
    std::string lines;
    const char* value;
  } cases[] = {
      {"hostname", "", "-"},
      {"hostname", Line("Info", "Init", "Run on system: a") + Line("Info", "Init", "Run on system: b"), "a, b"},
      {"ip", Line("Notice", "Result", "x IPADDRESS: 10.0.0.1"), "10.0.0.1"},
      {"arguments", Line("Info", "Init", "Argument List: -a b"), "-a b"},
      {"sigDate", "free text Signature Database: 2026-12-01 more\n", "2026-12-01"},
      {"scanner", Line("Info", "Init", "Starting Pelu Scan VERSION: 3"), "Pelu"},
      {"endTime", Line("Notice", "Result", "Zorva scan finished HOSTNAME: h TIME: 2026-12-14T23:59:06Z"),
       "2026-12-14T23:59:06Z"},
  };
  for (const auto& tc : cases) {
    // An Alert line is added to each case so the parse succeeds; a missing fact reads "-", and
    // repeated "Run on system" values are joined with ", ".
    const ParseOutcome out = parseText(tc.lines + Line("Alert", "Filescan", "x"));
    EXPECT_EQ(out.log.Env(tc.key), tc.value) << tc.key << ": " << tc.lines;
  }
}

TEST(LogParserTest, OpenFailure) {
  TempDir tmp;
  const ParseOutcome out = makeParser().ParseLog(tmp.file("missing.log"));
  EXPECT_EQ(out.failure, ParseFailure::kOpen);
  EXPECT_NE(out.error.find("No such file or directory"), std::string::npos) << out.error;
  // Env still answers "-" when the file could not be opened.
  EXPECT_EQ(out.log.Env("hostname"), "-");
}

TEST(LogParserTest, LogThatIsNotARegularFileIsCopied) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string content = testing::Header("pipehost") + Line("Alert", "Filescan", "through a pipe");
  ASSERT_EQ(::write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fds[1]);
  // The path names the read end of the pipe; its write end is already closed, so the read stops at
  // end of file.
  const ParseOutcome out = makeParser().ParseLog("/proc/self/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.log.Env("hostname"), "pipehost");
  // Both ends are closed by this point, so the lines must come back without reading the pipe
  // again.
  const auto alerts = texts(out.log.alerts);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("through a pipe"), std::string::npos);
}

TEST(LogParserTest, LogCutShortAfterParsingIsAnError) {
  TempDir tmp;
  const std::string path = tmp.write("scan.log", Line("Alert", "Filescan", "a") + Line("Alert", "Filescan", "b"));
  const ParseOutcome out = makeParser().ParseLog(path);
  ASSERT_TRUE(out.ok());
  // Cutting the file to 10 bytes puts the second alert past its end, so reading it back must fail.
  ASSERT_EQ(::truncate(path.c_str(), 10), 0);
  std::string line;
  EXPECT_FALSE(out.log.alerts.Get(1, line).ok());
}

// A log rewritten in place between parsing and reading its lines back: the
// same size, other lines. Reading must fail and name the log.
TEST(LogParserTest, LogRewrittenAfterParsingIsAnError) {
  TempDir tmp;
  const std::string before = Line("Alert", "Filescan", "aaaa") + Line("Alert", "Filescan", "bbbb");
  const std::string path = tmp.write("scan.log", before);
  const ParseOutcome out = makeParser().ParseLog(path);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out.log.Unchanged().ok());
  // UTIME_OMIT leaves the access time alone, and the modification time becomes 1 second.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};  // another modification time
  std::string after = before;
  // The replacement has the same length, so the size alone cannot show the change.
  after.replace(after.find("aaaa"), 4, "ZZZZ");
  tmp.write("scan.log", after);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const Status changed = out.log.Unchanged();
  EXPECT_EQ(changed.message(), "log file '" + path + "' changed after it was parsed");
  std::string line;
  const Status read = out.log.alerts.Get(0, line);
  // Get fails with the same message that Unchanged returns.
  EXPECT_EQ(read.message(), changed.message());
}

TEST(LogParserTest, ArrayContains) {
  const std::vector<std::string> list{"Init", "Report"};
  // Matching ignores case but needs the whole word, and an empty string never matches, not even an
  // empty entry.
  EXPECT_TRUE(arrayContains(list, "REPORT"));
  EXPECT_TRUE(arrayContains(list, "init"));
  EXPECT_FALSE(arrayContains(list, ""));
  EXPECT_FALSE(arrayContains(list, "Reports"));
  EXPECT_FALSE(arrayContains({""}, ""));
}

}  // namespace
}  // namespace zorva::report
