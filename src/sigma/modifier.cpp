/*
 * Turns a rule value and its modifier chain into a matcher and runs it on event text.
 * `ParseModifiers` sets the flags and rejects chains `sensible` does not allow.
 * `ValueMatcher::Compile` then picks exactly one kind: exists, regex, cidr, numeric compare, or a
 * list of globs built from the value or from its base64 or windash variants. `Compile` also fills
 * `required_` with lower-case texts that every match must contain. `Match` reads only the fields
 * that kind set, and uses the lowered text only for globs that ignore case.
 */
#include "sigma/modifier.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include "common/text.h"

namespace zorva::sigma {

// reI, reM and reS are left out because setModifier accepts them only after re, so re is already
// set whenever they are.
bool Modifiers::any() const {
  return contains || startswith || endswith || all || cased || windash || base64 || base64offset || re || cidr ||
         exists || compare != Compare::None;
}

namespace {

// Order matters for the regex flags: "re|i" sets reI, but in "i|re" the "i" is an unknown word and
// the chain fails.
bool setModifier(Modifiers& m, std::string_view w) {
  if (w == "contains") m.contains = true;
  else if (w == "startswith") m.startswith = true;
  else if (w == "endswith") m.endswith = true;
  else if (w == "all") m.all = true;
  else if (w == "cased") m.cased = true;
  else if (w == "windash") m.windash = true;
  else if (w == "base64") m.base64 = true;
  else if (w == "base64offset") m.base64offset = true;
  else if (w == "re") m.re = true;
  else if (w == "i" && m.re) m.reI = true;
  else if (w == "m" && m.re) m.reM = true;
  else if (w == "s" && m.re) m.reS = true;
  else if (w == "cidr") m.cidr = true;
  else if (w == "exists") m.exists = true;
  else if (w == "gt") m.compare = Modifiers::Compare::GT;
  else if (w == "gte") m.compare = Modifiers::Compare::GTE;
  else if (w == "lt") m.compare = Modifiers::Compare::LT;
  else if (w == "lte") m.compare = Modifiers::Compare::LTE;
  else return false;
  return true;
}

// Comparison modifiers stand alone (besides "all"); transformations and
// positions go with wildcard comparisons only.
bool sensible(const Modifiers& m) {
  // Example: "re|contains" counts one comparison with a shaping flag and is refused; "all" belongs
  // to neither group, so it goes with anything.
  const int comparisons = int(m.re) + int(m.cidr) + int(m.exists) + int(m.compare != Modifiers::Compare::None);
  const bool shaping = m.contains || m.startswith || m.endswith || m.windash || m.base64 || m.base64offset || m.cased;
  if (comparisons > 1) return false;
  if (comparisons == 1 && shaping) return false;
  if (int(m.contains) + int(m.startswith) + int(m.endswith) > 1) return false;
  if (m.base64 && (m.base64offset || m.windash)) return false;
  if (m.base64offset && m.windash) return false;
  return true;
}

// Ties keep the first literal because the test is strictly longer. The result is lowered even for
// cased globs, matching the lower-case texts of Required; it is empty when the glob has no literal
// at all.
std::string longestLiteral(const Glob& g) {
  const std::string* best = nullptr;
  for (const GlobPart& p : g) {
    if (p.kind == GlobPart::Kind::Literal && (best == nullptr || p.text.size() > best->size())) best = &p.text;
  }
  return best ? text::ToLower(*best) : std::string();
}

void lowerLiterals(Glob& g) {
  for (GlobPart& p : g) {
    if (p.kind == GlobPart::Kind::Literal) p.text = text::ToLower(p.text);
  }
}

// Texts of which one occurs, in lower case, in every match of `pattern`:
// the strings RE2's filter derives from the expression, when every match
// needs one of them. Empty when some match needs none, or when a string
// holds a byte above 0x7F or a line break (our texts are lowered in ASCII
// only, and a searched text joins values with line breaks). Shorter strings
// than `kMinAtom` leave the expression without any: they would let nearly
// every text through and slow the search of all the others.
std::vector<std::string> regexLiterals(const std::string& pattern, const RE2::Options& opts) {
  // FilteredRE2 drops atoms shorter than this, so a pattern whose only literals are single
  // characters yields no atoms and thus no required texts.
  constexpr int kMinAtom = 2;
  re2::FilteredRE2 filter(kMinAtom);
  int id = 0;
  if (filter.Add(re2::StringPiece(pattern.data(), pattern.size()), opts, &id) != RE2::NoError) return {};
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  std::vector<int> unfiltered;
  // AllPotentials with no matched atoms lists the expressions that pass the filter
  // unconditionally; a non-empty list means some match needs no atom.
  filter.AllPotentials({}, &unfiltered);
  if (!unfiltered.empty() || atoms.empty()) return {};
  for (const std::string& a : atoms) {
    const bool plain = std::all_of(a.begin(), a.end(), [](unsigned char c) { return c < 0x80 && c != '\n' && c != '\r'; });
    if (a.empty() || !plain) return {};
  }
  return atoms;
}

// Adds a star only if one is not already at that end, so "*foo" under contains becomes "*foo*",
// not "**foo*".
void addStar(Glob& g, bool front) {
  GlobPart star{GlobPart::Kind::Star, {}};
  if (front) {
    if (g.empty() || g.front().kind != GlobPart::Kind::Star) g.insert(g.begin(), star);
  } else if (g.empty() || g.back().kind != GlobPart::Kind::Star) {
    g.push_back(star);
  }
}

// Parses "a.b.c.d/n" or "x:y::/n" into network bytes.
bool parseNetwork(const std::string& s, unsigned char net[16], int& prefix, int& family) {
  size_t slash = s.find('/');
  std::string addr = s.substr(0, slash);
  family = addr.find(':') == std::string::npos ? 4 : 16;
  if (inet_pton(family == 4 ? AF_INET : AF_INET6, addr.c_str(), net) != 1) return false;
  prefix = family * 8;
  if (slash != std::string::npos) {
    const std::string bits = s.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
    prefix = std::atoi(bits.c_str());
    if (prefix > family * 8) return false;
  }
  return true;
}

// The value is parsed in the rule's family only, so an IPv4 address never lies in an IPv6 network;
// brackets as in "[::1]" are stripped first.
bool inNetwork(std::string_view value, const unsigned char net[16], int prefix, int family) {
  std::string addr(value);
  if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
  unsigned char ip[16];
  if (inet_pton(family == 4 ? AF_INET : AF_INET6, addr.c_str(), ip) != 1) return false;
  // Example prefix 20: the first 2 bytes must be equal, then mask 0xF0 compares the top 4 bits of
  // byte 2. A prefix of 32 or 128 returns before indexing past the address.
  const int full = prefix / 8;
  if (std::memcmp(ip, net, size_t(full)) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (ip[full] & mask) == (net[full] & mask);
}

// The whole text must be consumed and errno catches out-of-range values, so "12abc" and "1e999"
// both fail; 64 characters is the longest text accepted.
bool parseNumber(std::string_view s, double& out) {
  if (s.empty() || s.size() > 64) return false;
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  out = std::strtod(t.c_str(), &end);
  return errno == 0 && end == t.c_str() + t.size();
}

}  // namespace

// The chain is copied into `whole` before it is consumed so the error can quote it. A trailing "|"
// ends the loop quietly, while "a||b" fails on the empty word.
Result<Modifiers> ParseModifiers(std::string_view chain) {
  Modifiers m;
  const std::string whole(chain);
  while (!chain.empty()) {
    size_t bar = chain.find('|');
    std::string_view word = chain.substr(0, bar);
    if (!setModifier(m, word)) return Status::Error(fmt::format("unknown modifier '{}'", word));
    if (bar == std::string_view::npos) break;
    chain.remove_prefix(bar + 1);
  }
  if (!sensible(m)) return Status::Error(fmt::format("unsupported modifier combination '{}'", whole));
  return m;
}

// Neighbouring literal characters merge into one part and runs of stars collapse into one. Only
// "*", "?" and "\" can be escaped, so "a\*b*" gives literal "a*b" then a star, and a trailing
// backslash stays literal.
Glob ParseGlob(std::string_view value, bool wildcards) {
  Glob g;
  auto literal = [&g](char c) {
    if (g.empty() || g.back().kind != GlobPart::Kind::Literal) g.push_back({GlobPart::Kind::Literal, {}});
    g.back().text += c;
  };
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (!wildcards) {
      literal(c);
    } else if (c == '\\' && i + 1 < value.size() && std::strchr("*?\\", value[i + 1]) != nullptr) {
      literal(value[++i]);
    } else if (c == '*') {
      if (g.empty() || g.back().kind != GlobPart::Kind::Star) g.push_back({GlobPart::Kind::Star, {}});
    } else if (c == '?') {
      g.push_back({GlobPart::Kind::One, {}});
    } else {
      literal(c);
    }
  }
  return g;
}

// Wildcard matching with one backtracking point (the last star): linear for
// the usual patterns, at worst pattern length times text length.
bool GlobMatch(const Glob& g, std::string_view s) {
  // Only the most recent star is retried. Example: [Star, "ab"] on "xab" fails "ab" at 0,
  // backtracks with starSi 1, finds "ab" at 1, consumes to 3 and returns true.
  size_t pi = 0, si = 0;
  size_t starPi = std::string::npos, starSi = 0;
  for (;;) {
    if (pi < g.size()) {
      const GlobPart& p = g[pi];
      if (p.kind == GlobPart::Kind::Star) {
        starPi = pi++;
        starSi = si;
        continue;
      }
      if (p.kind == GlobPart::Kind::One ? si < s.size() : s.compare(si, p.text.size(), p.text) == 0) {
        si += p.kind == GlobPart::Kind::One ? 1 : p.text.size();
        ++pi;
        continue;
      }
    } else if (si == s.size()) {
      return true;
    }
    // No earlier star, or the star already spans the rest of the text: nothing is left to try.
    if (starPi == std::string::npos || starSi >= s.size()) return false;
    pi = starPi + 1;
    ++starSi;
    // The star takes one more character; a literal after it can only start
    // where it occurs.
    if (pi < g.size() && g[pi].kind == GlobPart::Kind::Literal) {
      const size_t at = s.find(g[pi].text, starSi);
      if (at == std::string_view::npos) return false;
      starSi = at;
    }
    si = starSi;
  }
}

// Standard alphabet with "=" padding: each full 3 bytes give 4 characters. A 2-byte tail gives 3
// characters plus "=", and a 1-byte tail gives 2 plus "==", so "ab" becomes "YWI=".
std::string Base64(std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  if (i < s.size()) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    if (i + 1 < s.size()) v |= uint32_t(uint8_t(s[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < s.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The value at each of the three byte offsets inside encoded data, cut to
// the characters that do not depend on the bytes around it.
std::vector<std::string> Base64OffsetVariants(std::string_view s) {
  // i leading spaces shift the value to byte offset i. kStart drops the characters that mix in
  // those spaces, and kEndCut, indexed by total length mod 3, drops the padding and the last
  // character that mixes in whatever follows. Example "ab" at offset 0: "YWI=" with cut 2 gives
  // "YW".
  static constexpr size_t kStart[] = {0, 2, 3};
  static constexpr size_t kEndCut[] = {0, 3, 2};
  std::vector<std::string> out;
  for (size_t i = 0; i < 3; ++i) {
    std::string padded = std::string(i, ' ') + std::string(s);
    std::string enc = Base64(padded);
    // Drop the padding and the character that mixes in the following bytes.
    const size_t cut = kEndCut[(s.size() + i) % 3];
    const size_t start = kStart[i];
    if (enc.size() < start + cut) continue;
    std::string part = enc.substr(start, enc.size() - start - cut);
    if (!part.empty()) out.push_back(std::move(part));
  }
  return out;
}

std::vector<std::string> WindashVariants(const std::string& value) {
  static const char* const kDashes[] = {"-", "/", "\xE2\x80\x93", "\xE2\x80\x94", "\xE2\x80\x95"};
  std::vector<size_t> places;
  // A place is a "-" or "/" that starts the value or follows a blank. At most 4 places are used,
  // so at most 5^4 = 625 variants.
  for (size_t i = 0; i < value.size() && places.size() < 4; ++i) {
    if ((value[i] == '-' || value[i] == '/') && (i == 0 || value[i - 1] == ' ')) places.push_back(i);
  }
  // Each round extends every prefix with the text up to the place and one of the five dashes. With
  // no places, the single variant is the value itself.
  std::vector<std::string> out{""};
  size_t from = 0;
  for (size_t at : places) {
    std::vector<std::string> next;
    for (const std::string& prefix : out) {
      for (const char* d : kDashes) next.push_back(prefix + value.substr(from, at - from) + d);
    }
    out = std::move(next);
    from = at + 1;
  }
  for (std::string& v : out) v += value.substr(from);
  return out;
}

ValueMatcher::~ValueMatcher() = default;

Result<std::unique_ptr<ValueMatcher>> ValueMatcher::Compile(const std::string& value, const Modifiers& m,
                                                            bool keyword) {
  auto vm = std::unique_ptr<ValueMatcher>(new ValueMatcher());
  // Any value other than "false", in any case, means the field must be present.
  if (m.exists) {
    vm->kind_ = Kind::Exists;
    vm->wantExists_ = text::ToLower(value) != "false";
    return vm;
  }
  if (m.re) {
    vm->kind_ = Kind::Regex;
    std::string flags = std::string(m.reI ? "i" : "") + (m.reM ? "m" : "") + (m.reS ? "s" : "");
    RE2::Options opts;
    opts.set_log_errors(false);
    // The flags are written as an inline group such as "(?is)", and the same pattern feeds
    // regexLiterals so its required texts reflect them.
    const std::string pattern = flags.empty() ? value : "(?" + flags + ")" + value;
    auto re = std::make_unique<RE2>(pattern, opts);
    if (!re->ok()) return Status::Error(fmt::format("could not compile pattern '{}': {}", value, re->error()));
    vm->required_ = regexLiterals(pattern, opts);
    vm->regex_ = std::move(re);
    return vm;
  }
  if (m.cidr) {
    vm->kind_ = Kind::Cidr;
    if (!parseNetwork(value, vm->net_, vm->prefix_, vm->family_)) {
      return Status::Error(fmt::format("invalid network '{}'", value));
    }
    return vm;
  }
  if (m.compare != Modifiers::Compare::None) {
    vm->kind_ = Kind::Compare;
    vm->compare_ = m.compare;
    if (!parseNumber(value, vm->number_)) return Status::Error(fmt::format("invalid number '{}'", value));
    return vm;
  }
  vm->kind_ = Kind::Globs;
  vm->cased_ = m.cased;
  std::vector<Glob> globs;
  if (m.base64) {
    globs.push_back(ParseGlob(Base64(value), false));
  } else if (m.base64offset) {
    for (const std::string& v : Base64OffsetVariants(value)) globs.push_back(ParseGlob(v, false));
  } else if (m.windash) {
    for (const std::string& v : WindashVariants(value)) globs.push_back(ParseGlob(v));
  } else {
    globs.push_back(ParseGlob(value));
  }
  // base64 text is case-sensitive by nature.
  if (m.base64 || m.base64offset) vm->cased_ = true;
  bool requiredKnown = true;
  for (Glob& g : globs) {
    // Keywords get stars at both ends, contains does too, endswith only at the front and
    // startswith only at the back. Field values without these must match whole.
    const bool front = keyword || m.contains || m.endswith;
    const bool back = keyword || m.contains || m.startswith;
    if (front) addStar(g, true);
    if (back) addStar(g, false);
    if (!vm->cased_) lowerLiterals(g);
    std::string lit = longestLiteral(g);
    if (lit.empty()) requiredKnown = false;
    vm->required_.push_back(std::move(lit));
  }
  // One glob without a literal could match text holding none of the others' literals, so no
  // required set is known for the list.
  if (!requiredKnown) vm->required_.clear();
  vm->globs_ = std::move(globs);
  return vm;
}

// Only globs without cased read `lower`; regex, cidr and compare read `s` as given. Text that is
// not a number fails every compare, and exists returns the wanted flag without looking at the
// text.
bool ValueMatcher::Match(std::string_view s, std::string_view lower) const {
  switch (kind_) {
    case Kind::Globs: {
      const std::string_view subject = cased_ ? s : lower;
      return std::any_of(globs_.begin(), globs_.end(), [&](const Glob& g) { return GlobMatch(g, subject); });
    }
    case Kind::Regex: return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *regex_);
    case Kind::Cidr: return inNetwork(s, net_, prefix_, family_);
    case Kind::Compare: {
      double v = 0;
      if (!parseNumber(s, v)) return false;
      switch (compare_) {
        case Modifiers::Compare::GT: return v > number_;
        case Modifiers::Compare::GTE: return v >= number_;
        case Modifiers::Compare::LT: return v < number_;
        case Modifiers::Compare::LTE: return v <= number_;
        case Modifiers::Compare::None: return false;
      }
      return false;
    }
    case Kind::Exists: return wantExists_;
  }
  return false;
}

}  // namespace zorva::sigma
