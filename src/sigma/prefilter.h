// The literal pre-filter of the Sigma engine: one pass over the lower-case
// text of an event tells which compiled rules can match it at all.
//
// Each rule contributes the literal texts of which one must occur for it to
// match (`RequiredLiterals` of its tree); rules without such a set are
// always evaluated. The texts of all rules are searched together: with
// Hyperscan where the build and processor have it (one search state per
// thread), else with an Aho-Corasick automaton. Internal to the engine;
// immutable after `Build`; `Candidates` may be called from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/literals.h"

namespace zorva::sigma {

class Prefilter {
 public:
  // `required[i]` is the literal set of rule i (std::nullopt: always a
  // candidate; empty: never). `foldsNonASCII` (empty, or one flag per rule)
  // marks the rules that are candidates of every text with a byte above
  // 0x7F, whatever their literals (`FoldsNonASCII`).
  void Build(const std::vector<std::optional<std::vector<std::string>>>& required,
             const std::vector<bool>& foldsNonASCII = {});

  // Sets bit i of `candidates` (one bit per rule, cleared by the caller) for
  // every rule i that may match `lower`.
  void Candidates(std::string_view lower, uint64_t* candidates) const;

  // For many texts searched at once (lower-case lines, "\n"-separated):
  // every literal match in `lower`, by the order of their ends. False when
  // that search is not to be had (no Hyperscan, or it failed): then ask
  // `Candidates` text by text.
  bool Matches(std::string_view lower, std::vector<LineMatch>& out) const;
  // What `Candidates` sets for a text whose literal matches (from
  // `Matches`) are `matches`; `nonASCII`: the text holds a byte above 0x7F.
  void CandidatesOf(std::span<const LineMatch> matches, bool nonASCII, uint64_t* candidates) const;

  size_t literalCount() const { return patternRules_.size(); }

 private:
  // The literals' trie over byte classes: `edges[state * classes_ + class]`
  // is the next state or none; `ends[state]` the pattern ids ending there.
  struct Trie {
    std::vector<uint32_t> edges;
    std::vector<std::vector<uint32_t>> ends;
  };
  // The failure link of every state and the states in breadth-first order
  // (without the root).
  struct Links {
    std::vector<uint32_t> fail;
    std::vector<uint32_t> order;
  };

  // The steps of `Build`: pattern ids by literal (filling `patternRules_`
  // and `always_`), byte classes, the trie, the automaton's transitions, and
  // the output lists per state.
  std::map<std::string, uint32_t> collectLiterals(const std::vector<std::optional<std::vector<std::string>>>& required);
  void assignClasses(const std::map<std::string, uint32_t>& ids);
  Trie buildTrie(const std::map<std::string, uint32_t>& ids) const;
  Links linkStates(const Trie& trie);
  void flattenOutputs(const Trie& trie, const Links& links);

  // Every pattern a state ends, directly or through its suffixes.
  std::vector<uint32_t> delta_;  // state * classes_ + class -> state
  uint32_t classes_ = 1;
  uint8_t classOf_[256] = {};
  std::vector<uint32_t> outStart_;   // per state: range in outList_
  std::vector<uint32_t> outList_;    // pattern ids
  std::vector<uint8_t> hasOut_;      // per state
  std::vector<std::vector<uint32_t>> patternRules_;  // pattern id -> rules
  std::vector<uint32_t> always_;     // rules evaluated without a literal
  // The literals by pattern id for the Hyperscan search (every match
  // reported, for the searches over many texts); null: automaton.
  std::shared_ptr<const LiteralSet> fast_;
  std::vector<uint32_t> folding_;    // rules evaluated on every non-ASCII text
};

}  // namespace zorva::sigma
