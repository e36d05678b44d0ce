// YARA rule files sorted into the five categories and compiled per category.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "rulehub/decrypt.h"
#include "rulehub/rule_gates.h"
#include "rulehub/rulehub.h"

namespace zorva::rulehub {

namespace {

enum Category : size_t { Default = 0, Log = 1, Reg = 2, Key = 3, Proc = 4, kCategories = 5 };

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Status RuleHub::readYaraRules(bool soft) {
  SLog.Info("Reading YARA rule sets ...");
  std::array<std::string, kCategories> sources;
  std::array<YaraRuleSet*, kCategories> lists = {&YaraRules, &YaraRules_Log, &YaraRules_Reg, &YaraRules_Key,
                                                 &YaraRules_Mem};
  // Rule texts by file, compiled one by one only when a category does not
  // compile, to name the broken files (compiling every file twice doubles
  // the start-up time).
  std::vector<std::pair<std::string, std::string>> texts;

  for (const auto& dir : YARA_SIG_DIRS) {
    auto files = assetStore->EnumerateFiles(dir);
    if (!files.ok()) continue;
    for (const auto& path : files.value()) {
      auto opened = assetStore->Open(path);
      if (!opened.ok()) return opened.status();
      AssetReader& reader = *opened.value();

      size_t slash = path.rfind('/');
      const std::string base = lower(slash == std::string::npos ? path : path.substr(slash + 1));
      size_t dot = base.rfind('.');
      const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
      if (ext != ".yar" && ext != ".yara" && ext != ".yac" && ext != ".yas") continue;

      std::vector<Category> targets = {Default};
      bool named = false;
      if (base.find("log") != std::string::npos) {
        targets = {Log};
        named = true;
        SLog.Infof("Adding rule set from {} as 'log' type", base);
      }
      if (base.find("registry") != std::string::npos) {
        targets = {};
        named = true;
        SLog.Infof("Ignoring rule set from {} due to operating system type", base);
      }
      if (base.find("keyword") != std::string::npos) {
        targets = {Key, Log};
        named = true;
        SLog.Infof("Adding rule set from {} as 'keyword' and 'log' type", base);
      }
      if (base.find("process") != std::string::npos) {
        named = true;
        if (soft) {
          targets = {};
          SLog.Infof("Ignoring rule set from {} due to soft mode", base);
        } else {
          targets = {Proc};
          SLog.Infof("Adding rule set from {} as 'process' type", base);
        }
      }
      if (!named) SLog.Infof("Adding rule set from {} as 'default' type", base);

      auto addSource = [&](std::string text) {
        for (Category c : targets) sources[c] += text;
        texts.emplace_back(path, std::move(text));
      };

      auto data = ReadAll(reader);
      if (!data.ok()) return data.status();

      if (ext == ".yac") {
        auto rules = yara::Rules::Load(data.value());
        if (!rules.ok()) return Status::Error(fmt::format("could not load compiled rules '{}': {}", path, rules.error()));
        for (Category c : targets) lists[c]->push_back(rules.value());
      } else if (ext == ".yas") {
        auto plain = getDecryptedReader(data.value(), path);
        if (!plain.ok()) return plain.status();
        auto rules = yara::Rules::Load(plain.value());
        if (rules.ok()) {
          for (Category c : targets) lists[c]->push_back(rules.value());
        } else {
          SLog.Debugf("could not read rules from '{}': {}, trying to compile it before reading..", path,
                      rules.error());
          addSource(std::move(plain).value());
        }
      } else {
        addSource(std::move(data).value());
      }
    }
  }

  for (size_t c = 0; c < kCategories; ++c) {
    if (sources[c].empty()) continue;
    auto rules = CompileRuleSource(sources[c], yara::DefaultExternals(), GateYaraRules);
    sources[c].clear();
    sources[c].shrink_to_fit();
    if (!rules.ok()) {
      for (const auto& [path, text] : texts) {
        auto test = yara::Rules::Compile(text, yara::DefaultExternals());
        if (!test.ok()) SLog.Errorf("could not compile {}: {}", path, test.error());
      }
      return rules.status();
    }
    lists[c]->push_back(std::move(rules).value());
  }

  SLog.Infof("Rule Set Sizes default: {}, log: {}, reg: {}, key: {}, prc: {}", YaraRules.size(),
             YaraRules_Log.size(), YaraRules_Reg.size(), YaraRules_Key.size(), YaraRules_Mem.size());
  return Status::Ok();
}

}  // namespace zorva::rulehub
