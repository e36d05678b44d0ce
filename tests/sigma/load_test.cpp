/*
 * Tests ReadSigmaRules against an in-memory store. FakeStore maps paths to entries with given
 * bytes, open error or read error, lists each directory in the order files were added, and treats
 * a config as on disk only if it is named in onDisk. FakeDecrypt takes "ENC:" plus plaintext as
 * sealed data, and Recorder keeps each report as "Severity: message". Load runs one load into a
 * fresh engine and gathers the status, reports, rule titles and log source count. The tests cover
 * reading order, which file names count as rules, the exact report and status of each failure,
 * skipped modifiers, and reporting through the run logger.
 */
#include <algorithm>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "log/logger.h"
#include "sigma/sigma.h"

namespace zorva::sigma {
namespace {

struct FakeEntry {
  std::string bytes;
  std::string openError;
  std::string readError;
};

class FakeFile : public StoreFile {
 public:
  // The entry is held by value, so the file doesn't depend on the store's map after Open.
  explicit FakeFile(const FakeEntry& e) : e_(e) {}
  Result<std::string> ReadAll() override {
    // A non-empty readError wins over the bytes.
    if (!e_.readError.empty()) return Status::Error(e_.readError);
    return e_.bytes;
  }

 private:
  FakeEntry e_;
};

class FakeStore : public SigmaFileStore {
 public:
  std::map<std::string, FakeEntry> files;
  std::set<std::string> onDisk;
  std::map<std::string, std::vector<std::string>> dirs;

  // The listing holds full paths, dir + "/" + name, in the order of the Add calls.
  void Add(const std::string& dir, const std::string& name, FakeEntry e) {
    std::string path = dir + "/" + name;
    dirs[dir].push_back(path);
    files[path] = std::move(e);
  }
  // onDisk is kept apart from files, so a config can be in the store but not on disk.
  Status ExistsOnDisk(const std::string& name) override {
    if (onDisk.count(name)) return Status::Ok();
    return Status::Error("stat " + name + ": no such file or directory");
  }
  // A path missing from the store fails first. Otherwise a set openError fails the open.
  Result<std::unique_ptr<StoreFile>> Open(const std::string& name) override {
    auto it = files.find(name);
    if (it == files.end()) return Status::Error("open " + name + ": file does not exist");
    if (!it->second.openError.empty()) return Status::Error(it->second.openError);
    return std::unique_ptr<StoreFile>(std::make_unique<FakeFile>(it->second));
  }
  Result<std::vector<std::string>> List(const std::string& dir) override {
    auto it = dirs.find(dir);
    // The tests that list no directories still load with an ok status, so a missing rule directory
    // is not fatal.
    if (it == dirs.end()) return Status::Error("open " + dir + ": no such directory");
    return it->second;
  }
};

class Recorder : public LoadReporter {
 public:
  std::vector<std::string> lines;
  void Report(Severity s, std::string_view m) override { lines.push_back(SeverityName(s) + ": " + std::string(m)); }
};

// "ENC:" + plaintext stands for an encrypted file.
Result<std::string> FakeDecrypt(std::string_view data, const std::string&) {
  // The key is ignored. Data without the "ENC:" prefix fails with the message the failure cases
  // expect.
  if (data.substr(0, 4) != "ENC:") return Status::Error("could not decrypt reader: not sealed");
  return std::string(data.substr(4));
}

// Rule("a") gives a rule titled a whose one search k lists "a" and is the condition.
std::string Rule(const std::string& title) {
  return "title: " + title + "\ndetection:\n  k: [" + title + "]\n  condition: k\n";
}

// One log source, "all", reading files under /var/log/.
const char* kConfig = "logsources:\n  all:\n    sources: ['File:/var/log/']\n";

struct Loaded {
  Status status;
  std::vector<std::string> lines;
  std::vector<std::string> titles;
  size_t sources = 0;
};

Loaded Load(FakeStore& store) {
  Engine e;
  Recorder rec;
  Loaded out;
  out.status = ReadSigmaRules(e, store, FakeDecrypt, rec);
  out.lines = rec.lines;
  for (const auto& r : e.Rules()) out.titles.push_back(r->Title);
  out.sources = e.LogSources().size();
  return out;
}

TEST(ReadSigmaRulesTest, ReadsConfigsAndRulesInOrder) {
  FakeStore s;
  // Both configs are on disk and each adds the one source, so two sources are expected.
  s.onDisk = {kSigmaConfigEncrypted, kSigmaConfigPlain};
  s.files[kSigmaConfigEncrypted] = {std::string("ENC:") + kConfig, "", ""};
  s.files[kSigmaConfigPlain] = {kConfig, "", ""};
  s.Add("./signatures", "direct.yml", {Rule("direct"), "", ""});
  s.Add("./signatures", "notes.yaml", {Rule("yaml"), "", ""});
  s.Add("./signatures", "README", {"text", "", ""});
  // The encrypted config's path shows up in the sigma folder listing, but it must not be read as a
  // rule.
  s.dirs["./signatures/sigma"].push_back(kSigmaConfigEncrypted);  // the configuration is no rule file
  s.Add("./custom-signatures", "zorva.yms", {"not a rule at all: [", "", ""});
  s.Add("./signatures/sigma", "b.YML", {Rule("upper"), "", ""});
  s.Add("./signatures/sigma", "ZORVA.YMS", {"ENC:" + Rule("sealed"), "", ""});
  s.Add("./custom-signatures/sigma", "c.yms", {"ENC:" + Rule("custom"), "", ""});
  s.Add("./signature-base/sigma", "first.yml", {Rule("first"), "", ""});
  Loaded l = Load(s);
  ASSERT_TRUE(l.status.ok()) << l.status.message();
  EXPECT_EQ(l.lines, std::vector<std::string>{"Info: Reading Sigma rule sets ..."});
  // This order follows ./signature-base/sigma, then ./signatures, then ./signatures/sigma, then
  // ./custom-signatures/sigma. notes.yaml, README and the unparseable
  // ./custom-signatures/zorva.yms give no rule. The upper-case b.YML and ZORVA.YMS are accepted,
  // the latter decrypted.
  EXPECT_EQ(l.titles, (std::vector<std::string>{"first", "direct", "upper", "sealed", "custom"}));
  EXPECT_EQ(l.sources, 2u);
}

TEST(ReadSigmaRulesTest, ConfigsNotOnDiskAreSkipped) {
  // ExistsOnDisk fails for both configs, which is reported at Debug only. No source is added and
  // the status stays ok.
  FakeStore s;  // the store has them (an archive) but the disk does not
  s.files[kSigmaConfigEncrypted] = {std::string("ENC:") + kConfig, "", ""};
  s.files[kSigmaConfigPlain] = {kConfig, "", ""};
  Loaded l = Load(s);
  ASSERT_TRUE(l.status.ok());
  EXPECT_EQ(l.sources, 0u);
  EXPECT_EQ(l.lines, (std::vector<std::string>{
                         "Info: Reading Sigma rule sets ...",
                         "Debug: could not open sigma config './signatures/sigma/zorva.yms': stat "
                         "./signatures/sigma/zorva.yms: no such file or directory",
                         "Debug: could not open sigma config './config/sigma.yml': stat ./config/sigma.yml: no "
                         "such file or directory",
                     }));
}

// lastLine is the last report expected, and status is the expected status message.
struct FailCase {
  const char* name;
  std::function<void(FakeStore&)> setup;
  const char* lastLine;
  const char* status;  // empty: loading goes on and succeeds
};

class ReadSigmaRulesFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(ReadSigmaRulesFailTest, Reports) {
  FakeStore s;
  GetParam().setup(s);
  Loaded l = Load(s);
  EXPECT_EQ(l.status.message(), GetParam().status) << GetParam().name;
  ASSERT_FALSE(l.lines.empty());
  EXPECT_EQ(l.lines.back(), GetParam().lastLine) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSigmaRulesFailTest,
    ::testing::Values(
        FailCase{"config open fails",
                 [](FakeStore& s) {
                   // The Error is reported but the status message is expected empty, so a config
                   // that fails to open doesn't stop loading.
                   s.onDisk = {kSigmaConfigPlain};
                   s.files[kSigmaConfigPlain] = {kConfig, "permission denied", ""};
                 },
                 "Error: could not open sigma config './config/sigma.yml': permission denied", ""},
        FailCase{"config decrypt fails",
                 [](FakeStore& s) {
                   s.onDisk = {kSigmaConfigEncrypted};
                   // Plain bytes under the encrypted config's name fail FakeDecrypt.
                   s.files[kSigmaConfigEncrypted] = {kConfig, "", ""};
                 },
                 "Error: could not decrypt sigma config './signatures/sigma/zorva.yms': could not decrypt reader: "
                 "not sealed",
                 "could not decrypt reader: not sealed"},
        FailCase{"config read fails",
                 [](FakeStore& s) {
                   s.onDisk = {kSigmaConfigPlain};
                   s.files[kSigmaConfigPlain] = {kConfig, "", "i/o error"};
                 },
                 "Error: could not read sigma config './config/sigma.yml', i/o error", "i/o error"},
        FailCase{"config rejected",
                 [](FakeStore& s) {
                   s.onDisk = {kSigmaConfigPlain};
                   // A source without a known kind, here 'x', is rejected when the log sources are
                   // added.
                   s.files[kSigmaConfigPlain] = {"logsources:\n  a:\n    sources: [x]\n", "", ""};
                 },
                 "Error: could not add sigma log sources to sigma ruleset './config/sigma.yml': unknown source 'x'",
                 "unknown source 'x'"},
        FailCase{"rule open fails",
                 [](FakeStore& s) { s.Add("./signatures", "a.yml", {"", "permission denied", ""}); },
                 "Error: could not open sigma rule './signatures/a.yml': permission denied", "permission denied"},
        FailCase{"rule read fails", [](FakeStore& s) { s.Add("./signatures", "a.yml", {"", "", "i/o error"}); },
                 "Error: could not read sigm rule './signatures/a.yml': i/o error", "i/o error"},
        FailCase{"rule parse fails",
                 [](FakeStore& s) {
                   // The last report is bad.yml's parse error, so no report follows it for c.yml.
                   s.Add("./signatures", "a.yml", {Rule("ok"), "", ""});
                   s.Add("./signatures", "bad.yml", {"title: x\naction: repeat\n", "", ""});
                   s.Add("./signatures", "c.yml", {Rule("never"), "", ""});
                 },
                 "Error: could not parse sigma rule './signatures/bad.yml': unknown action 'repeat'",
                 "unknown action 'repeat'"},
        FailCase{"sealed rule decrypt fails",
                 [](FakeStore& s) { s.Add("./signatures/sigma", "a.yms", {Rule("plain"), "", ""}); },
                 "Error: could not decrypt sigma rule './signatures/sigma/a.yms': could not decrypt reader: not sealed",
                 "could not decrypt reader: not sealed"},
        FailCase{"sealed rule parse fails",
                 [](FakeStore& s) { s.Add("./signatures/sigma", "a.yms", {"ENC:action: repeat\n", "", ""}); },
                 "Error: could not parse decrypted sigma rule './signatures/sigma/a.yms': unknown action 'repeat'",
                 "unknown action 'repeat'"},
        FailCase{"compile fails",
                 [](FakeStore& s) {
                   // This file parses, and the error appears only when the rule set is compiled.
                   s.Add("./signatures", "a.yml", {"title: x\ndetection: {condition: nothing}\n", "", ""});
                 },
                 "Error: could not compile sigma ruleset: unknown definition 'hing'", "unknown definition 'hing'"}));

TEST(ReadSigmaRulesTest, RulesWithUnknownModifiersAreReportedOnceAndSkipped) {
  FakeStore s;
  // A file holding two documents: the first uses the modifier 'wide', the second is a plain rule.
  s.Add("./signatures", "a.yml",
        {"title: wide\ndetection: {s: {F|wide|base64: a, G|expand: b}, condition: s}\n---\n" + Rule("ok"), "", ""});
  Engine e;
  Recorder rec;
  ASSERT_TRUE(ReadSigmaRules(e, s, FakeDecrypt, rec).ok());
  ASSERT_FALSE(rec.lines.empty());
  // Only one report is expected for 'wide', though the rule also uses the modifiers 'base64' and
  // 'expand'.
  EXPECT_EQ(rec.lines.back(), "Debug: skipping sigma rule 'wide': unknown modifier 'wide'");
  EXPECT_EQ(std::count_if(rec.lines.begin(), rec.lines.end(),
                          [](const std::string& l) { return l.find("skipping") != std::string::npos; }),
            1);
  // Both rules are kept, but only one gets a matcher.
  EXPECT_EQ(e.Rules().size(), 2u);
  EXPECT_EQ(e.Matchers().size(), 1u);
}

TEST(ReadSigmaRulesTest, AggregationRulesDoNotStopLoading) {
  FakeStore s;
  // A count() aggregation condition does not stop loading.
  s.Add("./signatures", "agg.yml", {"title: x\ndetection: {k: [a], condition: k | count() > 5}\n", "", ""});
  Loaded l = Load(s);
  EXPECT_TRUE(l.status.ok()) << l.status.message();
}

}  // namespace
}  // namespace zorva::sigma

namespace zorva::sigma {
namespace {

TEST(ReadSigmaRulesTest, ReportsThroughTheRunLogger) {
  namespace fs = std::filesystem;
  fs::path logPath = fs::temp_directory_path() / ("zorva-sigma-load-" + std::to_string(::getpid()) + ".log");
  {
    log::LoggerOptions opts;
    // Debug must be on for the Debug report about the missing config to reach the file.
    opts.debug = true;
    opts.noCsv = true;
    opts.cmdlog = true;
    opts.logFile = logPath.string();
    opts.hostname = "host";
    log::Logger logger(std::move(opts));
    FakeStore s;
    s.Add("./signatures", "bad.yml", {"title: x\naction: repeat\n", "", ""});
    Engine e;
    Status st = ReadSigmaRules(e, s, FakeDecrypt, logger);
    EXPECT_EQ(st.message(), "unknown action 'repeat'");
    // Close ends the logger before the file is read back, so its text is there to check.
    logger.Close();
  }
  std::ifstream in(logPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is removed before the checks, so a failing check leaves nothing behind.
  fs::remove(logPath);
  EXPECT_NE(text.find("Reading Sigma rule sets ..."), std::string::npos) << text;
  EXPECT_NE(text.find("could not open sigma config './config/sigma.yml'"), std::string::npos) << text;
  EXPECT_NE(text.find("could not parse sigma rule './signatures/bad.yml': unknown action 'repeat'"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace zorva::sigma
