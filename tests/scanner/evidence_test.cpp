// The evidence module and the file scanner seen through an in-memory sink.
#include "scanner/evidence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "scanner/core.h"
#include "test_support.h"

namespace zorva::scanner {
namespace {

using testing::TempDir;

yara::Meta meta(std::string id, std::variant<std::string, int64_t, bool> v) { return yara::Meta{std::move(id), std::move(v)}; }

TEST(RuleMeta, ReadFromMatch) {
  struct Case {
    std::vector<yara::Meta> metas;
    int32_t score;
    std::string description, reference, limit;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {{}, 75, "no description", "not set", "", false},
      {{meta("score", int64_t{60}), meta("description", std::string("d")), meta("reference", std::string("r"))}, 60, "d", "r", "", false},
      // A score given as text is not a score; a reference given as a number is text.
      {{meta("score", std::string("90")), meta("reference", int64_t{7})}, 75, "no description", "7", "", false},
      {{meta("falsepositive", true)}, 75, "no description", "not set", "", true},
      {{meta("type", std::string("memory"))}, 75, "no description", "not set", "", true},
      {{meta("limit", std::string("Filescan")), meta("limit", int64_t{1})}, 75, "no description", "not set", "Filescan", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    yara::Match m;
    m.rule = "R";
    m.metas = cases[i].metas;
    RuleMeta r = ReadRuleMeta(m);
    EXPECT_EQ(r.score, cases[i].score) << i;
    EXPECT_EQ(r.description, cases[i].description) << i;
    EXPECT_EQ(r.reference, cases[i].reference) << i;
    EXPECT_EQ(r.limit, cases[i].limit) << i;
    EXPECT_EQ(r.Ignored(), cases[i].ignored) << i;
  }
}

TEST(YaraFailure, TimeoutIsRecognisedByKindNotText) {
  log::Event t = YaraFailureEvent(log::Module::Filescan, Status::Timeout("scan timeout"), 10, {{"file", std::string("/x")}});
  EXPECT_EQ(log::ValueText(t["level"]), "Info");
  EXPECT_EQ(log::ValueText(t["message"]), "Scan timeout");
  EXPECT_EQ(log::ValueText(t["file"]), "/x");
  EXPECT_EQ(log::ValueText(t["timeout"]), "10s");
  // The same text without the kind is an ordinary error.
  log::Event e = YaraFailureEvent(log::Module::LogScan, Status::Error("scan timeout"), 5, {{"str_len", int64_t{3}}});
  EXPECT_EQ(log::ValueText(e["level"]), "Error");
  EXPECT_EQ(log::ValueText(e["message"]), "scan timeout");
  EXPECT_EQ(e.count("str_len"), 0U);
  Result<int> r = Status::NotSupported("pipe");
  EXPECT_TRUE(r.status().IsNotSupported());
  EXPECT_FALSE(r.status().IsTimeout());
}

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    rulehub::FileNameIOC ioc;
    ioc.FiocType = "string";
    ioc.FiocString = "evil_tool";
    ioc.Comment = "planted tool";
    ioc.Score = 70;
    core.rules.FileNameIOCs.push_back(std::move(ioc));
    rulehub::FileNameIOC fp;
    fp.FiocType = "regex";
    fp.FiocRegex = rulehub::compileRegex(R"(tool\.)", &err);
    fp.FpRegex = rulehub::compileRegex("allowed", &err);
    fp.Comment = "tool by pattern";
    fp.Score = 20;
    core.rules.FileNameIOCs.push_back(std::move(fp));
    core.sink = &sink;
    core.settings.norescontrol = true;
    core.exit = [](int) {};
  }

  ZorvaCore core;
  MemorySink sink;
};

TEST_F(SinkTest, FileNameHitsInStoreOrderWithoutFalsePositives) {
  FileNameEvidence names(core.rules);
  auto hits = names.Match("/opt/evil_tool.sh");
  ASSERT_EQ(hits.size(), 2U);
  EXPECT_EQ(hits[0].matched, "evil_tool");
  EXPECT_EQ(hits[1].matched, R"(tool\.)");
  EXPECT_EQ(names.Match("/opt/allowed/evil_tool.sh").size(), 1U);
  EXPECT_TRUE(names.Match("/opt/other").empty());
}

TEST_F(SinkTest, FileFindingReachesTheInjectedSink) {
  TempDir t;
  t.write("evil_tool.txt", "hello");
  t.write("plain.txt", "hello");
  ::chmod((t / "evil_tool.txt").c_str(), 0644);
  core.settings.path = {t.path()};
  core.runFileScan();

  auto found = sink.WithMessage("Malicious file found");
  ASSERT_EQ(found.size(), 1U);
  log::Event& ev = found[0];
  EXPECT_EQ(log::ValueText(ev["file"]), t / "evil_tool.txt");
  EXPECT_EQ(log::ValueText(ev["score"]), "90");
  EXPECT_EQ(log::ValueText(ev["reason_1"]), "File Name Characteristics");
  EXPECT_EQ(log::ValueText(ev["ref_1"]), "planted tool");
  EXPECT_EQ(log::ValueText(ev["subscore_2"]), "20");
  EXPECT_EQ(log::ValueText(ev["permissions"]), "-rw-r--r--");
  // Not read (no relevant type or extension): no digests, so no CSV line.
  EXPECT_EQ(ev.count("md5"), 0U);
  EXPECT_TRUE(sink.csv.empty());
  EXPECT_EQ(sink.WithMessage(fmt::format("Skipping {}", t / "plain.txt")).size(), 1U);
}

}  // namespace
}  // namespace zorva::scanner
