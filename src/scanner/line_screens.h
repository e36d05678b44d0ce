// Searches over many lines at once that spare single lines the checks of
// `LineChecker::Check` (linecheck.h) which cannot find anything in them:
// the keyword IOCs, the required literals of the YARA log rules and the
// literals of the file-name IOCs. Each search runs over the whole lines
// already at hand ahead of the current one, and answers line by line until
// the caller has passed the bytes searched.
//
// The caller walks lines in order and names each by a `LineAhead`: where
// the line starts in a running count of bytes (a file offset for a log
// file; any count that grows from line to line) and the bytes at hand from
// the line's start on ("\n"-separated lines: the line, its line end and
// whatever follows). The line itself must lie within them.
//
// Ownership: the searches share the signature store's literal sets
// (read-only); each object keeps its own search state.
// Thread safety: one object per thread.
// Failures: a search that fails falls back to knowing nothing (the line
// gets the full check); nothing is returned as an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/literals.h"
#include "rulehub/rulehub.h"
#include "scanner/linecheck.h"

namespace re2 {
class RE2;
}

namespace zorva::scanner {

// True when `s` holds a byte above 0x7F.
bool hasNonASCII(std::string_view s);

// A line and the text searched ahead from its start.
struct LineAhead {
  uint64_t offset = 0;    // the line's first byte in the caller's running count
  std::string_view ahead; // the bytes at hand from the line's start on
};

// With only keyword IOCs to look for (and no per-line Debug message) a line
// can only match where a keyword occurs. One search over the whole lines
// ahead then clears every line without one. Where the run has the keywords
// as a literal set, that search names the match of every line of the block
// at once; otherwise the keyword expression finds the next match and lines
// before it are cleared.
class KeywordPrefilter {
 public:
  using Entry = std::pair<const std::string, std::string>;

  // Off (every line may match) unless `allowed` and the store has neither
  // file-name IOCs nor YARA log rules.
  KeywordPrefilter(const rulehub::RuleHub& rules, bool allowed);

  // False only when `line` (at `at`) cannot match.
  bool MayMatch(const LineAhead& at, std::string_view line);

  // The keyword the search found in the line `MayMatch` last let through,
  // or empty. A line is only let through by a search that began at its
  // start, so this is the line's leftmost match, the one a search of the
  // line alone finds.
  std::string_view KeywordIn(std::string_view line) const;

  // The keyword IOC of `KeywordIn`'s answer where the literal set named it;
  // null otherwise (look the keyword up).
  const Entry* EntryIn(std::string_view line) const;

 private:
  bool literalSearch(const LineAhead& at);
  const LineMatch* literalHit(std::string_view line) const;
  bool regexMayMatch(const LineAhead& at, std::string_view line);

  bool on_;
  const re2::RE2* re_;
  const std::vector<const Entry*>& entries_;
  uint64_t lineOffset_ = 0;
  // The literal search: the matches of the lines from `base_` to
  // `searchedUntil_`, one per line, and the next one due.
  std::optional<LiteralSearcher> searcher_;
  std::vector<LineMatch> hits_;
  uint64_t base_ = 0, searchedUntil_ = 0;
  mutable size_t next_ = 0;
  // The expression search.
  uint64_t clearUntil_ = 0;  // where the last match found starts
  size_t foundLength_ = 0;   // its length; 0: none found
};

// One literal search over the whole lines ahead answers, line by line,
// which literal of a set each line holds first (leftmost, then longest),
// until the caller passes the bytes searched.
class BlockLiterals {
 public:
  enum class Answer { Unknown, None, Hit };

  // No set: every answer is Unknown.
  explicit BlockLiterals(std::shared_ptr<const LiteralSet> set);

  // For `line` at `at` (or its first part when cut): Hit when a literal
  // starts in it, with `*found` set to the first one where it lies within
  // `line` (else left empty: it goes on past a cut line's end or into its
  // "\r"), None when no literal starts in it, or Unknown without a search
  // (no set, or the search failed).
  Answer Find(const LineAhead& at, std::string_view line, std::string_view* found = nullptr);

 private:
  bool search(const LineAhead& at);

  std::optional<LiteralSearcher> searcher_;
  // The first literal of each line of the block that holds one, and the
  // next one due.
  std::vector<LineMatch> hits_;
  uint64_t base_ = 0, searchedUntil_ = 0;
  size_t next_ = 0;
};

// The searches ahead that spare a line the checks that cannot find anything
// in it: the required literals of the YARA log rules, the literals of the
// file-name IOCs (for lines of ASCII bytes) and the keyword IOCs.
class LineScreens {
 public:
  // `fileNames` is the file-name IOCs' literal set (null: none known);
  // with `on` false every screen knows nothing.
  LineScreens(const rulehub::RuleHub& rules, std::shared_ptr<const LiteralSet> fileNames, bool on);

  // What the searches know of `line` at `at` (or its first part when cut);
  // `yara` false when no YARA log rule can match it.
  LineScreen Of(const LineAhead& at, std::string_view line, bool& yara);
  // The same where the caller knows whether `line` holds a byte above 0x7F.
  LineScreen Of(const LineAhead& at, std::string_view line, bool nonASCII, bool& yara);

 private:
  BlockLiterals yara_, fileNames_, keywords_;
};

}  // namespace zorva::scanner
