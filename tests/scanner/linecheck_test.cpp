/*
 * Tests how one line of text is checked against keyword IOCs, YARA rule sets and Sigma rules, and
 * how the results become log events. BuildSigmaEvent turns a Sigma event and its matches into one
 * finding event: it scores the matches by severity and shows the two best as reasons. The fixture
 * prepares a ZorvaCore with a log and a key YARA set, one keyword IOC group, and a Sigma engine
 * whose single log source is named journal. CheckLine, reached through core.lineChecker(), takes a
 * LineSource that says which YARA sets and which Sigma source apply, and it returns the findings.
 * Only ReportLineFindings writes them to a sink.
 */
#include "scanner/linecheck.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rulehub/rulehub.h"
#include "rulehub/yara.h"
#include "scanner/core.h"
#include "scanner/sink.h"

namespace zorva::scanner {
namespace {

// ---- the Sigma finding event ----

TEST(SigmaScores, SeverityTable) {
  // Only the exact lowercase level names score. A capitalised level, informational and the empty
  // string all score 0.
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"low", 40}, {"medium", 50}, {"high", 70}, {"critical", 100}, {"High", 0}, {"informational", 0}, {"", 0}};
  for (const auto& [level, want] : cases) EXPECT_EQ(SigmaSeverityScore(level), want) << level;
}

// A rule whose description is derived from its title, so a test can tell which rule fed which
// field.
sigma::Rule makeRule(const std::string& title, const std::string& level) {
  sigma::Rule r;
  r.Title = title;
  r.Level = level;
  r.Description = "desc of " + title;
  return r;
}

// Yields <absent> for a missing key, so absence compares like any other text.
std::string str(const log::Event& ev, const std::string& key) {
  auto it = ev.find(key);
  return it == ev.end() ? std::string("<absent>") : log::ValueText(it->second);
}

// The score sums the matches, and a level that scores zero counts as low (40): critical, low and
// medium give 100+40+50 = 190. Here a total of 40 or 50 gives Notice, and 100 or more gives Alert.
// The message names the highest severity. reason_1 is the best match and reason_2 the next, with
// the earlier match first on a tie; only two reasons are shown.
TEST(SigmaEvent, ScoresLevelsAndShownReasons) {
  struct Case {
    std::string name;
    std::vector<std::string> levels;
    std::string level, message, score, reason1, reason2;
  };
  const std::vector<Case> cases = {
      {"one medium", {"medium"}, "Notice", "Medium Sigma match on log entry", "50", "r0", "<absent>"},
      {"two medium", {"medium", "medium"}, "Alert", "Medium Sigma match on log entry", "100", "r0", "r1"},
      {"three low", {"low", "low", "low"}, "Alert", "Low Sigma match on log entry", "120", "r0", "r1"},
      {"high after low", {"low", "high"}, "Alert", "High Sigma match on log entry", "110", "r1", "r0"},
      {"second best replaced", {"critical", "low", "medium"}, "Alert", "Critical Sigma match on log entry", "190",
       "r0", "r2"},
      {"informational is low", {"informational"}, "Notice", "Low Sigma match on log entry", "40", "r0", "<absent>"},
      {"capital High is low", {"High"}, "Notice", "Low Sigma match on log entry", "40", "r0", "<absent>"},
      {"one medium and one high", {"medium", "high"}, "Alert", "High Sigma match on log entry", "120", "r1", "r0"},
  };
  for (const auto& c : cases) {
    std::vector<sigma::Rule> rules;
    for (size_t i = 0; i < c.levels.size(); ++i) rules.push_back(makeRule("r" + std::to_string(i), c.levels[i]));
    std::vector<sigma::Match> matches;
    // The addresses are taken only after every rule is in the vector, since a later push_back
    // could move the rules and leave the matches' pointers dangling.
    for (const auto& r : rules) matches.push_back(sigma::Match{"@Keyword: x", &r});
    sigma::Event e;
    e.Raw = "a line";
    // The extra fields passed last appear unchanged in the event, here file.
    log::Event ev = BuildSigmaEvent(log::Module::LogScan, "log entry", e, matches, {{"file", std::string("/x.log")}});
    EXPECT_EQ(str(ev, "level"), c.level) << c.name;
    EXPECT_EQ(str(ev, "message"), c.message) << c.name;
    EXPECT_EQ(str(ev, "score"), c.score) << c.name;
    EXPECT_EQ(str(ev, "reason_1"), c.reason1) << c.name;
    EXPECT_EQ(str(ev, "reason_2"), c.reason2) << c.name;
    EXPECT_EQ(str(ev, "file"), "/x.log") << c.name;
    EXPECT_EQ(str(ev, "element"), "a line") << c.name;
    EXPECT_EQ(str(ev, "module"), "LogScan") << c.name;
  }
}

// Reasons follow score, so rule A (high) is reason 1 although it matched second. References are
// joined with a comma, and a control byte is dropped from the matched text. A reason without
// references or false positives gets no such keys.
TEST(SigmaEvent, DetailsOfTheReasons) {
  sigma::Rule a = makeRule("A", "high");
  a.References = std::vector<std::string>{"https://a", "https://b"};
  a.FalsePositives = sigma::Value::String("admin work");
  a.Fields = std::vector<std::string>{"User", "CommandLine"};
  sigma::Rule b = makeRule("B", "low");
  b.Fields = std::vector<std::string>{"User"};
  std::vector<sigma::Match> matches = {{"@Keyword: x\x01y", &b}, {"@Keyword: z", &a}};
  sigma::Event e;
  e.Raw = std::string(2000, 'q');
  log::Event ev = BuildSigmaEvent(log::Module::LogScan, "log entry", e, matches, {});
  EXPECT_EQ(str(ev, "reason_1"), "A");
  EXPECT_EQ(str(ev, "desc_1"), "desc of A");
  EXPECT_EQ(str(ev, "subscore_1"), "70");
  EXPECT_EQ(str(ev, "matched_1"), "@Keyword: z");
  EXPECT_EQ(str(ev, "ref_1"), "https://a, https://b");
  EXPECT_EQ(str(ev, "falsepositives_1"), "admin work");
  EXPECT_EQ(str(ev, "reason_2"), "B");
  EXPECT_EQ(str(ev, "matched_2"), "@Keyword: xy");
  EXPECT_EQ(str(ev, "ref_2"), "<absent>");
  EXPECT_EQ(str(ev, "falsepositives_2"), "<absent>");
  // A 2000-byte raw line is cut to its first 1700 bytes with a marker, while the 1800-byte line
  // below passes whole.
  EXPECT_EQ(str(ev, "element"), std::string(1700, 'q') + " (truncated)");
  // The fields list joins the Fields of all matched rules, sorted by name, with null where the
  // event has no data for a field.
  EXPECT_EQ(str(ev, "fields"), "$CommandLine: null, $User: null");

  e.Raw = std::string(1800, 'q');
  e.Data = {{"User", "root\x7f"}, {"User", "bob"}};
  ev = BuildSigmaEvent(log::Module::LogScan, "log entry", e, matches, {});
  EXPECT_EQ(str(ev, "element"), std::string(1800, 'q'));
  // Each value of a repeated field is listed, sorted by value, and the 0x7F byte is dropped from
  // root.
  EXPECT_EQ(str(ev, "fields"), "$CommandLine: null, $User: 'bob', $User: 'root'");
}

// No matches give an empty event, which callers can test before writing anything.
TEST(SigmaEvent, NothingWithoutMatches) {
  sigma::Event e;
  EXPECT_TRUE(BuildSigmaEvent(log::Module::LogScan, "log entry", e, {}, {}).empty());
}

// ---- CheckLine and ReportLineFindings over a prepared signature store ----

constexpr const char* kLineLogRules = R"(
rule LineLog {
  meta:
    score = 65
    description = "Log marker"
    reference = "https://example.org/log"
  strings:
    $a = "LOG_MARKER"
  condition:
    $a
}
)";

// This rule has no description or reference meta, so its reason reads no description / not set.
constexpr const char* kLineKeyRules = R"(
rule LineKey {
  meta:
    score = 70
  strings:
    $a = "KEY_MARKER"
  condition:
    $a
}
)";

// One log source, journal, which a LineSource selects by setting sigmaFile to that name.
constexpr const char* kLineSigmaSources = R"(
logsources:
  journal:
    product: linux
    sources: ["File:journal"]
)";

// The field rule needs User=mallory in the entry's fields; the words of the text alone never
// satisfy it.
constexpr const char* kLineSigmaRules = R"(
title: Keyword rule
level: high
logsource: {product: linux}
references: [https://example.org/kw]
detection: {k: [alpha], condition: k}
---
title: Field rule
level: medium
logsource: {product: linux}
detection: {sel: {User: mallory}, condition: sel}
)";

class LineCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The YARA library must be initialised before any rules compile.
    ASSERT_TRUE(lib.status().ok());
    auto log = yara::Rules::Compile(kLineLogRules, yara::DefaultExternals());
    ASSERT_TRUE(log.ok()) << log.error();
    core.rules.YaraRules_Log.push_back(log.value());
    auto key = yara::Rules::Compile(kLineKeyRules, yara::DefaultExternals());
    ASSERT_TRUE(key.ok()) << key.error();
    core.rules.YaraRules_Key.push_back(key.value());
    // A comment line starts a keyword group, and its text (Evil tools) becomes the description of
    // the keywords after it.
    core.rules.processPlainIOC("# Evil tools\nmimikatz\n");
    core.rules.compilePlainIOCs();
    ASSERT_TRUE(core.rules.KeywordIOCRegex);
    core.sigmaEngine = std::make_unique<sigma::Engine>();
    ASSERT_TRUE(core.sigmaEngine->AddLogSources(kLineSigmaSources).ok());
    ASSERT_TRUE(core.sigmaEngine->AddRules(kLineSigmaRules).ok());
    ASSERT_TRUE(core.sigmaEngine->Compile().ok());
    // Sigma rules run only with this feature on.
    core.settings.features.insert(Feature::Sigma);
    sink.debug = false;
    core.sink = &sink;
    // A no-op exit callback, so no code that reaches it can end the test process.
    core.exit = [](int) {};
  }

  // A journal entry as a new caller describes it.
  static LineSource journal() {
    // kind is the noun used in the event messages, object and extra go into every event, and
    // sigmaFile picks the Sigma log source.
    LineSource src;
    src.kind = "journal entry";
    src.object = "sshd.service";
    src.extra = {{"unit", std::string("sshd.service")}};
    src.sigmaFile = "journal";
    return src;
  }

  yara::Library lib;
  MemorySink sink;
  ZorvaCore core;
};

// One row per line: the YARA sets to use, whether the caller passes fields, the expected match
// kind, whether Sigma fires, and the reasons with their scores. A keyword IOC scores 100 and takes
// the match ahead of YARA. The total adds the match and the Sigma scores, so the row with both
// gives 100 + 70 = 170. The log rule sits only in the log set, so selecting the key set misses it.
TEST_F(LineCheckTest, FindingsReasonsAndScore) {
  struct Case {
    std::string text;
    std::vector<int> sets;
    bool withFields;  // the entry's fields carry User=mallory
    std::string matchKind;
    bool sigma;
    std::vector<std::pair<std::string, int32_t>> reasons;  // description, score; highest first
    int32_t score;
  };
  const std::vector<Case> cases = {
      {"nothing here", {kYaraSelectLog}, false, "", false, {}, 0},
      {"run mimikatz", {kYaraSelectLog}, false, "keyword", false, {{"Evil tools", 100}}, 100},
      {"a LOG_MARKER", {kYaraSelectLog}, false, "element", false, {{"Log marker / https://example.org/log", 65}}, 65},
      {"a LOG_MARKER", {kYaraSelectKey}, false, "", false, {}, 0},
      {"KEY_MARKER", {kYaraSelectKey}, false, "element", false, {{"no description / not set", 70}}, 70},
      {"alpha", {kYaraSelectLog}, false, "", true, {{"Keyword rule", 70}}, 70},
      {"alpha mimikatz", {kYaraSelectLog}, false, "keyword", true, {{"Evil tools", 100}, {"Keyword rule", 70}}, 170},
      // The fields come from the caller, not from the text.
      {"login of mallory", {kYaraSelectLog}, false, "", false, {}, 0},
      {"login of mallory", {kYaraSelectLog}, true, "", true, {{"Field rule", 50}}, 50},
  };
  const std::vector<sigma::KeyValue> fields = {{"User", "mallory", false}};
  for (const auto& c : cases) {
    LineSource src = journal();
    src.yaraSets = c.sets;
    // With no fields pointer, Sigma sees only the text.
    LineFindings f = core.lineChecker().CheckLine(src, c.text, c.withFields ? &fields : nullptr);
    EXPECT_EQ(f.match.matched, !c.matchKind.empty()) << c.text;
    EXPECT_EQ(f.match.kind, c.matchKind) << c.text;
    EXPECT_EQ(!f.sigma.empty(), c.sigma) << c.text;
    EXPECT_EQ(f.found(), !c.matchKind.empty() || c.sigma) << c.text;
    ASSERT_EQ(f.reasons.size(), c.reasons.size()) << c.text;
    for (size_t i = 0; i < c.reasons.size(); ++i) {
      EXPECT_EQ(f.reasons[i].description, c.reasons[i].first) << c.text;
      EXPECT_EQ(f.reasons[i].score, c.reasons[i].second) << c.text;
    }
    EXPECT_EQ(f.score, c.score) << c.text;
  }
  EXPECT_TRUE(sink.events.empty()) << "findings are returned, not emitted";
}

// Sigma needs all three of these: a sigmaFile naming a configured log source, src.sigma left on,
// and the Sigma feature. Each one is turned off alone here.
TEST_F(LineCheckTest, SigmaOnlyForItsSourceAndFeature) {
  LineSource src = journal();
  src.sigmaFile = "/var/log/other";
  EXPECT_FALSE(core.lineChecker().CheckLine(src, "alpha").found());
  src = journal();
  src.sigma = false;
  EXPECT_FALSE(core.lineChecker().CheckLine(src, "alpha").found());
  // Removes the feature only from this test's fixture, which is rebuilt for each test.
  core.settings.features.erase(Feature::Sigma);
  EXPECT_FALSE(core.lineChecker().CheckLine(journal(), "alpha").found());
}


// The match event comes first, then the Sigma event. The match event scores 100, its keyword
// alone, and has no rulename because no YARA rule matched. A lone high Sigma match is a Warning.
TEST_F(LineCheckTest, ReportedAsTheUsualFindingEvents) {
  LineSource src = journal();
  ReportLineFindings(sink, src, "alpha mimikatz", core.lineChecker().CheckLine(src, "alpha mimikatz"));
  ASSERT_EQ(sink.events.size(), 2u);
  const log::Event& match = sink.events[0];
  EXPECT_EQ(str(match, "level"), "Alert");
  EXPECT_EQ(str(match, "module"), "LogScan");
  EXPECT_EQ(str(match, "message"), "Malicious journal entry found");
  EXPECT_EQ(str(match, "score"), "100");
  EXPECT_EQ(str(match, "object"), "sshd.service");
  EXPECT_EQ(str(match, "element"), "alpha mimikatz");
  EXPECT_EQ(str(match, "matched_strings"), "mimikatz");
  EXPECT_EQ(str(match, "desc"), "Evil tools");
  EXPECT_EQ(str(match, "unit"), "sshd.service");
  EXPECT_EQ(str(match, "rulename"), "<absent>");
  const log::Event& sigma = sink.events[1];
  EXPECT_EQ(str(sigma, "level"), "Warning");
  EXPECT_EQ(str(sigma, "message"), "High Sigma match on journal entry");
  EXPECT_EQ(str(sigma, "reason_1"), "Keyword rule");
  EXPECT_EQ(str(sigma, "element"), "alpha mimikatz");
  EXPECT_EQ(str(sigma, "unit"), "sshd.service");

  // A process description: named by the match's own kind, no element.
  sink.events.clear();
  // The 70-score YARA match reads Suspicious where the 100-score keyword read Malicious. The int64
  // pid extra is written as the text 42.
  LineSource proc;
  proc.module = log::Module::ProcessCheck;
  proc.kind.clear();
  proc.object = "evil";
  proc.extra = {{"pid", int64_t{42}}};
  proc.yaraSets = {kYaraSelectKey};
  proc.sigma = false;
  proc.lineAsElement = false;
  ReportLineFindings(sink, proc, "KEY_MARKER", core.lineChecker().CheckLine(proc, "KEY_MARKER"));
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(str(sink.events[0], "message"), "Suspicious element found");
  EXPECT_EQ(str(sink.events[0], "rulename"), "LineKey");
  EXPECT_EQ(str(sink.events[0], "pid"), "42");
  EXPECT_EQ(str(sink.events[0], "element"), "<absent>");

  // Nothing found, nothing written.
  sink.events.clear();
  ReportLineFindings(sink, src, "quiet", core.lineChecker().CheckLine(src, "quiet"));
  EXPECT_TRUE(sink.events.empty());
}

}  // namespace
}  // namespace zorva::scanner
