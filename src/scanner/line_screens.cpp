// Searches over many lines at once: the keyword pre-filter and the literal
// screens of the line checks.
#include "scanner/line_screens.h"

#include <algorithm>
#include <cstring>

#include <re2/re2.h>

namespace zorva::scanner {

namespace {

// The whole lines of `ahead`: up to and including its last "\n", or all of
// it when it holds none (the caller's line ends with the text).
size_t wholeLines(std::string_view ahead) {
  const size_t lastLF = ahead.rfind('\n');
  return lastLF == std::string_view::npos ? ahead.size() : lastLF + 1;
}

}  // namespace

// Eight bytes at a time, without a branch per byte: the high bits of every
// byte gathered, then looked at once.
bool hasNonASCII(std::string_view s) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    any |= word;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ull) != 0;
}

// ---------------------------------------------------------------------------
// KeywordPrefilter

KeywordPrefilter::KeywordPrefilter(const rulehub::RuleHub& rules, bool allowed)
    : on_(allowed && rules.FileNameIOCs.empty() && rules.YaraRules_Log.empty()),
      re_(rules.KeywordIOCs.empty() ? nullptr : rules.KeywordIOCRegex.get()),
      entries_(rules.KeywordIOCEntries) {
  if (on_ && re_ != nullptr) {
    if (auto set = rules.KeywordIOCLiterals.get()) searcher_.emplace(std::move(set));
  }
}

bool KeywordPrefilter::MayMatch(const LineAhead& at, std::string_view line) {
  if (!on_) return true;
  lineOffset_ = at.offset;
  if (searcher_ && literalSearch(at)) return literalHit(line) != nullptr;
  return regexMayMatch(at, line);
}

std::string_view KeywordPrefilter::KeywordIn(std::string_view line) const {
  if (!on_) return {};
  if (searcher_) {
    const LineMatch* hit = literalHit(line);
    if (hit == nullptr) return {};
    const size_t at = static_cast<size_t>(base_ + hit->start - lineOffset_);
    return at + hit->length <= line.size() ? line.substr(at, hit->length) : std::string_view();
  }
  if (foundLength_ == 0 || clearUntil_ < lineOffset_) return {};
  const uint64_t at = clearUntil_ - lineOffset_;
  if (at + foundLength_ > line.size()) return {};
  return line.substr(static_cast<size_t>(at), foundLength_);
}

const KeywordPrefilter::Entry* KeywordPrefilter::EntryIn(std::string_view line) const {
  if (!on_ || !searcher_ || KeywordIn(line).empty()) return nullptr;
  return entries_[literalHit(line)->id];
}

// Searches the whole lines ahead once the caller has passed the last
// search. False when the literal search failed: the expression takes over
// from this line on.
bool KeywordPrefilter::literalSearch(const LineAhead& at) {
  if (lineOffset_ < searchedUntil_) return true;
  // The caller's line ends within the bytes ahead (its line end or the end
  // of the text).
  const size_t whole = wholeLines(at.ahead);
  if (!searcher_->FirstPerLine(at.ahead.substr(0, whole), hits_).ok()) {
    searcher_.reset();
    clearUntil_ = lineOffset_;
    return false;
  }
  base_ = lineOffset_;
  searchedUntil_ = lineOffset_ + whole;
  next_ = 0;
  return true;
}

// The literal match that starts in the current line, or null.
const LineMatch* KeywordPrefilter::literalHit(std::string_view line) const {
  while (next_ < hits_.size() && base_ + hits_[next_].start < lineOffset_) ++next_;
  if (next_ == hits_.size() || base_ + hits_[next_].start >= lineOffset_ + line.size()) return nullptr;
  return &hits_[next_];
}

bool KeywordPrefilter::regexMayMatch(const LineAhead& at, std::string_view line) {
  const uint64_t off = lineOffset_;
  if (off + line.size() > clearUntil_) {
    const std::string_view ahead = at.ahead;
    re2::StringPiece found;
    if (re_ && re_->Match(re2::StringPiece(ahead.data(), ahead.size()), 0, ahead.size(), re2::RE2::UNANCHORED,
                          &found, 1)) {
      clearUntil_ = off + static_cast<uint64_t>(found.data() - ahead.data());
      // Named only when its line was whole in the bytes searched: a longer
      // keyword starting at the same place may go on in bytes not read yet.
      const size_t end = static_cast<size_t>(found.data() - ahead.data()) + found.size();
      foundLength_ = ahead.find('\n', end) != std::string_view::npos ? found.size() : 0;
    } else {
      // Only whole lines are cleared: a keyword may go on in bytes not read yet.
      const size_t lastLF = ahead.rfind('\n');
      clearUntil_ = off + (lastLF == std::string_view::npos ? 0 : lastLF + 1);
      foundLength_ = 0;
    }
  }
  return off + line.size() > clearUntil_;
}

// ---------------------------------------------------------------------------
// BlockLiterals

BlockLiterals::BlockLiterals(std::shared_ptr<const LiteralSet> set) {
  if (set) searcher_.emplace(std::move(set));
}

BlockLiterals::Answer BlockLiterals::Find(const LineAhead& at, std::string_view line, std::string_view* found) {
  if (!searcher_) return Answer::Unknown;
  if (at.offset >= searchedUntil_ && !search(at)) return Answer::Unknown;
  while (next_ < hits_.size() && base_ + hits_[next_].start < at.offset) ++next_;
  if (next_ == hits_.size() || base_ + hits_[next_].start >= at.offset + line.size()) return Answer::None;
  const size_t offset = static_cast<size_t>(base_ + hits_[next_].start - at.offset);
  if (found != nullptr && offset + hits_[next_].length <= line.size()) {
    *found = line.substr(offset, hits_[next_].length);
  }
  return Answer::Hit;
}

// Searches the whole lines ahead (the current one is among them). False
// when the search failed: nothing is known from here on.
bool BlockLiterals::search(const LineAhead& at) {
  const size_t whole = wholeLines(at.ahead);
  if (!searcher_->FirstPerLine(at.ahead.substr(0, whole), hits_).ok()) {
    searcher_.reset();
    return false;
  }
  base_ = at.offset;
  searchedUntil_ = at.offset + whole;
  next_ = 0;
  return true;
}

// ---------------------------------------------------------------------------
// LineScreens

LineScreens::LineScreens(const rulehub::RuleHub& rules, std::shared_ptr<const LiteralSet> fileNames, bool on)
    : yara_(on ? rules.YaraLogLiterals : nullptr),
      fileNames_(on ? std::move(fileNames) : nullptr),
      keywords_(on && rules.KeywordIOCRegex && !rules.KeywordIOCs.empty() ? rules.KeywordIOCLiterals.get() : nullptr) {}

LineScreen LineScreens::Of(const LineAhead& at, std::string_view line, bool& yara) {
  return Of(at, line, hasNonASCII(line), yara);
}

LineScreen LineScreens::Of(const LineAhead& at, std::string_view line, bool nonASCII, bool& yara) {
  using Answer = BlockLiterals::Answer;
  LineScreen screen;
  yara = yara_.Find(at, line) != Answer::None;
  screen.fileNames = fileNames_.Find(at, line) != Answer::None || nonASCII;
  std::string_view found;
  const Answer keyword = keywords_.Find(at, line, &found);
  // A keyword that goes on past the line's end is left to the expression.
  if (keyword == Answer::None || (keyword == Answer::Hit && !found.empty())) {
    screen.keywordKnown = true;
    screen.keyword = found;
  }
  return screen;
}

}  // namespace zorva::scanner
