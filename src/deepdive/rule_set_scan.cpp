#include <memory>
#include <optional>

#include "deepdive/deepdive.h"

namespace zorva::deepdive {

RuleSetScan YaraRuleSet(yara::Rules rules) {
  struct State {
    yara::Rules rules;
    std::optional<yara::Scanner> scanner;
  };
  auto state = std::make_shared<State>(State{std::move(rules), std::nullopt});
  return [state](std::span<const uint8_t> data) -> Result<std::vector<Match>> {
    if (!state->scanner) {
      auto created = yara::Scanner::Create(state->rules);
      if (!created.ok()) return created.status();
      state->scanner.emplace(std::move(created).value());
      // Windows of raw data have no file facts. Sets without one of these
      // variables simply do not get it. filemode is an integer variable, so
      // it is reset to 0 rather than left at whatever an earlier scan set.
      for (const char* name : {"filename", "filepath", "extension", "filetype"})
        (void)state->scanner->SetString(name, "");
      (void)state->scanner->SetInteger("filemode", 0);
      state->scanner->SetTimeout(kYaraTimeoutSeconds);
    }
    return state->scanner->ScanMem(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  };
}

std::vector<RuleSetScan> YaraRuleSets(const std::vector<yara::Rules>& sets) {
  std::vector<RuleSetScan> out;
  out.reserve(sets.size());
  for (const auto& r : sets) out.push_back(YaraRuleSet(r));
  return out;
}

}  // namespace zorva::deepdive
