#include "sigma/prefilter.h"

#include <algorithm>
#include <deque>
#include <map>

namespace zorva::sigma {

// A multi-literal search written here because the rules' literals number in
// the hundreds: RE2::Set over them tells only which patterns matched after a
// DFA that outgrows its memory budget, and a scan per literal costs one pass
// per literal. The automaton is a complete transition table over byte
// classes (bytes that occur in no literal share one class), so each byte of
// the text costs one table lookup.
namespace {

// An absent edge of the trie.
constexpr uint32_t kNone = UINT32_MAX;

// The search state of this thread for the last literal set it searched.
struct SearcherCache {
  std::shared_ptr<const LiteralSet> set;
  std::unique_ptr<LiteralSearcher> searcher;
  std::vector<uint32_t> found;
  std::vector<LineMatch> matches;

  LiteralSearcher& For(const std::shared_ptr<const LiteralSet>& s) {
    if (set != s) {
      searcher = std::make_unique<LiteralSearcher>(s);
      set = s;
    }
    return *searcher;
  }
};

}  // namespace

void Prefilter::Build(const std::vector<std::optional<std::vector<std::string>>>& required,
                      const std::vector<bool>& foldsNonASCII) {
  folding_.clear();
  for (size_t r = 0; r < foldsNonASCII.size() && r < required.size(); ++r) {
    if (foldsNonASCII[r] && required[r]) folding_.push_back(uint32_t(r));
  }
  const std::map<std::string, uint32_t> ids = collectLiterals(required);
  fast_.reset();
  if (!ids.empty()) {
    std::vector<std::string_view> byId(ids.size());
    for (const auto& [lit, id] : ids) byId[id] = lit;
    auto set = LiteralSet::Compile(byId);
    if (set.ok()) fast_ = set.value();
  }
  assignClasses(ids);
  const Trie trie = buildTrie(ids);
  const Links links = linkStates(trie);
  flattenOutputs(trie, links);
}

std::map<std::string, uint32_t> Prefilter::collectLiterals(
    const std::vector<std::optional<std::vector<std::string>>>& required) {
  std::map<std::string, uint32_t> ids;
  patternRules_.clear();
  always_.clear();
  for (size_t r = 0; r < required.size(); ++r) {
    if (!required[r]) {
      always_.push_back(uint32_t(r));
      continue;
    }
    for (const std::string& lit : *required[r]) {
      auto [it, added] = ids.emplace(lit, uint32_t(patternRules_.size()));
      if (added) patternRules_.emplace_back();
      auto& rules = patternRules_[it->second];
      if (rules.empty() || rules.back() != r) rules.push_back(uint32_t(r));
    }
  }
  return ids;
}

// Byte classes: one per byte used in a literal, 0 for the rest.
void Prefilter::assignClasses(const std::map<std::string, uint32_t>& ids) {
  std::fill(std::begin(classOf_), std::end(classOf_), 0);
  classes_ = 1;
  for (const auto& [lit, id] : ids) {
    for (unsigned char c : lit) {
      if (classOf_[c] == 0) classOf_[c] = uint8_t(classes_++);
      if (classes_ == 256) break;
    }
  }
}

// The trie of the literals over byte classes; state 0 is the root.
Prefilter::Trie Prefilter::buildTrie(const std::map<std::string, uint32_t>& ids) const {
  Trie t;
  t.edges.assign(classes_, kNone);
  t.ends.resize(1);
  for (const auto& [lit, id] : ids) {
    uint32_t s = 0;
    for (unsigned char c : lit) {
      uint32_t& next = t.edges[size_t(s) * classes_ + classOf_[c]];
      if (next == kNone) {
        next = uint32_t(t.ends.size());
        t.ends.emplace_back();
        t.edges.resize(t.edges.size() + classes_, kNone);
      }
      s = t.edges[size_t(s) * classes_ + classOf_[c]];
    }
    t.ends[s].push_back(id);
  }
  return t;
}

// Breadth-first: failure links and the complete transition table.
Prefilter::Links Prefilter::linkStates(const Trie& trie) {
  const size_t states = trie.ends.size();
  Links links;
  links.fail.assign(states, 0);
  std::vector<uint32_t>& fail = links.fail;
  delta_.assign(states * classes_, 0);
  std::deque<uint32_t> queue;
  for (uint32_t c = 0; c < classes_; ++c) {
    uint32_t next = trie.edges[c];
    if (next != kNone) {
      delta_[c] = next;
      queue.push_back(next);
    }
  }
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    links.order.push_back(s);
    for (uint32_t c = 0; c < classes_; ++c) {
      uint32_t next = trie.edges[size_t(s) * classes_ + c];
      if (next == kNone) {
        delta_[size_t(s) * classes_ + c] = delta_[size_t(fail[s]) * classes_ + c];
      } else {
        delta_[size_t(s) * classes_ + c] = next;
        fail[next] = delta_[size_t(fail[s]) * classes_ + c];
        queue.push_back(next);
      }
    }
  }
  return links;
}

// Outputs: a state's own literals plus those of its failure state (which is
// nearer the root and so already complete in breadth-first order), stored
// as one list with a range per state.
void Prefilter::flattenOutputs(const Trie& trie, const Links& links) {
  const size_t states = trie.ends.size();
  std::vector<std::vector<uint32_t>> outs(states);
  for (uint32_t s : links.order) {
    outs[s] = trie.ends[s];
    const auto& inherited = outs[links.fail[s]];
    outs[s].insert(outs[s].end(), inherited.begin(), inherited.end());
  }
  outStart_.assign(states + 1, 0);
  outList_.clear();
  hasOut_.assign(states, 0);
  for (size_t s = 0; s < states; ++s) {
    outStart_[s] = uint32_t(outList_.size());
    outList_.insert(outList_.end(), outs[s].begin(), outs[s].end());
    hasOut_[s] = outs[s].empty() ? 0 : 1;
  }
  outStart_[states] = uint32_t(outList_.size());
}

void Prefilter::Candidates(std::string_view lower, uint64_t* candidates) const {
  for (uint32_t r : always_) candidates[r / 64] |= uint64_t(1) << (r % 64);
  if (!folding_.empty() &&
      std::any_of(lower.begin(), lower.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
    for (uint32_t r : folding_) candidates[r / 64] |= uint64_t(1) << (r % 64);
  }
  if (patternRules_.empty()) return;
  if (fast_) {
    thread_local SearcherCache cache;
    if (cache.For(fast_).Present(lower, cache.found).ok()) {
      for (uint32_t id : cache.found) {
        for (uint32_t r : patternRules_[id]) candidates[r / 64] |= uint64_t(1) << (r % 64);
      }
      return;
    }
  }
  const uint32_t* delta = delta_.data();
  const uint32_t classes = classes_;
  uint32_t s = 0;
  for (unsigned char c : lower) {
    s = delta[size_t(s) * classes + classOf_[c]];
    if (!hasOut_[s]) continue;
    for (uint32_t i = outStart_[s]; i < outStart_[s + 1]; ++i) {
      for (uint32_t r : patternRules_[outList_[i]]) candidates[r / 64] |= uint64_t(1) << (r % 64);
    }
  }
}

bool Prefilter::Matches(std::string_view lower, std::vector<LineMatch>& out) const {
  out.clear();
  if (patternRules_.empty()) return true;
  if (!fast_) return false;
  thread_local SearcherCache cache;
  return cache.For(fast_).All(lower, out).ok();
}

void Prefilter::CandidatesOf(std::span<const LineMatch> matches, bool nonASCII, uint64_t* candidates) const {
  for (uint32_t r : always_) candidates[r / 64] |= uint64_t(1) << (r % 64);
  if (nonASCII) {
    for (uint32_t r : folding_) candidates[r / 64] |= uint64_t(1) << (r % 64);
  }
  for (const LineMatch& m : matches) {
    for (uint32_t r : patternRules_[m.id]) candidates[r / 64] |= uint64_t(1) << (r % 64);
  }
}

}  // namespace zorva::sigma
