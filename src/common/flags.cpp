/*
 * Implements flag definition and command-line parsing on top of conversion helpers that reproduce
 * strconv-style error texts. Each definition method stores the default into the caller's variable
 * and registers one shared Flag in the definition list and the long-name and shorthand maps; the
 * first definition mistake is kept for Parse to return. Parse walks the arguments and hands
 * options to parseLong or parseShorts, both ending in setFlag and Flag::Set, which converts by the
 * pointer type in the variant. Strings flags read their values through ReadCSVRecord's
 * CsvRecordReader, and WriteCSVRecord renders list defaults for FlagUsages.
 */
#include "common/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/text.h"

namespace zorva::flags {

namespace {

// Every conversion error ends with one of these texts; plainReason later searches a message for
// kOutOfRange to choose its wording.
constexpr std::string_view kInvalidSyntax = "invalid syntax";
constexpr std::string_view kOutOfRange = "value out of range";

// For example ParseInt, 12x and kInvalidSyntax give: strconv.ParseInt: parsing "12x": invalid
// syntax.
Status numError(std::string_view fn, std::string_view input, std::string_view what) {
  return Status::Error(fmt::format("strconv.{}: parsing {}: {}", fn, text::Quote(input), what));
}

// Only A to Z are shifted; every other byte, non-ASCII ones included, passes through unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Digit separators are allowed only between digits (a base prefix counts as
// a digit), never leading or trailing.
bool underscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' start, '0' digit or base prefix, '_' separator,
  // '!' anything else. So "1_000" and "0x_ff" pass, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerAscii(s[1]) == 'b' || lowerAscii(s[1]) == 'o' || lowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A separator followed by a non-digit fails, as in "1_x".
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned core shared by ParseInt and ParseUint; `outOfRange` tells a
// range failure from a syntax failure so ParseInt can report its own name.
Result<uint64_t> parseUnsigned(std::string_view s0, int bitSize, bool& outOfRange) {
  outOfRange = false;
  std::string_view s = s0;
  if (s.empty()) return numError("ParseUint", s0, kInvalidSyntax);
  unsigned base = 10;
  // A leading 0 chooses the base; 0b, 0o and 0x need one more character, so "0x" alone falls to
  // octal and fails on 'x', "0" leaves no digits and yields 0, and "017" yields 15.
  if (s[0] == '0') {
    if (s.size() >= 3 && lowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t maxVal = bitSize >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  // Once n reaches cutoff, n * base would pass the 64-bit maximum; for base 10 cutoff is
  // 1844674407370955162, one above the largest n that can still be multiplied.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'z') {
      d = static_cast<unsigned>(lowerAscii(c) - 'a' + 10);
    } else {
      return numError("ParseUint", s0, kInvalidSyntax);
    }
    if (d >= base) return numError("ParseUint", s0, kInvalidSyntax);
    if (n >= cutoff) {
      outOfRange = true;
      return numError("ParseUint", s0, kOutOfRange);
    }
    n *= base;
    const uint64_t n1 = n + d;
    // n1 < n catches wraparound from the added digit, n1 > maxVal the width limit: "4294967296"
    // with bitSize 32 fails here on its last digit.
    if (n1 < n || n1 > maxVal) {
      outOfRange = true;
      return numError("ParseUint", s0, kOutOfRange);
    }
    n = n1;
  }
  // Separators are skipped while reading digits and their placement is checked only afterwards, on
  // the whole original text, so a range error is reported before a misplaced separator.
  if (underscores && !underscoreOK(s0)) return numError("ParseUint", s0, kInvalidSyntax);
  return n;
}

// Go's %q of a single byte: a single-quoted character literal ('x').
std::string quoteByte(char c) {
  // Both quote characters are written directly rather than through text::Quote's double-quoted
  // form.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  const auto u = static_cast<unsigned char>(c);
  std::string utf8;
  if (u < 0x80) {
    utf8.push_back(c);
  } else {
    // A byte of 0x80 or more is taken as the code point of the same value and encoded as two UTF-8
    // bytes: 0xE9 becomes 0xC3 0xA9.
    utf8.push_back(static_cast<char>(0xC0 | (u >> 6)));
    utf8.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
  const std::string q = text::Quote(utf8);
  // Quote's output loses its first and last character and the rest is wrapped in single quotes.
  return std::string("'").append(q, 1, q.size() - 2).append("'");
}

bool isSpaceRuneStart(std::string_view s) {
  // Only the first character is tested; WriteCSVRecord uses this to quote fields that start with
  // whitespace.
  if (s.empty()) return false;
  const auto c = static_cast<unsigned char>(s[0]);
  // '\t' through '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // U+0085 and U+00A0 are the only other spaces below U+1680.
  if (c == 0xC2 && s.size() >= 2) {
    const auto d = static_cast<unsigned char>(s[1]);
    return d == 0x85 || d == 0xA0;
  }
  return false;
}

std::string csvParseError(int startLine, int line, int column, std::string_view what) {
  if (startLine != line) {
    return fmt::format("record on line {}; parse error on line {}, column {}: {}", startLine, line, column, what);
  }
  return fmt::format("parse error on line {}, column {}: {}", line, column, what);
}

}  // namespace

std::string_view TypeWord(FlagType t) {
  switch (t) {
    // Bool and Custom give an empty word; the final return covers values outside the enumerators.
    case FlagType::Bool: return "";
    case FlagType::String: return "string";
    case FlagType::Int: return "int";
    case FlagType::Int64: return "int64";
    case FlagType::Uint: return "uint";
    case FlagType::Strings: return "strings";
    case FlagType::Custom: return "";
  }
  return "";
}

Result<bool> ParseBool(std::string_view s) {
  // Exactly six spellings each way, case-sensitive: "tRUE" and "yes" are syntax errors.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return numError("ParseBool", s, kInvalidSyntax);
}

Result<uint64_t> ParseUint(std::string_view s, int bitSize) {
  bool outOfRange = false;
  // The range flag is not needed here, since parseUnsigned's messages already name ParseUint and
  // quote the whole input.
  return parseUnsigned(s, bitSize, outOfRange);
}

Result<int64_t> ParseInt(std::string_view s0, int bitSize) {
  if (s0.empty()) return numError("ParseInt", s0, kInvalidSyntax);
  std::string_view s = s0;
  bool neg = false;
  // Only one sign character is removed; "+-5" leaves "-5", which parseUnsigned rejects as syntax.
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  bool outOfRange = false;
  auto un = parseUnsigned(s, bitSize, outOfRange);
  // parseUnsigned's message names ParseUint and quotes only the unsigned part, so both failures
  // are rebuilt from s0 under ParseInt's name, keeping only whether the range was exceeded.
  if (!un.ok() && !outOfRange) return numError("ParseInt", s0, kInvalidSyntax);
  if (!un.ok()) return numError("ParseInt", s0, kOutOfRange);
  // cutoff is the magnitude of the most negative value: with bitSize 32 it is 2147483648, so
  // "2147483648" is out of range while "-2147483648" is allowed.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  const uint64_t v = un.value();
  if (!neg && v >= cutoff) return numError("ParseInt", s0, kOutOfRange);
  if (neg && v > cutoff) return numError("ParseInt", s0, kOutOfRange);
  // v equal to cutoff has no positive counterpart, so the minimum comes from shifting the 64-bit
  // minimum right: for 32 bits that gives -2147483648.
  if (neg) return v == cutoff ? std::numeric_limits<int64_t>::min() >> (64 - bitSize) : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

namespace {

// Split into lines that each end with "\n" ("\r\n" folded), as a line
// reader over the text would deliver them.
std::vector<std::string> csvLines(std::string_view input) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < input.size();) {
    // Every piece ends with exactly one "\n", the last one too when the input lacks a final
    // newline: "a\r\nb" gives "a\n" and "b\n".
    size_t nl = input.find('\n', pos);
    std::string line(input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? input.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line + "\n");
  }
  return lines;
}

// The fields of one record, read from the line at `li` on; a quoted field
// may run over the following lines. Positions in errors count from 1.
class CsvRecordReader {
 public:
  // lines_ is held by reference and line_ views into it, so the vector must outlive the reader;
  // recLine_ and lineNo_ count from 1, and lineNo_ advances as a quoted field crosses lines.
  CsvRecordReader(const std::vector<std::string>& lines, size_t li)
      : lines_(lines), li_(li), recLine_(static_cast<int>(li) + 1), lineNo_(recLine_), line_(lines[li]) {}

  Result<std::vector<std::string>> Read() {
    std::vector<std::string> fields;
    for (;;) {
      bool recordDone = false;
      // The first character of what is left picks the field form; each call consumes one field and
      // its comma, and recordDone ends the loop.
      Status s = line_.empty() || line_[0] != '"' ? plainField(fields, recordDone) : quotedField(fields, recordDone);
      if (!s.ok()) return s;
      if (recordDone) return fields;
    }
  }

 private:
  Status error(int col, const char* what) const { return Status::Error(csvParseError(recLine_, lineNo_, col, what)); }

  Status plainField(std::vector<std::string>& fields, bool& recordDone) {
    const size_t i = line_.find(',');
    std::string_view field = line_.substr(0, i);
    // Without a comma the field runs to the line end minus its "\n"; "a,b\n" gives a then b, and a
    // trailing comma gives a final empty field.
    if (i == std::string_view::npos && !field.empty() && field.back() == '\n') field.remove_suffix(1);
    // A quote inside an unquoted field fails at its own column: in ab"c that is column 3.
    if (size_t j = field.find('"'); j != std::string_view::npos) {
      return error(col_ + static_cast<int>(j), "bare \" in non-quoted-field");
    }
    fields.emplace_back(field);
    if (i == std::string_view::npos) {
      recordDone = true;
      return Status::Ok();
    }
    line_.remove_prefix(i + 1);
    // col_ stays the 1-based byte column where the next field starts.
    col_ += static_cast<int>(i) + 1;
    return Status::Ok();
  }

  Status quotedField(std::vector<std::string>& fields, bool& recordDone) {
    // The opening quote is consumed and counted before the loop looks for its partner.
    line_.remove_prefix(1);
    col_ += 1;
    std::string field;
    bool fieldDone = false;
    while (!fieldDone) {
      const size_t i = line_.find('"');
      Status s = i != std::string_view::npos ? afterQuote(i, field, fieldDone, recordDone) : nextLine(field);
      if (!s.ok()) return s;
    }
    fields.push_back(std::move(field));
    return Status::Ok();
  }

  // The text up to the quote at `i` belongs to the field; what follows the
  // quote says whether it was doubled, ends the field or ends the record.
  Status afterQuote(size_t i, std::string& field, bool& fieldDone, bool& recordDone) {
    field.append(line_.substr(0, i));
    line_.remove_prefix(i + 1);
    col_ += static_cast<int>(i) + 1;
    if (!line_.empty() && line_[0] == '"') {
      field.push_back('"');
      line_.remove_prefix(1);
      col_ += 1;
    } else if (!line_.empty() && line_[0] == ',') {
      line_.remove_prefix(1);
      col_ += 1;
      fieldDone = true;
    } else if (line_ == "\n" || line_.empty()) {
      fieldDone = true;
      recordDone = true;
    } else {
      // col_ - 1 points at the closing quote itself: in "a"x it is column 3.
      return error(col_ - 1, "extraneous or missing \" in quoted-field");
    }
    return Status::Ok();
  }

  // No closing quote on this line: the rest of it belongs to the field and
  // the field goes on in the next line.
  Status nextLine(std::string& field) {
    if (line_.empty()) return error(col_, "extraneous or missing \" in quoted-field");
    // The appended rest includes the line's "\n", so a field spanning lines keeps its line breaks.
    field.append(line_);
    col_ += static_cast<int>(line_.size());
    if (++li_ < lines_.size()) {
      line_ = lines_[li_];
      lineNo_++;
      col_ = 1;
    } else {
      // At the end of input line_ becomes empty, so the next round fails with the missing-quote
      // error; "ab on a single line reports column 5.
      line_ = {};
    }
    return Status::Ok();
  }

  const std::vector<std::string>& lines_;
  size_t li_;
  const int recLine_;
  int lineNo_;
  std::string_view line_;
  int col_ = 1;
};

}  // namespace

Result<std::vector<std::string>> ReadCSVRecord(std::string_view input) {
  // Empty input yields an empty list, while input made only of blank lines yields the "EOF" error.
  if (input.empty()) return std::vector<std::string>{};
  const std::vector<std::string> lines = csvLines(input);
  size_t li = 0;
  while (li < lines.size() && lines[li] == "\n") li++;  // empty lines are skipped
  if (li == lines.size()) return Status::Error("EOF");
  // Only the first record is read; later lines are ignored unless a quoted field runs into them.
  return CsvRecordReader(lines, li).Read();
}

std::string WriteCSVRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    // A field is quoted when it is exactly \., contains a comma, quote, CR or LF, or starts with
    // whitespace; an empty field is written bare.
    const bool quote = !f.empty() && (f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos ||
                                      isSpaceRuneStart(f));
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // Inner quotes are doubled: fields a, b,c and x"y are written a,"b,c","x""y".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Flag

std::string Flag::DisplayName() const {
  if (!shorthand.empty()) return fmt::format("-{}, --{}", shorthand, name);
  return "--" + name;
}

Status Flag::Set(std::string_view value) {
  // The conversion follows the pointer type held in target, not the type field; each branch
  // assigns only after the conversion succeeds, so a bad value leaves the variable unchanged.
  struct Visitor {
    Flag& f;
    std::string_view v;
    Status operator()(bool* p) {
      auto r = ParseBool(v);
      if (!r.ok()) return r.status();
      *p = r.value();
      return Status::Ok();
    }
    Status operator()(std::string* p) {
      *p = std::string(v);
      return Status::Ok();
    }
    Status operator()(int* p) {
      // The 32-bit parse bounds the value to -2147483648..2147483647 before the cast.
      auto r = ParseInt(v, 32);
      if (!r.ok()) return r.status();
      *p = static_cast<int>(r.value());
      return Status::Ok();
    }
    Status operator()(int64_t* p) {
      auto r = ParseInt(v, 64);
      if (!r.ok()) return r.status();
      *p = r.value();
      return Status::Ok();
    }
    Status operator()(unsigned* p) {
      auto r = ParseUint(v, 32);
      if (!r.ok()) return r.status();
      *p = static_cast<unsigned>(r.value());
      return Status::Ok();
    }
    Status operator()(Value* p) { return p->Set(v); }
    Status operator()(std::vector<std::string>* p) {
      // changed is still false on the first successful use because setFlag sets it only
      // afterwards; a CSV error leaves the list untouched.
      auto r = ReadCSVRecord(v);
      if (!r.ok()) return r.status();
      // The first use replaces the default; later uses append.
      if (!f.changed) p->clear();
      for (auto& s : r.value()) p->push_back(std::move(s));
      return Status::Ok();
    }
  };
  return std::visit(Visitor{*this, value}, target);
}

bool Flag::DefaultIsZero() const {
  switch (type) {
    // This test alone decides whether FlagUsages shows a default, and it compares defValue text,
    // so each case matches the text its definition method stores.
    case FlagType::Bool: return defValue == "false";
    case FlagType::String: return defValue.empty();
    case FlagType::Int:
    case FlagType::Int64:
    case FlagType::Uint: return defValue == "0";
    // An empty default list is stored as "[]", since WriteCSVRecord of no fields is empty.
    case FlagType::Strings: return defValue == "[]" || defValue.empty();
    case FlagType::Custom:
      return defValue.empty() || defValue == "0" || defValue == "false" || defValue == "<nil>";
  }
  return false;
}

std::string Flag::TypeName() const {
  // std::get throws unless target holds a Value*; VarP sets the Custom type together with a Value*
  // target.
  if (type == FlagType::Custom) return std::get<Value*>(target)->Type();
  return std::string(TypeWord(type));
}

// ---------------------------------------------------------------------------
// FlagSet

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::define(std::shared_ptr<Flag> f) {
  // All checks run before any insertion, so a rejected flag enters none of the maps or the list;
  // only the first mistake is kept for Parse to return.
  if (byName_.count(f->name) != 0) {
    if (definitionError_.empty()) definitionError_ = fmt::format("{} flag redefined: {}", name_, f->name);
    return;
  }
  // The limit counts bytes, so a multibyte letter is rejected as well.
  if (f->shorthand.size() > 1) {
    if (definitionError_.empty()) {
      definitionError_ = fmt::format("{} shorthand is more than one ASCII character", text::Quote(f->shorthand));
    }
    return;
  }
  if (!f->shorthand.empty()) {
    const char c = f->shorthand[0];
    auto it = byShort_.find(c);
    if (it != byShort_.end()) {
      if (definitionError_.empty()) {
        definitionError_ = fmt::format("unable to redefine {} shorthand in {} flagset: it's already used for {} flag",
                                       quoteByte(c), name_, it->second->name);
      }
      return;
    }
    byShort_[c] = f;
  }
  // All three containers share one Flag object, so a change made through byShort_ is seen through
  // byName_ and ordered_.
  byName_[f->name] = f;
  ordered_.push_back(std::move(f));
}

void FlagSet::BoolVarP(bool* p, const std::string& name, const std::string& shorthand, bool def,
                       const std::string& usage) {
  *p = def;
  // *p already holds the default before define runs, even if the definition is then rejected.
  define(std::make_shared<Flag>(Flag{name, shorthand, FlagType::Bool, usage, def ? "true" : "false", false, false, p}));
}

void FlagSet::StringVarP(std::string* p, const std::string& name, const std::string& shorthand,
                         const std::string& def, const std::string& usage) {
  *p = def;
  define(std::make_shared<Flag>(Flag{name, shorthand, FlagType::String, usage, def, false, false, p}));
}

void FlagSet::IntVarP(int* p, const std::string& name, const std::string& shorthand, int def,
                      const std::string& usage) {
  *p = def;
  define(std::make_shared<Flag>(Flag{name, shorthand, FlagType::Int, usage, std::to_string(def), false, false, p}));
}

void FlagSet::Int64VarP(int64_t* p, const std::string& name, const std::string& shorthand, int64_t def,
                        const std::string& usage) {
  *p = def;
  define(
      std::make_shared<Flag>(Flag{name, shorthand, FlagType::Int64, usage, std::to_string(def), false, false, p}));
}

void FlagSet::UintVarP(unsigned* p, const std::string& name, const std::string& shorthand, unsigned def,
                       const std::string& usage) {
  *p = def;
  define(std::make_shared<Flag>(Flag{name, shorthand, FlagType::Uint, usage, std::to_string(def), false, false, p}));
}

void FlagSet::StringsVarP(std::vector<std::string>* p, const std::string& name, const std::string& shorthand,
                          const std::vector<std::string>& def, const std::string& usage) {
  *p = def;
  // A default of a and b is shown as [a,b]; an element needing quotes keeps its CSV quoting inside
  // the brackets.
  define(std::make_shared<Flag>(
      Flag{name, shorthand, FlagType::Strings, usage, std::string("[").append(WriteCSVRecord(def)).append("]"), false, false, p}));
}

void FlagSet::VarP(Value* v, const std::string& name, const std::string& shorthand, const std::string& usage) {
  // The default text is taken from v once, here; later changes to v do not alter it.
  define(std::make_shared<Flag>(Flag{name, shorthand, FlagType::Custom, usage, v->String(), false, false, v}));
}

Status FlagSet::MarkHidden(const std::string& name) {
  auto it = byName_.find(name);
  if (it == byName_.end()) return Status::Error(fmt::format("flag {} does not exist", text::Quote(name)));
  // Only FlagUsages reads hidden; the flag stays in both maps and still parses.
  it->second->hidden = true;
  return Status::Ok();
}

void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& f : other.ordered_) {
    // Names already present are skipped before define, so a shared long name records no
    // redefinition error; a shorthand clash under a new name still does.
    if (byName_.count(f->name) != 0) continue;
    define(f);
  }
  // The other set's first mistake is adopted only when this set has none.
  if (definitionError_.empty() && !other.definitionError_.empty()) definitionError_ = other.definitionError_;
}

const Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second.get();
}

bool FlagSet::Changed(const std::string& name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->changed;
}

namespace {

// What was wrong with a value, in words, for the plain message form.
std::string plainReason(const Flag& f, const std::string& conversionError) {
  // Range versus syntax is read from the conversion text; for string, strings and custom flags
  // that text itself is the reason.
  const bool range = conversionError.find(kOutOfRange) != std::string::npos;
  switch (f.type) {
    case FlagType::Bool: return "not true or false";
    case FlagType::Int:
    case FlagType::Int64: return range ? "number out of range" : "not a number";
    case FlagType::Uint: return range ? "number out of range" : "not a number of 0 or more";
    default: return conversionError;
  }
}

}  // namespace

ParseOutcome FlagSet::setFlag(Flag& f, std::string_view value, std::string_view typed) {
  Status st = f.Set(value);
  // The plain form names the option as typed, such as -x or --count; the other form quotes
  // DisplayName and keeps the conversion text: invalid argument "abc" for "-p, --port" flag:
  // strconv.ParseInt: parsing "abc": invalid syntax.
  if (!st.ok() && plainValueErrors_) {
    return {ParseOutcome::Kind::Error, fmt::format("invalid value {} for {}: {}", text::Quote(value), typed,
                                                   plainReason(f, st.message()))};
  }
  if (!st.ok()) {
    return {ParseOutcome::Kind::Error,
            fmt::format("invalid argument {} for {} flag: {}", text::Quote(value), text::Quote(f.DisplayName()),
                        st.message())};
  }
  // changed is set only on success, which Flag::Set relies on to replace a strings default exactly
  // once.
  f.changed = true;
  return {};
}

ParseOutcome FlagSet::parseLong(const std::string& arg, std::vector<std::string>::const_iterator& next,
                                std::vector<std::string>::const_iterator end) {
  std::string_view name = std::string_view(arg).substr(2);
  // Rejects "---x", "--=x" and a missing name; a bare "--" never reaches here because Parse
  // handles it.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return {ParseOutcome::Kind::Error, "bad flag syntax: " + arg};
  }
  std::string_view value;
  const size_t eq = name.find('=');
  const bool hasValue = eq != std::string_view::npos;
  // Only the first '=' splits: "--opt=a=b" gives the value "a=b", and "--opt=" gives an empty
  // value that still goes to Set.
  if (hasValue) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto it = byName_.find(std::string(name));
  if (it == byName_.end()) {
    // help is recognised only when no flag of that name exists.
    if (name == "help") return {ParseOutcome::Kind::Help, helpText_};
    return {ParseOutcome::Kind::Error, fmt::format("unknown flag: --{}", name)};
  }
  Flag& f = *it->second;
  const std::string typed = fmt::format("--{}", name);
  if (hasValue) return setFlag(f, value, typed);
  // A boolean without "=" never takes the next argument, so "--verbose false" leaves false as a
  // positional argument.
  if (f.type == FlagType::Bool) return setFlag(f, "true", typed);
  // Other types take the next argument whatever it looks like, so "--count -5" sets -5 and
  // advances the caller's iterator.
  if (next != end) return setFlag(f, *next++, typed);
  return {ParseOutcome::Kind::Error, "flag needs an argument: " + arg};
}

ParseOutcome FlagSet::parseShorts(const std::string& arg, std::vector<std::string>::const_iterator& next,
                                  std::vector<std::string>::const_iterator end) {
  std::string_view shorthands = std::string_view(arg).substr(1);
  while (!shorthands.empty()) {
    const char c = shorthands[0];
    auto it = byShort_.find(c);
    if (it == byShort_.end()) {
      if (c == 'h') return {ParseOutcome::Kind::Help, helpText_};
      // The message shows only the unparsed rest: "-qz" without a z flag reports 'z' in -z.
      return {ParseOutcome::Kind::Error,
              fmt::format("unknown shorthand flag: {} in -{}", quoteByte(c), shorthands)};
    }
    Flag& f = *it->second;
    std::string_view rest = shorthands.substr(1);
    std::string_view value;
    // Checked in order: "-x=v" with at least one character after '=', then a boolean taking
    // "true", then the rest of the bundle as value, then the next argument; so "-qn5" sets q and
    // gives n the value 5, and "-n=" with a non-boolean n takes "=" as its value.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
      rest = {};
    } else if (f.type == FlagType::Bool) {
      value = "true";
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
      rest = {};
    } else if (next != end) {
      value = *next++;
    } else {
      return {ParseOutcome::Kind::Error,
              fmt::format("flag needs an argument: {} in -{}", quoteByte(c), shorthands)};
    }
    ParseOutcome r = setFlag(f, value, fmt::format("-{}", c));
    if (!r.ok()) return r;
    // An attached value consumed the rest and ends the loop; after a boolean the loop moves to the
    // next letter.
    shorthands = rest;
  }
  return {};
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  // args_ is cleared first and is left partly filled when parsing fails.
  args_.clear();
  // A definition mistake ends Parse before any argument is read.
  if (!definitionError_.empty()) return {ParseOutcome::Kind::Error, definitionError_};
  for (auto it = args.begin(); it != args.end();) {
    const std::string& s = *it++;
    // A lone "-" or any word not starting with '-' is positional, wherever it stands.
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the options
        args_.insert(args_.end(), it, args.end());
        break;
      }
      // it is passed by reference, so a flag that takes the next argument moves it past that
      // argument.
      ParseOutcome r = parseLong(s, it, args.end());
      if (!r.ok()) return r;
    } else {
      ParseOutcome r = parseShorts(s, it, args.end());
      if (!r.ok()) return r;
    }
  }
  return {};
}

std::string FlagSet::FlagUsages() const {
  std::vector<const Flag*> visible;
  for (const auto& f : ordered_) {
    if (!f->hidden) visible.push_back(f.get());
  }
  // Hidden flags are dropped and the rest sorted by long name in byte order, whatever the
  // definition order.
  std::sort(visible.begin(), visible.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::vector<std::string> lefts;
  size_t maxLeft = 0;
  for (const Flag* f : visible) {
    // Without a shorthand, six spaces keep "--" in the same column: "  -p, --port int" and "
    // --name string".
    std::string left = f->shorthand.empty() ? fmt::format("      --{}", f->name)
                                            : fmt::format("  -{}, --{}", f->shorthand, f->name);
    const std::string word = f->TypeName();
    if (!word.empty()) {
      left += ' ';
      left += word;
    }
    maxLeft = std::max(maxLeft, left.size());
    lefts.push_back(std::move(left));
  }

  // Help texts start three columns right of the longest left part.
  const size_t helpColumn = maxLeft + 3;
  // Each line break in a help text is replaced by a newline plus helpColumn spaces.
  const std::string continuation = std::string("\n").append(helpColumn, ' ');
  std::string out;
  for (size_t i = 0; i < visible.size(); i++) {
    const Flag* f = visible[i];
    std::string help = f->usage;
    // Quoting depends on TypeName, so a custom value whose Type is "string" is quoted too:
    // (default "x") versus (default 8080) or (default [a,b]).
    if (!f->DefaultIsZero()) {
      help += f->TypeName() == "string" ? fmt::format(" (default {})", text::Quote(f->defValue))
                                          : fmt::format(" (default {})", f->defValue);
    }
    out += lefts[i];
    // If the longest left part is "  -p, --port int" (16 characters), helpColumn is 19 and that
    // line gets 3 spaces of padding.
    out.append(helpColumn - lefts[i].size(), ' ');
    for (char c : help) {
      if (c == '\n') {
        out += continuation;
      } else {
        out += c;
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace zorva::flags
