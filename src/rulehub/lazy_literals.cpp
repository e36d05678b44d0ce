/*
 * Backs LazyLiteralSet with one shared State holding the views, a once flag and the compiled set,
 * so copies compile once together; a failed compile leaves the set null.
 */
#include "rulehub/lazy_literals.h"

#include <mutex>

namespace zorva::rulehub {

struct LazyLiteralSet::State {
  std::vector<std::string_view> literals;
  std::once_flag once;
  std::shared_ptr<const LiteralSet> set;
};

LazyLiteralSet::LazyLiteralSet(std::shared_ptr<const LiteralSet> compiled) {
  if (!compiled) return;
  state_ = std::make_shared<State>();
  state_->set = std::move(compiled);
  // An empty call_once marks the flag done, so get never compiles over the given set.
  std::call_once(state_->once, [] {});
}

LazyLiteralSet LazyLiteralSet::Deferred(std::vector<std::string_view> literals) {
  LazyLiteralSet r;
  r.state_ = std::make_shared<State>();
  r.state_->literals = std::move(literals);
  return r;
}

std::shared_ptr<const LiteralSet> LazyLiteralSet::get() const {
  if (!state_) return nullptr;
  State& s = *state_;
  std::call_once(s.once, [&s] {
    auto compiled = LiteralSet::Compile(s.literals);
    if (compiled.ok()) s.set = std::move(compiled).value();
    s.literals = {};
  });
  return s.set;
}

}  // namespace zorva::rulehub
