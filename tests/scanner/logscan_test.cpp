/*
 * Tests the log-file scan, from reading lines up to writing findings. LineReader hands out the
 * lines of a file descriptor and cuts any that exceed kLogLineBuffer. isOwnLogHeader decides from
 * a file's start whether the scanner wrote it, and checkString scores one line against filename
 * IOCs, keyword IOCs and YARA sets. scanLogFile ties these together and adds Sigma matching,
 * joining of audit records and the run's limits. The LogScanTest fixture loads one signature base
 * through loadRules, which a second core reuses to compare scans with and without pre-filters, and
 * KeywordOnlyLogScan runs its cases once with the multi-literal keyword search and once with the
 * keyword expression alone.
 */
#include "scanner/logscan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/literals.h"

#include "rulehub/rule_literals.h"
#include "rulehub/rulehub.h"
#include "rulehub/yara.h"
#include "scanner/core.h"
#include "scanner/fileinfo.h"
#include "test_support.h"

namespace zorva::scanner {
namespace {

using testing::Events;
using testing::TempDir;
using testing::WithMessage;

// ---- line reader ----

struct ReadCase {
  std::string name;
  std::string content;
  std::vector<std::pair<LineReader::Status, std::string>> want;  // up to and including the final status
};

// Collects every status and line until End or Error. With a prefill, the bytes already read are
// handed to the reader and the descriptor is moved past them, as a caller that probed the file's
// start would do. The line view points into the reader's buffer, so it is copied at once; for End
// and Error only an empty string is kept.
std::vector<std::pair<LineReader::Status, std::string>> readAll(const std::string& path, std::string prefill = {}) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (!prefill.empty()) (void)::lseek(fd, static_cast<off_t>(prefill.size()), SEEK_SET);
  LineReader r(fd, std::move(prefill));
  std::vector<std::pair<LineReader::Status, std::string>> out;
  for (;;) {
    std::string_view line;
    auto st = r.Next(line);
    out.emplace_back(st, std::string(line.data(), st == LineReader::Status::Line || st == LineReader::Status::TooLong
                                                      ? line.size()
                                                      : 0));
    if (st != LineReader::Status::Line && st != LineReader::Status::TooLong) return out;
  }
}

// With n = kLogLineBuffer, a line fits when its bytes, a CR included, number at most n-1. So n-2
// bytes plus CRLF fit, while n-1 bytes plus CRLF come back cut as n bytes ending in the CR. A lone
// CR stays in the line, and a last line without a newline is still returned.
TEST(LineReader, LineEndsAndTheLineLimit) {
  using S = LineReader::Status;
  constexpr size_t n = kLogLineBuffer;
  const std::string fit(n - 1, 'a'), fitCR(n - 2, 'a'), full(n, 'a');
  const std::vector<ReadCase> cases = {
      {"empty", "", {{S::End, ""}}},
      {"lf and crlf", "one\ntwo\r\nthree", {{S::Line, "one"}, {S::Line, "two"}, {S::Line, "three"}, {S::End, ""}}},
      {"empty lines", "\n\r\n\n", {{S::Line, ""}, {S::Line, ""}, {S::Line, ""}, {S::End, ""}}},
      {"lone cr stays", "a\rb\n", {{S::Line, "a\rb"}, {S::End, ""}}},
      {"limit-1 and lf fit", fit + "\nz\n", {{S::Line, fit}, {S::Line, "z"}, {S::End, ""}}},
      // A longer line comes back cut; the rest of it is skipped and the
      // reading goes on with the next line.
      {"limit and lf are cut", "x\n" + full + "\nz\n", {{S::Line, "x"}, {S::TooLong, full}, {S::Line, "z"}, {S::End, ""}}},
      {"three blocks long", "x\n" + full + full + full + "tail\r\nz", {{S::Line, "x"}, {S::TooLong, full}, {S::Line, "z"}, {S::End, ""}}},
      {"two cut in a row", full + "b\n" + full + "c\n", {{S::TooLong, full}, {S::TooLong, full}, {S::End, ""}}},
      {"limit-2 and crlf fit", fitCR + "\r\n", {{S::Line, fitCR}, {S::End, ""}}},
      {"limit-1 and crlf are cut", fit + "\r\nz\n", {{S::TooLong, fit + "\r"}, {S::Line, "z"}, {S::End, ""}}},
      {"unterminated limit-1", fit, {{S::Line, fit}, {S::End, ""}}},
      {"unterminated limit", full, {{S::TooLong, full}, {S::End, ""}}},
      {"unterminated longer", full + "rest", {{S::TooLong, full}, {S::End, ""}}},
  };
  TempDir t;
  for (const auto& c : cases) {
    // The one file is rewritten for every case.
    t.write("f.log", c.content);
    EXPECT_EQ(readAll(t / "f.log"), c.want) << c.name;
  }
}

// Every third line, starting with the first, ends in CRLF, and 50000 lines plus the final End give
// 50001 entries. The first seven lines take 15, 14, 14, 15, 14, 14 and 15 bytes, so the 100-byte
// prefill ends between the CR and the LF of the seventh line. The reader must still treat that
// pair as one line end.
TEST(LineReader, ManyLinesAcrossReadBlocksWithPrefill) {
  TempDir t;
  std::string content;
  for (int i = 0; i < 50000; ++i) content += "line number " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
  t.write("big.log", content);
  for (size_t prefill : {size_t(0), size_t(8192), size_t(100)}) {
    auto got = readAll(t / "big.log", content.substr(0, prefill));
    ASSERT_EQ(got.size(), 50001u) << prefill;
    EXPECT_EQ(got[0].second, "line number 0");
    EXPECT_EQ(got[49999].second, "line number 49999");
    EXPECT_EQ(got[50000].first, LineReader::Status::End);
  }
}

// The file is cut to zero after the first line. Lines already buffered still come out, and then
// the reader reports End, not Error.
TEST(LineReader, FileTruncatedWhileRead) {
  TempDir t;
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "entry " + std::to_string(i) + "\n";
  t.write("rot.log", content);
  int fd = ::open((t / "rot.log").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  LineReader r(fd);
  std::string_view line;
  ASSERT_EQ(r.Next(line), LineReader::Status::Line);
  ASSERT_EQ(::truncate((t / "rot.log").c_str(), 0), 0);
  // What was read before stays readable; then the shortened file ends.
  size_t lines = 1;
  LineReader::Status st;
  while ((st = r.Next(line)) == LineReader::Status::Line) ++lines;
  EXPECT_EQ(st, LineReader::Status::End);
  EXPECT_LT(lines, 20000u);
}

// Reading a directory descriptor fails, which must surface as Error with a message.
TEST(LineReader, ReadErrorIsReported) {
  TempDir t;
  int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  LineReader r(fd);
  std::string_view line;
  EXPECT_EQ(r.Next(line), LineReader::Status::Error);
  EXPECT_FALSE(r.error().empty());
}

// ---- pure helpers ----

TEST(OwnLogs, HeaderMarks) {
  // Each text is the start of a file. As the cases show, a log line counts in its colon form at
  // Info level and in its key-value and JSON forms at any level, and so do the report title and
  // the changes banner. A CSV line needs 32 lowercase hex digits, a path without commas, an
  // integer score and a line end. A marker further down, a JSON record from another scanner, or a
  // near miss does not count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2026-12-15T03:00:00Z host/1.2.3.4 ZORVA: Info: MODULE: Init MESSAGE: Starting", true},
      {"x MAVO: Info MODULE: Init MESSAGE: y", true},
      {"<html><title>MAVO Report on host</title>", true},
      {"ZORVA APT Scanner Changes\n", true},
      {"MAVO APT Scanner Changes", true},
      {"ZORVA: Alert: MODULE: Init MESSAGE: x", false},
      {"zorva: Info: MODULE: Init MESSAGE: x", false},
      {"Dec 15 sshd[1]: Accepted password", false},
      // Logs of the other formats and the CSV list, recognised at the start.
      {"2026-12-15T03:00:00Z host/1.2.3.4 ZORVA: Alert: MODULE='Filescan' MESSAGE='Malicious file found' "
       "FILE='/tmp/x'\n",
       true},
      {"{\"file\":\"/tmp/x\",\"level\":\"Alert\",\"message\":\"Malicious file found\",\"module\":\"Filescan\","
       "\"scanner\":\"ZORVA\",\"timestamp\":\"2026-12-15T03:00:00Z\"}\n",
       true},
      {"d41d8cd98f00b204e9800998ecf8427e,/tmp/a;b.sh,100\n", true},
      {"d41d8cd98f00b204e9800998ecf8427e,/tmp/x.sh,-5\r\nnext", true},
      // Quoted further down, or only alike: not this scanner's output.
      {"Dec 15 sshd[1]: x\n2026-12-15T03:00:00Z h/1.2.3.4 ZORVA: Alert: MODULE='Filescan' MESSAGE='x'", false},
      {"{\"level\":\"Alert\",\"scanner\":\"OTHER\",\"timestamp\":\"2026-12-15T03:00:00Z\"}\n", false},
      {"id,name,value\n", false},
      {"d41d8cd98f00b204e9800998ecf8427e,/tmp/x.sh,100", false},
      {"d41d8cd98f00b204e9800998ecf8427e,/tmp/x,sh,100\n", false},
      {"D41D8CD98F00B204E9800998ECF8427E,/tmp/x.sh,100\n", false},
  };
  for (const auto& [head, want] : cases) EXPECT_EQ(isOwnLogHeader(head), want) << head;
}

// ---- checkString and scanLogFile over a prepared signature store ----

constexpr const char* kLogRules = R"(
rule LogNoScore {
  meta:
    description = "Log marker"
  strings:
    $a = "LOG_MARKER"
  condition:
    $a
}
rule LogLimited {
  meta:
    limit = "ProcessScan"
    score = 90
  strings:
    $a = "LIMITED_MARKER"
  condition:
    $a
}
rule LogFalsePositive {
  meta:
    falsepositive = 1
  strings:
    $a = "FP_MARKER"
  condition:
    $a
}
rule LogMemory {
  meta:
    type = "memory"
  strings:
    $a = "MEM_MARKER"
  condition:
    $a
}
rule LogHuge {
  meta:
    score = 2147483647
  strings:
    $a = "HUGE_MARKER"
  condition:
    $a
}
rule LogScored {
  meta:
    score = 55
    description = "Scored marker"
    reference = "https://example.org/r"
  strings:
    $a = "SCORED_MARKER"
  condition:
    $a
}
)";

// A rule of the keyword set, which the cases reach through selectors 3 and 7 but not through 1.
constexpr const char* kKeyRules = R"(
rule KeyRule {
  meta:
    score = 65
  strings:
    $a = "KEY_MARKER"
  condition:
    $a
}
)";

class LogScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.status().ok());
    core.sink = &sink;
    // Each test gets a fresh core loaded with the same signature base.
    loadRules(core);
  }

  // The test signature base: YARA log and keyword rules, file-name IOCs
  // (strings, an expression, a false-positive pattern, extreme scores) and
  // keyword IOCs.
  static void loadRules(ZorvaCore& core) {
    auto log = yara::Rules::Compile(kLogRules, yara::DefaultExternals());
    ASSERT_TRUE(log.ok()) << log.error();
    core.rules.YaraRules_Log.push_back(log.value());
    core.rules.YaraLogLiterals = rulehub::LineLiteralSet(kLogRules);
    auto key = yara::Rules::Compile(kKeyRules, yara::DefaultExternals());
    ASSERT_TRUE(key.ok()) << key.error();
    core.rules.YaraRules_Key.push_back(key.value());
    // Each IOC's text also goes into the string list or the pattern list, and those lists build
    // the one YARA rule that finds candidate lines. The comment is c plus the score, so
    // descriptions show which IOCs matched.
    auto addIOC = [&](const std::string& s, int32_t score, bool regex = false, const std::string& fp = "") {
      rulehub::FileNameIOC ioc;
      std::string err;
      ioc.FiocType = regex ? "regex" : "string";
      if (regex) {
        ioc.FiocRegex = rulehub::compileRegex(s, &err);
        core.rules.fileNameIOCPatterns.push_back(s);
      } else {
        ioc.FiocString = s;
        core.rules.fileNameIOCStrings.push_back(s);
      }
      if (!fp.empty()) ioc.FpRegex = rulehub::compileRegex(fp, &err);
      ioc.Comment = "c" + std::to_string(score);
      ioc.Score = score;
      core.rules.FileNameIOCs.push_back(std::move(ioc));
    };
    addIOC("thirty", 30);
    addIOC("ten", 10);
    addIOC("twen+ty", 20, true);
    addIOC("sixty", 60, false, "harmless");
    addIOC("minint", INT32_MIN);
    addIOC("minusone", -1);
    // Compiled only after every IOC is added, since the rule is generated from the lists as they
    // stand.
    auto rule = yara::Rules::Compile(rulehub::generateYaraRule("filenameiocs", core.rules.fileNameIOCStrings,
                                                               core.rules.fileNameIOCPatterns));
    ASSERT_TRUE(rule.ok()) << rule.error();
    core.rules.FileNameIOCRule = rule.value();
    core.rules.processPlainIOC("# Evil tools\nmimikatz\nnc -e /bin/sh\n");
    core.rules.compilePlainIOCs();
    ASSERT_TRUE(core.rules.KeywordIOCRegex);
    core.exit = [](int) {};
    core.settings.norescontrol = true;
  }

  yara::Library lib;
  MemorySink sink;
  ZorvaCore core;
};

// Filename IOCs report only when their scores sum above a minimum: 30+10 = 40 does not, 30+20 = 50
// does, and a false-positive expression in the line cancels its IOC. A keyword IOC outranks them
// with 100. A YARA rule without a score meta scores 75, and filename IOC scores are added even
// when they could not report alone, so 75+30 = 105. Rules limited to another module, marked
// false-positive or typed memory stay silent.
TEST_F(LogScanTest, CheckStringFindings) {
  sink.debug = false;
  struct Case {
    std::string line;
    std::vector<int> selectors;
    bool matched;
    std::string kind, matchedStrings, description;
    int32_t score;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"nothing here", {1}, false, "", "", "", 0, ""},
      {"thirty and ten", {1}, false, "", "", "", 0, ""},  // sum 40 is not above the minimum
      {"thirty and twennty", {1}, true, "filename", "thirty / twen+ty", "c30 / c20", 50, ""},
      {"sixty harmless", {1}, false, "", "", "", 0, ""},  // false-positive expression
      {"sixty", {1}, true, "filename", "sixty", "c60", 60, ""},
      {"run mimikatz now", {1}, true, "keyword", "mimikatz", "Evil tools", 100, ""},
      {"thirty ten mimikatz", {1}, true, "keyword", "mimikatz", "Evil tools", 100, ""},
      {"a LOG_MARKER b", {1}, true, "element", "Str1: \"LOG_MARKER\"", "Log marker / not set", 75, "LogNoScore"},
      {"thirty LOG_MARKER", {1}, true, "element", "Str1: \"LOG_MARKER\"", "Log marker / not set", 105, "LogNoScore"},
      {"SCORED_MARKER", {1}, true, "element", "Str1: \"SCORED_MARKER\"", "Scored marker / https://example.org/r", 55,
       "LogScored"},
      {"LIMITED_MARKER FP_MARKER MEM_MARKER", {1}, false, "", "", "", 0, ""},
      {"KEY_MARKER", {1}, false, "", "", "", 0, ""},
      {"KEY_MARKER", {3}, true, "element", "Str1: \"KEY_MARKER\"", "no description / not set", 65, "KeyRule"},
      {"KEY_MARKER", {7}, true, "element", "Str1: \"KEY_MARKER\"", "no description / not set", 65, "KeyRule"},
      {"LOG_MARKER", {2, 3}, false, "", "", "", 0, ""},
      // Extreme scores wrap around like 32-bit sums.
      {"minint minusone", {1}, true, "filename", "minint / minusone", "c-2147483648 / c-1", INT32_MAX, ""},
      {"thirty HUGE_MARKER", {1}, true, "element", "Str1: \"HUGE_MARKER\"", "no description / not set",
       INT32_MIN + 29, "LogHuge"},
  };
  // INT32_MIN plus -1 wraps to INT32_MAX, which is enough to report. INT32_MAX plus 30 wraps to
  // INT32_MIN+29.
  for (const auto& c : cases) {
    CheckResult r = core.checkString(log::Module::LogScan, c.line, c.selectors);
    EXPECT_EQ(r.matched, c.matched) << c.line;
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.matchedStrings, c.matchedStrings) << c.line;
    EXPECT_EQ(r.description, c.description) << c.line;
    EXPECT_EQ(r.score, c.score) << c.line;
    EXPECT_EQ(r.ruleName, c.rule) << c.line;
  }
}

// LogLimited matches, but its limit names ProcessScan while the check runs as ProcessCheck. The
// debug events show the yara match and then its rejection for that limitation.
TEST_F(LogScanTest, DebugMessagesOfTheCheck) {
  sink.debug = true;
  core.checkString(log::Module::ProcessCheck, "x LIMITED_MARKER", {1});
  auto checking = WithMessage(sink, "Checking string: x LIMITED_MARKER");
  ASSERT_EQ(checking.size(), 1u);
  EXPECT_EQ(checking[0]["module"], "ProcessCheck");
  auto match = WithMessage(sink, "yara match");
  ASSERT_EQ(match.size(), 1u);
  EXPECT_EQ(match[0]["rulename"], "LogLimited");
  EXPECT_EQ(WithMessage(sink, "Match with module limitation 'ProcessScan': LogLimited").size(), 1u);
}

// The lines end in CRLF, yet elements are reported without the CR. The two findings come in file
// order, and the file's debug event records its size and modification time.
TEST_F(LogScanTest, LogFileFindingsAndEdgeCases) {
  TempDir t;
  sink.debug = true;
  const std::string content = "first harmless line\r\nuser ran mimikatz here\r\nthirty LOG_MARKER\r\n";
  t.write("app.log", content);
  core.scanLogFile(t / "app.log");
  auto alerts = WithMessage(sink, "Malicious log entry found");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0]["level"], "Alert");
  EXPECT_EQ(alerts[0]["module"], "LogScan");
  EXPECT_EQ(alerts[0]["score"], 100);
  EXPECT_EQ(alerts[0]["object"], t / "app.log");
  EXPECT_EQ(alerts[0]["element"], "user ran mimikatz here");
  EXPECT_EQ(alerts[0]["matched_strings"], "mimikatz");
  EXPECT_EQ(alerts[0]["desc"], "Evil tools");
  EXPECT_EQ(alerts[1]["score"], 105);
  EXPECT_EQ(alerts[1]["rulename"], "LogNoScore");
  EXPECT_EQ(alerts[1]["element"], "thirty LOG_MARKER");
  auto scanning = WithMessage(sink, "scanning log file");
  ASSERT_EQ(scanning.size(), 1u);
  // The size counts every byte of the file, the CRs included.
  EXPECT_EQ(scanning[0]["size"], content.size());
  EXPECT_TRUE(scanning[0].contains("modified"));
}

TEST_F(LogScanTest, FilesThatEndEarly) {
  TempDir t;
  const std::string longLine(kLogLineBuffer + 5000, 'x');
  t.write("empty.log", "");
  t.write("utf8first.log", "caf\xc3\xa9 mimikatz\nmimikatz\n");
  t.write("utf8third.log", "mimikatz\nok\ncaf\xc3\xa9 mimikatz\n");
  // The first long line is cut before any keyword, and the keyword after the second long line lies
  // beyond the limit. So only the two short lines alert.
  t.write("long.log", "mimikatz before\n" + longLine + "\nmimikatz after\n" + longLine + " mimikatz\n");
  // The keyword ends inside the first kLogLineBuffer bytes, so the cut line is still found.
  t.write("longcut.log", std::string(kLogLineBuffer - 10, 'y') + " mimikatz and more" + longLine + "\n");
  // The scanner's own header line holds a keyword too, so it alerts whenever it is scanned;
  // own.log's zero alerts show the file was skipped.
  const std::string ownLine = "2026-12-15T03:00:00Z h/1.1.1.1 ZORVA: Info: MODULE: Init MESSAGE: Starting mimikatz\n";
  t.write("own.log", ownLine + ownLine);
  // Only the first line is the scanner's: the rest is scanned like any log.
  t.write("forged.log", ownLine + "mimikatz\n");
  std::ifstream in(std::string(ZORVA_TEST_DATA_DIR) + "/testdata/transcript.txt", std::ios::binary);
  std::stringstream transcript;
  transcript << in.rdbuf();
  t.write("transcript.log", transcript.str());
  // Only the transcript's banner followed by a foreign line, which must be treated as a forged
  // header.
  const std::string banner = transcript.str().substr(0, transcript.str().find("Scan Info"));
  t.write("forged-transcript.log", banner + "mimikatz\n");
  // An HTML report start; the keyword line after it is not scanned.
  t.write("report.log", "<!DOCTYPE html>\n<html><head><title>MAVO Report on web01</title></head>\nmimikatz\n");
  // The report title quoted inside a request line, not at the file's start.
  t.write("quoted-report.log", "GET /<title>MAVO Report on x HTTP/1.1\nmimikatz\n");
  // The explicit length of 23 keeps the embedded NUL bytes in the string.
  t.write("binary.log", std::string("\x7f" "ELF\x02\x01\x01\x00\x00\x00 mimikatz \xff\xfe\n", 23));
  struct Case {
    std::string file;
    int alerts;
    std::vector<std::string> messages;  // expected besides "scanning log file"
  };
  const std::vector<Case> cases = {
      {"empty.log", 0, {}},
      {"utf8first.log", 2, {}},
      {"utf8third.log", 2, {}},
      // Cut lines are checked on their first part; the scan goes on.
      {"long.log", 2, {"Very long lines checked on their first part"}},
      {"longcut.log", 1, {"Very long lines checked on their first part"}},
      {"own.log", 0, {"File is a MAVO or ZORVA log file (Regex match)"}},
      {"forged.log", 2, {"forged scanner log header"}},
      {"transcript.log", 0, {"File is a ZORVA console transcript"}},
      {"forged-transcript.log", 1, {"forged scanner log header"}},
      {"report.log", 0, {"File is a MAVO or ZORVA log file (Regex match)"}},
      {"quoted-report.log", 1, {"forged scanner log header"}},
      {"binary.log", 0, {}},  // bytes above 0x7F that are no UTF-8
      {"missing.log", 0, {"access error"}},
  };
  for (const auto& c : cases) {
    sink.events.clear();
    sink.debug = true;
    core.scanLogFile(t / c.file);
    std::vector<std::string> others;
    int alerts = 0;
    for (auto& e : Events(sink)) {
      std::string m = e.value("message", "");
      if (m == "Malicious log entry found") {
        ++alerts;
      } else if (m != "scanning log file" && m.rfind("Checking string: ", 0) != 0) {
        others.push_back(m);
        EXPECT_EQ(e.value("file", ""), t / c.file) << c.file;
      }
    }
    EXPECT_EQ(alerts, c.alerts) << c.file;
    EXPECT_EQ(others, c.messages) << c.file;
  }
}

// Four lines, with keywords on the last two. A cap of 3 lines lets only the first keyword line be
// checked, a lookback time an hour ahead skips the file, and nologscan writes nothing at all, not
// even debug. Each block restores what it changed.
TEST_F(LogScanTest, LineCapLookbackAndSwitch) {
  TempDir t;
  t.write("many.log", "a\nb\nmimikatz\nmimikatz\n");
  {
    sink.events.clear();
    sink.debug = true;
    core.settings.maxLoglines = 3;
    core.scanLogFile(t / "many.log");
    EXPECT_EQ(WithMessage(sink, "Malicious log entry found").size(), 1u);
    auto cap = WithMessage(sink, "Too many lines in log file, skip remaining lines");
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_EQ(cap[0]["max_loglines"], 3);
    core.settings.maxLoglines = 1000000;
  }
  {
    sink.events.clear();
    sink.debug = true;
    core.settings.lookbackT = std::chrono::system_clock::now() + std::chrono::hours(1);
    core.scanLogFile(t / "many.log");
    auto skipped = WithMessage(sink, "skipping log file due to lookback filter");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(WithMessage(sink, "Malicious log entry found").size(), 0u);
    core.settings.lookbackT = {};
  }
  {
    sink.events.clear();
    sink.debug = true;
    core.settings.nologscan = true;
    core.scanLogFile(t / "many.log");
    EXPECT_TRUE(sink.events.empty());
    core.settings.nologscan = false;
  }
  {
    // Without debug nothing but findings is written.
    sink.events.clear();
    sink.debug = false;
    core.scanLogFile(t / "many.log");
    auto events = Events(sink);
    ASSERT_EQ(events.size(), 2u);
    for (auto& e : events) EXPECT_EQ(e["message"], "Malicious log entry found");
  }
}

// A log scan with keyword IOCs only (and no Debug), the case in which one
// search over the bytes ahead clears the lines before its match: by the
// literal set (true) or by the keyword expression (false).
class KeywordOnlyLogScan : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.status().ok());
    // The literal-set run is skipped where compiling a probe literal set reports NotSupported.
    if (GetParam() && LiteralSet::Compile({"probe"}).status().IsNotSupported()) {
      GTEST_SKIP() << "no multi-literal search here";
    }
    core.exit = [](int) {};
    core.settings.norescontrol = true;
    sink.debug = false;
    core.sink = &sink;
  }

  // The (element, keyword) of every finding in a log of `content`.
  std::vector<std::pair<std::string, std::string>> scan(const std::string& iocs, const std::string& content) {
    // Each call loads the IOCs into this test's fresh core.
    core.rules.processPlainIOC(iocs);
    core.rules.compilePlainIOCs();
    if (GetParam()) {
      EXPECT_TRUE(core.rules.KeywordIOCLiterals);
    } else {
      // Without the literal set and its entries, the scan falls back to the keyword expression.
      core.rules.KeywordIOCLiterals.reset();
      core.rules.KeywordIOCEntries.clear();
    }
    TempDir t;
    t.write("k.log", content);
    sink.events.clear();
    core.scanLogFile(t / "k.log");
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& e : WithMessage(sink, "Malicious log entry found")) got.emplace_back(e["element"], e["matched_strings"]);
    return got;
  }

  yara::Library lib;
  MemorySink sink;
  ZorvaCore core;
};

// 30000 lines mixing LF and CRLF, with a keyword on every 997th line and a second keyword in front
// of some lines. A third keyword, cut short, must not match.
TEST_P(KeywordOnlyLogScan, EveryKeywordLineAcrossReadBlocks) {
  std::string content;
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 30000; ++i) {
    std::string line = "Dec 15 10:00:00 host sshd[" + std::to_string(i) + "]: session opened";
    if (i % 997 == 0) line += " mimikatz";
    if (i % 1500 == 7) line = "lazagne" + line;
    if (i % 2203 == 5) line += " nc -e /bin/s";  // cut short: no keyword
    // A line with both keywords reports the one further left.
    if (line.find("lazagne") != std::string::npos) {
      want.emplace_back(line, "lazagne");  // the leftmost keyword
    } else if (line.find("mimikatz") != std::string::npos) {
      want.emplace_back(line, "mimikatz");
    }
    content += line + (i % 2 ? "\r\n" : "\n");
  }
  content += "last line nc -e /bin/sh";
  // The unterminated last line holds the full third keyword and matches.
  want.emplace_back("last line nc -e /bin/sh", "nc -e /bin/sh");
  EXPECT_EQ(scan("# Tools\nmimikatz\nnc -e /bin/sh\nlazagne\n", content), want);
}

// A keyword that begins another: where both start at the same place the
// longer one is reported, also when the read block ends inside it.
TEST_P(KeywordOnlyLogScan, LongerKeywordWinsAcrossReadBlocks) {
  std::string content;
  std::vector<std::pair<std::string, std::string>> want;  // element, keyword
  // Lines of 100 bytes: after the 8 KiB header probe the reader keeps the
  // line begun at 8100 and reads a 64 KiB block from there, which ends at
  // 73636, right after "Invalid user z": a search over that block sees only
  // the shorter keyword there.
  for (int i = 0; i < 736; ++i) content += std::string(99, 'a') + "\n";
  const std::string cut = std::string(22, 'b') + "Invalid user zabbix from 10.0.0.9";
  // The arithmetic below depends on this probe size.
  ASSERT_EQ(kOwnLogProbe, 8192U);
  // 736 lines of 100 bytes make 73600 bytes, and the longer keyword's last word starts 35 bytes
  // into cut. So 73600+35+1 = 73636 = 8100+65536, and the block ends one byte into that word.
  ASSERT_EQ(content.size() + cut.find("zabbix") + 1, 8100U + 64 * 1024);
  content += cut + "\n";
  want.emplace_back(cut, "Invalid user zabbix");
  for (int i = 0; i < 20000; ++i) {
    // The 0 to 12 dots vary each line's length, so the keywords fall at many offsets relative to
    // later block ends.
    std::string line = "Dec 15 10:00:00 host sshd[" + std::to_string(i) + "]: " + std::string(i % 13, '.');
    if (i % 3 == 0) {
      line += " Invalid user zabbix from 10.0.0.1";
      want.emplace_back(line, "Invalid user zabbix");
    } else if (i % 3 == 1) {
      line += " Invalid user admin from 10.0.0.2";
      want.emplace_back(line, "Invalid user");
    }
    content += line + "\n";
  }
  EXPECT_EQ(scan("# Logins\nInvalid user\nInvalid user zabbix\n", content), want);
}

// Keywords that overlap: the one starting leftmost is reported, the longest
// of those starting there, whichever ends first.
TEST_P(KeywordOnlyLogScan, LeftmostThenLongestKeyword) {
  // In _abcdefgh, abc and abcdef both start at the same place, and abcdef wins although cd ends
  // first. In abcdeX cd, abcdef fails, so abc wins. The line none holds no keyword.
  const std::string iocs = "# Overlaps\ncd\nabcdef\nabc\nfgh\nend\n";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"_abcdefgh", "abcdef"}, {"abcdeX cd", "abc"}, {"xx cdefgh", "cd"}, {"the end", "end"}, {"fgh", "fgh"}};
  EXPECT_EQ(scan(iocs, "_abcdefgh\nabcdeX cd\nnone\r\nxx cdefgh\nthe end\r\nfgh"), want);
}

// Each test name ends in LiteralSet or Expression.
INSTANTIATE_TEST_SUITE_P(Search, KeywordOnlyLogScan, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LiteralSet" : "Expression"; });

// A single log source. The test below expects sigma.log to fall under it and other.log not to.
constexpr const char* kSigmaSources = R"(
logsources:
  test-logs:
    product: linux
    sources: ["File:sigma"]
)";

// The levels low, informational and Low all count as low here, so a gamma line scores 3 × 40 =
// 120.
constexpr const char* kSigmaRules = R"(
title: Medium one
level: medium
logsource: {product: linux}
detection: {k: [alpha], condition: k}
---
title: Medium two
level: medium
logsource: {product: linux}
references: [https://example.org/two]
detection: {k: [beta], condition: k}
---
title: Low one
level: low
logsource: {product: linux}
detection: {k: [gamma], condition: k}
---
title: Low two
level: informational
logsource: {product: linux}
detection: {k: [gamma], condition: k}
---
title: Low three
level: Low
logsource: {product: linux}
fields: [User]
detection: {k: [gamma], condition: k}
)";

// Events come in line order. alpha alone scores 50 as a Notice, alpha beta scores 100 with two
// reasons, gamma scores 120 with no third reason, and the long line's element is cut to 1700
// bytes. The line nothing gives no event.
TEST_F(LogScanTest, SigmaMatchesOfLogLines) {
  core.sigmaEngine = std::make_unique<sigma::Engine>();
  ASSERT_TRUE(core.sigmaEngine->AddLogSources(kSigmaSources).ok());
  ASSERT_TRUE(core.sigmaEngine->AddRules(kSigmaRules).ok());
  ASSERT_TRUE(core.sigmaEngine->Compile().ok());
  TempDir t;
  // The z line is 2006 bytes long, over the element's length limit.
  t.write("sigma.log", "alpha\nalpha beta\ngamma\n" + std::string(2000, 'z') + " alpha\nnothing\n");
  t.write("other.log", "alpha beta gamma\n");
  sink.debug = false;
  core.scanLogFile(t / "sigma.log");
  EXPECT_TRUE(sink.events.empty()) << "without the Sigma feature";
  sink.events.clear();
  core.settings.features.insert(Feature::Sigma);
  core.scanLogFile(t / "sigma.log");
  core.scanLogFile(t / "other.log");  // no log source for this file
  auto events = Events(sink);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["level"], "Notice");
  EXPECT_EQ(events[0]["message"], "Medium Sigma match on log entry");
  EXPECT_EQ(events[0]["score"], 50);
  EXPECT_EQ(events[0]["reason_1"], "Medium one");
  EXPECT_EQ(events[0]["file"], t / "sigma.log");
  EXPECT_EQ(events[0]["element"], "alpha");
  EXPECT_EQ(events[1]["level"], "Alert");
  EXPECT_EQ(events[1]["score"], 100);
  EXPECT_TRUE(events[1].contains("reason_2"));
  EXPECT_EQ(events[2]["level"], "Alert");
  EXPECT_EQ(events[2]["score"], 120);
  EXPECT_EQ(events[2]["message"], "Low Sigma match on log entry");
  // Only Low three lists a field, User, and the line has no value for it.
  EXPECT_EQ(events[2]["fields"], "$User: null");
  EXPECT_FALSE(events[2].contains("reason_3"));
  EXPECT_EQ(events[3]["element"], std::string(1700, 'z') + " (truncated)");
}

// Path of a stored log sample in the test data.
std::string fixture(const std::string& name) {
  return std::string(ZORVA_TEST_DATA_DIR) + "/testdata/logscan/" + name;
}

// Real-shaped logs that used to hide lines: a 5 KB hex EXECVE record before
// the records that matter, and a syslog whose first line holds a UTF-8 arrow.
TEST_F(LogScanTest, NoBlindSpotsFixtures) {
  // The expected alert count for each file; neither file may produce the cut-line notice.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"audit-long-execve.log", 2},
      {"syslog-utf8-first.log", 1},
  };
  for (const auto& [file, alerts] : cases) {
    sink.events.clear();
    sink.debug = false;
    core.scanLogFile(fixture(file));
    EXPECT_EQ(WithMessage(sink, "Malicious log entry found").size(), alerts) << file;
    EXPECT_TRUE(WithMessage(sink, "Very long lines checked on their first part").empty()) << file;
  }
}

// Three over-long lines, the last one without a newline, give one Info event with cut_lines 3
// rather than one event per line.
TEST_F(LogScanTest, CutLinesAreCountedOncePerFile) {
  TempDir t;
  const std::string longLine(kLogLineBuffer + 1, 'x');
  t.write("cut.log", longLine + "\nshort\n" + longLine + "\n" + longLine);
  sink.debug = false;
  core.scanLogFile(t / "cut.log");
  auto info = WithMessage(sink, "Very long lines checked on their first part");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["level"], "Info");
  EXPECT_EQ(info[0]["cut_lines"], 3);
  EXPECT_EQ(info[0]["line_limit"], kLogLineBuffer);
  EXPECT_EQ(info[0]["file"], t / "cut.log");
}

// One rule for auditd records, one for process_creation events built from joined exec records, and
// one with product only, which sees single lines.
constexpr const char* kAuditRules = R"(
title: History truncated
level: medium
logsource: {product: linux, service: auditd}
detection: {sel: {type: EXECVE, a0: truncate}, condition: sel}
---
title: Exec from a hidden temporary folder
level: high
logsource: {product: linux, category: process_creation}
detection: {sel: {Image|startswith: /tmp/.}, condition: sel}
---
title: Any linux line naming the tool
level: low
logsource: {product: linux}
detection: {k: [mimikatz], condition: k}
)";

// Audit records forwarded into the syslog fit the auditd log source; the
// records of one exec give one process_creation event, reported once with
// its records as element; a rule without a category sees only single lines.
TEST_F(LogScanTest, AuditRecordsInSyslogAndJoinedEvents) {
  TempDir t;
  // The copies keep their var/log paths under the temporary directory, and the File sources below
  // are expected to match them.
  auto copy = [&](const std::string& from, const std::string& to) {
    std::ifstream in(fixture(from), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    t.write(to, ss.str());
  };
  copy("syslog-audisp.log", "var/log/syslog");
  copy("audit-long-execve.log", "var/log/audit/audit.log");
  // withAudit also feeds audit records and joined process_creation events into Sigma, while before
  // has the file sources only. The loop runs both.
  const std::string withAudit =
      "logsources:\n"
      "  syslog: {product: linux, service: syslog, sources: ['File:/var/log/syslog']}\n"
      "  auditd: {product: linux, service: auditd, sources: ['File:/var/log/audit/audit.log', 'Audit:record']}\n"
      "  proc: {product: linux, category: process_creation, sources: ['Audit:process_creation']}\n";
  const std::string before =
      "logsources:\n"
      "  syslog: {product: linux, service: syslog, sources: ['File:/var/log/syslog']}\n"
      "  auditd: {product: linux, service: auditd, sources: ['File:/var/log/audit/audit.log']}\n";
  core.settings.features.insert(Feature::Sigma);
  for (const bool joined : {true, false}) {
    const std::string& sources = joined ? withAudit : before;
    core.sigmaEngine = std::make_unique<sigma::Engine>();
    ASSERT_TRUE(core.sigmaEngine->AddLogSources(sources).ok());
    ASSERT_TRUE(core.sigmaEngine->AddRules(kAuditRules).ok());
    ASSERT_TRUE(core.sigmaEngine->Compile().ok());
    sink.events.clear();
    sink.debug = false;
    core.scanLogFile(t / "var/log/syslog");
    core.scanLogFile(t / "var/log/audit/audit.log");
    std::vector<std::pair<std::string, std::string>> sigmaEvents;  // reason, file
    for (auto& e : Events(sink)) {
      // A line that a keyword IOC reports too is one finding with the Sigma
      // rule's reason beside the IOC's.
      if (e.value("message", "") == "Malicious log entry found" && e.contains("reason_1")) {
        // A finding may carry several reasons. The one equal to desc is the IOC's, and the rest
        // are Sigma's.
        for (int n = 1; e.contains(fmt::format("reason_{}", n)); n++) {
          const std::string reason = e.value(fmt::format("reason_{}", n), "");
          if (reason != e.value("desc", "")) sigmaEvents.emplace_back(reason, e.value("file", ""));
        }
        continue;
      }
      if (e.value("message", "").find("Sigma match") == std::string::npos) continue;
      sigmaEvents.emplace_back(e.value("reason_1", ""), e.value("file", ""));
      if (e.value("reason_1", "") == "Exec from a hidden temporary folder") {
        EXPECT_EQ(e["message"], "High Sigma match on log entry");
        // The joined element starts with the SYSCALL record and includes the EXECVE record of the
        // same audit event.
        EXPECT_EQ(e["element"].get<std::string>().rfind("type=SYSCALL msg=audit(1734250002.310:5002): ", 0), 0u);
        EXPECT_NE(e["element"].get<std::string>().find(" type=EXECVE msg=audit(1734250002.310:5002): "),
                  std::string::npos);
      }
    }
    // With the audit sources, the forwarded records in the syslog match the auditd rule and the
    // joined exec matches the process rule. The two keyword lines of audit.log match in both runs.
    std::vector<std::pair<std::string, std::string>> want;
    if (joined) want.emplace_back("History truncated", t / "var/log/syslog");
    want.emplace_back("Any linux line naming the tool", t / "var/log/audit/audit.log");
    want.emplace_back("Any linux line naming the tool", t / "var/log/audit/audit.log");
    if (joined) want.emplace_back("Exec from a hidden temporary folder", t / "var/log/audit/audit.log");
    EXPECT_EQ(sigmaEvents, want) << (joined ? "with" : "without") << " the audit sources";
  }
}

// The pre-filters only save work: with and without them the same lines
// give the same findings, IOC, YARA and Sigma, single lines and joined
// audit events.
TEST_F(LogScanTest, SameFindingsWithAndWithoutPrefilters) {
  TempDir t;
  std::string content;
  const std::vector<std::string> pieces = {
      "thirty", "ten", "twennty", "sixty harmless", "sixty", "mimikatz", "LOG_MARKER", "SCORED_MARKER",
      "KEY_MARKER", "caf\xc3\xa9", "\xe2\x84\xaaILL", "alpha", "beta", "gamma", "nc -e /bin/sh", "/tmp/.x"};
  for (size_t i = 0; i < 600; ++i) {
    std::string line = "Dec 15 06:30:" + std::to_string(10 + i % 50) + " web01 app[" + std::to_string(i) + "]: ";
    for (size_t k = 0; k < pieces.size(); ++k) {
      if ((i * 7 + k * 13) % 11 == 0) line += pieces[k] + " ";
    }
    content += line + (i % 5 == 0 ? "\r\n" : "\n");
  }
  // Audit records of two execs, one from a hidden folder.
  std::ifstream in(fixture("audit-long-execve.log"), std::ios::binary);
  std::stringstream audit;
  audit << in.rdbuf();
  // An over-long line whose keyword lies past the limit closes the file.
  content += audit.str() + std::string(kLogLineBuffer + 10, 'x') + " mimikatz\n";
  t.write("var/log/audit/audit.log", content);

  // Runs one core over the file with pre-filters on or off and returns its events as JSON text.
  // Invalid UTF-8 is replaced in the dump instead of throwing.
  auto findings = [&](ZorvaCore& c, MemorySink& events, bool prefilters) {
    c.settings.prefilters = prefilters;
    c.settings.features.insert(Feature::Sigma);
    c.sigmaEngine = std::make_unique<sigma::Engine>();
    // kSigmaSources plus audit sources. File:/audit.log is expected to cover the file written at
    // var/log/audit/audit.log.
    EXPECT_TRUE(c.sigmaEngine->AddLogSources(std::string(kSigmaSources) +
                                             "  auditd: {product: linux, service: auditd, sources: "
                                             "['File:/audit.log', 'Audit:record']}\n"
                                             "  proc: {product: linux, category: process_creation, sources: "
                                             "['Audit:process_creation']}\n")
                    .ok());
    // The same Sigma rules as the tests above, plus the audit rules.
    EXPECT_TRUE(c.sigmaEngine->AddRules(std::string(kSigmaRules) + "---\n" + kAuditRules).ok());
    EXPECT_TRUE(c.sigmaEngine->Compile().ok());
    c.sigmaEngine->UsePrefilter(prefilters);
    events.debug = false;
    c.scanLogFile(t / "var/log/audit/audit.log");
    std::vector<std::string> out;
    for (const auto& e : Events(events)) {
      out.push_back(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return out;
  };
  const std::vector<std::string> with = findings(core, sink, true);
  MemorySink plainSink;
  // A second core gets the same rules, so the pre-filter setting is the only difference.
  ZorvaCore plain;
  plain.sink = &plainSink;
  loadRules(plain);
  const std::vector<std::string> without = findings(plain, plainSink, false);
  // More than 100 events, so the comparison covers many findings.
  EXPECT_GT(with.size(), 100u);
  EXPECT_EQ(with, without);
}

TEST_F(LogScanTest, LogFilesByNameAndBySigmaSource) {
  // Without Sigma log sources a file counts by its name. .log files, /var/log/secure and audit.log
  // count; a .gz file or an unknown name does not.
  const std::vector<std::pair<std::string, bool>> byName = {
      {"/srv/app.log", true}, {"/var/log/secure", true}, {"/var/log/audit/audit.log", true},
      {"/var/log/guacamole/server", false}, {"/opt/x/sessions", false}, {"/var/log/vsftpd.log.gz", false},
  };
  // Without Sigma log sources only the names count (also before the engine exists).
  for (const auto& [p, want] : byName) EXPECT_EQ(core.logScanner().IsLogFile(p, FileExtension(p), "UNKNOWN"), want) << p;

  // A separate core whose Sigma engine has log sources but no rules.
  ZorvaCore withSigma;
  withSigma.sigmaEngine = std::make_unique<sigma::Engine>();
  ASSERT_TRUE(withSigma.sigmaEngine
                  ->AddLogSources("logsources:\n  guac:\n    sources: ['File:/var/log/guacamole', 'File:/opt/*/sessions']\n"
                                  "  win:\n    sources: ['WinEventLog:Security']\n")
                  .ok());
  // A File source covers its path and everything below it, also under a leading prefix such as
  // /mnt/image, and * matches the x in /opt/x/sessions. A rotated .gz copy is not covered, a
  // source of another kind covers no file, and matches by name still count.
  const std::vector<std::pair<std::string, bool>> bySource = {
      {"/var/log/guacamole/server", true}, {"/mnt/image/var/log/guacamole", true}, {"/opt/x/sessions", true},
      {"/var/log/guacamole/server.1.gz", false}, {"/var/log/other", false}, {"/var/log/secure", true},
      {"/tmp/Security", false},
  };
  for (const auto& [p, want] : bySource) {
    EXPECT_EQ(withSigma.logScanner().IsLogFile(p, FileExtension(p), "UNKNOWN"), want) << p;
  }
}

}  // namespace
}  // namespace zorva::scanner
