/*
 * Derives from YARA source a set of literal texts, one of which each match of each rule must
 * contain as the code reads it. yaramod parses the source. Each string is reduced to the texts its
 * matches must hold, walking the regular expression tree when it is one. ConditionReader then
 * combines these: `and` keeps the better side, while `or` and `of` join sets. An unknown result
 * where one is needed, a parse failure or an empty result gives no set at all.
 */
#include "rulehub/rule_literals.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <typeinfo>

#include <yaramod/types/expressions.h>
#include <yaramod/types/regexp.h>
#include <yaramod/yaramod.h>

namespace zorva::rulehub {

namespace {

// A set of alternatives of which every match holds one; none: unknown.
using Alternatives = std::optional<std::vector<std::string>>;

// More alternatives than this make a set too wide to be worth searching.
constexpr size_t kMaxAlternatives = 64;

// The shortest alternative decides how selective a set is.
size_t shortest(const std::vector<std::string>& alts) {
  size_t n = SIZE_MAX;
  for (const auto& a : alts) n = std::min(n, a.size());
  return n;
}

// The better of two sets: the one whose shortest alternative is longer, then
// the one with fewer alternatives.
Alternatives better(Alternatives a, Alternatives b) {
  // Example: {"abc"} beats {"abcd","xy"} on shortest length, 3 against 2. {"ab","cd"} and {"xy"}
  // tie at 2, so {"xy"} wins with fewer alternatives. A known set beats an unknown one.
  if (!a) return b;
  if (!b) return a;
  const size_t la = shortest(*a), lb = shortest(*b);
  if (la != lb) return la > lb ? a : b;
  return a->size() <= b->size() ? a : b;
}

Alternatives unite(const Alternatives& a, const Alternatives& b) {
  // A match of an alternation holds a text of one side, so both sides are needed. Either side
  // unknown, or more than 64 texts, gives unknown.
  if (!a || !b) return std::nullopt;
  std::vector<std::string> out = *a;
  for (const auto& s : *b) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  if (out.size() > kMaxAlternatives) return std::nullopt;
  return out;
}

// ---- regular expressions ----

// What a piece of an expression tells: the text it always matches exactly,
// or alternatives of which every match holds one.
struct Piece {
  std::optional<std::string> exact;
  Alternatives any;

  // An empty exact text tells nothing, so it is reported unknown.
  Alternatives required() const {
    if (exact) return exact->empty() ? Alternatives() : Alternatives(std::vector<std::string>{*exact});
    return any;
  }
};

// The character a plain text unit stands for: a character without special
// meaning, or an escaped punctuation character. None for escapes such as
// `\s`, `\d`, `\n`, `\x`.
std::optional<char> plainChar(const yaramod::RegexpUnit& u) {
  if (typeid(u) != typeid(yaramod::RegexpText)) return std::nullopt;  // `.`, `^`, `$` and the like
  const std::string t = u.getText();
  // `\.` stands for '.', but `\s` or `\d` do not, since only escaped punctuation is literal.
  if (t.size() == 1 && t[0] != '\\') return t[0];
  if (t.size() == 2 && t[0] == '\\' && std::ispunct(static_cast<unsigned char>(t[1]))) return t[1];
  return std::nullopt;
}

Piece pieceOf(const yaramod::RegexpUnit& u);

// A sequence: runs of exact pieces, and the required sets of the others;
// the best of these is required.
Piece concatPiece(const yaramod::RegexpConcat& c) {
  const auto& units = c.getUnits();
  std::string run;
  bool whole = true;  // every unit so far exact
  Alternatives best;
  auto flush = [&] {
    if (!run.empty()) best = better(best, std::vector<std::string>{run});
    run.clear();
  };
  for (size_t i = 0; i < units.size(); ++i) {
    // yaramod gives the two digits of `\xNN` as units of their own: they
    // are not text.
    if (typeid(*units[i]) == typeid(yaramod::RegexpText) && units[i]->getText() == "\\x") {
      whole = false;
      flush();
      // Steps past the two digit units; the byte breaks the run because its value is not read.
      i += 2;
      continue;
    }
    // An exact piece extends the current run. Anything else closes the run, and the closed run and
    // the piece's own required set then compete for best. Example: runs "abc" and "defg" around a
    // unit requiring {"x","y"} leave "defg".
    Piece p = pieceOf(*units[i]);
    if (p.exact) {
      run += *p.exact;
      continue;
    }
    whole = false;
    flush();
    best = better(best, p.any);
  }
  // Only when every unit was exact is the sequence exact. An empty sequence yields an empty exact
  // text, which required() turns into unknown.
  if (whole) return Piece{run, std::nullopt};
  flush();
  return Piece{std::nullopt, best};
}

Piece pieceOf(const yaramod::RegexpUnit& u) {
  if (auto ch = plainChar(u)) return Piece{std::string(1, *ch), std::nullopt};
  if (auto* c = dynamic_cast<const yaramod::RegexpConcat*>(&u)) return concatPiece(*c);
  if (auto* g = dynamic_cast<const yaramod::RegexpGroup*>(&u)) return pieceOf(*g->getUnit());
  if (auto* o = dynamic_cast<const yaramod::RegexpOr*>(&u)) {
    return Piece{std::nullopt, unite(pieceOf(*o->getLeft()).required(), pieceOf(*o->getRight()).required())};
  }
  // `a+` requires what `a` requires, but it is not exact because it may repeat.
  if (auto* p = dynamic_cast<const yaramod::RegexpPositiveIteration*>(&u)) {
    return Piece{std::nullopt, pieceOf(*p->getOperand()).required()};
  }
  if (auto* r = dynamic_cast<const yaramod::RegexpRange*>(&u)) {
    // A lower bound of at least one, as in `{2,5}`, needs the operand. `{0,3}` falls through to
    // unknown.
    const auto [low, high] = r->getRange();
    if (low && *low >= 1) return Piece{std::nullopt, pieceOf(*r->getOperand()).required()};
  }
  return Piece{};
}

// ---- strings and conditions ----

using StringLiterals = std::map<std::string, std::optional<std::vector<RuleLiteral>>>;

std::optional<std::vector<RuleLiteral>> stringLiterals(const yaramod::String& s) {
  // Wide, xor and hex strings are searched as bytes other than their text, so they give no
  // literal.
  if (s.isWide() || s.isXor() || s.isHex()) return std::nullopt;
  bool nocase = s.isNocase();
  Alternatives texts;
  if (s.isPlain()) {
    const std::string t = s.getPureText();
    if (!t.empty()) texts = std::vector<std::string>{t};
  } else if (auto* re = dynamic_cast<const yaramod::Regexp*>(&s)) {
    // The regular expression's `i` flag makes all its literals caseless, like nocase.
    if (re->getSuffixModifiers().find('i') != std::string::npos) nocase = true;
    texts = pieceOf(*re->getUnit()).required();
  }
  if (!texts) return std::nullopt;
  std::vector<RuleLiteral> out;
  for (auto& t : *texts) {
    // An empty alternative would match anywhere, so the string gives nothing.
    if (t.empty()) return std::nullopt;
    out.push_back(RuleLiteral{std::move(t), nocase});
  }
  return out;
}

using Literals = std::optional<std::vector<RuleLiteral>>;

Literals unionOf(const Literals& a, const Literals& b) {
  if (!a || !b) return std::nullopt;
  std::vector<RuleLiteral> out = *a;
  for (const auto& l : *b) {
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  }
  return out;
}

Literals betterOf(const Literals& a, const Literals& b) {
  if (!a) return b;
  if (!b) return a;
  auto shortestOf = [](const std::vector<RuleLiteral>& v) {
    size_t n = SIZE_MAX;
    for (const auto& l : v) n = std::min(n, l.text.size());
    return n;
  };
  const size_t la = shortestOf(*a), lb = shortestOf(*b);
  if (la != lb) return la > lb ? a : b;
  return a->size() <= b->size() ? a : b;
}

class ConditionReader {
 public:
  explicit ConditionReader(const StringLiterals& strings) : strings_(strings) {}

  Literals Required(const yaramod::Expression* e) const {
    while (auto* p = e->as<yaramod::ParenthesesExpression>()) e = p->getEnclosedExpression().get();
    if (auto* s = e->as<yaramod::StringExpression>()) return byId(s->getId());
    if (auto* s = e->as<yaramod::StringAtExpression>()) return byId(s->getId());
    if (auto* s = e->as<yaramod::StringInRangeExpression>()) return byId(s->getId());
    // Both sides of `and` must hold, so either side's set is needed and the better one is kept. An
    // unknown side yields the other, as in `$a and pe.is_pe`.
    if (auto* a = e->as<yaramod::AndExpression>()) {
      return betterOf(Required(a->getLeftOperand().get()), Required(a->getRightOperand().get()));
    }
    // `or` needs only one side, so the sets join, and one unknown side makes the result unknown.
    if (auto* o = e->as<yaramod::OrExpression>()) {
      return unionOf(Required(o->getLeftOperand().get()), Required(o->getRightOperand().get()));
    }
    if (auto* of = e->as<yaramod::OfExpression>()) return ofSet(*of);
    if (auto* b = e->as<yaramod::BinaryOpExpression>()) return countAtLeastOne(*b);
    return std::nullopt;
  }

 private:
  Literals byId(const std::string& id) const {
    auto it = strings_.find(id);
    return it == strings_.end() ? std::nullopt : it->second;
  }

  // `$a*` names every string whose identifier starts so; `them` all.
  Literals byPrefix(const std::string& prefix) const {
    // Starts empty so unionOf can add to it. One matching string with unknown literals makes the
    // result unknown for good, and no matching string also gives unknown.
    Literals out = std::vector<RuleLiteral>();
    bool any = false;
    for (const auto& [id, lits] : strings_) {
      if (id.compare(0, prefix.size(), prefix) != 0) continue;
      any = true;
      out = unionOf(out, lits);
    }
    return any ? out : std::nullopt;
  }

  Literals ofSet(const yaramod::OfExpression& of) const {
    const yaramod::Expression* q = of.getVariable().get();
    // `any`, `all` and `N of` with N >= 1 need some member to match, so the union is required.
    // Other quantifiers, such as `0 of`, give unknown.
    const bool atLeastOne = q->as<yaramod::AnyExpression>() != nullptr || q->as<yaramod::AllExpression>() != nullptr ||
                            (q->as<yaramod::IntLiteralExpression>() != nullptr &&
                             q->as<yaramod::IntLiteralExpression>()->getValue() >= 1);
    if (!atLeastOne) return std::nullopt;
    const yaramod::Expression* set = of.getIteratedSet().get();
    if (set->as<yaramod::ThemExpression>() != nullptr) return byPrefix("$");
    auto* elements = set->as<yaramod::SetExpression>();
    if (elements == nullptr || elements->getElements().empty()) return std::nullopt;
    Literals out = std::vector<RuleLiteral>();
    for (const auto& el : elements->getElements()) {
      if (auto* s = el->as<yaramod::StringExpression>()) {
        out = unionOf(out, byId(s->getId()));
      } else if (auto* w = el->as<yaramod::StringWildcardExpression>()) {
        const std::string& id = w->getId();
        out = unionOf(out, byPrefix(id.substr(0, id.size() - 1)));
      } else {
        // A member that is not a string reference makes the set unknown.
        return std::nullopt;
      }
    }
    return out;
  }

  // `#a > n`, `#a >= n` and `#a == n` that need at least one match of `$a`.
  Literals countAtLeastOne(const yaramod::BinaryOpExpression& b) const {
    auto* count = b.getLeftOperand()->as<yaramod::StringCountExpression>();
    auto* n = b.getRightOperand()->as<yaramod::IntLiteralExpression>();
    if (count == nullptr || n == nullptr) return std::nullopt;
    const uint64_t v = n->getValue();
    // `#a > n` needs a count of at least one for any n, while `>=` and `==` need n >= 1. So `#a ==
    // 0` gives unknown, and `#a >= 2` gives `$a`'s literals.
    const bool needs = b.as<yaramod::GtExpression>() != nullptr ||
                       ((b.as<yaramod::GeExpression>() != nullptr || b.as<yaramod::EqExpression>() != nullptr) && v >= 1);
    if (!needs) return std::nullopt;
    // The count's identifier is "#a"; the string's "$a".
    return byId("$" + count->getId().substr(1));
  }

  const StringLiterals& strings_;
};

Literals ruleLiterals(const yaramod::Rule& rule) {
  StringLiterals strings;
  for (const yaramod::String* s : rule.getStrings()) strings[s->getIdentifier()] = stringLiterals(*s);
  return ConditionReader(strings).Required(rule.getCondition().get());
}

}  // namespace

std::optional<std::vector<RuleLiteral>> RequiredRuleLiterals(std::string_view source) {
  std::unique_ptr<yaramod::YaraFile> file;
  try {
    yaramod::Yaramod parser(yaramod::ImportFeatures::Basic);
    std::istringstream in{std::string(source)};
    file = parser.parseStream(in);
    if (!file) return std::nullopt;
    std::vector<RuleLiteral> all;
    for (const auto& rule : file->getRules()) {
      Literals lits = ruleLiterals(*rule);
      // One rule without literals could match a buffer holding none of the others', so it voids
      // the whole set.
      if (!lits) return std::nullopt;
      for (auto& l : *lits) {
        if (std::find(all.begin(), all.end(), l) == all.end()) all.push_back(std::move(l));
      }
    }
    // A source with no rules gathers nothing and gives unknown.
    if (all.empty()) return std::nullopt;
    return all;
  } catch (const std::exception&) {
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::shared_ptr<const LiteralSet> LineLiteralSet(std::string_view source) {
  const std::optional<std::vector<RuleLiteral>> lits = RequiredRuleLiterals(source);
  if (!lits) return nullptr;
  std::vector<std::string_view> texts;
  std::vector<bool> caseless;
  for (const RuleLiteral& l : *lits) {
    // One literal with a line break drops the whole set, because leaving out only it would leave
    // its rule's matches uncovered.
    if (l.text.find_first_of("\r\n") != std::string::npos) return nullptr;
    texts.push_back(l.text);
    caseless.push_back(l.nocase);
  }
  auto set = LiteralSet::Compile(texts, caseless);
  return set.ok() ? set.value() : nullptr;
}

}  // namespace zorva::rulehub
