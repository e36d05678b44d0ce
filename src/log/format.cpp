#include "log/format.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text.h"

namespace zorva::log {

namespace {

const std::vector<std::string> kKnownFieldOrder = {
    "hostname", "time", "file", "title", "target", "target_timestamp", "offset", "score", "md5", "sha1",
    "sha256", "owner", "size", "type", "name", "desc", "element", "object", "firstbytes", "permissions",
    "company", "description", "event_id", "event_channel", "event_level", "event_time", "created", "modified",
    "accessed", "ext", "reasons", "reason_1", "matched_1", "subscore_1", "desc_1", "ref_1", "falsepositives_1",
    "reason_2", "matched_2", "subscore_2", "desc_2", "ref_2", "falsepositives_2", "matching_strings",
    "matched_strings", "pid", "cmd", "rule", "reference", "event_data", "fields", "error"};

const std::set<std::string> kPersonalFields = {"user", "username", "account", "owner", "full_name", "installed_by"};

std::string replaceAll(std::string s, char from, char to) {
  for (auto& c : s)
    if (c == from) c = to;
  return s;
}

// JSON text of a string: control characters escaped, <, > and & as \u003c,
// \u003e and \u0026, U+2028/U+2029 escaped, invalid UTF-8 bytes as \ufffd.
void appendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = text::DecodeRune(s, i, r);
    if (n == 0) {
      // The same \xNN text the line filter gives an invalid byte elsewhere,
      // as an escaped backslash so that the object stays valid JSON.
      out += "\\\\x";
      out.push_back(hex[static_cast<unsigned char>(s[i]) >> 4]);
      out.push_back(hex[static_cast<unsigned char>(s[i]) & 0xF]);
      i++;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
          out += "\\u";
          out.push_back(hex[(r >> 12) & 0xF]);
          out.push_back(hex[(r >> 8) & 0xF]);
          out.push_back(hex[(r >> 4) & 0xF]);
          out.push_back(hex[r & 0xF]);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

// Numbers as a JSON encoder of the log format writes them: shortest fixed
// notation, exponent form only for very small or very large magnitudes.
std::string jsonFloat(double d) {
  if (std::isnan(d) || std::isinf(d)) return "null";
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = text::FormatFloat(d, 0);
    // "e-07" -> "e-7"
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

void appendJSON(std::string& out, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::string: appendJSONString(out, j.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(j.get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(j.get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: out += jsonFloat(j.get<double>()); break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        appendJSON(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's default object keeps its keys sorted (std::map).
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        appendJSONString(out, it.key());
        out.push_back(':');
        appendJSON(out, it.value());
      }
      out.push_back('}');
      break;
    }
    default: out += "null"; break;
  }
}

// Place of `name` in the known field order, or -1.
int knownFieldRank(std::string_view name) {
  static const std::unordered_map<std::string_view, int> ranks = [] {
    std::unordered_map<std::string_view, int> m;
    for (size_t i = 0; i < kKnownFieldOrder.size(); ++i) m.emplace(kKnownFieldOrder[i], static_cast<int>(i));
    return m;
  }();
  auto it = ranks.find(name);
  return it == ranks.end() ? -1 : it->second;
}

void appendReplacing(std::string& out, std::string_view s, char from, char to) {
  const size_t at = out.size();
  out.append(s);
  for (size_t i = at; i < out.size(); ++i)
    if (out[i] == from) out[i] = to;
}

// "KEY: value" (plain) or "KEY='value'" (quoted, with ' as "): the key
// upper-cased with spaces as "_".
void appendLegacyPair(std::string& out, std::string_view name, const Value& v, PairMode mode) {
  for (char c : name) out.push_back(c == ' ' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  const std::string* str = std::get_if<std::string>(&v);
  std::string owned;
  if (str == nullptr) {
    owned = ValueText(v);
    str = &owned;
  }
  if (mode == PairMode::Plain) {
    out += ": ";
    out += *str;
  } else {
    out += "='";
    appendReplacing(out, *str, '\'', '"');
    out += '\'';
  }
}

const char* levelColor(Level l) {
  switch (l) {
    case Level::Debug: return "0;30;47";
    case Level::Info: return "90;42;1";
    case Level::Notice: return "90;106;1";
    case Level::Alert: return "90;101;1";
    case Level::Warning: return "90;103";
    case Level::Error: return "37;45;1";
  }
  return "0";
}

}  // namespace

const std::vector<std::string>& KnownFieldOrder() { return kKnownFieldOrder; }

Body ToLegacy(const Event& ev, PairMode mode) {
  Body b;
  std::string_view message = "not set";
  const Value* cid = nullptr;
  // One pass over the event: the reserved fields are picked out, the others
  // queued by their place in the known order (the rest after them, in the
  // event's own order).
  thread_local std::vector<std::pair<size_t, const Event::value_type*>> pairs;
  pairs.clear();
  size_t unknown = kKnownFieldOrder.size();
  for (const auto& field : ev) {
    const std::string& name = field.first;
    if (name == "level") {
      if (auto* l = std::get_if<Level>(&field.second)) b.level = *l;
    } else if (name == "module") {
      if (auto* m = std::get_if<Module>(&field.second)) b.module = *m;
    } else if (name == "message") {
      if (auto* s = std::get_if<std::string>(&field.second)) message = *s;
    } else if (name == "cid") {
      if (std::holds_alternative<std::string>(field.second)) cid = &field.second;
    } else {
      const int rank = knownFieldRank(name);
      pairs.emplace_back(rank >= 0 ? static_cast<size_t>(rank) : unknown++, &field);
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });

  std::string& t = b.text;
  if (mode == PairMode::Quoted) {
    t += '\'';
    appendReplacing(t, message, '\'', '"');
    t += '\'';
  } else {
    t += message;
  }
  for (const auto& [rank, field] : pairs) {
    t += ' ';
    appendLegacyPair(t, field->first, field->second, mode);
  }
  if (cid != nullptr) {
    t += ' ';
    appendLegacyPair(t, "cid", *cid, mode);
  }
  return b;
}

Body FilteredBody(const Event& ev, PairMode mode) {
  Body b = ToLegacy(ev, mode);
  b.text = text::RemoveNonASCII(b.text);
  return b;
}

namespace {

// The header and the already filtered body of a file line; the header's
// host parts are filtered here. Filtering the parts separately gives the
// filtered whole line: they meet at ASCII characters.
std::string fileLineOf(const Body& filtered, std::string_view timestamp, std::string_view hostname,
                       std::string_view hostip, std::string_view moduleOpen, std::string_view moduleClose) {
  std::string out;
  const std::string host = text::RemoveNonASCII(hostname);
  const std::string ip = text::RemoveNonASCII(hostip);
  const std::string level = LevelName(filtered.level);
  const std::string module = ModuleName(filtered.module);
  out.reserve(timestamp.size() + host.size() + ip.size() + level.size() + module.size() + filtered.text.size() + 40);
  out.append(text::RemoveNonASCII(timestamp)).append(" ").append(host).append("/").append(ip).append(" ZORVA: ");
  out.append(level).append(moduleOpen).append(module).append(moduleClose).append(filtered.text);
  return out;
}

}  // namespace

std::string TextLineOf(const Body& filtered, std::string_view timestamp, std::string_view hostname,
                       std::string_view hostip) {
  return fileLineOf(filtered, timestamp, hostname, hostip, ": MODULE: ", " MESSAGE: ");
}

std::string KeyValueLineOf(const Body& filtered, std::string_view timestamp, std::string_view hostname,
                           std::string_view hostip) {
  return fileLineOf(filtered, timestamp, hostname, hostip, ": MODULE='", "' MESSAGE=");
}

std::string TextLine(const Event& ev, const std::string& timestamp, const std::string& hostname,
                     const std::string& hostip) {
  return TextLineOf(FilteredBody(ev, PairMode::Plain), timestamp, hostname, hostip);
}

std::string KeyValueLine(const Event& ev, const std::string& timestamp, const std::string& hostname,
                         const std::string& hostip) {
  return KeyValueLineOf(FilteredBody(ev, PairMode::Quoted), timestamp, hostname, hostip);
}

std::string ToJSON(const Event& ev, const std::string& timestamp, const std::string& hostname,
                   const std::string& hostip) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : ev) obj[k] = ValueJSON(v);
  obj["scanner"] = "ZORVA";
  obj["timestamp"] = timestamp;
  obj["hostname"] = hostname;
  obj["hostip"] = hostip;
  std::string out;
  appendJSON(out, obj);
  return out;
}

std::string ConsoleLine(Level level, Module module, const std::string& body, bool color, bool filtered) {
  static const RE2 breakBefore("(FILE:|MD5:|SHA1:|SHA256:|SIZE:|CREATED:|EVENT_MESSAGE:|EVENT_LEVEL:|FIELDS:|REASON_)");
  static const RE2 key("([ \n])([A-Z0-9_]{3,17}):");
  std::string t = filtered ? body : text::RemoveNonASCII(body);
  if (module != Module::Init && module != Module::LogScan) {
    RE2::GlobalReplace(&t, breakBefore, "\n\\1");
    if (color) RE2::GlobalReplace(&t, key, "\\1\x1b[0;97;40m\\2\x1b[0m:");
  }
  return Colorize(levelColor(level), LevelName(level), color) + " " + ModuleName(module) + " " + t + "\n";
}

bool IsScannerLogHeader(std::string_view head) {
  static const RE2 kText(
      R"re(\A[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z [^\n]{1,300}? ZORVA: )re"
      R"re((Debug|Info|Notice|Alert|Warning|Error): MODULE(: [A-Za-z]{2,20} MESSAGE: |='[A-Za-z]{2,20}' MESSAGE='))re");
  static const RE2 kJSON(
      R"re(\A\{"[^\n]*"level":"(Debug|Info|Notice|Alert|Warning|Error)",[^\n]*"scanner":"ZORVA",)re"
      R"re([^\n]*"timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")re");
  const re2::StringPiece text(head.data(), head.size());
  return RE2::PartialMatch(text, kText) || RE2::PartialMatch(text, kJSON);
}

std::string CSVLine(const std::string& hash, const std::string& path, int64_t score) {
  return fmt::format("{},{},{}\n", hash, replaceAll(text::RemoveNonASCII(path), ',', ';'), score);
}

void Anonymize(Event& ev) {
  static const RE2 userDir(R"((?i)(/home/|/Users/|C:\\Users\\|\\Documents and Settings\\)[^\\/]{1,64})");
  for (auto& [name, v] : ev) {
    if (kPersonalFields.count(name)) {
      v = std::string("ANONYMIZED_BY_ZORVA");
      continue;
    }
    if (auto* s = std::get_if<std::string>(&v)) RE2::GlobalReplace(s, userDir, "\\1ANONYMIZED_BY_ZORVA");
  }
}

bool ColorEnabled() {
  static const bool enabled = [] {
    const char* term = std::getenv("TERM");
    if (term && std::string(term) == "dumb") return false;
    return isatty(STDOUT_FILENO) == 1;
  }();
  return enabled;
}

std::string Colorize(const std::string& params, const std::string& text, bool color) {
  if (!color) return text;
  return "\x1b[" + params + "m" + text + "\x1b[0m";
}

}  // namespace zorva::log
