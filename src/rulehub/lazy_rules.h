// A YARA rule set that is compiled from its source on its first use.
//
// The master file-name rule joins every file-name IOC of a base (tens of
// thousands of strings and expressions): compiling it costs a large share
// of the start-up and its automaton several MiB, while the file-name checks
// only fall back to it when their own combined search cannot be built.
//
// Ownership: copies share the source and the compiled set.
// Thread safety: `get` (and what uses it) may run on several threads at
// once; the source is compiled exactly once.
// Failures: a source that does not compile gives an empty set; `error`
// then holds libyara's errors.
#pragma once

#include <memory>
#include <string>

#include "rulehub/yara.h"

namespace zorva::rulehub {

class LazyRules {
 public:
  // None: no source.
  LazyRules() = default;
  // A set compiled already; an empty set is none.
  LazyRules(yara::Rules compiled);  // NOLINT(google-explicit-constructor)
  // `source`, compiled without external variables when first used.
  static LazyRules Deferred(std::string source);

  // Whether there is a set (compiled or still to compile); compiles nothing.
  bool HasSource() const { return state_ != nullptr; }
  // The compiled set, compiling it now if need be; empty for none or when
  // the source does not compile.
  const yara::Rules& get() const;
  operator const yara::Rules&() const { return get(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return get().empty(); }
  // libyara's errors when the source did not compile; compiles if need be.
  std::string error() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zorva::rulehub
