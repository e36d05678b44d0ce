/*
 * Exercises the RuleHub signature loader: the compiled-in lists, the built-in and custom exclusion
 * regexes, and the full InitRuleHub sequence fed either from a signature directory on disk or from
 * an archive appended to an executable. Each test builds a RuleHub around an AssetStore (an
 * in-memory MemStore or an FSAssetStore) and a RecordingLog. It then runs one init stage or
 * InitRuleHub and checks the hub's public collections and the logged messages. The init tests keep
 * a yara::Library alive for the whole test. Sigma loading is injected through InitOptions::sigma,
 * so a test can count its calls or make it fail.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "test_store.h"

namespace zorva::rulehub {
namespace {

namespace fs = std::filesystem;
using testing::FreshDir;
using testing::MemStore;
using testing::RecordingLog;

// Fixture signature tree. The init tests use it both as the FSAssetStore root and as the working
// directory.
const fs::path kSigBase = fs::path(ZORVA_TEST_DATA_DIR) / "testdata" / "sigbase";

// Parent directories are created first because a FreshDir has no config subfolder. Truncating
// means a rerun never appends to an older file. Binary mode writes CR bytes unchanged, which the
// CRLF case depends on.
void writeBytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Pins the sizes and end entries of the compiled-in lists, so any edit to them shows up here.
TEST(RulehubFixedLists, Contents) {
  EXPECT_EQ(kEvilExtensions.size(), 75u);
  EXPECT_EQ(kEvilExtensions.front(), ".asp");
  EXPECT_EQ(kEvilExtensions.back(), ".sh");
  EXPECT_EQ(kAptDirs.size(), 12u);
  EXPECT_EQ(kAptDirs[1], "/tmp");
  EXPECT_EQ(kPlaintextExtensions, (std::vector<std::string>{".ini", ".cfg", ".conf"}));
  EXPECT_EQ(kSigmaDirs.size(), 5u);
}

// With only the built-in exclusions, the regex pattern is "()". None of the three checks fires for
// any of these paths, including "/" and the empty path, and nothing is logged.
TEST(RulehubExclusions, BuiltinListsNeverFire) {
  RecordingLog log;
  RuleHub hub(std::make_unique<MemStore>(), log);
  hub.initExclusions();
  ASSERT_TRUE(hub.ExclusionRegex);
  EXPECT_EQ(hub.ExclusionRegex->pattern(), "()");
  for (const char* p : {"/", "/proc/1", "/tmp/x", ""}) {
    EXPECT_FALSE(hub.CheckSkip(p)) << p;
    EXPECT_FALSE(hub.ForceDeepScan(p)) << p;
    EXPECT_FALSE(hub.CheckProcessSkip(p)) << p;
  }
  EXPECT_TRUE(log.lines.empty());
}

// Each case writes its own excludes file and checks CheckCustomSkip path by path. The cases show
// the file's lines become case-insensitive regex alternatives that may match anywhere in the path:
// "/proc/" hits "/mnt/proc/x", "." acts as a wildcard, trailing CR is dropped, and an empty file
// still yields a regex that excludes nothing. With a blank line in the file, "/tmp/" counts only
// at the start of the path, and "/var/" after the blank line excludes nothing.
TEST(RulehubExclusions, CustomDirectoryExcludes) {
  struct Case {
    const char* name;
    std::string file;  // contents of config/directory-excludes.cfg
    std::vector<std::pair<std::string, bool>> paths;
  };
  const std::vector<Case> cases = {
      {"case-insensitive anywhere", "/proc/\n", {{"/PROC/1/x", true}, {"/mnt/proc/x", true}, {"/process", false}}},
      {"lines are patterns", "/mnt/a.c\n", {{"/mnt/abc", true}, {"/mnt/ac", false}}},
      {"several lines, CRLF", "^/sys/\r\n/snap/\r\n", {{"/sys/kernel", true}, {"/x/sys/", false}, {"/snap/a", true}}},
      {"empty file excludes nothing", "", {{"/a", false}, {"", false}}},
      {"blank line: only matches at the start count", "/tmp/\n\n/var/",
       {{"/tmp/x", true}, {"/var/x", false}, {"/x/tmp/y", false}}},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps one case's excludes file from leaking into the next.
    fs::path wd = FreshDir("excludes");
    writeBytes(wd / "config" / "directory-excludes.cfg", c.file);
    RecordingLog log;
    RuleHub hub(std::make_unique<MemStore>(), log);
    hub.initCustomExclusions(wd.string());
    // The log dump is printed so that a regex that failed to build shows its error.
    ASSERT_TRUE(hub.CustomExclusionRegex) << c.name << "\n" << log.Dump();
    for (const auto& [path, want] : c.paths) EXPECT_EQ(hub.CheckCustomSkip(path), want) << c.name << ": " << path;
  }
}

// Covers two paths. A missing file logs one info line and excludes nothing. A file with a bad
// pattern logs every line as added, then one error naming the file, and keeps no regex at all, so
// even the valid "/ok/" line stops excluding.
TEST(RulehubExclusions, CustomExcludesMessages) {
  fs::path wd = FreshDir("excludes-msg");
  RecordingLog none;
  RuleHub hub(std::make_unique<MemStore>(), none);
  hub.initCustomExclusions(wd.string());
  EXPECT_EQ(none.Of('I'), (std::vector<std::string>{"No directory excludes defined"}));
  EXPECT_FALSE(hub.CheckCustomSkip("/anything"));

  // "/bad(" leaves a group unclosed, so compiling the joined pattern fails.
  writeBytes(wd / "config" / "directory-excludes.cfg", "/ok/\n/bad(\n");
  RecordingLog bad;
  RuleHub hub2(std::make_unique<MemStore>(), bad);
  hub2.initCustomExclusions(wd.string());
  EXPECT_EQ(bad.Of('I'), (std::vector<std::string>{"Add exclude directory '/ok/'", "Add exclude directory '/bad('"}));
  ASSERT_EQ(bad.Of('E').size(), 1u);
  EXPECT_NE(bad.Of('E')[0].find("directory-excludes.cfg"), std::string::npos) << bad.Dump();
  EXPECT_FALSE(hub2.CustomExclusionRegex);
  EXPECT_FALSE(hub2.CheckCustomSkip("/ok/x"));
}

// The hub is constructed with a reference to this log. Keeping log, hub and status together in one
// heap-allocated object keeps the log's address fixed while the hub is alive.
struct InitRun {
  RecordingLog log;
  std::unique_ptr<RuleHub> hub;
  Status status;
};

std::unique_ptr<InitRun> runInit(std::unique_ptr<AssetStore> store, InitOptions opts) {
  auto run = std::make_unique<InitRun>();
  run->hub = std::make_unique<RuleHub>(std::move(store), run->log);
  run->status = InitRuleHub(*run->hub, opts);
  return run;
}

// SetUp fails the test at once if the YARA library did not initialise, so later failures are not
// blamed on the loader.
class RulehubInit : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib_.status().ok()); }
  yara::Library lib_;
};

// The expected counts are those of the sigbase fixture. The last check is the single summary line,
// which reports one default set and one log set.
void expectFixtureLoaded(const InitRun& r) {
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  const RuleHub& h = *r.hub;
  EXPECT_EQ(h.EVIL_EXTENSIONS.size(), 75u);
  EXPECT_EQ(h.YARA_SIG_DIRS.size(), 4u);
  EXPECT_EQ(h.MagicHeaders.size(), 2u);
  EXPECT_EQ(h.FileNameIOCs.size(), 2u);
  EXPECT_EQ(h.MalMD5hashes.size(), 1u);
  EXPECT_EQ(h.GoodSHA1hashes.size(), 1u);
  EXPECT_EQ(h.KeywordIOCs.at("mimikatz"), "Hacktools");
  ASSERT_TRUE(h.KeywordIOCRegex);
  EXPECT_FALSE(h.FileNameIOCRule.empty());
  EXPECT_EQ(h.YaraRules.size(), 1u);
  EXPECT_EQ(h.YaraRules_Log.size(), 1u);
  EXPECT_TRUE(r.log.Has('I', "Rule Set Sizes default: 1, log: 1, reg: 0, key: 0, prc: 0")) << r.log.Dump();
}

TEST_F(RulehubInit, FromWorkingDirectory) {
  auto r = runInit(std::make_unique<FSAssetStore>(kSigBase.string()), {kSigBase.string()});
  expectFixtureLoaded(*r);
  // The fixed order of the stages.
  std::vector<std::string> infos = r->log.Of('I');
  // Returns the index of the first matching message, or infos.size() if the message is absent.
  // That is why the last comparison fails when the YARA stage never logged.
  auto at = [&](const std::string& m) { return std::find(infos.begin(), infos.end(), m) - infos.begin(); };
  EXPECT_LT(at("No directory excludes defined"),
            at("Reading file type signatures 'signature-base/misc/file-type-signatures.txt'"));
  EXPECT_LT(at("Reading file type signatures 'signature-base/misc/file-type-signatures.txt'"), at("Reading IOCs ..."));
  EXPECT_LT(at("Reading IOCs ..."), at("Reading YARA rule sets ..."));
  EXPECT_LT(at("Reading YARA rule sets ..."), static_cast<long>(infos.size()));
}

// Runs the repository script, which builds a self-contained copy of /bin/true from the sigbase
// tree. ChooseAssetStore must then report that it reads the embedded ZIP.
TEST_F(RulehubInit, FromAppendedArchive) {
  fs::path dir = FreshDir("init-zip");
  std::string cmd = std::string(ZORVA_TEST_DATA_DIR) + "/../../scripts/make-selfcontained.sh /bin/true '" +
                    kSigBase.string() + "' '" + (dir / "zorva-core").string() + "' >/dev/null";
  // std::system returns 0 only when the script succeeded. Its standard output is discarded.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  RecordingLog chooseLog;
  auto store = ChooseAssetStore((dir / "zorva-core").string(), dir.string(), chooseLog);
  ASSERT_TRUE(chooseLog.Has('I', "Reading assets from embedded ZIP file"));
  // The working directory (dir) holds no signatures: everything comes from the archive.
  auto r = runInit(std::move(store), {dir.string()});
  expectFixtureLoaded(*r);
}

// Three runs share one opts. With noYara set, the YARA stage is skipped but the sigma hook still
// runs once and sees five sigma directories. With noSigma set, the hook is not called and the
// count stays at 1. A failing hook's status comes back from InitRuleHub with its message
// unchanged.
TEST_F(RulehubInit, SwitchesAndSigmaHook) {
  int sigmaCalls = 0;
  InitOptions opts{kSigBase.string()};
  opts.sigma = [&](RuleHub& hub) {
    ++sigmaCalls;
    EXPECT_EQ(hub.SIGMA_DIRS.size(), 5u);
    return Status::Ok();
  };
  opts.noYara = true;
  auto r = runInit(std::make_unique<FSAssetStore>(kSigBase.string()), opts);
  ASSERT_TRUE(r->status.ok());
  EXPECT_EQ(sigmaCalls, 1);
  EXPECT_TRUE(r->hub->YaraRules.empty());
  EXPECT_FALSE(r->log.Has('I', "Reading YARA rule sets ..."));

  opts.noYara = false;
  opts.noSigma = true;
  auto r2 = runInit(std::make_unique<FSAssetStore>(kSigBase.string()), opts);
  ASSERT_TRUE(r2->status.ok());
  EXPECT_EQ(sigmaCalls, 1);

  opts.noSigma = false;
  opts.sigma = [](RuleHub&) { return Status::Error("could not compile sigma ruleset: boom"); };
  auto r3 = runInit(std::make_unique<FSAssetStore>(kSigBase.string()), opts);
  ASSERT_FALSE(r3->status.ok());
  EXPECT_EQ(r3->status.message(), "could not compile sigma ruleset: boom");
}

TEST_F(RulehubInit, YaraErrorFailsInitAndSkipsSigma) {
  // The raw pointer is handed to a unique_ptr in runInit, which then owns the store.
  auto* store = new MemStore();
  store->Add("signature-base/iocs/keywords.txt", "kw\n");
  store->Add("custom-signatures/mine.yar", "rule x { condition: nope }\n");
  // The working directory does not exist, so every asset comes from the MemStore.
  InitOptions opts{"/nonexistent"};
  bool sigma = false;
  opts.sigma = [&](RuleHub&) {
    sigma = true;
    return Status::Ok();
  };
  // Init must fail on the custom rule's undefined identifier and must not call the sigma hook. The
  // keyword loaded by an earlier stage stays in the hub.
  auto r = runInit(std::unique_ptr<AssetStore>(store), opts);
  ASSERT_FALSE(r->status.ok());
  EXPECT_FALSE(sigma);
  EXPECT_TRUE(r->log.Has('E', "could not compile custom-signatures/mine.yar: line 1: undefined identifier \"nope\""))
      << r->log.Dump();
  EXPECT_EQ(r->hub->KeywordIOCs.size(), 1u);  // the earlier stages ran
}

}  // namespace
}  // namespace zorva::rulehub
