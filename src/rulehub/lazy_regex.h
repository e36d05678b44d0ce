// A regular expression that is compiled on its first use.
//
// A signature base may hold tens of thousands of file-name IOC patterns of
// which a host's paths need few: each is checked for valid syntax when it is
// read (`RegexParses`), but its program (and the memory behind it) is only
// built when a path first has to be matched against it.
//
// Ownership: copies share the pattern and the compiled expression.
// Thread safety: `get` (and the operators that use it) may run on several
// threads at once; the expression is compiled exactly once.
// Failures: a pattern that parsed but cannot be compiled (its program over
// the memory budget) gives a null `get`: it matches nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace zorva::rulehub {

class LazyRegex {
 public:
  // None: no pattern.
  LazyRegex() = default;
  // An expression compiled already; a null pointer is none.
  LazyRegex(std::shared_ptr<const re2::RE2> compiled);  // NOLINT(google-explicit-constructor)
  // `pattern`, compiled with the store's options (`compileRegex`) when first used.
  static LazyRegex Deferred(std::string pattern);

  explicit operator bool() const { return state_ != nullptr; }
  // The source text; empty for none.
  const std::string& pattern() const;
  // The compiled expression, compiling it now if need be; null for none or
  // when it does not compile.
  const re2::RE2* get() const;
  const re2::RE2& operator*() const { return *get(); }
  const re2::RE2* operator->() const { return get(); }
  // Whether the program has been built (or was given compiled).
  bool compiled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// True when `pattern` is a valid expression for `compileRegex`; otherwise
// false with RE2's description of the problem in `error`. Parses only: no
// program is built.
bool RegexParses(std::string_view pattern, std::string* error);

}  // namespace zorva::rulehub
