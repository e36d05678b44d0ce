// Sigma value modifiers and wildcards: how one keyword or field value of a
// rule is compared with the text of an event. Internal to the engine.
//
// A value is written with Sigma wildcards: "*" any run of characters, "?"
// any one character, "\*", "\?" and "\\" the literal characters; a backslash
// before any other character is a plain backslash. Modifiers are the words
// after "|" in a field name ("CommandLine|contains|all", or "|all" alone for
// a keyword list). They combine in any order:
//   transformations   windash, base64, base64offset (applied to the value)
//   position          contains, startswith, endswith (the default is the
//                     whole value for fields, anywhere in the line for keywords)
//   comparison        re (with i, m, s), cidr, gt, gte, lt, lte, exists
//   case              cased (letter case counts; otherwise it does not, except
//                     for re, which is case-sensitive unless "i" is given)
//   list              all (every value of the list, instead of any)
// A `ValueMatcher` is immutable after `Compile` and may be shared by threads.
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

namespace zorva::sigma {

// The modifiers of one field name or keyword key.
struct Modifiers {
  bool contains = false, startswith = false, endswith = false, all = false;
  bool cased = false, windash = false, base64 = false, base64offset = false;
  bool re = false, reI = false, reM = false, reS = false;
  bool cidr = false, exists = false;
  enum class Compare : uint8_t { None, GT, GTE, LT, LTE } compare = Compare::None;

  bool any() const;
};

// Splits "name|mod1|mod2" into the name and its modifiers. Fails with
// "unknown modifier '%s'" for a word the engine does not know and with
// "unsupported modifier combination '%s'" for a chain that makes no sense
// (for example re with contains).
Result<Modifiers> ParseModifiers(std::string_view chain);

// One piece of a wildcard pattern.
struct GlobPart {
  enum class Kind : uint8_t { Literal, Star, One } kind = Kind::Literal;
  std::string text;  // Literal only
};
using Glob = std::vector<GlobPart>;

// Parses Sigma wildcards and escapes. `wildcards` false takes every character
// literally (values produced by base64).
Glob ParseGlob(std::string_view value, bool wildcards = true);
// Whether `g` matches the whole of `s` (bytes compared exactly).
bool GlobMatch(const Glob& g, std::string_view s);

// Sigma base64 forms of a text: plain, and the three offset variants.
std::string Base64(std::string_view s);
std::vector<std::string> Base64OffsetVariants(std::string_view s);

// A compiled keyword or field value.
class ValueMatcher {
 public:
  // `keyword` searches anywhere in the line (implicit "*" at both ends for
  // wildcard comparisons). Fails on a bad regular expression, network or
  // number.
  static Result<std::unique_ptr<ValueMatcher>> Compile(const std::string& value, const Modifiers& m, bool keyword);
  ~ValueMatcher();

  // `lower` is `s` in ASCII lower case (the caller often has it already).
  bool Match(std::string_view s, std::string_view lower) const;
  // Whether `Match` reads `lower` at all; when not, any text may stand in
  // for it.
  bool ComparesLowerCase() const { return kind_ == Kind::Globs && !cased_; }
  // exists: whether the field must be present (true) or absent (false).
  bool isExists() const { return kind_ == Kind::Exists; }
  bool existsWanted() const { return wantExists_; }
  // Literal texts (lower case) of which one occurs in every text this value
  // matches; empty when no such set is known (numbers, networks, and
  // regular expressions some of whose matches need no such text).
  const std::vector<std::string>& Required() const { return required_; }
  // Whether `Required` holds for a text with bytes above 0x7F only in its
  // ASCII letters' lower case: false for regular expressions, whose case
  // folding maps some non-ASCII letters onto ASCII ones (the Kelvin sign
  // onto "k").
  bool RequiredHoldsForNonASCII() const { return kind_ != Kind::Regex; }

 private:
  enum class Kind : uint8_t { Globs, Regex, Cidr, Compare, Exists };
  Kind kind_ = Kind::Globs;
  bool cased_ = false;
  std::vector<Glob> globs_;  // any of them
  std::unique_ptr<re2::RE2> regex_;
  // cidr: network bytes, prefix length and family size (4 or 16).
  unsigned char net_[16] = {};
  int prefix_ = 0;
  int family_ = 0;
  Modifiers::Compare compare_ = Modifiers::Compare::None;
  double number_ = 0;
  bool wantExists_ = false;
  std::vector<std::string> required_;
};

// windash: every "-" or "/" at the start of a word also as "-", "/", en dash,
// em dash and horizontal bar (at most 4 such places are varied).
std::vector<std::string> WindashVariants(const std::string& value);

}  // namespace zorva::sigma
