/*
 * Represents parsed YAML as Value trees and reads them from text. Factories build values, and
 * scalars keep their text form; PlainText and TypeName render them. DocumentStream feeds
 * yaml-cpp's parse events into a Builder, which assembles one document at a time on an explicit
 * stack. The Builder resolves plain and tagged scalars to null, bool, int, float or string, copies
 * anchored values for aliases, and counts values to stop documents that expand too far. Next is
 * called once per document until it reports the end; after an error, every later call returns the
 * same error.
 */
#include "sigma/value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "common/text.h"

namespace zorva::sigma {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  // The text form s_ is set alongside the typed field, so the value's text is available without
  // formatting the bool again.
  v.s_ = b ? "true" : "false";
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  v.s_ = std::to_string(i);
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.f_ = f;
  // FloatText goes through the same FormatFloat call as PlainText, so both agree on a float's
  // text.
  v.s_ = text::FormatFloat(f, 21);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::List;
  v.list_ = std::move(items);
  return v;
}

Value Value::Map(MapEntries entries) {
  Value v;
  v.kind_ = Kind::Map;
  v.map_ = std::move(entries);
  return v;
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  // A linear scan that returns the first entry whose key is a string equal to key; keys of other
  // kinds never match.
  for (const auto& [k, v] : map_) {
    if (k.kind_ == Kind::String && k.s_ == key) return &v;
  }
  return nullptr;
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return b_ == o.b_;
    case Kind::Int: return i_ == o.i_;
    // NaN counts as equal to NaN here, so two lists that both hold NaN compare equal.
    case Kind::Float: return f_ == o.f_ || (std::isnan(f_) && std::isnan(o.f_));
    case Kind::String: return s_ == o.s_;
    case Kind::List: return list_ == o.list_;
    case Kind::Map: return map_ == o.map_;
  }
  return false;
}

std::string PlainText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "<nil>";
    case Value::Kind::Bool: return v.boolean() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.integer());
    case Value::Kind::Float: return text::FormatFloat(v.number(), 21);
    case Value::Kind::String: return v.text();
    // Items are joined by single spaces inside brackets. Example: a list of 1 and "x" gives "[1
    // x]", and a map of a to 1 gives "map[a:1]".
    case Value::Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ' ';
        out += PlainText(v.items()[i]);
      }
      return out + "]";
    }
    case Value::Kind::Map: {
      std::string out = "map[";
      for (size_t i = 0; i < v.entries().size(); ++i) {
        if (i) out += ' ';
        out += PlainText(v.entries()[i].first);
        out += ':';
        out += PlainText(v.entries()[i].second);
      }
      return out + "]";
    }
  }
  return {};
}

const char* TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::String: return "string";
    case Value::Kind::List: return "list";
    case Value::Kind::Map: return "map";
  }
  return "unknown";
}

namespace {

bool isDigits(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isOct(char c) { return c >= '0' && c <= '7'; }

std::optional<int64_t> parseInt(std::string_view s, int base) {
  bool neg = false;
  // Only base 10 takes a sign. from_chars into an unsigned type does not accept one, so it is
  // stripped and the magnitude is read as a uint64_t.
  if (base == 10 && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  // Rejects uint64_t overflow and any trailing text.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The magnitude may be one above INT64_MAX, so "-9223372036854775808" is accepted. 0 - u wraps
    // in unsigned arithmetic, and the conversion yields INT64_MIN.
    if (u > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return int64_t(0 - u);
  }
  if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return int64_t(u);
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isFloatText(std::string_view s) {
  size_t i = 0;
  // Examples: "1.", ".5", "+2" and "1e5" pass, while ".", "e5", "1e" and "1x" fail.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDec(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDec(s[i])) ++i, ++fracDigits;
    if (intDigits == 0 && fracDigits == 0) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    // After the exponent marker, at least one digit must follow and nothing else may.
    if (!isDigits(s.substr(i), isDec)) return false;
    return true;
  }
  return i == s.size();
}

std::optional<double> parseFloat(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!isFloatText(s)) return std::nullopt;
  std::string_view t = s;
  // from_chars for double does not accept a leading "+", so it is removed; a leading "-" is
  // accepted and kept.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // Text that from_chars stops reading early is rejected.
  if (p != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflowing exponents read as infinity, underflowing ones as zero.
    bool neg = !s.empty() && s[0] == '-';
    size_t e = s.find_first_of("eE");
    // The exponent counts as large when no "-" follows the e. Example: "1e400" gives +inf,
    // "-1e400" gives -inf, "1e-400" gives 0.0 and "-1e-400" gives -0.0.
    bool bigExp = e != std::string_view::npos && s.substr(e + 1).find('-') == std::string_view::npos;
    d = bigExp ? (neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity())
               : (neg ? -0.0 : 0.0);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return d;
}

// The empty text counts as null, as does "~".
bool isNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> boolText(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::optional<int64_t> intText(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  // A sign is allowed only on decimal text, so "-0x10" is not an integer here. Example: "0x1F" is
  // 31, "0o17" is 15 and "007" is decimal 7.
  if (isDigits(body, isDec)) return parseInt(s, 10);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && isDigits(s.substr(2), isHex)) return parseInt(s.substr(2), 16);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && isDigits(s.substr(2), isOct)) return parseInt(s.substr(2), 8);
  return std::nullopt;
}

Value withSource(Value v, const std::string& text) {
  v.setSourceText(text);
  return v;
}

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

Value resolveTagged(const std::string& tag, const std::string& text) {
  // The tag "?" goes through the same rules as an untagged plain scalar.
  if (tag == "?") return ResolvePlainScalar(text);
  if (tag.rfind(kTagPrefix, 0) == 0) {
    std::string_view t = std::string_view(tag).substr(kTagPrefix.size());
    if (t == "null" && isNullText(text)) return withSource(Value::Null(), text);
    if (t == "bool") {
      if (auto b = boolText(text)) return withSource(Value::Bool(*b), text);
    }
    if (t == "int") {
      if (auto i = intText(text)) return withSource(Value::Int(*i), text);
    }
    if (t == "float") {
      // A float tag also accepts integer text: "!!float 3" becomes Float 3.0.
      if (auto i = intText(text)) return withSource(Value::Float(double(*i)), text);
      if (auto f = parseFloat(text)) return withSource(Value::Float(*f), text);
    }
  }
  // Any other tag, or text that fails its tag's rules, yields a String without source text.
  return Value::String(text);
}

}  // namespace

Value ResolvePlainScalar(const std::string& text) {
  // The order decides ambiguous text: "" and "null" are Null, "true" is Bool, "1" is Int rather
  // than Float, and "1.0" is Float.
  if (isNullText(text)) return withSource(Value::Null(), text);
  if (auto b = boolText(text)) return withSource(Value::Bool(*b), text);
  if (auto i = intText(text)) return withSource(Value::Int(*i), text);
  if (auto f = parseFloat(text)) return withSource(Value::Float(*f), text);
  return Value::String(text);
}

namespace {

// Counts every value in the tree, with each map key and value counted separately. Example: a map
// of a to the list [1, 2] gives 1 + 1 + 1 + 2 = 5.
size_t countValues(const Value& v) {
  size_t n = 1;
  for (const Value& item : v.items()) n += countValues(item);
  for (const auto& [k, val] : v.entries()) n += countValues(k) + countValues(val);
  return n;
}

// Most values one document may expand to. Aliases copy their anchored value,
// so a few lines of nested aliases could otherwise demand gigabytes.
constexpr size_t kMaxDocumentValues = 1000000;

// Builds one document's value from yaml-cpp's parse events with an explicit
// stack, so deeply nested input costs heap, not native stack.
class Builder : public YAML::EventHandler {
 public:
  void reset() {
    stack_.clear();
    anchors_.clear();
    root_.reset();
    values_ = 0;
    tooLarge_ = false;
  }
  std::optional<Value> takeRoot() { return std::move(root_); }
  bool tooLarge() const { return tooLarge_; }

  // Where the document began in the text (offset, line and column).
  const YAML::Mark& start() const { return start_; }

  void OnDocumentStart(const YAML::Mark& mark) override { start_ = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Value v;
    v.setLine(mark.line + 1);
    finish(std::move(v), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it != anchors_.end()) {
      // An alias adds the full size of the value it copies, so nested aliases are charged for what
      // they expand to.
      values_ += it->second.second;
      if (values_ > kMaxDocumentValues) tooLarge_ = true;
    }
    // Once the limit is passed, aliases add a null placeholder instead of a copy, which keeps
    // memory bounded until Next reports the failure.
    if (tooLarge_) return finish(Value(), YAML::NullAnchor);
    // An alias to an unknown anchor becomes a null value carrying the alias's own line.
    Value v = it == anchors_.end() ? Value() : it->second.first;
    if (it == anchors_.end()) v.setLine(mark.line + 1);
    finish(std::move(v), YAML::NullAnchor);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Value v = resolveTagged(tag, value);
    v.setLine(mark.line + 1);
    finish(std::move(v), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Value::List(), mark, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Value::Map(), mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    Value value;
    YAML::anchor_t anchor;
    std::optional<Value> pendingKey;
  };

  void open(Value v, const YAML::Mark& mark, YAML::anchor_t anchor) {
    v.setLine(mark.line + 1);
    stack_.push_back(Frame{std::move(v), anchor, std::nullopt});
  }
  void close() {
    // An end event with no open collection is ignored.
    if (stack_.empty()) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    finish(std::move(f.value), f.anchor);
  }
  void finish(Value v, YAML::anchor_t anchor) {
    if (++values_ > kMaxDocumentValues) tooLarge_ = true;
    if (anchor != YAML::NullAnchor) {
      // The anchored value is stored as a copy with its value count; a reused anchor name replaces
      // the earlier entry.
      size_t n = countValues(v);
      anchors_.insert_or_assign(anchor, std::make_pair(v, n));
    }
    // A value finished with no open collection is the document's root.
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    // Inside a map, finished values alternate: the first becomes the pending key and the next is
    // paired with it.
    if (top.value.isList()) {
      top.value.items().push_back(std::move(v));
    } else if (!top.pendingKey) {
      top.pendingKey = std::move(v);
    } else {
      top.value.entries().emplace_back(std::move(*top.pendingKey), std::move(v));
      top.pendingKey.reset();
    }
  }

  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, std::pair<Value, size_t>> anchors_;
  std::optional<Value> root_;
  size_t values_ = 0;
  bool tooLarge_ = false;
  YAML::Mark start_;
};

}  // namespace

struct DocumentStream::Impl {
  std::istringstream in;
  YAML::Parser parser;
  Builder builder;
  std::optional<std::string> failure;
  bool done = false;
  std::optional<int> lastStart;  // text offset where the previous document began
};

DocumentStream::DocumentStream(std::string_view text) : impl_(std::make_unique<Impl>()) {
  // The text is copied into the stream the parser reads, so the caller's buffer need not outlive
  // this object.
  impl_->in.str(std::string(text));
  try {
    impl_->parser.Load(impl_->in);
  } catch (const std::exception& e) {
    // A failure while loading is stored and returned by the first Next instead of being thrown.
    impl_->failure = e.what();
  }
}

DocumentStream::~DocumentStream() = default;

Result<std::optional<Value>> DocumentStream::Next() {
  Impl& d = *impl_;
  // A stored failure is returned again on every later call.
  if (d.failure) return Status::Error(*d.failure);
  if (d.done) return std::optional<Value>();
  try {
    d.builder.reset();
    // End of input sets done, and later calls return an empty optional without parsing.
    if (!d.parser.HandleNextDocument(d.builder)) {
      d.done = true;
      return std::optional<Value>();
    }
    if (d.builder.tooLarge()) {
      d.failure = fmt::format("yaml: document expands to more than {} values", kMaxDocumentValues);
      return Status::Error(*d.failure);
    }
    // A "," outside any collection is never consumed by yaml-cpp 0.7: it
    // yields the same empty document for ever. A document that starts
    // where the previous one started is that case.
    const YAML::Mark& start = d.builder.start();
    if (d.lastStart && *d.lastStart == start.pos) {
      d.failure = fmt::format("yaml: line {}, column {}: unexpected character", start.line + 1, start.column + 1);
      return Status::Error(*d.failure);
    }
    d.lastStart = start.pos;
    std::optional<Value> root = d.builder.takeRoot();
    // A document without a root value, such as an empty one, becomes a null Value. The empty
    // optional is kept for the end of input.
    if (!root) root = Value();
    return root;
  } catch (const std::exception& e) {
    d.failure = e.what();
    return Status::Error(*d.failure);
  }
}

}  // namespace zorva::sigma
