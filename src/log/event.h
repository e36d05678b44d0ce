// The event record every report of the scanner travels in.
//
// An `Event` maps field names (lower-case with underscores) to values. The
// reserved fields are "level" (a `Level`), "module" (a `Module`), "message"
// (a string) and "cid" (set by the logger only). Values are strings, signed
// and unsigned integers, booleans, floating-point numbers, `Level`/`Module`
// values, error values, lists of strings, or nested JSON (after MergeJSON).
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorva::log {

// Severity; the numbers are fixed and not in order of severity.
enum class Level : int64_t { Debug = 0, Info = 1, Notice = 2, Alert = 3, Warning = 4, Error = 5 };

// The part of the scanner that reports. All sixteen values keep their numbers.
enum class Module : int64_t {
  Init = 0,
  Util = 1,
  SHIMCache = 2,
  RegistryChecks = 3,
  Result = 4,
  Report = 5,
  Filescan = 6,
  ProcessCheck = 7,
  FileCheck = 8,
  LogScan = 9,
  AtJobs = 10,
  Autoruns = 11,
  DeepDive = 12,
  Eventlog = 13,
  Rootkit = 14,
  Rescontrol = 15,
};

// "Debug".."Error"; "Level(7)" outside 0..5.
std::string LevelName(Level l);
// "Init".."Rescontrol"; "Module(16)" outside 0..15.
std::string ModuleName(Module m);

// An error carried as a field value; its text form is the message.
struct ErrorValue {
  std::string message;
  bool operator==(const ErrorValue&) const = default;
};

using StringList = std::vector<std::string>;

using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, bool, double, Level, Module,
                           ErrorValue, StringList, nlohmann::json>;

using Event = std::map<std::string, Value>;

// A report built without the event map, for the many findings of one scan:
// level, module, message and at most `kMaxFields` text or integer fields
// with distinct names. The logger writes a record exactly as it writes
// `ToEvent()`; the views must stay valid until the call that takes the
// record returns.
struct Record {
  struct Field {
    std::string_view name;
    std::string_view text;
    int64_t number = 0;
    bool isNumber = false;
  };
  static constexpr size_t kMaxFields = 10;

  Record(Level l, Module m, std::string_view msg) : level(l), module(m), message(msg) {}

  // Adds a field; past `kMaxFields` fields this is a programming error
  // (the field is dropped, in release builds silently).
  void Add(std::string_view name, std::string_view text) { push({name, text, 0, false}); }
  void Add(std::string_view name, int64_t number) { push({name, {}, number, true}); }

  // Whether a field of that name was added.
  bool Has(std::string_view name) const {
    for (const Field& f : *this)
      if (f.name == name) return true;
    return false;
  }

  const Field* begin() const { return fields.data(); }
  const Field* end() const { return fields.data() + count; }

  // The same report as an event: text fields as strings, numbers as int64_t.
  Event ToEvent() const;

  Level level;
  Module module;
  std::string_view message;

 private:
  void push(const Field& f) {
    assert(count < kMaxFields);
    if (count < kMaxFields) fields[count++] = f;
  }

  std::array<Field, kMaxFields> fields{};
  size_t count = 0;
};

// Builds the three reserved fields of an event.
inline Event MakeEvent(Level level, Module module, std::string message) {
  return Event{{"level", level}, {"module", module}, {"message", std::move(message)}};
}

// Text form of a value as it stands in a log line: strings as they are,
// integers in decimal, booleans true/false, floats in shortest form, lists as
// "[a b c]", errors as their message, absent values as "<nil>".
std::string ValueText(const Value& v);

// JSON form of a value (Level and Module as their names).
nlohmann::json ValueJSON(const Value& v);

// Copies every entry of `m` into `ev`, overwriting; returns `ev`.
Event& Merge(Event& ev, const Event& m);

// Merges a JSON object's members into `ev` as fields (numbers become floating
// point values, as after a JSON round trip). Anything but an object leaves
// `ev` unchanged.
Event& MergeJSON(Event& ev, const nlohmann::json& value);

}  // namespace zorva::log
