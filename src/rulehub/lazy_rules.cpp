/*
 * Backs LazyRules with one shared State of source, once flag, rules and error. The first get
 * compiles the source once, keeps the rules or libyara's error, then frees the source; copies
 * reuse that outcome.
 */
#include "rulehub/lazy_rules.h"

#include <mutex>

namespace zorva::rulehub {

struct LazyRules::State {
  std::string source;
  std::once_flag once;
  yara::Rules rules;
  std::string error;
};

LazyRules::LazyRules(yara::Rules compiled) {
  if (compiled.empty()) return;
  state_ = std::make_shared<State>();
  state_->rules = std::move(compiled);
  // An empty call_once marks the flag done, so get keeps these rules.
  std::call_once(state_->once, [] {});
}

LazyRules LazyRules::Deferred(std::string source) {
  LazyRules r;
  r.state_ = std::make_shared<State>();
  r.state_->source = std::move(source);
  return r;
}

const yara::Rules& LazyRules::get() const {
  static const yara::Rules kNone;
  if (!state_) return kNone;
  State& s = *state_;
  std::call_once(s.once, [&s] {
    auto compiled = yara::Rules::Compile(s.source);
    if (compiled.ok()) {
      s.rules = std::move(compiled).value();
    } else {
      s.error = compiled.error();
    }
    s.source.clear();
    s.source.shrink_to_fit();
  });
  return s.rules;
}

std::string LazyRules::error() const {
  if (!state_) return {};
  get();
  return state_->error;
}

}  // namespace zorva::rulehub
