// Regular expressions for every subsystem: a thin layer over RE2 with the
// find-all, submatch, named-group and template-replace operations the
// scanner and the utility use.
//
// Semantics: RE2 syntax, leftmost-first matching (the first alternative
// that matches wins, as in Perl), "." not matching a line break, "^"/"$" at
// the text ends unless "(?m)" is used. Find-all returns successive
// non-overlapping matches; an empty match directly after a previous match is
// skipped, and after an empty match the search moves on by one character
// (one UTF-8 sequence, or one byte when the text is not valid UTF-8 there).
// Replacement templates follow the usual "$" rules: "$1", "${1}", "$name",
// "${name}"; a bare "$name" takes the longest run of letters, digits and
// underscores, so "$1x" names the group "1x" (which usually does not exist
// and expands to nothing) while "${1}x" is group 1 followed by x; "$$" is a
// literal "$"; a "$" not followed by a valid reference is kept as is.
// Groups that did not take part in a match expand to nothing.
//
// Ownership: a `Regex` shares its compiled program; copies are cheap and
// all operations are const. Thread safety: a compiled Regex may be used from
// any number of threads at once. Failures: only `Compile` fails, with
// "error parsing regexp: " followed by RE2's description of the problem.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace re2 {
class RE2;
}

namespace zorva::regex {

struct CompileOptions {
  // Prepends "(?i)" to the pattern.
  bool caseInsensitive = false;
  // Memory budget of the compiled program and its matching caches. RE2's own
  // default (8 MiB) is too small for the large alternations of IOC lists;
  // with too little memory RE2 rejects big patterns or falls back to slow
  // matching.
  int64_t maxMem = int64_t{256} << 20;
};

// Byte offsets of one group of a match; `matched` is false for a group that
// did not take part in the match.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  bool matched = false;
};

// One match: groups[0] is the whole match, groups[i] the i-th capture group.
struct Match {
  std::vector<Span> groups;
};

class Regex {
 public:
  // An empty Regex (placeholder in containers) matches nothing.
  Regex() = default;
  static Result<Regex> Compile(std::string_view pattern, const CompileOptions& options = {});

  // The pattern as given to Compile (without an added "(?i)").
  const std::string& Pattern() const { return pattern_; }
  // Number of capture groups (not counting the whole match).
  int NumSubexp() const;
  // Name of each group, index 0 being the whole match; "" for unnamed groups.
  const std::vector<std::string>& SubexpNames() const { return names_; }
  // Index of the named group, or -1.
  int SubexpIndex(std::string_view name) const;

  // True when the pattern matches anywhere in `text`.
  bool MatchString(std::string_view text) const;

  // Leftmost-first match at or after byte `start` (the text before `start`
  // still counts for "^", "\b" and the like).
  std::optional<Match> FindAt(std::string_view text, size_t start) const;

  // Successive matches; at most `n` when n >= 0, all when n < 0.
  std::vector<Match> FindAllIndex(std::string_view text, int n = -1) const;

  // Text forms. Unmatched groups give "".
  std::optional<std::string> FindString(std::string_view text) const;
  std::vector<std::string> FindStringSubmatch(std::string_view text) const;  // empty when no match
  std::vector<std::string> FindAllString(std::string_view text, int n = -1) const;
  std::vector<std::vector<std::string>> FindAllStringSubmatch(std::string_view text, int n = -1) const;

  // Named groups of the first match: name -> text, for named groups only.
  std::vector<std::pair<std::string, std::string>> FindNamedSubmatches(std::string_view text) const;

  // Every match replaced by the expanded template.
  std::string ReplaceAllString(std::string_view src, std::string_view tmpl) const;
  // Every match replaced by `repl` taken literally.
  std::string ReplaceAllLiteralString(std::string_view src, std::string_view repl) const;

  // Appends the expansion of `tmpl` for match `m` of `src` to `dst`.
  void Expand(std::string& dst, std::string_view tmpl, std::string_view src, const Match& m) const;

 private:
  template <class Fn>
  std::string replaceAll(std::string_view src, Fn repl) const;

  std::shared_ptr<const re2::RE2> re_;
  std::string pattern_;
  std::vector<std::string> names_;
};

// Escapes every regular-expression metacharacter of `s`.
std::string QuoteMeta(std::string_view s);

}  // namespace zorva::regex
