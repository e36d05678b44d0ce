#include "rulehub/rule_gates.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <yaramod/types/expressions.h>
#include <yaramod/yaramod.h>

namespace zorva::rulehub {

namespace {

using yara::BufferFormat;
using yara::SizeRange;
using Kind = LayoutToken::Kind;

// ---- reduced conditions ----

// A condition's tokens with the groups that cannot decide a gate read as
// "(true)": what the parser gets to see. The `and` / `or` structure from the
// top down is kept, and the operands met on the way ("leaves": neither an
// `and`, an `or` nor a group around one) are recorded as token ranges, in
// order; the parser's tree of the reduced text has the same leaves in the
// same order.
class ConditionReducer {
 public:
  ConditionReducer(std::string_view src, const std::vector<LayoutToken>& toks) : src_(src), toks_(toks) {}

  std::string Reduced() {
    std::string out;
    level(0, toks_.size(), out, true);
    return out;
  }

  // The leaves of the `and` / `or` structure, as [first, last) token ranges.
  const std::vector<std::pair<size_t, size_t>>& Leaves() const { return leaves_; }

  // Which of the rule's strings the reduced condition names (the parser
  // wants those declared, and only those need to be).
  std::vector<std::string> NamedStrings(const std::vector<std::string>& strings) const {
    std::vector<std::string> out;
    for (const auto& s : strings) {
      bool named = them_;
      for (std::string_view r : refs_) {
        if (named) break;
        const bool wildcard = r.ends_with('*');
        std::string_view id = r.substr(1, r.size() - 1 - (wildcard ? 1 : 0));
        std::string_view have = std::string_view(s).substr(1);
        named = wildcard ? have.starts_with(id) : have == id;
      }
      if (named) out.push_back(s);
    }
    return out;
  }

 private:
  bool isWord(size_t i, std::string_view w) const { return toks_[i].kind == Kind::Word && toks_[i].In(src_) == w; }
  bool isPunct(size_t i, char c) const { return toks_[i].kind == Kind::Punct && src_[toks_[i].begin] == c; }

  // The index of the ')' closing the '(' at `open`, or `end` when unbalanced.
  size_t closing(size_t open, size_t end) const {
    int depth = 0;
    for (size_t i = open; i < end; ++i) {
      if (isPunct(i, '(')) ++depth;
      if (isPunct(i, ')') && --depth == 0) return i;
    }
    return end;
  }

  // [b, e) cut at the `and` and `or` at its top.
  std::vector<std::pair<size_t, size_t>> operands(size_t b, size_t e) const {
    std::vector<std::pair<size_t, size_t>> out;
    size_t from = b;
    for (size_t i = b; i < e; ++i) {
      if (isPunct(i, '(')) {
        const size_t close = closing(i, e);
        if (close == e) break;  // unbalanced: the rest is one operand
        i = close;
      } else if (isWord(i, "and") || isWord(i, "or")) {
        out.emplace_back(from, i);
        from = i + 1;
      }
    }
    out.emplace_back(from, e);
    return out;
  }

  void emit(size_t i, std::string& out) {
    if (toks_[i].spaceBefore || out.empty()) out += ' ';
    const std::string_view t = toks_[i].In(src_);
    // The parser (yaramod 3.6) does not know dotnet.is_dotnet; it stands
    // for another integer of the module that libyara, like is_dotnet, leaves
    // undefined for buffers that are not PE files.
    if (t == "is_dotnet" && i >= 2 && isPunct(i - 1, '.') && isWord(i - 2, "dotnet")) {
      out += "number_of_streams";
      return;
    }
    out += t;
    if (toks_[i].kind == Kind::StringRef && t.size() > 1) refs_.push_back(t);
    if (toks_[i].kind == Kind::Word && t == "them") them_ = true;
  }

  // An `and` / `or` structure; its leaves are recorded when `top` (not
  // inside a quantifier's body).
  void level(size_t b, size_t e, std::string& out, bool top) {
    bool first = true;
    for (auto [ob, oe] : operands(b, e)) {
      if (!first) emit(ob - 1, out);  // the `and` or `or` before it
      first = false;
      if (oe > ob + 1 && isPunct(ob, '(') && closing(ob, oe) == oe - 1) {
        emit(ob, out);
        level(ob + 1, oe - 1, out, top);
        out += ')';
        continue;
      }
      if (top && oe > ob) leaves_.emplace_back(ob, oe);
      operand(ob, oe, out);
    }
  }

  // One leaf: a group after `not` is read as (true); a quantifier's body
  // (a group after ':') keeps its structure; other groups are copied.
  void operand(size_t b, size_t e, std::string& out) {
    for (size_t i = b; i < e; ++i) {
      if (!isPunct(i, '(')) {
        emit(i, out);
        continue;
      }
      const size_t close = closing(i, e);
      if (close == e) {  // unbalanced: the parser will say so
        for (; i < e; ++i) emit(i, out);
        return;
      }
      const bool last = close + 1 == e;
      if (last && i > b && isWord(i - 1, "not")) {
        emit(i, out);
        out += "true)";
      } else if (last && i > b && isPunct(i - 1, ':')) {
        emit(i, out);
        level(i + 1, close, out, false);
        out += ')';
      } else {
        for (size_t k = i; k <= close; ++k) emit(k, out);
      }
      i = close;
    }
  }

  std::string_view src_;
  const std::vector<LayoutToken>& toks_;
  std::vector<std::string_view> refs_;  // string references emitted ("$a", "#a", "$a*")
  std::vector<std::pair<size_t, size_t>> leaves_;
  bool them_ = false;
};

// Other rules of the source that a rule's condition names (a word that is
// not a member after a dot).
std::vector<size_t> referencedRules(std::string_view src, const RuleLayout& rule,
                                    const std::unordered_map<std::string_view, size_t>& byName) {
  std::vector<size_t> refs;
  const auto& t = rule.condition;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != Kind::Word) continue;
    if (i > 0 && t[i - 1].kind == Kind::Punct && src[t[i - 1].begin] == '.') continue;
    auto it = byName.find(t[i].In(src));
    if (it != byName.end() && std::find(refs.begin(), refs.end(), it->second) == refs.end()) refs.push_back(it->second);
  }
  return refs;
}

// The imported modules a rule's condition uses (a module name before a dot),
// outside the `dropped` source ranges.
std::vector<bool> usedModules(std::string_view src, const RuleLayout& rule, const std::vector<std::string>& imports,
                              const std::vector<RuleGate::Part>& dropped) {
  std::vector<bool> used(imports.size(), false);
  const auto& t = rule.condition;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].kind != Kind::Word || t[i + 1].kind != Kind::Punct || src[t[i + 1].begin] != '.') continue;
    if (i > 0 && t[i - 1].kind == Kind::Punct && src[t[i - 1].begin] == '.') continue;
    const bool inDropped = std::any_of(dropped.begin(), dropped.end(),
                                       [&](const RuleGate::Part& p) { return t[i].begin >= p.begin && t[i].end <= p.end; });
    if (inDropped) continue;
    for (size_t m = 0; m < imports.size(); ++m) {
      if (t[i].In(src) == imports[m]) used[m] = true;
    }
  }
  return used;
}

// ---- reading a parsed condition ----

const yaramod::Expression* unparen(const yaramod::Expression* e) {
  while (auto* p = e->as<yaramod::ParenthesesExpression>()) e = p->getEnclosedExpression().get();
  return e;
}

void conjuncts(const yaramod::Expression* e, std::vector<const yaramod::Expression*>& out) {
  e = unparen(e);
  if (auto* a = e->as<yaramod::AndExpression>()) {
    conjuncts(a->getLeftOperand().get(), out);
    conjuncts(a->getRightOperand().get(), out);
  } else {
    out.push_back(e);
  }
}

// An integer literal as libyara reads it: decimal (KB and MB multiply by
// 1024 and 1048576), 0x hexadecimal, 0o octal.
std::optional<uint64_t> intLiteral(const yaramod::Expression* e) {
  auto* lit = unparen(e)->as<yaramod::IntLiteralExpression>();
  if (lit == nullptr) return std::nullopt;
  std::string text = lit->getText();
  int base = 10;
  uint64_t scale = 1;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text = text.substr(2);
  } else if (text.size() > 2 && text[0] == '0' && text[1] == 'o') {
    base = 8;
    text = text.substr(2);
  } else if (text.size() > 2 && (text.ends_with("KB") || text.ends_with("MB"))) {
    scale = text.ends_with("KB") ? 1024 : 1048576;
    text.resize(text.size() - 2);
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (v > UINT64_MAX / scale) return std::nullopt;
  return v * scale;
}

// `uintNN(0) == magic` in either order: the format the magic names.
BufferFormat magicTest(const yaramod::Expression* e) {
  auto* eq = e->as<yaramod::EqExpression>();
  if (eq == nullptr) return BufferFormat::Other;
  const yaramod::Expression* l = unparen(eq->getLeftOperand().get());
  const yaramod::Expression* r = unparen(eq->getRightOperand().get());
  auto* fn = l->as<yaramod::IntFunctionExpression>();
  if (fn == nullptr) {
    std::swap(l, r);
    fn = l->as<yaramod::IntFunctionExpression>();
  }
  if (fn == nullptr || intLiteral(fn->getArgument().get()) != 0) return BufferFormat::Other;
  const std::optional<uint64_t> magic = intLiteral(r);
  if (!magic) return BufferFormat::Other;
  const std::string& f = fn->getFunction();
  if ((f == "uint16" && *magic == 0x5A4D) || (f == "uint16be" && *magic == 0x4D5A)) return BufferFormat::PE;
  if ((f == "uint32" && *magic == 0x464C457F) || (f == "uint32be" && *magic == 0x7F454C46)) return BufferFormat::ELF;
  return BufferFormat::Other;
}

// The module a member access, index or call starts from ("pe" for
// pe.sections[0].name), and the member's own name.
struct Access {
  std::string module;
  std::string member;
};
std::optional<Access> moduleAccess(const yaramod::Expression* e) {
  e = unparen(e);
  if (e->as<yaramod::StructAccessExpression>() == nullptr && e->as<yaramod::ArrayAccessExpression>() == nullptr &&
      e->as<yaramod::FunctionCallExpression>() == nullptr) {
    return std::nullopt;
  }
  const std::string text = e->getText();
  const size_t cut = text.find_first_of(".[(");
  if (cut == std::string::npos || text[cut] != '.') return std::nullopt;
  Access a;
  a.module = text.substr(0, cut);
  if (auto* s = e->as<yaramod::StructAccessExpression>()) a.member = s->getSymbol()->getName();
  return a;
}

// The modules whose data libyara sets only for one format: pe and dotnet
// (which reads the PE headers) for buffers starting with "MZ", elf for
// "\x7fELF".
BufferFormat formatOfModule(const std::string& module) {
  if (module == "pe" || module == "dotnet") return BufferFormat::PE;
  if (module == "elf") return BufferFormat::ELF;
  return BufferFormat::Other;
}

bool isConstantName(const std::string& name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The format whose module data a value depends on such that it is undefined
// for any other buffer: a member access, index or call into pe, dotnet or elf
// that is not a constant (upper-case name) and not pe.is_pe (0 for other
// buffers), or arithmetic over one.
BufferFormat undefinedElsewhere(const yaramod::Expression* e) {
  e = unparen(e);
  if (auto a = moduleAccess(e)) {
    if (isConstantName(a->member) || (a->module == "pe" && a->member == "is_pe")) return BufferFormat::Other;
    return formatOfModule(a->module);
  }
  if (auto* u = e->as<yaramod::UnaryMinusExpression>()) return undefinedElsewhere(u->getOperand().get());
  if (auto* u = e->as<yaramod::BitwiseNotExpression>()) return undefinedElsewhere(u->getOperand().get());
  const bool arithmetic =
      e->as<yaramod::PlusExpression>() || e->as<yaramod::MinusExpression>() || e->as<yaramod::MultiplyExpression>() ||
      e->as<yaramod::DivideExpression>() || e->as<yaramod::ModuloExpression>() ||
      e->as<yaramod::BitwiseAndExpression>() || e->as<yaramod::BitwiseOrExpression>() ||
      e->as<yaramod::BitwiseXorExpression>() || e->as<yaramod::ShiftLeftExpression>() ||
      e->as<yaramod::ShiftRightExpression>();
  if (arithmetic) {
    auto* b = e->as<yaramod::BinaryOpExpression>();
    BufferFormat f = undefinedElsewhere(b->getLeftOperand().get());
    return f != BufferFormat::Other ? f : undefinedElsewhere(b->getRightOperand().get());
  }
  return BufferFormat::Other;
}

bool isComparison(const yaramod::Expression* e) {
  return e->as<yaramod::EqExpression>() || e->as<yaramod::NeqExpression>() || e->as<yaramod::LtExpression>() ||
         e->as<yaramod::GtExpression>() || e->as<yaramod::LeExpression>() || e->as<yaramod::GeExpression>() ||
         e->as<yaramod::ContainsExpression>() || e->as<yaramod::MatchesExpression>();
}

// The format a top-level term requires, or Other.
BufferFormat termFormat(const yaramod::Expression* e) {
  if (BufferFormat f = magicTest(e); f != BufferFormat::Other) return f;
  if (auto a = moduleAccess(e)) {
    // On its own the term is false where the data is undefined, and
    // pe.is_pe is 0 there.
    if (isConstantName(a->member)) return BufferFormat::Other;
    return formatOfModule(a->module);
  }
  if (isComparison(e)) {
    auto* b = e->as<yaramod::BinaryOpExpression>();
    BufferFormat f = undefinedElsewhere(b->getLeftOperand().get());
    return f != BufferFormat::Other ? f : undefinedElsewhere(b->getRightOperand().get());
  }
  return BufferFormat::Other;
}

// Narrows `sizes` by a term `filesize <op> n` (or `n <op> filesize`).
void narrowBySize(const yaramod::Expression* e, SizeRange& sizes) {
  auto* b = e->as<yaramod::BinaryOpExpression>();
  if (b == nullptr) return;
  const yaramod::Expression* l = unparen(b->getLeftOperand().get());
  const yaramod::Expression* r = unparen(b->getRightOperand().get());
  bool flipped = false;
  if (l->as<yaramod::FilesizeExpression>() == nullptr) {
    std::swap(l, r);
    flipped = true;
  }
  if (l->as<yaramod::FilesizeExpression>() == nullptr) return;
  const std::optional<uint64_t> n = intLiteral(r);
  if (!n) return;
  // With the literal first, "n < filesize" is "filesize > n".
  const bool lt = flipped ? e->as<yaramod::GtExpression>() != nullptr : e->as<yaramod::LtExpression>() != nullptr;
  const bool le = flipped ? e->as<yaramod::GeExpression>() != nullptr : e->as<yaramod::LeExpression>() != nullptr;
  const bool gt = flipped ? e->as<yaramod::LtExpression>() != nullptr : e->as<yaramod::GtExpression>() != nullptr;
  const bool ge = flipped ? e->as<yaramod::LeExpression>() != nullptr : e->as<yaramod::GeExpression>() != nullptr;
  const bool eq = e->as<yaramod::EqExpression>() != nullptr;
  if (lt) sizes.max = *n == 0 ? 0 : std::min(sizes.max, *n - 1);
  if (lt && *n == 0) sizes = SizeRange::None();
  if (le || eq) sizes.max = std::min(sizes.max, *n);
  if (gt) sizes.min = *n == UINT64_MAX ? UINT64_MAX : std::max(sizes.min, *n + 1);
  if (ge || eq) sizes.min = std::max(sizes.min, *n);
}

// True for a quantifier that needs its body true at least once: `any` or
// a number of at least 1.
bool needsOneTrueBody(const yaramod::Expression* quantifier) {
  if (quantifier == nullptr) return false;
  if (unparen(quantifier)->as<yaramod::AnyExpression>() != nullptr) return true;
  const std::optional<uint64_t> n = intLiteral(quantifier);
  return n && *n >= 1;
}

// The format a condition (or part of one) can only be true for, or Other.
// libyara's `and` is true only when both operands are (an undefined operand
// makes it false), and `or` only when one of them is, so an `and` needs what
// either operand needs and an `or` what both need. A `for any` (or `for N`,
// N >= 1) needs what its body needs.
BufferFormat conditionFormat(const yaramod::Expression* e) {
  e = unparen(e);
  if (auto* a = e->as<yaramod::AndExpression>()) {
    const BufferFormat f = conditionFormat(a->getLeftOperand().get());
    return f != BufferFormat::Other ? f : conditionFormat(a->getRightOperand().get());
  }
  if (auto* o = e->as<yaramod::OrExpression>()) {
    const BufferFormat f = conditionFormat(o->getLeftOperand().get());
    return f == conditionFormat(o->getRightOperand().get()) ? f : BufferFormat::Other;
  }
  auto* loop = e->as<yaramod::ForExpression>();
  if (loop != nullptr && e->as<yaramod::OfExpression>() == nullptr && loop->getBody() &&
      needsOneTrueBody(loop->getVariable().get())) {
    return conditionFormat(loop->getBody().get());
  }
  return termFormat(e);
}

// The leaves of the `and` / `or` structure from the top, in order.
void structureLeaves(const yaramod::Expression* e, std::vector<const yaramod::Expression*>& out) {
  e = unparen(e);
  auto* b = e->as<yaramod::BinaryOpExpression>();
  if (b != nullptr && (e->as<yaramod::AndExpression>() || e->as<yaramod::OrExpression>())) {
    structureLeaves(b->getLeftOperand().get(), out);
    structureLeaves(b->getRightOperand().get(), out);
  } else {
    out.push_back(e);
  }
}

RuleGate gateOf(const yaramod::Rule& rule) {
  RuleGate g;
  std::vector<const yaramod::Expression*> terms;
  conjuncts(rule.getCondition().get(), terms);
  for (const yaramod::Expression* t : terms) {
    if (g.format == BufferFormat::Other) g.format = conditionFormat(t);
    narrowBySize(t, g.sizes);
  }
  return g;
}

// The leaves of `rule`'s condition that only one format's buffers can make
// true, as source ranges, when the parser's leaves and the reducer's
// (`leaves`, token ranges of `r.condition`) agree. A leaf naming a string is
// kept, since dropping it could leave that string unused.
std::vector<RuleGate::Part> formatOnlyParts(std::string_view src, const RuleLayout& r,
                                            const std::vector<std::pair<size_t, size_t>>& leaves,
                                            const yaramod::Rule& rule) {
  std::vector<const yaramod::Expression*> parsed;
  structureLeaves(rule.getCondition().get(), parsed);
  std::vector<RuleGate::Part> parts;
  if (parsed.size() != leaves.size()) return parts;
  for (size_t i = 0; i < leaves.size(); ++i) {
    const BufferFormat f = conditionFormat(parsed[i]);
    if (f == BufferFormat::Other) continue;
    const auto [b, e] = leaves[i];
    const bool namesStrings = std::any_of(r.condition.begin() + b, r.condition.begin() + e, [&](const LayoutToken& t) {
      return t.kind == Kind::StringRef || (t.kind == Kind::Word && t.In(src) == "them");
    });
    if (!namesStrings) parts.push_back({r.condition[b].begin, r.condition[e - 1].end, f});
  }
  return parts;
}

// The leaves of the `and` / `or` structure (in structureLeaves' order), each
// with whether it is a term of the top-level `and`.
void conjunctLeaves(const yaramod::Expression* e, bool top, std::vector<bool>& out) {
  e = unparen(e);
  const bool isAnd = e->as<yaramod::AndExpression>() != nullptr;
  if (isAnd || e->as<yaramod::OrExpression>() != nullptr) {
    auto* b = e->as<yaramod::BinaryOpExpression>();
    conjunctLeaves(b->getLeftOperand().get(), top && isAnd, out);
    conjunctLeaves(b->getRightOperand().get(), top && isAnd, out);
  } else {
    out.push_back(top);
  }
}

// Whether token `i` of a condition starts an access to a format module's
// data (the module name before a dot, not itself after one).
bool formatModuleAt(std::string_view src, const std::vector<LayoutToken>& t, size_t i) {
  if (t[i].kind != Kind::Word || i + 1 >= t.size() || t[i + 1].kind != Kind::Punct || src[t[i + 1].begin] != '.') {
    return false;
  }
  if (i > 0 && t[i - 1].kind == Kind::Punct && src[t[i - 1].begin] == '.') return false;
  return formatOfModule(std::string(t[i].In(src))) != BufferFormat::Other;
}

// The terms of the top-level `and` of `rule`'s condition that use a format
// module and name single strings only, with their stand-ins reading true,
// when the parser's leaves and the reducer's agree and another term of the
// top-level `and` names a string.
std::vector<RuleGate::Relaxable> relaxableTerms(std::string_view src, const RuleLayout& r,
                                                const std::vector<std::pair<size_t, size_t>>& leaves,
                                                const yaramod::Rule& rule) {
  std::vector<const yaramod::Expression*> parsed;
  structureLeaves(rule.getCondition().get(), parsed);
  std::vector<bool> top;
  conjunctLeaves(rule.getCondition().get(), true, top);
  std::vector<RuleGate::Relaxable> out;
  if (parsed.size() != leaves.size() || top.size() != leaves.size()) return out;
  bool namesStrings = false;  // a term left as it is names a string
  for (size_t i = 0; i < leaves.size(); ++i) {
    const auto [b, e] = leaves[i];
    if (!top[i] || e <= b) continue;
    bool usesModule = false;
    bool single = true;
    std::string replacement = "(true";
    for (size_t k = b; k < e; ++k) {
      const LayoutToken& t = r.condition[k];
      const std::string_view text = t.In(src);
      if (t.kind == Kind::Word && text == "them") single = false;
      if (t.kind == Kind::StringRef) {
        if (text.size() < 2 || text.ends_with('*')) single = false;
        replacement += fmt::format(" or ${}", text.substr(1));
      }
      usesModule = usesModule || formatModuleAt(src, r.condition, k);
    }
    if (usesModule && single) {
      out.push_back({r.condition[b].begin, r.condition[e - 1].end, replacement + ")"});
    } else if (!usesModule) {
      namesStrings = namesStrings || std::any_of(r.condition.begin() + b, r.condition.begin() + e, [&](const LayoutToken& t) {
                       return t.kind == Kind::StringRef || (t.kind == Kind::Word && t.In(src) == "them");
                     });
    }
  }
  // A relaxed rule must still need a string found, or it would send (say)
  // every PE file to the exact set.
  if (!namesStrings) out.clear();
  return out;
}

// ---- parsing in chunks ----

// Rules are parsed a chunk at a time, so that a rule the parser rejects
// costs a second parse of its chunk only; the rule is then read as "any".
constexpr size_t kChunkRules = 256;
constexpr int kRetriesPerChunk = 8;

struct ChunkText {
  std::string text;
  std::vector<size_t> lineRule;  // line number (1-based) -> rule index, or SIZE_MAX
};

// One rule on one line: its reduced condition with stand-ins for the strings
// that condition names, or (without a condition) a rule that is just true.
std::string ruleLine(const RuleLayout& r, const std::string* condition, const std::vector<std::string>& strings) {
  std::string line;
  if (r.isPrivate) line += "private ";
  if (r.isGlobal) line += "global ";
  line += "rule " + r.name + " {";
  if (condition == nullptr) return line + " condition: true }";
  if (!strings.empty()) {
    line += " strings:";
    for (const auto& s : strings) line += " " + s + " = \"x\"";
  }
  return line + " condition:" + *condition + " }";
}

// True when `r`'s condition names something a gate is read from: a magic
// reader, the pe, dotnet or elf module, or filesize. Any other condition
// can match any buffer of any size, so the parser need not read it.
bool conditionMayGate(std::string_view src, const RuleLayout& r) {
  static constexpr std::string_view kWords[] = {"uint16", "uint16be", "uint32", "uint32be",
                                                "pe",     "dotnet",   "elf",    "filesize"};
  return std::any_of(r.condition.begin(), r.condition.end(), [&](const LayoutToken& t) {
    return t.kind == Kind::Word && std::find(std::begin(kWords), std::end(kWords), t.In(src)) != std::end(kWords);
  });
}

class GateAnalysis {
 public:
  GateAnalysis(std::string_view src, const SourceLayout& layout)
      : src_(src),
        layout_(layout),
        gates_(layout.rules.size()),
        opaque_(layout.rules.size(), false),
        leaves_(layout.rules.size()) {
    for (size_t i = 0; i < layout.rules.size(); ++i) {
      byName_.emplace(layout.rules[i].name, i);
      // Read as "any buffer" without parsing: a stand-in keeps the names
      // other rules of its chunk refer to.
      opaque_[i] = !conditionMayGate(src, layout.rules[i]);
    }
    refs_.reserve(layout.rules.size());
    for (const auto& r : layout.rules) refs_.push_back(referencedRules(src, r, byName_));
  }

  std::vector<RuleGate> Run() {
    for (size_t a = 0; a < layout_.rules.size(); a += kChunkRules) {
      const size_t b = std::min(layout_.rules.size(), a + kChunkRules);
      parseChunk(a, b);
    }
    settle();
    return std::move(gates_);
  }

 private:
  ChunkText chunkText(size_t a, size_t b) {
    ChunkText c;
    auto addLine = [&](const std::string& line, size_t rule) {
      c.text += line;
      c.text += '\n';
      c.lineRule.push_back(rule);
    };
    c.lineRule.push_back(SIZE_MAX);  // line numbers start at 1
    for (const auto& m : layout_.imports) addLine("import \"" + m + "\"", SIZE_MAX);
    // Rules of earlier chunks that this chunk names, as stand-ins.
    std::unordered_set<size_t> earlier;
    for (size_t i = a; i < b; ++i) {
      for (size_t ref : refs_[i]) {
        if (ref < a && earlier.insert(ref).second) addLine(ruleLine(layout_.rules[ref], nullptr, {}), SIZE_MAX);
      }
    }
    for (size_t i = a; i < b; ++i) {
      const RuleLayout& r = layout_.rules[i];
      if (opaque_[i]) {
        addLine(ruleLine(r, nullptr, {}), i);
      } else {
        ConditionReducer reducer(src_, r.condition);
        const std::string cond = reducer.Reduced();
        addLine(ruleLine(r, &cond, reducer.NamedStrings(r.strings)), i);
        leaves_[i] = reducer.Leaves();
      }
    }
    return c;
  }

  // The line of "Error at L.C..." in a parser message, or 0.
  static size_t errorLine(const std::string& message) {
    const size_t at = message.find("Error at ");
    if (at == std::string::npos) return 0;
    size_t line = 0;
    const char* p = message.data() + at + 9;
    std::from_chars(p, message.data() + message.size(), line);
    return line;
  }

  void parseChunk(size_t a, size_t b) {
    for (int attempt = 0; attempt <= kRetriesPerChunk; ++attempt) {
      ChunkText c = chunkText(a, b);
      std::istringstream in(c.text);
      std::string error;
      std::unique_ptr<yaramod::YaraFile> file;
      try {
        file = parser_.parseStream(in);
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "parser failure";
      }
      if (file) {
        readChunk(*file, a, b);
        return;
      }
      const size_t line = errorLine(error);
      if (line == 0 || line >= c.lineRule.size() || c.lineRule[line] == SIZE_MAX || opaque_[c.lineRule[line]]) break;
      opaque_[c.lineRule[line]] = true;
    }
    // The parser does not take the chunk: its rules stay "any buffer".
  }

  void readChunk(const yaramod::YaraFile& file, size_t a, size_t b) {
    for (const auto& rule : file.getRules()) {
      auto it = byName_.find(rule->getName());
      if (it == byName_.end() || it->second < a || it->second >= b || opaque_[it->second]) continue;
      gates_[it->second] = gateOf(*rule);
      gates_[it->second].parts = formatOnlyParts(src_, layout_.rules[it->second], leaves_[it->second], *rule);
      gates_[it->second].relaxable = relaxableTerms(src_, layout_.rules[it->second], leaves_[it->second], *rule);
    }
  }

  // Global rules hold for every buffer's set; a rule named by a rule of
  // another kind joins the rules for any buffer, until nothing changes.
  // Private, global and named rules are never relaxed.
  void settle() {
    for (size_t i = 0; i < gates_.size(); ++i) {
      if (layout_.rules[i].isGlobal) gates_[i].format = BufferFormat::Other;
      if (layout_.rules[i].isGlobal || layout_.rules[i].isPrivate) gates_[i].relaxable.clear();
      for (size_t ref : refs_[i]) {
        if (ref != i) gates_[ref].relaxable.clear();
      }
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i = 0; i < gates_.size(); ++i) {
        for (size_t ref : refs_[i]) {
          if (gates_[ref].format != BufferFormat::Other && gates_[ref].format != gates_[i].format) {
            gates_[ref].format = BufferFormat::Other;
            changed = true;
          }
        }
      }
    }
  }

  std::string_view src_;
  const SourceLayout& layout_;
  std::vector<RuleGate> gates_;
  std::vector<bool> opaque_;
  std::vector<std::vector<std::pair<size_t, size_t>>> leaves_;  // per rule, see ConditionReducer::Leaves
  std::unordered_map<std::string_view, size_t> byName_;
  std::vector<std::vector<size_t>> refs_;
  yaramod::Yaramod parser_{yaramod::ImportFeatures::Basic};
};

// True when some condition names what a gate is read from: the magic
// readers, the pe or elf module, or filesize. Otherwise every rule is for
// any buffer and one set serves.
bool mayHaveGates(std::string_view src, const SourceLayout& layout) {
  static constexpr std::string_view kWords[] = {"uint16", "uint16be", "uint32", "uint32be", "pe", "elf", "filesize"};
  for (const auto& r : layout.rules) {
    for (const auto& t : r.condition) {
      if (t.kind != Kind::Word) continue;
      const std::string_view w = t.In(src);
      if (std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords)) return true;
    }
  }
  return false;
}

bool hasDuplicateNames(const SourceLayout& layout) {
  std::unordered_set<std::string_view> seen;
  for (const auto& r : layout.rules) {
    if (!seen.insert(r.name).second) return true;
  }
  return false;
}

}  // namespace

std::vector<RuleGate> AnalyzeRuleGates(std::string_view source, const SourceLayout& layout) {
  return GateAnalysis(source, layout).Run();
}

namespace {

// The parts of a rule for any buffer that a set for `kind` buffers reads as
// `false`: those only another format can make true.
std::vector<RuleGate::Part> droppedFor(const RuleGate& gate, BufferFormat kind) {
  std::vector<RuleGate::Part> out;
  if (gate.format != BufferFormat::Other) return out;
  for (const auto& p : gate.parts) {
    if (p.format != kind) out.push_back(p);
  }
  return out;
}

// A source range of a rule read as other text.
struct Replacement {
  size_t begin = 0, end = 0;
  std::string text;
};

std::vector<Replacement> asFalse(const std::vector<RuleGate::Part>& dropped) {
  std::vector<Replacement> out;
  for (const auto& p : dropped) out.push_back({p.begin, p.end, "false"});
  return out;
}

// The relaxable terms of a rule that `dropped` leaves in place.
std::vector<Replacement> relaxedTerms(const RuleGate& gate, const std::vector<RuleGate::Part>& dropped) {
  std::vector<Replacement> out;
  for (const auto& t : gate.relaxable) {
    const bool gone = std::any_of(dropped.begin(), dropped.end(),
                                  [&](const RuleGate::Part& p) { return t.begin < p.end && p.begin < t.end; });
    if (!gone) out.push_back({t.begin, t.end, t.replacement});
  }
  return out;
}

// The rule's text with the ranges of `with` replaced.
std::string ruleText(std::string_view source, const RuleLayout& r, std::vector<Replacement> with) {
  std::sort(with.begin(), with.end(), [](const Replacement& a, const Replacement& b) { return a.begin < b.begin; });
  std::string out;
  size_t at = r.begin;
  for (const auto& p : with) {
    out.append(source.substr(at, p.begin - at));
    out += p.text;
    at = p.end;
  }
  out.append(source.substr(at, r.end - at));
  return out;
}

std::vector<RuleGate::Part> asParts(const std::vector<Replacement>& with) {
  std::vector<RuleGate::Part> out;
  for (const auto& w : with) out.push_back({w.begin, w.end, BufferFormat::Other});
  return out;
}

// One set's text, exact and relaxed.
class SetText {
 public:
  SetText(std::string_view source, const SourceLayout& layout) : source_(source), layout_(layout) {}

  void Add(size_t i, const RuleGate& gate, BufferFormat kind) {
    Member m{i, asFalse(droppedFor(gate, kind)), {}};
    const std::vector<Replacement> relaxed = relaxedTerms(gate, droppedFor(gate, kind));
    const std::vector<bool> exact = usedModules(source_, layout_.rules[i], layout_.imports, asParts(m.dropped));
    std::vector<Replacement> both = m.dropped;
    both.insert(both.end(), relaxed.begin(), relaxed.end());
    const std::vector<bool> loose = usedModules(source_, layout_.rules[i], layout_.imports, asParts(both));
    if (used_.empty()) used_.assign(layout_.imports.size(), false);
    if (needed_.empty()) needed_.assign(layout_.imports.size(), false);
    for (size_t k = 0; k < exact.size(); ++k) {
      used_[k] = used_[k] || exact[k];
      needed_[k] = needed_[k] || loose[k];
      // A module this rule still needs relaxed cannot be left out.
      if (exact[k] && !loose[k]) m.relaxed = relaxed;
    }
    members_.push_back(std::move(m));
  }

  // The exact text; with `relax`, the rules whose format modules can all be
  // left out read their module terms as true (`relaxed` gets their names).
  std::string Text(bool relax, std::vector<std::string>* relaxed) const {
    std::vector<bool> deferred(used_.size(), false);
    for (size_t k = 0; k < used_.size(); ++k) {
      deferred[k] = relax && used_[k] && !needed_[k] &&
                    formatOfModule(layout_.imports[k]) != BufferFormat::Other;
    }
    std::string rules;
    std::vector<bool> imports(used_.size(), false);
    for (const Member& m : members_) {
      const RuleLayout& r = layout_.rules[m.rule];
      std::vector<Replacement> with = m.dropped;
      const std::vector<bool> exact = usedModules(source_, r, layout_.imports, asParts(with));
      bool relaxes = false;
      for (size_t k = 0; k < exact.size(); ++k) relaxes = relaxes || (exact[k] && deferred[k]);
      if (relaxes) {
        with.insert(with.end(), m.relaxed.begin(), m.relaxed.end());
        if (relaxed != nullptr) relaxed->push_back(r.name);
      }
      const std::vector<bool> uses = usedModules(source_, r, layout_.imports, asParts(with));
      for (size_t k = 0; k < uses.size(); ++k) imports[k] = imports[k] || uses[k];
      rules += ruleText(source_, r, std::move(with));
      rules += '\n';
    }
    std::string out;
    for (size_t k = 0; k < imports.size(); ++k) {
      if (imports[k]) out += "import \"" + layout_.imports[k] + "\"\n";
    }
    return out + rules;
  }

 private:
  struct Member {
    size_t rule = 0;
    std::vector<Replacement> dropped;  // read as false in this set
    std::vector<Replacement> relaxed;  // read as true when relaxed
  };
  std::string_view source_;
  const SourceLayout& layout_;
  std::vector<Member> members_;
  std::vector<bool> used_;    // modules the exact text uses
  std::vector<bool> needed_;  // modules some rule needs even relaxed
};

}  // namespace

GatedSources SplitByGates(std::string_view source, const SourceLayout& layout, const std::vector<RuleGate>& gates) {
  GatedSources out;
  const BufferFormat kinds[3] = {BufferFormat::Other, BufferFormat::PE, BufferFormat::ELF};
  std::string* texts[3] = {&out.any, &out.pe, &out.elf};
  SizeRange* ranges[3] = {&out.anyRange, &out.peRange, &out.elfRange};
  // A format whose parts other sets read as false gets every buffer of that
  // format into its own set.
  bool hasParts[3] = {false, false, false};
  for (const RuleGate& g : gates) {
    if (g.format != BufferFormat::Other) continue;
    for (const auto& p : g.parts) hasParts[static_cast<size_t>(p.format)] = true;
  }
  for (size_t k = 0; k < 3; ++k) {
    bool own = k > 0 && hasParts[k];  // rules of this kind itself
    if (own) *ranges[k] = SizeRange{};
    SetText set(source, layout);
    for (size_t i = 0; i < layout.rules.size(); ++i) {
      const BufferFormat f = gates[i].format;
      if (f != BufferFormat::Other && f != kinds[k]) continue;
      if (f == kinds[k]) {
        own = true;
        *ranges[k] = ranges[k]->Union(gates[i].sizes);
      }
      set.Add(i, gates[i], kinds[k]);
    }
    if (!own) continue;
    *texts[k] = set.Text(true, &out.relaxed[k]);
    if (!out.relaxed[k].empty()) out.exact[k] = set.Text(false, nullptr);
  }
  return out;
}

Result<yara::Rules> CompileRuleSource(std::string_view source, const yara::Externals& externals, bool gate) {
  if (gate) {
    auto layout = ReadSourceLayout(source);
    if (layout.ok() && mayHaveGates(source, layout.value()) && !hasDuplicateNames(layout.value())) {
      const SourceLayout& l = layout.value();
      GatedSources split = SplitByGates(source, l, AnalyzeRuleGates(source, l));
      yara::GatedSets sets;
      sets.anyRange = split.anyRange;
      sets.peRange = split.peRange;
      sets.elfRange = split.elfRange;
      bool compiled = true;
      const std::pair<const std::string*, yara::Rules*> parts[] = {
          {&split.any, &sets.any},
          {&split.pe, &sets.pe},
          {&split.elf, &sets.elf},
          {&split.exact[0], &sets.exact[0].rules},
          {&split.exact[1], &sets.exact[1].rules},
          {&split.exact[2], &sets.exact[2].rules}};
      for (size_t k = 0; k < 3; ++k) sets.exact[k].relaxed.insert(split.relaxed[k].begin(), split.relaxed[k].end());
      for (auto [text, rules] : parts) {
        if (text->empty()) continue;
        auto r = yara::Rules::Compile(*text, externals);
        if (!r.ok()) {
          compiled = false;
          break;
        }
        *rules = std::move(r).value();
      }
      if (compiled) {
        yara::Rules gated = yara::Rules::Gated(std::move(sets));
        // Every rule in exactly one kind, or the layout was misread.
        if (gated.RuleCount() == static_cast<int>(l.rules.size())) return gated;
      }
    }
  }
  return yara::Rules::Compile(source, externals);
}

}  // namespace zorva::rulehub
