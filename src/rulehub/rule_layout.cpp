/*
 * Cuts YARA source into rules with one lexical pass and leaves conditions unparsed. Lexer turns
 * text into tokens and steps over comments, quoted text and regular expressions as units.
 * LayoutReader pulls tokens from it one at a time. Between rules it accepts only `import` and rule
 * headers. Inside a body, a section keyword followed by ':' switches which tokens are kept.
 * Look-ahead copies the Lexer and assigns the copy back only when the peeked token is consumed. A
 * token the reader cannot place ends the read with an error, never with a partial layout.
 */
#include "rulehub/rule_layout.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace zorva::rulehub {

namespace {

bool isWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isWordChar(char c) { return isWordStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A token, or the end of the text (End), or text the lexer cannot follow
// (Bad: an unterminated literal or comment).
struct Tok {
  enum class Type : uint8_t { Token, End, Bad };
  Type type = Type::End;
  LayoutToken token;
};

// Splits YARA source into the tokens of LayoutToken::Kind. Copyable, so a
// copy serves as a look-ahead.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // An unterminated block comment yields Bad even when no token follows it. Positions are narrowed
  // to 32 bits here, which ReadSourceLayout keeps valid by refusing larger sources.
  Tok Next() {
    Tok t;
    const size_t start = pos_;
    if (!skipSpace()) return bad();
    t.token.spaceBefore = pos_ != start;
    if (pos_ >= s_.size()) return t;
    t.type = Tok::Type::Token;
    t.token.begin = static_cast<uint32_t>(pos_);
    if (!lexOne(t.token.kind)) return bad();
    t.token.end = static_cast<uint32_t>(pos_);
    return t;
  }

  // Steps over a hex string whose '{' was the last token; false when its
  // closing brace is missing.
  bool SkipHex() {
    while (pos_ < s_.size()) {
      if (!skipSpace()) return false;
      if (pos_ >= s_.size()) return false;
      // Comments are skipped between hex bytes, so a '}' inside one does not close the string.
      // Every other character is stepped over unread.
      if (s_[pos_++] == '}') return true;
    }
    return false;
  }

 private:
  Tok bad() {
    Tok t;
    t.type = Tok::Type::Bad;
    return t;
  }

  // Whitespace and comments; false for an unterminated block comment.
  bool skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (isSpace(c)) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        size_t nl = s_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        size_t close = s_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) return false;
        pos_ = close + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // A quoted literal ending at an unescaped `quote` on the same line.
  bool quoted(char quote) {
    // Starts just past the opening quote. A backslash skips the character after it, so `\"` does
    // not close the literal. A newline or the end of the text fails.
    for (++pos_; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (c == '\n') return false;
      if (c == '\\') {
        ++pos_;
        continue;
      }
      if (c == quote) {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  bool lexOne(LayoutToken::Kind& kind) {
    const char c = s_[pos_];
    auto next = [&](size_t k) { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; };
    if (isWordStart(c)) {
      kind = LayoutToken::Kind::Word;
      while (pos_ < s_.size() && isWordChar(s_[pos_])) ++pos_;
    } else if (isDigit(c)) {
      kind = LayoutToken::Kind::Number;
      while (pos_ < s_.size() && (isWordChar(s_[pos_]) || (s_[pos_] == '.' && isDigit(next(1))))) ++pos_;
    } else if (c == '"') {
      kind = LayoutToken::Kind::Text;
      return quoted('"');
    } else if (c == '/') {
      kind = LayoutToken::Kind::Regex;
      if (!quoted('/')) return false;
      while (pos_ < s_.size() && (s_[pos_] == 'i' || s_[pos_] == 's')) ++pos_;
    } else if (c == '$' || ((c == '#' || c == '@' || c == '!') && isWordChar(next(1)))) {
      kind = LayoutToken::Kind::StringRef;
      ++pos_;
      while (pos_ < s_.size() && isWordChar(s_[pos_])) ++pos_;
      if (c == '$' && pos_ < s_.size() && s_[pos_] == '*') ++pos_;
    } else {
      kind = LayoutToken::Kind::Punct;
      ++pos_;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

class LayoutReader {
 public:
  explicit LayoutReader(std::string_view s) : s_(s), lex_(s) {}

  Result<SourceLayout> Read() {
    SourceLayout out;
    while (true) {
      Tok t = lex_.Next();
      if (t.type == Tok::Type::End) return out;
      if (t.type == Tok::Type::Bad) return fail("unterminated literal or comment");
      const std::string_view w = text(t);
      if (w == "import") {
        Tok mod = lex_.Next();
        if (mod.type != Tok::Type::Token || mod.token.kind != LayoutToken::Kind::Text) return fail("import without a name");
        // A Text token holds both quotes because quoted consumed the closing one, so stripping one
        // character at each end is in range. Repeated imports are kept once.
        std::string name(text(mod).substr(1, text(mod).size() - 2));
        if (std::find(out.imports.begin(), out.imports.end(), name) == out.imports.end()) out.imports.push_back(name);
      } else if (w == "private" || w == "global" || w == "rule") {
        auto rule = readRule(t);
        if (!rule.ok()) return rule.status();
        out.rules.push_back(std::move(rule).value());
      } else {
        // This also rejects `include` directives.
        return fail(fmt::format("unexpected '{}' between rules", w));
      }
    }
  }

 private:
  std::string_view text(const Tok& t) const { return t.token.In(s_); }
  static Status fail(std::string what) { return Status::Error("rule layout: " + what); }
  bool isPunct(const Tok& t, char c) const {
    return t.type == Tok::Type::Token && t.token.kind == LayoutToken::Kind::Punct && s_[t.token.begin] == c;
  }

  Result<RuleLayout> readRule(Tok t) {
    RuleLayout r;
    r.begin = t.token.begin;
    while (text(t) != "rule") {
      if (text(t) == "private") r.isPrivate = true;
      else if (text(t) == "global") r.isGlobal = true;
      else return fail("unexpected rule modifier");
      t = lex_.Next();
      if (t.type != Tok::Type::Token) return fail("rule modifier without a rule");
    }
    Tok name = lex_.Next();
    if (name.type != Tok::Type::Token || name.token.kind != LayoutToken::Kind::Word) return fail("rule without a name");
    r.name = std::string(text(name));
    // Tags up to the opening brace.
    do {
      t = lex_.Next();
      if (t.type != Tok::Type::Token) return fail("rule " + r.name + " without a body");
    } while (!isPunct(t, '{'));
    if (Status st = readBody(r); !st.ok()) return st;
    return r;
  }

  enum class Section { None, Meta, Strings, Condition };

  Status readBody(RuleLayout& r) {
    Section section = Section::None;
    bool afterAssign = false;  // strings: the value follows
    while (true) {
      Tok t = lex_.Next();
      if (t.type != Tok::Type::Token) return fail("rule " + r.name + " without its closing brace");
      if (t.token.kind == LayoutToken::Kind::Word && isSectionKeyword(text(t))) {
        // A section keyword counts only when ':' follows it, so the same word elsewhere stays an
        // ordinary token. The copied lexer is kept only in that case.
        Lexer ahead = lex_;
        if (isPunct(ahead.Next(), ':')) {
          lex_ = ahead;
          section = text(t) == "meta" ? Section::Meta : text(t) == "strings" ? Section::Strings : Section::Condition;
          continue;
        }
      }
      // The first '}' outside literals and hex strings ends the rule, and r.end is one past it.
      if (isPunct(t, '}')) {
        r.end = t.token.end;
        return Status::Ok();
      }
      if (isPunct(t, '{')) {
        // A '{' is allowed only as a hex string value directly after '=' in the strings section.
        // SkipHex consumes that string through its closing brace.
        if (section != Section::Strings || !afterAssign || !lex_.SkipHex()) {
          return fail("unexpected '{' in rule " + r.name);
        }
        afterAssign = false;
        continue;
      }
      if (section == Section::Strings) {
        afterAssign = isPunct(t, '=');
        // Only a '$' reference that '=' follows is a definition; anonymous strings are recorded as
        // "$".
        if (t.token.kind == LayoutToken::Kind::StringRef && s_[t.token.begin] == '$') {
          Lexer ahead = lex_;
          if (isPunct(ahead.Next(), '=')) r.strings.emplace_back(text(t));
        }
      } else if (section == Section::Condition) {
        // Tokens of meta, and any before the first section, are dropped.
        r.condition.push_back(t.token);
      }
    }
  }

  static bool isSectionKeyword(std::string_view w) { return w == "meta" || w == "strings" || w == "condition"; }

  std::string_view s_;
  Lexer lex_;
};

}  // namespace

Result<SourceLayout> ReadSourceLayout(std::string_view source) {
  // Checked before lexing, because token positions are stored as uint32_t.
  if (source.size() > std::numeric_limits<uint32_t>::max()) return Status::Error("rule layout: source too large");
  return LayoutReader(source).Read();
}

}  // namespace zorva::rulehub
