// Many byte strings looked for in one pass over a text: the keyword search
// of the log scan, which must keep up with `grep -F` on logs where every
// sixth line is a finding.
//
// A `LiteralSet` is compiled once (Hyperscan's literal mode, where the build
// has it) and shared read-only between threads; each thread searches with
// its own `LiteralSearcher`. A build without Hyperscan, or a processor it
// does not support, fails `Compile` with NotSupported and the caller keeps
// its regular-expression search.
//
// The answer per line is what a leftmost-first search of the alternation
// of the literals, longest first, finds in that line alone: the match that
// starts leftmost and, of those starting there, the longest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace zorva {

class LiteralSet {
 public:
  // The set of `literals`, none of them empty; a literal's index in this
  // list is its id in the matches. `caseless` (empty, or one flag per
  // literal) marks the literals whose ASCII letters match in either case.
  // `eachOnce`: a search reports each literal at most once (`Present`);
  // for sets searched only for which literals occur.
  static Result<std::shared_ptr<const LiteralSet>> Compile(const std::vector<std::string_view>& literals,
                                                           const std::vector<bool>& caseless = {},
                                                           bool eachOnce = false);

  ~LiteralSet();
  LiteralSet(const LiteralSet&) = delete;
  LiteralSet& operator=(const LiteralSet&) = delete;

  size_t size() const { return lengths_.size(); }
  size_t length(uint32_t id) const { return lengths_[id]; }

 private:
  friend class LiteralSearcher;
  LiteralSet() = default;

  void* database_ = nullptr;  // hs_database_t
  std::vector<size_t> lengths_;
};

// One line's match: `start` is its offset in the searched text.
struct LineMatch {
  size_t start = 0;
  size_t length = 0;
  uint32_t id = 0;
};

// The search state of one thread.
class LiteralSearcher {
 public:
  explicit LiteralSearcher(std::shared_ptr<const LiteralSet> set);
  ~LiteralSearcher();
  LiteralSearcher(const LiteralSearcher&) = delete;
  LiteralSearcher& operator=(const LiteralSearcher&) = delete;

  // Replaces `out` with one match for every line of `text` ("\n"-separated)
  // that holds a literal, in text order. A match never spans a line end
  // when no literal holds "\n". Fails only when the search state cannot be
  // had or the engine reports an error.
  Status FirstPerLine(std::string_view text, std::vector<LineMatch>& out);

  // Replaces `ids` with the ids of the literals that occur in `text`, in
  // the order their first matches end (once each for a set compiled with
  // `eachOnce`, else once per match). Fails like `FirstPerLine`.
  Status Present(std::string_view text, std::vector<uint32_t>& ids);

  // Replaces `out` with every match in `text` (overlapping ones too), in
  // the order of their ends; for a set compiled without `eachOnce`, for
  // callers that search many texts at once and sort the matches out by
  // offset. Fails like `FirstPerLine`.
  Status All(std::string_view text, std::vector<LineMatch>& out);

 private:
  // The engine's match callback (Hyperscan's match_event_handler).
  using MatchFn = int (*)(unsigned int id, unsigned long long from, unsigned long long to, unsigned int flags,
                          void* context);
  // One scan of `text`, `onMatch` called with `context` for every match.
  Status scan(std::string_view text, MatchFn onMatch, void* context);

  std::shared_ptr<const LiteralSet> set_;
  void* scratch_ = nullptr;  // hs_scratch_t, made on first use
};

}  // namespace zorva
