/*
 * Tests RuleHub::readYaraRules, the stage that collects YARA files from the signature directories
 * of an in-memory store, sorts them into categories by file name, and compiles or loads them.
 * makeHub gives a fresh MemStore to the hub and keeps a raw pointer in store_. Files must
 * therefore be added after makeHub and before readYaraRules. The checks cover category choice, the
 * "Rule Set Sizes" summary line, how precompiled and source files are combined, declared
 * externals, and each way a bad file stops the stage.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_store.h"

namespace zorva::rulehub {
namespace {

using testing::MemStore;
using testing::RecordingLog;

class RulehubYaraSets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib_.status().ok()); }
  // store_ does not own the store; the hub does. Each call replaces store_, so files added
  // afterwards go only to the newest hub. YARA_SIG_DIRS is set by hand because the init stage that
  // would set it is not run here.
  std::unique_ptr<RuleHub> makeHub() {
    store_ = new MemStore();
    auto hub = std::make_unique<RuleHub>(std::unique_ptr<AssetStore>(store_), log_);
    hub->YARA_SIG_DIRS = kYaraSigDirs;
    return hub;
  }
  // A minimal rule that always matches. Only its name matters, for the duplicate tests.
  static std::string rule(const std::string& name) { return "rule " + name + " { condition: true }\n"; }
  // The field order is default, log, reg, key, prc, the same as Case::sizes.
  std::string sizes(const RuleHub& h) const {
    return fmt::format("{} {} {} {} {}", h.YaraRules.size(), h.YaraRules_Log.size(), h.YaraRules_Reg.size(),
                       h.YaraRules_Key.size(), h.YaraRules_Mem.size());
  }
  yara::Library lib_;
  RecordingLog log_;
  MemStore* store_ = nullptr;
};

// The logged names show that matching ignores case. The cases show these rules. A plain name is
// 'default' and "log" means 'log'. "registry" is ignored for the OS type. "keyword" adds to both
// key and log. "process" is logged as added after any 'log' message, but only the process set
// keeps the file. In soft mode the process step is skipped and no set keeps the file. Other
// extensions are skipped without any message.
TEST_F(RulehubYaraSets, CategoriesByFileName) {
  struct Case {
    const char* file;
    bool soft;
    const char* sizes;  // default log reg key prc
    std::vector<std::string> infos;
  };
  const std::vector<Case> cases = {
      {"apt.yar", false, "1 0 0 0 0", {"Adding rule set from apt.yar as 'default' type"}},
      {"APT.YARA", false, "1 0 0 0 0", {"Adding rule set from apt.yara as 'default' type"}},
      {"webshell-logs.yar", false, "0 1 0 0 0", {"Adding rule set from webshell-logs.yar as 'log' type"}},
      {"registry-apt.yar", false, "0 0 0 0 0",
       {"Ignoring rule set from registry-apt.yar due to operating system type"}},
      {"registry-keyword.yar", false, "0 1 0 1 0",
       {"Ignoring rule set from registry-keyword.yar due to operating system type",
        "Adding rule set from registry-keyword.yar as 'keyword' and 'log' type"}},
      {"Process-Log.YAR", false, "0 0 0 0 1",
       {"Adding rule set from process-log.yar as 'log' type",
        "Adding rule set from process-log.yar as 'process' type"}},
      {"Process-Log.YAR", true, "0 0 0 0 0",
       {"Adding rule set from process-log.yar as 'log' type",
        "Ignoring rule set from process-log.yar due to soft mode"}},
      {"keyword-process.yar", false, "0 0 0 0 1",
       {"Adding rule set from keyword-process.yar as 'keyword' and 'log' type",
        "Adding rule set from keyword-process.yar as 'process' type"}},
      {"notes.txt", false, "0 0 0 0 0", {}},
  };
  for (const auto& c : cases) {
    // log_ is shared across cases, so it is cleared before each one.
    log_.lines.clear();
    auto hub = makeHub();
    store_->Add(std::string("signature-base/yara/") + c.file, rule("r1"));
    ASSERT_TRUE(hub->readYaraRules(c.soft).ok()) << c.file;
    EXPECT_EQ(sizes(*hub), c.sizes) << c.file;
    std::vector<std::string> infos;
    // Only the Adding/Ignoring lines are compared, because other info lines are not part of each
    // case.
    for (const auto& m : log_.Of('I')) {
      if (m.rfind("Adding", 0) == 0 || m.rfind("Ignoring", 0) == 0) infos.push_back(m);
    }
    EXPECT_EQ(infos, c.infos) << c.file;
    // The summary must agree with the actual set sizes, with reg expected to be 0.
    EXPECT_TRUE(log_.Has('I', fmt::format("Rule Set Sizes default: {}, log: {}, reg: {}, key: {}, prc: {}",
                                          hub->YaraRules.size(), hub->YaraRules_Log.size(), 0,
                                          hub->YaraRules_Key.size(), hub->YaraRules_Mem.size())));
  }
}

TEST_F(RulehubYaraSets, SizesLineCountsPrecompiledAndSourceObjects) {
  auto compiled = yara::Rules::Compile(rule("pre"), yara::DefaultExternals());
  ASSERT_TRUE(compiled.ok());
  auto bytes = compiled.value().Save();
  ASSERT_TRUE(bytes.ok());
  auto hub = makeHub();
  store_->Add("signature-base/yara/a.yac", bytes.value());
  store_->Add("signature-base/yara/b.yac", bytes.value());
  store_->Add("signature-base/yara/keyword.yac", bytes.value());
  store_->Add("signature-base/yara/c.yar", rule("c"));
  store_->Add("signatures/d.yara", rule("d"));
  store_->Add("custom-signatures/yara/x-log.yar", rule("x"));
  ASSERT_TRUE(hub->readYaraRules(false).ok());
  EXPECT_TRUE(log_.Has('I', "Rule Set Sizes default: 3, log: 2, reg: 0, key: 1, prc: 0")) << log_.Dump();
  // Precompiled objects first, the one object from all source last.
  EXPECT_EQ(hub->YaraRules.back().RuleCount(), 2);
  EXPECT_EQ(hub->YaraRules.front().RuleCount(), 1);
}

// An empty store is not an error. The summary still appears, with every count at 0.
TEST_F(RulehubYaraSets, NoRuleFilesAtAll) {
  auto hub = makeHub();
  ASSERT_TRUE(hub->readYaraRules(false).ok());
  EXPECT_TRUE(log_.Has('I', "Rule Set Sizes default: 0, log: 0, reg: 0, key: 0, prc: 0"));
}

// The good file must not mask the broken one. The single error line names the broken file and the
// line inside it, and the returned status carries the compiler's message.
TEST_F(RulehubYaraSets, SyntaxErrorNamesTheCulprit) {
  auto hub = makeHub();
  store_->Add("signature-base/yara/good.yar", rule("good"));
  store_->Add("signature-base/yara/broken.yar", "rule broken {\n  condition: tru\n}\n");
  Status st = hub->readYaraRules(false);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("undefined identifier \"tru\""), std::string::npos) << st.message();
  auto errors = log_.Of('E');
  ASSERT_EQ(errors.size(), 1u) << log_.Dump();
  EXPECT_EQ(errors[0], "could not compile signature-base/yara/broken.yar: line 2: undefined identifier \"tru\"");
}

// Each file compiles alone, so no per-file error is logged. Joining both sources into one default
// object then fails on the repeated rule name.
TEST_F(RulehubYaraSets, DuplicateRuleNamesAcrossFiles) {
  auto hub = makeHub();
  store_->Add("signature-base/yara/one.yar", rule("same"));
  store_->Add("signature-base/yara/two.yar", rule("same"));
  Status st = hub->readYaraRules(false);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("duplicated identifier \"same\""), std::string::npos) << st.message();
  EXPECT_TRUE(log_.Of('E').empty());  // both files compile alone
}

// Different categories compile into separate objects, so a shared rule name does not clash.
TEST_F(RulehubYaraSets, SameNameInDifferentCategoriesIsFine) {
  auto hub = makeHub();
  store_->Add("signature-base/yara/one.yar", rule("same"));
  store_->Add("signature-base/yara/two-log.yar", rule("same"));
  EXPECT_TRUE(hub->readYaraRules(false).ok());
}

// a.yar ends in a comment with no newline. Because sources are joined with nothing between them,
// b.yar's first rule falls into that comment, leaving only rules a and c.
TEST_F(RulehubYaraSets, SourcesAreJoinedWithNothingBetween) {
  auto hub = makeHub();
  store_->Add("signature-base/yara/a.yar", "rule a { condition: true }\n// trailing comment");
  store_->Add("signature-base/yara/b.yar", "rule b { condition: true }\nrule c { condition: true }\n");
  ASSERT_TRUE(hub->readYaraRules(false).ok());
  ASSERT_EQ(hub->YaraRules.size(), 1u);
  EXPECT_EQ(hub->YaraRules[0].RuleCount(), 2);  // the first line of b.yar is commented out
}

// The rule names each external the scanner provides. It compiles only if all of them are declared.
// Scanning with filemode 1 makes the condition true.
TEST_F(RulehubYaraSets, ExternalsAreDeclared) {
  auto hub = makeHub();
  store_->Add("signature-base/yara/ext.yar",
              "rule e { condition: filename == \"a\" or filepath == \"b\" or filetype == \"c\" or extension == \"d\" "
              "or filemode == 1 or md5 == \"e\" or id == \"f\" }\n");
  ASSERT_TRUE(hub->readYaraRules(false).ok()) << log_.Dump();
  // The arguments are the rules, the data, externals that override the defaults, and a timeout of
  // 5.
  auto hits = yara::ScanMem(hub->YaraRules[0], "x", {{"filemode", int64_t{1}}}, 5);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits.value().size(), 1u);
}

// A readable .txt file is harmless. The same file made unreadable fails the stage with the store's
// open error, so files are opened before anything skips them.
TEST_F(RulehubYaraSets, UnreadableFileStopsTheStage) {
  auto hub = makeHub();
  store_->Add("signatures/README.txt", "not a rule file");
  EXPECT_TRUE(hub->readYaraRules(false).ok());
  auto hub2 = makeHub();
  store_->Unreadable("signatures/README.txt");
  Status st = hub2->readYaraRules(false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "open signatures/README.txt: permission denied");
}

// Bytes that are not a valid compiled object fail with a message that names the file.
TEST_F(RulehubYaraSets, BrokenCompiledFileStopsTheStage) {
  auto hub = makeHub();
  store_->Add("signature-base/yara/bad.yac", "YARA but not really");
  Status st = hub->readYaraRules(false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("could not load compiled rules 'signature-base/yara/bad.yac': ", 0), 0u);
}

// A .yas file must decrypt first. Plain garbage stops the stage with the decryption error prefix.
TEST_F(RulehubYaraSets, EncryptedFileThatCannotBeDecryptedStopsTheStage) {
  auto hub = makeHub();
  store_->Add("signature-base/yara/x.yas", "garbage");
  Status st = hub->readYaraRules(false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("could not decrypt reader: ", 0), 0u) << st.message();
}

// The sealed compiled object loads as its own object. The sealed source first fails to load, which
// logs the one debug line. It is then compiled together with plain.yar into one source object with
// 2 rules.
TEST_F(RulehubYaraSets, EncryptedRuleFiles) {
  auto compiled = yara::Rules::Compile(rule("sealed_compiled"), yara::DefaultExternals());
  ASSERT_TRUE(compiled.ok());
  auto bytes = compiled.value().Save();
  ASSERT_TRUE(bytes.ok());
  auto hub = makeHub();
  store_->Add("signature-base/yara/compiled.yas", testing::SealForScanner(bytes.value()));
  store_->Add("signature-base/yara/source.yas", testing::SealForScanner(rule("sealed_source")));
  store_->Add("signature-base/yara/plain.yar", rule("plain"));
  Status st = hub->readYaraRules(false);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(hub->YaraRules.size(), 2u);  // the loaded object, then all source
  EXPECT_EQ(hub->YaraRules[0].RuleCount(), 1);
  EXPECT_EQ(hub->YaraRules[1].RuleCount(), 2);
  auto dbg = log_.Of('D');
  ASSERT_EQ(dbg.size(), 1u) << log_.Dump();
  EXPECT_EQ(dbg[0].rfind("could not read rules from 'signature-base/yara/source.yas': ", 0), 0u);
  EXPECT_NE(dbg[0].find(", trying to compile it before reading.."), std::string::npos);
}

// The public collections under third_party/testdata compile as one default set.
TEST_F(RulehubYaraSets, PublicCollectionsCompileAsDefaultSet) {
  namespace fs = std::filesystem;
  auto hub = makeHub();
  int files = 0;
  std::vector<fs::path> paths;
  // Collects every .yar/.yara file of the shared collection. Sorting fixes the order, so the rule
  // count and any duplicate errors are stable between runs.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(ZORVA_SHARED_TESTDATA) / "yara")) {
    auto ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".yar" || ext == ".yara")) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Sources are joined with nothing between them (see SourcesAreJoinedWithNothingBetween). The
    // added newline keeps a file's last line from running into the next file.
    if (!text.empty() && text.back() != '\n') text += '\n';
    // Neutral names keep every file in the default category.
    store_->Add(fmt::format("signature-base/yara/set{:04d}.yar", files++), text);
  }
  ASSERT_GT(files, 300);
  Status st = hub->readYaraRules(false);
  // The dump is cut to 3000 characters to keep a failure readable.
  ASSERT_TRUE(st.ok()) << st.message() << "\n" << log_.Dump().substr(0, 3000);
  ASSERT_EQ(hub->YaraRules.size(), 1u);
  EXPECT_EQ(hub->YaraRules[0].RuleCount(), 1338);
}

}  // namespace
}  // namespace zorva::rulehub
