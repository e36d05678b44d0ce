// YARA rule files sorted into the five categories and compiled per category.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "rulehub/decrypt.h"
#include "rulehub/rule_gates.h"
#include "rulehub/rule_literals.h"
#include "rulehub/rulehub.h"

namespace zorva::rulehub {

namespace {

enum Category : size_t { Default = 0, Log = 1, Reg = 2, Key = 3, Proc = 4, kCategories = 5 };

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The categories a rule file goes into, by its lower-cased file name; each
// choice is reported. Later name parts win over earlier ones.
std::vector<Category> fileCategories(const std::string& base, bool soft, StoreLog& log) {
  std::vector<Category> targets = {Default};
  bool named = false;
  if (base.find("log") != std::string::npos) {
    targets = {Log};
    named = true;
    log.Infof("Adding rule set from {} as 'log' type", base);
  }
  if (base.find("registry") != std::string::npos) {
    targets = {};
    named = true;
    log.Infof("Ignoring rule set from {} due to operating system type", base);
  }
  if (base.find("keyword") != std::string::npos) {
    targets = {Key, Log};
    named = true;
    log.Infof("Adding rule set from {} as 'keyword' and 'log' type", base);
  }
  if (base.find("process") != std::string::npos) {
    named = true;
    if (soft) {
      targets = {};
      log.Infof("Ignoring rule set from {} due to soft mode", base);
    } else {
      targets = {Proc};
      log.Infof("Adding rule set from {} as 'process' type", base);
    }
  }
  if (!named) log.Infof("Adding rule set from {} as 'default' type", base);
  return targets;
}

// What the rule files give the five categories: rule source to compile per
// category and rule sets loaded compiled. The rule texts by file are kept
// to name the broken files when a category does not compile (compiling
// every file twice would double the start-up time).
struct Gathered {
  std::array<std::string, kCategories> sources;
  std::array<YaraRuleSet*, kCategories> lists;
  std::vector<std::pair<std::string, std::string>> texts;

  void addSource(const std::vector<Category>& targets, const std::string& path, std::string text) {
    for (Category c : targets) sources[c] += text;
    texts.emplace_back(path, std::move(text));
  }
  void addRules(const std::vector<Category>& targets, const yara::Rules& rules) {
    for (Category c : targets) lists[c]->push_back(rules);
  }
};

// One rule file's content into `g` by its extension: compiled rules
// (".yac"), sealed rules (".yas", compiled or source) or rule source.
Status gatherContent(std::string data, const std::string& path, const std::string& ext,
                     const std::vector<Category>& targets, StoreLog& log, Gathered& g) {
  if (ext == ".yac") {
    auto rules = yara::Rules::Load(data);
    if (!rules.ok()) return Status::Error(fmt::format("could not load compiled rules '{}': {}", path, rules.error()));
    g.addRules(targets, rules.value());
    return Status::Ok();
  }
  if (ext != ".yas") {
    g.addSource(targets, path, std::move(data));
    return Status::Ok();
  }
  auto plain = getDecryptedReader(data, path);
  if (!plain.ok()) return plain.status();
  auto rules = yara::Rules::Load(plain.value());
  if (rules.ok()) {
    g.addRules(targets, rules.value());
  } else {
    log.Debugf("could not read rules from '{}': {}, trying to compile it before reading..", path, rules.error());
    g.addSource(targets, path, std::move(plain).value());
  }
  return Status::Ok();
}

// Compiles each category's source into one more rule set of it (gated
// sets when `gate`); when one does not compile, the files are compiled one
// by one to name the broken ones and the category's error is returned.
Status compileCategories(Gathered& g, bool gate, StoreLog& log) {
  for (size_t c = 0; c < kCategories; ++c) {
    if (g.sources[c].empty()) continue;
    auto rules = CompileRuleSource(g.sources[c], yara::DefaultExternals(), gate);
    g.sources[c].clear();
    g.sources[c].shrink_to_fit();
    if (!rules.ok()) {
      for (const auto& [path, text] : g.texts) {
        auto test = yara::Rules::Compile(text, yara::DefaultExternals());
        if (!test.ok()) log.Errorf("could not compile {}: {}", path, test.error());
      }
      return rules.status();
    }
    g.lists[c]->push_back(std::move(rules).value());
  }
  return Status::Ok();
}

// One file of a rule folder: files without a rule extension are skipped
// (after they were opened, as the folder is read).
Status readYaraFile(AssetStore& store, const std::string& path, bool soft, StoreLog& log, Gathered& g) {
  auto opened = store.Open(path);
  if (!opened.ok()) return opened.status();
  AssetReader& reader = *opened.value();

  size_t slash = path.rfind('/');
  const std::string base = lower(slash == std::string::npos ? path : path.substr(slash + 1));
  size_t dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  if (ext != ".yar" && ext != ".yara" && ext != ".yac" && ext != ".yas") return Status::Ok();

  const std::vector<Category> targets = fileCategories(base, soft, log);
  auto data = ReadAll(reader);
  if (!data.ok()) return data.status();
  return gatherContent(std::move(data).value(), path, ext, targets, log, g);
}

}  // namespace

Status RuleHub::readYaraRules(bool soft) {
  SLog.Info("Reading YARA rule sets ...");
  Gathered g;
  g.lists = {&YaraRules, &YaraRules_Log, &YaraRules_Reg, &YaraRules_Key, &YaraRules_Mem};
  for (const auto& dir : YARA_SIG_DIRS) {
    auto files = assetStore->EnumerateFiles(dir);
    if (!files.ok()) continue;
    for (const auto& path : files.value()) {
      if (Status s = readYaraFile(*assetStore, path, soft, SLog, g); !s.ok()) return s;
    }
  }
  // Precompiled log rules come without their text: no literals for them.
  if (YaraRules_Log.empty() && !g.sources[Log].empty()) YaraLogLiterals = LineLiteralSet(g.sources[Log]);
  if (Status s = compileCategories(g, GateYaraRules, SLog); !s.ok()) return s;
  SLog.Infof("Rule Set Sizes default: {}, log: {}, reg: {}, key: {}, prc: {}", YaraRules.size(),
             YaraRules_Log.size(), YaraRules_Reg.size(), YaraRules_Key.size(), YaraRules_Mem.size());
  return Status::Ok();
}

}  // namespace zorva::rulehub
