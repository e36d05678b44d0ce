// The evidence module and the file scanner seen through an in-memory sink.
#include "scanner/evidence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "scanner/core.h"
#include "test_support.h"

namespace zorva::scanner {
namespace {

using testing::TempDir;

yara::Meta meta(std::string id, std::variant<std::string, int64_t, bool> v) { return yara::Meta{std::move(id), std::move(v)}; }

TEST(RuleMeta, ReadFromMatch) {
  // Defaults when a meta is missing or of the wrong kind are score 75, "no description", reference
  // "not set" and no limit. Of the two limit metas, the text one, given first, is kept. A true
  // falsepositive or a type of memory marks the rule ignored.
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
  // A Timeout status becomes an Info event titled "Scan timeout". It keeps the extra fields and
  // shows the timeout in seconds with an s, so 10 becomes "10s".
  log::Event t = YaraFailureEvent(log::Module::Filescan, Status::Timeout("scan timeout"), 10, {{"file", std::string("/x")}});
  EXPECT_EQ(log::ValueText(t["level"]), "Info");
  EXPECT_EQ(log::ValueText(t["message"]), "Scan timeout");
  EXPECT_EQ(log::ValueText(t["file"]), "/x");
  EXPECT_EQ(log::ValueText(t["timeout"]), "10s");
  // The same text without the kind is an ordinary error.
  log::Event e = YaraFailureEvent(log::Module::LogScan, Status::Error("scan timeout"), 5, {{"str_len", int64_t{3}}});
  EXPECT_EQ(log::ValueText(e["level"]), "Error");
  EXPECT_EQ(log::ValueText(e["message"]), "scan timeout");
  // An ordinary error keeps the status text as its message and drops the extra fields, so str_len
  // is absent.
  EXPECT_EQ(e.count("str_len"), 0U);
  // A Result built from a status carries its kind, and each Is check matches only its own kind.
  Result<int> r = Status::NotSupported("pipe");
  EXPECT_TRUE(r.status().IsNotSupported());
  EXPECT_FALSE(r.status().IsTimeout());
}

// Two file-name IOCs: a plain string scored 70, and a pattern scored 20 whose false-positive
// expression "allowed" cancels it. The core reports to the test's sink.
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

// A signature store read from a file-name IOC file the way the scanner
// reads it: the combined rule over plain strings and expressions, and the
// expressions compiled on first use.
class QuietLog : public rulehub::StoreLog {
 public:
  // Keeps the text of error reports only; other severities are ignored.
  void Report(Severity severity, std::string_view m) override {
    if (severity == Severity::Error) errors.emplace_back(m);
  }
  std::vector<std::string> errors;
};

// One IOC per line: pattern, score and an optional false-positive expression, split by semicolons.
// The compile test shows the first and sixth lines stored as plain strings. It also expects the
// doubled backslashes of the .py line back as '/' separators, giving /tmp/.*\.py.
constexpr const char* kFileNameIOCs =
    "# Tools\n"
    "/tmp/evil_tool;70\n"
    "(?i)/dev/shm/.*\\.sh;80\n"
    "\\\\tmp\\\\.*\\.py;60;allowed\n"
    "/var/tmp/x[0-9]+;50\n"
    "(?i)/\xc3\xbcn\xc3\xaf/.+;40\n"
    "/opt/evil_tool;55\n"
    "evil_t(ool|ank);45\n";

// dir and log are declared before hub because hub's initializer uses both; the IOC file is written
// before readIOCs reads it.
struct FileNameStore {
  yara::Library lib;
  TempDir dir;
  QuietLog log;
  rulehub::RuleHub hub{std::make_unique<rulehub::FSAssetStore>(dir.path()), log};
  FileNameStore() {
    dir.write("signature-base/iocs/filename-iocs.txt", kFileNameIOCs);
    hub.SIG_DIRS = rulehub::kSigDirs;
    hub.readIOCs(false);
  }
};

// Eleven paths, eight of them with hits, that together hit every IOC. There is also a path
// cancelled by its false-positive expression and the empty path.
const char* const kPaths[] = {
    "/tmp/evil_tool/run.py", "/tmp/allowed/a.py",  "/DEV/SHM/x.SH",     "/var/tmp/x12",
    "/opt/evil_tool",        "/\xc3\x9c" "N\xc3\x8f/a", "/\xc3\xbcn\xc3\xaf/b", "/nothing/here",
    "/tmp/\xc3\xbc.py",      "/srv/evil_tank",     "",
};

// Every IOC tried with an expression compiled up front: what the gated
// match must give.
std::vector<std::string> bruteForce(const rulehub::RuleHub& hub, std::string_view path) {
  // Reference result: every IOC in store order. Each regex is compiled afresh from its pattern so
  // no lazy state is involved, each string is found by substring search, and a false-positive
  // match removes the hit. Entries read "score:pattern".
  std::vector<std::string> out;
  for (const rulehub::FileNameIOC& ioc : hub.FileNameIOCs) {
    bool hit;
    if (ioc.FiocType == "regex") {
      std::string err;
      auto re = rulehub::compileRegex(ioc.FiocRegex.pattern(), &err);
      hit = re && re2::RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), *re);
    } else {
      hit = path.find(ioc.FiocString) != std::string_view::npos;
    }
    if (hit && ioc.FpRegex && re2::RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), *ioc.FpRegex)) {
      hit = false;
    }
    if (hit) out.push_back(fmt::format("{}:{}", ioc.Score, ioc.FiocType == "regex" ? ioc.FiocRegex.pattern() : ioc.FiocString));
  }
  return out;
}

// Gives the same "score:pattern" form from the evidence object's Match, using the pattern text
// each hit reports.
std::vector<std::string> gated(FileNameEvidence& names, std::string_view path) {
  std::vector<std::string> out;
  for (const FileNameHit& h : names.Match(path)) out.push_back(fmt::format("{}:{}", h.ioc->Score, h.matched));
  return out;
}

TEST(FileNameGate, SameHitsAsTryingEveryIOC) {
  FileNameStore store;
  ASSERT_EQ(store.hub.FileNameIOCs.size(), 7u);
  ASSERT_FALSE(store.hub.FileNameIOCRule.empty());
  FileNameEvidence names(store.hub);
  // false turns the pre-filter off, so every IOC is tried; both objects must equal the reference.
  FileNameEvidence unfiltered(store.hub, false);
  size_t withHits = 0;
  for (const char* path : kPaths) {
    const auto want = bruteForce(store.hub, path);
    EXPECT_EQ(gated(names, path), want) << path;
    EXPECT_EQ(gated(unfiltered, path), want) << path;
    withHits += want.empty() ? 0 : 1;
  }
  EXPECT_EQ(withHits, 8u);  // the table covers hits and misses
}

TEST(FileNameGate, OnlyTheExpressionsTheSearchNamesAreCompiled) {
  FileNameStore store;
  const auto& iocs = store.hub.FileNameIOCs;
  auto compiled = [&] {
    std::string out;
    // One character per IOC: '-' for a plain string, 'C' for a compiled expression, 'l' for one
    // not yet compiled.
    for (const auto& ioc : iocs) out += ioc.FiocType != "regex" ? '-' : ioc.FiocRegex.compiled() ? 'C' : 'l';
    return out;
  };
  EXPECT_EQ(compiled(), "-llll-l");  // reading compiles none
  FileNameEvidence names(store.hub);
  EXPECT_TRUE(names.Match("/nothing/here").empty());
  EXPECT_EQ(compiled(), "-llll-l");
  // Only the x[0-9]+ expression is compiled, because the combined search named just that one for
  // this path.
  EXPECT_EQ(gated(names, "/var/tmp/x12"), std::vector<std::string>{"50:/var/tmp/x[0-9]+"});
  EXPECT_EQ(compiled(), "-llCl-l");
  // Two more compile, the .py and evil_t ones; /dev/shm stays uncompiled because the search did
  // not name it for this path.
  EXPECT_EQ(gated(names, "/tmp/evil_tool/run.py"),
            (std::vector<std::string>{"70:/tmp/evil_tool", "60:/tmp/.*\\.py", "45:evil_t(ool|ank)"}));
  EXPECT_EQ(compiled(), "-lCCl-C");
  EXPECT_EQ(gated(names, "/\xc3\x9c" "N\xc3\x8f/a"), std::vector<std::string>{"40:(?i)/\xc3\xbcn\xc3\xaf/.+"});
  EXPECT_EQ(compiled(), "-lCCC-C");
  // Without the pre-filter every IOC is tried.
  FileNameEvidence unfiltered(store.hub, false);
  EXPECT_TRUE(unfiltered.Match("/nothing/here").empty());
  // Without the pre-filter, the one remaining expression is compiled too.
  EXPECT_EQ(compiled(), "-CCCC-C");
}

// Workers share the store; each has its own evidence object. The first
// uses of each expression race to compile it.
TEST(FileNameGate, WorkersShareTheLazyExpressions) {
  FileNameStore store;
  std::vector<std::vector<std::string>> want;
  for (const char* path : kPaths) want.push_back(bruteForce(store.hub, path));
  // A second store, so the threads meet expressions no one has compiled.
  FileNameStore fresh;  // nothing compiled yet
  std::vector<std::thread> workers;
  std::vector<int> mismatches(4, 0);
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      FileNameEvidence names(fresh.hub);
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < std::size(kPaths); ++i) {
          // Worker w starts w paths further on, so different threads reach different expressions
          // first; each writes only its own mismatch slot.
          const size_t k = (i + static_cast<size_t>(w)) % std::size(kPaths);
          if (gated(names, kPaths[k]) != want[k]) ++mismatches[static_cast<size_t>(w)];
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST_F(SinkTest, FileNameHitsInStoreOrderWithoutFalsePositives) {
  FileNameEvidence names(core.rules);
  // evil_tool matches as a string and tool\. as a pattern, returned in store order; the allowed
  // path keeps only the string hit.
  auto hits = names.Match("/opt/evil_tool.sh");
  ASSERT_EQ(hits.size(), 2U);
  EXPECT_EQ(hits[0].matched, "evil_tool");
  EXPECT_EQ(hits[1].matched, R"(tool\.)");
  EXPECT_EQ(names.Match("/opt/allowed/evil_tool.sh").size(), 1U);
  EXPECT_TRUE(names.Match("/opt/other").empty());
}

TEST_F(SinkTest, FileFindingReachesTheInjectedSink) {
  TempDir t;
  // The tool file gets mode 0644 right after it is written, so the expected permission string does
  // not depend on the umask.
  t.write("evil_tool.txt", "hello");
  t.write("plain.txt", "hello");
  ::chmod((t / "evil_tool.txt").c_str(), 0644);
  core.settings.path = {t.path()};
  core.runFileScan();

  auto found = sink.WithMessage("Malicious file found");
  ASSERT_EQ(found.size(), 1U);
  log::Event& ev = found[0];
  EXPECT_EQ(log::ValueText(ev["file"]), t / "evil_tool.txt");
  // 90 is the two subscores added: 70 for the string and 20 for the pattern, whose false-positive
  // expression does not match this path.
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
