// Sigma conditions: tokenised and parsed against a rule that defines a few
// search identifiers, then (when they parse) compiled and matched.
#include "sigma/sigma.h"
#include "sigma/tree.h"
#include "fuzz/fuzz_util.h"

using namespace zorva;

namespace {
// Defines the identifiers selection, filter, keywords, sel1 and sel2 for fuzzed conditions to
// name; its own condition is only selection.
constexpr std::string_view kRule = R"(title: fuzz
logsource:
  product: linux
detection:
  selection:
    - Failed password
    - Invalid user
  filter:
    - from 10.0.0.
  keywords:
    - sudo
  sel1:
    - root
  sel2|all:
    - a
    - b
  condition: selection
)";

const sigma::Rule* FixedRule() {
  // Built once and kept for the whole process; if the rule does not load, the function returns
  // null and every input is skipped.
  static sigma::Engine* engine = [] {
    auto* e = new sigma::Engine();
    (void)e->AddRules(kRule);
    return e;
  }();
  return engine->Rules().empty() ? nullptr : engine->Rules().front().get();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const sigma::Rule* rule = FixedRule();
  if (rule == nullptr) return 0;
  auto tokens = sigma::tokenize(fuzz::AsText(data, size));
  if (!tokens.ok()) return 0;
  auto tree = sigma::parse(*rule, std::move(tokens).value());
  if (!tree.ok()) return 0;
  (void)sigma::TreeDepth(*tree.value());
  // Compiling works on a copy whose condition is the raw input, so the shared rule stays unchanged
  // between inputs.
  sigma::Rule copy = *rule;
  copy.Detection.Condition = sigma::Value::String(std::string(fuzz::AsText(data, size)));
  (void)sigma::compileRule(copy);
  return 0;
}
