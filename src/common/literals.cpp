/*
 * Runs many literals over a text in one Hyperscan pass where the build has it; without it, every
 * call returns NotSupported. Compile turns the literals into one shared database and keeps only
 * their lengths. Each LiteralSearcher allocates its own scratch on first use and reuses it for
 * later scans. The three searches share scan and differ only in the callback: onMatch folds
 * matches into one per line, onPresent keeps ids, and onAny keeps every match. Hyperscan reports
 * only where a match ends, so each callback derives the start from the literal's stored length.
 */
#include "common/literals.h"

#include <cstring>
#include <limits>

#ifdef ZORVA_WITH_HYPERSCAN
#include <hs/hs.h>
#endif

namespace zorva {

#ifdef ZORVA_WITH_HYPERSCAN

namespace {

// The header stores the engine's handles as void*, which keeps hs.h out of it; this restores the
// type.
hs_database_t* database(void* p) { return static_cast<hs_database_t*>(p); }

// Collects the leftmost-longest match per line while Hyperscan reports
// every match in the order of their ends.
struct Collector {
  const char* text;
  const std::vector<size_t>* lengths;
  std::vector<LineMatch>* out;
};

// For literals without "\n" (the only ones the callers have: keywords are
// lines) a match lies within one line.
int onMatch(unsigned int id, unsigned long long /*from*/, unsigned long long to, unsigned int /*flags*/,
            void* context) {
  auto& c = *static_cast<Collector*>(context);
  const size_t length = (*c.lengths)[id];
  // Hyperscan's `to` is the offset one past the last byte, so "abc" ending at to=4 starts at 1.
  const size_t start = static_cast<size_t>(to) - length;
  std::vector<LineMatch>& out = *c.out;
  // Matches arrive by their ends, so a new match never starts in a line
  // before that of the last one kept: it is in the same line or a later one.
  if (!out.empty()) {
    LineMatch& last = out.back();
    // With literals "ab", "abc" and "bc" (ids 0 to 2) in "xabc\nab": "ab" at 1 is kept, and "abc"
    // at 1 replaces it because it is longer. "bc" at 2 is on the same line and stays behind it.
    // "ab" at 5 has "abc\n" between the two starts, so it opens a new entry. The result is {1,3,1}
    // and {5,2,0}.
    const bool sameLine =
        start <= last.start || std::memchr(c.text + last.start, '\n', start - last.start) == nullptr;
    if (sameLine) {
      // A same-line match wins only by starting further left or, at the same start, by being
      // longer; otherwise it is dropped.
      if (start < last.start || (start == last.start && length > last.length)) last = {start, length, id};
      return 0;
    }
  }
  out.push_back({start, length, id});
  return 0;
}

}  // namespace

Result<std::shared_ptr<const LiteralSet>> LiteralSet::Compile(const std::vector<std::string_view>& literals,
                                                              const std::vector<bool>& caseless, bool eachOnce) {
  if (hs_valid_platform() != HS_SUCCESS) return Status::NotSupported("the processor lacks SSSE3");
  if (literals.empty()) return Status::Error("no literals");
  if (!caseless.empty() && caseless.size() != literals.size()) return Status::Error("one case flag per literal");
  // Ids and the literal count go to the engine as unsigned int.
  if (literals.size() > std::numeric_limits<unsigned int>::max()) return Status::Error("too many literals");
  std::vector<const char*> expressions;
  std::vector<size_t> lengths;
  std::vector<unsigned int> flags(literals.size(), 0), ids;
  expressions.reserve(literals.size());
  lengths.reserve(literals.size());
  ids.reserve(literals.size());
  for (size_t i = 0; i < literals.size(); ++i) {
    if (literals[i].empty()) return Status::Error("an empty literal");
    // The engine gets explicit lengths, so literals need no terminating NUL and may hold NUL
    // bytes; no pointer to them is kept after compiling.
    expressions.push_back(literals[i].data());
    lengths.push_back(literals[i].size());
    ids.push_back(static_cast<unsigned int>(i));
    if (!caseless.empty() && caseless[i]) flags[i] |= HS_FLAG_CASELESS;
    if (eachOnce) flags[i] |= HS_FLAG_SINGLEMATCH;
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                           static_cast<unsigned int>(literals.size()), HS_MODE_BLOCK, nullptr, &db,
                           &error) != HS_SUCCESS) {
    Status s = Status::Error(error != nullptr && error->message != nullptr ? error->message : "compile failed");
    hs_free_compile_error(error);
    return s;
  }
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<LiteralSet> set(new LiteralSet());
  set->database_ = db;
  set->lengths_ = std::move(lengths);
  return std::shared_ptr<const LiteralSet>(std::move(set));
}

LiteralSet::~LiteralSet() { hs_free_database(database(database_)); }

LiteralSearcher::~LiteralSearcher() { hs_free_scratch(static_cast<hs_scratch_t*>(scratch_)); }

namespace {

int onPresent(unsigned int id, unsigned long long /*from*/, unsigned long long /*to*/, unsigned int /*flags*/,
              void* context) {
  static_cast<std::vector<uint32_t>*>(context)->push_back(id);
  return 0;
}

struct AllCollector {
  const std::vector<size_t>* lengths;
  std::vector<LineMatch>* out;
};

int onAny(unsigned int id, unsigned long long /*from*/, unsigned long long to, unsigned int /*flags*/,
          void* context) {
  auto& c = *static_cast<AllCollector*>(context);
  const size_t length = (*c.lengths)[id];
  c.out->push_back({static_cast<size_t>(to) - length, length, id});
  return 0;
}

}  // namespace

// Hyperscan scratch may serve only one scan at a time, so it belongs to the searcher rather than
// the shared set; it is allocated on the first scan and reused after.
Status LiteralSearcher::scan(std::string_view text, MatchFn onMatchFn, void* context) {
  auto* scratch = static_cast<hs_scratch_t*>(scratch_);
  if (scratch == nullptr) {
    if (hs_alloc_scratch(database(set_->database_), &scratch) != HS_SUCCESS) {
      return Status::Error("no memory for the literal search");
    }
    scratch_ = scratch;
  }
  // hs_scan takes the length as unsigned int, so a longer text is refused rather than cut short.
  if (text.size() > std::numeric_limits<unsigned int>::max()) return Status::Error("text too long for the literal search");
  if (hs_scan(database(set_->database_), text.data(), static_cast<unsigned int>(text.size()), 0, scratch,
              onMatchFn, context) != HS_SUCCESS) {
    return Status::Error("the literal search failed");
  }
  return Status::Ok();
}

Status LiteralSearcher::FirstPerLine(std::string_view text, std::vector<LineMatch>& out) {
  out.clear();
  Collector c{text.data(), &set_->lengths_, &out};
  Status s = scan(text, onMatch, &c);
  // Drops any matches gathered before an engine failure, so the caller sees either a full result
  // or none.
  if (!s.ok()) out.clear();
  return s;
}

Status LiteralSearcher::Present(std::string_view text, std::vector<uint32_t>& ids) {
  ids.clear();
  Status s = scan(text, onPresent, &ids);
  if (!s.ok()) ids.clear();
  return s;
}

Status LiteralSearcher::All(std::string_view text, std::vector<LineMatch>& out) {
  out.clear();
  AllCollector c{&set_->lengths_, &out};
  Status s = scan(text, onAny, &c);
  if (!s.ok()) out.clear();
  return s;
}

#else  // no Hyperscan in this build

Result<std::shared_ptr<const LiteralSet>> LiteralSet::Compile(const std::vector<std::string_view>& /*literals*/,
                                                              const std::vector<bool>& /*caseless*/,
                                                              bool /*eachOnce*/) {
  return Status::NotSupported("this build has no multi-literal search");
}

LiteralSet::~LiteralSet() = default;

LiteralSearcher::~LiteralSearcher() = default;

Status LiteralSearcher::FirstPerLine(std::string_view /*text*/, std::vector<LineMatch>& out) {
  out.clear();
  return Status::NotSupported("this build has no multi-literal search");
}

Status LiteralSearcher::Present(std::string_view /*text*/, std::vector<uint32_t>& ids) {
  ids.clear();
  return Status::NotSupported("this build has no multi-literal search");
}

Status LiteralSearcher::All(std::string_view /*text*/, std::vector<LineMatch>& out) {
  out.clear();
  return Status::NotSupported("this build has no multi-literal search");
}

#endif

// Only stores the set; the scratch waits for the first search.
LiteralSearcher::LiteralSearcher(std::shared_ptr<const LiteralSet> set) : set_(std::move(set)) {}

}  // namespace zorva
