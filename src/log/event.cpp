/*
 * Gives events and their values a text form and a JSON form, names levels and modules, and merges
 * events. ValueText and ValueJSON dispatch on the Value alternative with std::visit. Nested JSON
 * is turned to text recursively by jsonText, in the same "[a b]" style used for lists. MergeJSON
 * converts an object's members to Values and hands them to Merge. Record::ToEvent rebuilds a
 * Record's borrowed fields as an owning Event.
 */
#include "log/event.h"

#include "common/text.h"

namespace zorva::log {

namespace {
// Indexed by the Level number, so the order must match the enum values 0..5 that LevelName checks
// before indexing.
const char* const kLevelNames[] = {"Debug", "Info", "Notice", "Alert", "Warning", "Error"};
// Indexed by the Module number; a new module needs an entry here and a wider bound than 15 in
// ModuleName.
const char* const kModuleNames[] = {"Init",        "Util",     "SHIMCache", "RegistryChecks", "Result",   "Report",
                                    "Filescan",    "ProcessCheck", "FileCheck", "LogScan",   "AtJobs",   "Autoruns",
                                    "DeepDive",    "Eventlog", "Rootkit",   "Rescontrol"};

// Nested values in log-line style: arrays as "[1 2]", objects as "map[k:v ...]" in the object's
// iteration order. Example: {"b":1,"a":[true]} gives "map[a:[true] b:1]", since the default
// nlohmann object keeps its keys sorted.
std::string jsonText(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::string: return j.get<std::string>();
    case nlohmann::json::value_t::boolean: return j.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return text::FormatFloat(j.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += " ";
        first = false;
        out += jsonText(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += " ";
        first = false;
        out += it.key() + ":" + jsonText(it.value());
      }
      return out + "]";
    }
    // Any other JSON type, binary or discarded, also prints as "<nil>".
    default: return "<nil>";
  }
}
}  // namespace

std::string LevelName(Level l) {
  auto v = static_cast<int64_t>(l);
  // Example: a Level cast from 7 gives "Level(7)" instead of reading past the table.
  if (v >= 0 && v <= 5) return kLevelNames[v];
  return "Level(" + std::to_string(v) + ")";
}

std::string ModuleName(Module m) {
  auto v = static_cast<int64_t>(m);
  if (v >= 0 && v <= 15) return kModuleNames[v];
  return "Module(" + std::to_string(v) + ")";
}

std::string ValueText(const Value& v) {
  // One overload per Value alternative; std::visit does not compile if an alternative is left
  // without one.
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return text::FormatFloat(d); }
    std::string operator()(Level l) const { return LevelName(l); }
    std::string operator()(Module m) const { return ModuleName(m); }
    // In text the error is its message.
    std::string operator()(const ErrorValue& e) const { return e.message; }
    std::string operator()(const StringList& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); i++) {
        if (i) out += " ";
        out += l[i];
      }
      return out + "]";
    }
    std::string operator()(const nlohmann::json& j) const { return jsonText(j); }
  };
  return std::visit(Visitor{}, v);
}

nlohmann::json ValueJSON(const Value& v) {
  struct Visitor {
    nlohmann::json operator()(std::monostate) const { return nullptr; }
    nlohmann::json operator()(const std::string& s) const { return s; }
    nlohmann::json operator()(int64_t i) const { return i; }
    nlohmann::json operator()(uint64_t i) const { return i; }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(double d) const { return d; }
    nlohmann::json operator()(Level l) const { return LevelName(l); }
    nlohmann::json operator()(Module m) const { return ModuleName(m); }
    // In JSON an error is written as an empty object, so its message appears only in text lines.
    nlohmann::json operator()(const ErrorValue&) const { return nlohmann::json::object(); }
    nlohmann::json operator()(const StringList& l) const { return l; }
    nlohmann::json operator()(const nlohmann::json& j) const { return j; }
  };
  return std::visit(Visitor{}, v);
}

Event& Merge(Event& ev, const Event& m) {
  // Entries of `m` win on equal names; names found only in `ev` stay.
  for (const auto& [k, v] : m) ev[k] = v;
  return ev;
}

Event& MergeJSON(Event& ev, const nlohmann::json& value) {
  if (!value.is_object()) return ev;
  // Members are gathered first and go in through Merge, overwriting existing fields of the same
  // name.
  Event add;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& j = it.value();
    Value v;
    switch (j.type()) {
      case nlohmann::json::value_t::null: v = std::monostate{}; break;
      case nlohmann::json::value_t::string: v = j.get<std::string>(); break;
      case nlohmann::json::value_t::boolean: v = j.get<bool>(); break;
      // A JSON round trip turns every number into a floating-point value.
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float: v = j.get<double>(); break;
      // Arrays and objects stay as nested JSON values.
      default: v = j; break;
    }
    add[it.key()] = std::move(v);
  }
  return Merge(ev, add);
}

Event Record::ToEvent() const {
  Event ev = MakeEvent(level, module, std::string(message));
  // Fields go in after MakeEvent, so a field named "level", "module" or "message" would replace
  // the reserved value.
  for (const Field& f : *this) {
    if (f.isNumber) {
      // Kept as the int64_t alternative, so ValueText writes it in decimal, as AppendRecordBody
      // does.
      ev[std::string(f.name)] = f.number;
    } else {
      ev[std::string(f.name)] = std::string(f.text);
    }
  }
  return ev;
}

}  // namespace zorva::log
