// YAML values as the rule reader sees them, and the reader of YAML document
// streams that produces them.
//
// Plain scalars are typed the way the rule formats expect: null ("~", "null",
// empty), booleans (true/false in their three spellings), decimal, "0x" and
// "0o" integers, floating-point numbers (".inf", ".nan" included); quoted and
// "!!str" scalars stay strings. Every scalar keeps its source text as well.
// yaml-cpp exceptions end at this boundary and come back as error values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace zorva::sigma {

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Float, String, List, Map };
  using MapEntries = std::vector<std::pair<Value, Value>>;

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Float(double f);
  static Value String(std::string s);
  static Value List(std::vector<Value> items = {});
  static Value Map(MapEntries entries = {});

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isString() const { return kind_ == Kind::String; }
  bool isList() const { return kind_ == Kind::List; }
  bool isMap() const { return kind_ == Kind::Map; }
  bool isScalar() const { return kind_ != Kind::List && kind_ != Kind::Map; }

  bool boolean() const { return b_; }
  int64_t integer() const { return i_; }
  double number() const { return f_; }
  // For strings the text; for other scalars the text as written in the source.
  const std::string& text() const { return s_; }

  const std::vector<Value>& items() const { return list_; }
  std::vector<Value>& items() { return list_; }
  const MapEntries& entries() const { return map_; }
  MapEntries& entries() { return map_; }

  // The value stored under a string key of a mapping, or null.
  const Value* find(std::string_view key) const;

  // 1-based source line (0 when not read from a document).
  int line() const { return line_; }
  void setLine(int line) { line_ = line; }
  void setSourceText(std::string s) { s_ = std::move(s); }

  // Deep equality of kind and content (source lines are ignored).
  bool operator==(const Value& o) const;

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  int64_t i_ = 0;
  double f_ = 0;
  int line_ = 0;
  std::string s_;
  std::vector<Value> list_;
  MapEntries map_;
};

// Plain text form: strings as they are, integers in decimal, floats in the
// shortest form that reads back to the same number, true/false, "<nil>" for
// null, "[a b]" for lists and "map[k:v k2:v2]" for mappings.
std::string PlainText(const Value& v);

// Short type name used in error messages: "string", "int", "float", "bool",
// "null", "list" or "map".
const char* TypeName(const Value& v);

// Types one plain (untagged, unquoted) scalar.
Value ResolvePlainScalar(const std::string& text);

// Reads the documents of one YAML text one after the other. A syntax error
// ends the stream: every later call returns the same error.
class DocumentStream {
 public:
  explicit DocumentStream(std::string_view text);
  ~DocumentStream();
  DocumentStream(const DocumentStream&) = delete;
  DocumentStream& operator=(const DocumentStream&) = delete;

  // The next document; std::nullopt at the end of the text.
  Result<std::optional<Value>> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorva::sigma
