// A literal set (common/literals.h) that is compiled on its first use.
//
// The keyword IOCs of a base are searched as a literal set by the log scan
// only; compiling thousands of keywords costs a large share of the
// start-up and a passing peak of many MiB, which a run without a log scan
// never needs.
//
// Ownership: the literals are views into text the caller keeps unchanged
// for as long as the set may be compiled; copies share the compiled set.
// Thread safety: `get` may run on several threads at once; the set is
// compiled exactly once.
// Failures: a set the build or processor cannot search this way (or that
// does not compile) gives null: the callers keep their regular expression.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/literals.h"

namespace zorva::rulehub {

class LazyLiteralSet {
 public:
  // None.
  LazyLiteralSet() = default;
  // A set compiled already; null is none.
  LazyLiteralSet(std::shared_ptr<const LiteralSet> compiled);  // NOLINT(google-explicit-constructor)
  // `literals`, compiled (reporting each match, case as written) when first used.
  static LazyLiteralSet Deferred(std::vector<std::string_view> literals);

  // The compiled set, compiling it now if need be; null for none or when
  // it cannot be compiled.
  std::shared_ptr<const LiteralSet> get() const;
  explicit operator bool() const { return get() != nullptr; }
  void reset() { state_.reset(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zorva::rulehub
