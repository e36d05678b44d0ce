/*
 * Tests how findings become scores and report events. ScoreBand maps a total to a level and word;
 * Reasons holds the scored reasons, sums them and sorts them; text helpers truncate, match
 * case-insensitively and hex-dump; and ZorvaCore's getStringMatches, printResult and printMatch
 * build events in a MemorySink. ReportTest connects core.sink to its own sink. printResult stores
 * the total back into SampleInfo.score and emits at most one event, whose message word comes from
 * the band of that total.
 */
#include "scanner/reasons.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/core.h"
#include "test_support.h"

namespace zorva::scanner {
namespace {

using testing::Events;
using testing::WithMessage;

// Bands: 80 and up is Alert/"Malicious", 60–79 is Warning/"Suspicious", 40–59 is
// Notice/"Noteworthy". Below 40, including negative totals, there is no band, so no event is sent.
TEST(Scores, LevelBands) {
  struct Case {
    int32_t score;
    bool event;
    log::Level level;
    std::string word;
  };
  const std::vector<Case> cases = {
      {1000, true, log::Level::Alert, "Malicious"},  {80, true, log::Level::Alert, "Malicious"},
      {79, true, log::Level::Warning, "Suspicious"}, {60, true, log::Level::Warning, "Suspicious"},
      {59, true, log::Level::Notice, "Noteworthy"},  {40, true, log::Level::Notice, "Noteworthy"},
      {39, false, {}, ""},                           {-5, false, {}, ""},
  };
  for (const auto& c : cases) {
    auto b = ScoreBand(c.score);
    ASSERT_EQ(b.has_value(), c.event) << c.score;
    if (!b) continue;
    EXPECT_EQ(b->level, c.level) << c.score;
    EXPECT_EQ(b->word, c.word) << c.score;
  }
}

TEST(Scores, TotalIsThePlainSumIncludingNegatives) {
  Reasons r;
  r.push_back({"a", "", 70, {}});
  r.push_back({"b", "", -30, {}});
  r.push_back({"c", "", 5, {}});
  // 70 − 30 + 5 = 45. Negative reasons lower the total.
  EXPECT_EQ(getTotalScore(r), 45);
  EXPECT_EQ(getTotalScore({}), 0);
  // Extreme IOC scores wrap around like 32-bit sums.
  EXPECT_EQ(getTotalScore({{"a", "", INT32_MIN, {}}, {"b", "", -1, {}}}), INT32_MAX);
  // 2147483600 + 100 exceeds INT32_MAX by 53, which wraps to INT32_MIN + 52.
  EXPECT_EQ(getTotalScore({{"a", "", 2147483600, {}}, {"hash", "", 100, {}}}), INT32_MIN + 52);
}

TEST(Scores, SortPutsTheHighestFirst) {
  Reasons r;
  for (int s : {10, 90, -5, 40}) r.push_back({std::to_string(s), "", s, {}});
  // Less(i, j) is true when reason i scores higher, so index 1 (score 90) sorts before index 0
  // (score 10).
  EXPECT_TRUE(r.Less(1, 0));
  EXPECT_FALSE(r.Less(0, 1));
  r.Sort();
  std::vector<int32_t> got;
  for (const auto& x : r) got.push_back(x.score);
  EXPECT_EQ(got, (std::vector<int32_t>{90, 40, 10, -5}));
}

TEST(Text, Truncation) {
  const std::string s141(141, 'a');
  // Text over the limit keeps 125 characters plus the 16-character marker, 141 in all. Text
  // exactly at the limit is unchanged, and a limit of 3 leaves a 15-character string whole.
  const std::string t = getTruncatedString(s141, 140);
  EXPECT_EQ(t.size(), 141U);
  EXPECT_EQ(t, std::string(125, 'a') + " ... (truncated)");
  EXPECT_EQ(getTruncatedString(std::string(140, 'b'), 140), std::string(140, 'b'));
  EXPECT_EQ(getTruncatedString("fifteen chars!!", 3), "fifteen chars!!");
  EXPECT_EQ(getTruncatedString("", 140), "");
}

TEST(Text, ArrayContainsIgnoresCase) {
  const std::vector<std::string> list = {"Evil", "\xc3\x84rger", ".EXE"};
  // Matching ignores case, including the non-ASCII letter in the second entry, and needs equal
  // length, so "evi" fails. An empty needle never matches, not even an empty entry.
  EXPECT_TRUE(arrayContains(list, "EVIL"));
  EXPECT_TRUE(arrayContains(list, "evil"));
  EXPECT_TRUE(arrayContains(list, "\xc3\xa4rger"));  // Ärger / ärger
  EXPECT_TRUE(arrayContains(list, ".exe"));
  EXPECT_FALSE(arrayContains(list, "evi"));
  EXPECT_FALSE(arrayContains(list, ""));
  EXPECT_FALSE(arrayContains({""}, ""));
}

TEST(Text, HexDumpIsTheCanonicalForm) {
  std::string data;
  for (int i = 0; i < 18; ++i) data.push_back(static_cast<char>(i == 16 ? 'A' : i));
  // Each line holds 16 bytes after an 8-digit hex offset, with an extra gap after the eighth byte.
  // The short last line is padded so its "|A.|" column lines up, and non-printable bytes show as
  // ".".
  EXPECT_EQ(HexDump(data),
            "00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |................|\n"
            "00000010  41 11                                             |A.|\n");
  EXPECT_EQ(HexDump(""), "");
}

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() { core.sink = &sink; }

  MemorySink sink;
  ZorvaCore core;
};

TEST_F(ReportTest, StringMatchesAreCleanedDeduplicatedAndNumbered) {
  std::vector<MatchedString> m = {
      {"$a", 0, "Evil"}, {"$b", 10, "EVIL"}, {"$c", 20, "say \"hi\"\n"}, {"$d", 30, std::string("\x01\x02", 2)}};
  // "EVIL" is dropped as a case-insensitive duplicate of "Evil", so numbering stays gapless (Str3,
  // not Str4). Quotes are escaped and the trailing newline removed. Non-printable data becomes a
  // hex dump whose padding of 3 × 14 + 1 spaces stands for 14 missing bytes plus the mid-line gap.
  auto r = core.getStringMatches(m);
  ASSERT_EQ(r.size(), 3U);
  EXPECT_EQ(r[0], "Str1: \"Evil\"");
  EXPECT_EQ(r[1], "Str2: \"say \\\"hi\\\"\"");
  EXPECT_EQ(r[2], "Str3: \"00000000  01 02" + std::string(3 * 14 + 1, ' ') + "  |..|\n\"");
  EXPECT_TRUE(core.getStringMatches({}).empty());
}

SampleInfo sample(const std::string& name) {
  SampleInfo s;
  s.name = name;
  s.ext = ".php";
  s.size = 12;
  s.md5 = "d41d8cd98f00b204e9800998ecf8427e";
  s.permissions = "-rw-r--r--";
  return s;
}

// Traced outcomes: a zero score never prints. Without allReasons, 20 and 10 in third and fourth
// place and −10 in third place are left out, while 50 in third place and −20 in second place
// print. With allReasons, every non-zero score prints, highest first.
TEST_F(ReportTest, PositionsDecideWhichReasonsArePrinted) {
  struct Case {
    std::vector<int32_t> scores;
    bool allReasons;
    std::vector<int64_t> printed;  // subscore_1, subscore_2, ...
  };
  const std::vector<Case> cases = {
      {{70, 0, 50}, false, {70, 50}},
      {{50, 0, -10}, false, {50}},
      {{50, 0, -10}, true, {50, -10}},
      {{60, 30, 20, 10}, false, {60, 30}},
      {{60, 30, 20, 10}, true, {60, 30, 20, 10}},
      {{100, -20}, false, {100, -20}},
  };
  int i = 0;
  for (const auto& c : cases) {
    sink.events.clear();
    sink.debug = false;
    sink.allReasons = c.allReasons;
    Reasons r;
    for (int32_t s : c.scores) r.push_back({fmt::format("reason {}", s), "ref", s, {"Str1: \"x\""}});
    SampleInfo s = sample("/tmp/f" + std::to_string(i++));
    core.printResult(s, r);
    auto ev = Events(sink);
    ASSERT_EQ(ev.size(), 1U);
    std::vector<int64_t> got;
    // Numbered keys are read until the first gap, so any extra printed reason would change the
    // result.
    for (int n = 1; ev[0].contains(fmt::format("subscore_{}", n)); ++n) {
      got.push_back(ev[0][fmt::format("subscore_{}", n)].get<int64_t>());
      EXPECT_EQ(ev[0][fmt::format("reason_{}", n)], fmt::format("reason {}", got.back()));
      EXPECT_EQ(ev[0][fmt::format("ref_{}", n)], "ref");
      EXPECT_EQ(ev[0][fmt::format("matched_{}", n)], "Str1: \"x\"");
    }
    EXPECT_EQ(got, c.printed);
  }
}

TEST_F(ReportTest, ResultEventCarriesTheTotalAndTheSampleFields) {
  Reasons r;
  r.push_back({"YARA rule X / no description", "not set", 75, {std::string(200, 'm'), "tail\x01"}});
  r.push_back({"File Name Characteristics", "c", 10, {}});
  SampleInfo s = sample("/srv/www/shell.php");
  core.printResult(s, r);
  // printResult writes the total 75 + 10 = 85 back into the sample.
  EXPECT_EQ(s.score, 85);
  auto ev = WithMessage(sink, "Malicious file found");
  ASSERT_EQ(ev.size(), 1U);
  EXPECT_EQ(ev[0]["level"], "Alert");
  EXPECT_EQ(ev[0]["module"], "Filescan");
  EXPECT_EQ(ev[0]["score"], 85);
  EXPECT_EQ(ev[0]["file"], "/srv/www/shell.php");
  EXPECT_EQ(ev[0]["md5"], s.md5);
  // The 200-character matched text is cut to 125 characters plus the marker, and the later "tail"
  // entry falls outside the kept text. A reason with no matches gives an empty matched field, and
  // the unset sha1 leaves no key.
  EXPECT_EQ(ev[0]["matched_1"].get<std::string>(), std::string(125, 'm') + " ... (truncated)");
  EXPECT_EQ(ev[0]["matched_2"], "");
  EXPECT_FALSE(ev[0].contains("sha1"));
}

TEST_F(ReportTest, MinimumScoreAndBandsGateTheReport) {
  struct Case {
    int32_t minScore, total;
    std::string message;  // empty: no event
  };
  // Two gates both apply: a total must reach the Noteworthy band at 40 even when minScore is 0,
  // and minScore 60 suppresses a total of 59 that the band alone would report.
  const std::vector<Case> cases = {
      {40, 39, ""},
      {0, 39, ""},
      {40, 40, "Noteworthy file found"},
      {60, 59, ""},
      {40, 59, "Noteworthy file found"},
      {40, 60, "Suspicious file found"},
      {40, 79, "Suspicious file found"},
      {40, 80, "Malicious file found"},
  };
  for (const auto& c : cases) {
    sink.events.clear();
    sink.debug = false;
    core.settings.minScore = c.minScore;
    Reasons r;
    r.push_back({"r", "", c.total, {}});
    SampleInfo s = sample("/f");
    core.printResult(s, r);
    auto ev = Events(sink);
    if (c.message.empty()) {
      EXPECT_TRUE(ev.empty()) << c.total;
    } else {
      ASSERT_EQ(ev.size(), 1U) << c.total;
      EXPECT_EQ(ev[0]["message"], c.message);
    }
  }
}

TEST_F(ReportTest, MatchEventsCleanTheirTextsAndSkipEmptyOnes) {
  log::Event extra{{"line", int64_t{7}}, {"score", int64_t{1}}};
  // Control characters are removed from the matched text and the object. The message combines the
  // band word with the given type. Empty object and rulename arguments leave their keys out.
  core.printMatch(log::Module::LogScan, "bad\x01stuff", "/var/log/a\nb.log", "log entry", extra, 65, "", "Rule\x01X");
  // With a score of 39, below every band, this call emits nothing, so only two events remain.
  core.printMatch(log::Module::ProcessCheck, "", "", "keyword", {}, 39, "el", "");
  core.printMatch(log::Module::ProcessCheck, "", "", "filename", {}, 90, "el\tx", "");
  auto ev = Events(sink);
  ASSERT_EQ(ev.size(), 2U);
  EXPECT_EQ(ev[0]["message"], "Suspicious log entry found");
  EXPECT_EQ(ev[0]["level"], "Warning");
  EXPECT_EQ(ev[0]["module"], "LogScan");
  EXPECT_EQ(ev[0]["score"], 1);  // the extra map overwrites equal names
  EXPECT_EQ(ev[0]["line"], 7);
  EXPECT_EQ(ev[0]["object"], "/var/log/ab.log");
  EXPECT_EQ(ev[0]["matched_strings"], "badstuff");
  EXPECT_FALSE(ev[0].contains("element"));
  EXPECT_EQ(ev[1]["message"], "Malicious filename found");
  EXPECT_EQ(ev[1]["element"], "elx");
  EXPECT_FALSE(ev[1].contains("rulename"));
  EXPECT_FALSE(ev[1].contains("object"));
}

}  // namespace
}  // namespace zorva::scanner
