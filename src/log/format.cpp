/*
 * Turns events or records into the text of output lines: the body of fields, the file line header,
 * console text, compact JSON and CSV rows. Bodies are built by appendBody from PairRef entries,
 * sorted by their rank in kKnownFieldOrder and then by name. ToLegacy and AppendRecordBody share
 * that path, so an event and the record it came from give the same body. The lookup table of known
 * fields and the compiled RE2 patterns are function-local statics, built on first use, and the
 * pair scratch vectors are thread_local and reused by each call.
 */
#include "log/format.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text.h"

namespace zorva::log {

namespace {

// A field's rank is its index here; known fields are written in this order, ahead of all others.
const std::vector<std::string> kKnownFieldOrder = {
    "hostname", "time", "file", "title", "target", "target_timestamp", "offset", "score", "md5", "sha1",
    "sha256", "owner", "size", "type", "name", "desc", "element", "object", "firstbytes", "permissions",
    "company", "description", "event_id", "event_channel", "event_level", "event_time", "created", "modified",
    "accessed", "ext", "reasons", "reason_1", "matched_1", "subscore_1", "desc_1", "ref_1", "falsepositives_1",
    "reason_2", "matched_2", "subscore_2", "desc_2", "ref_2", "falsepositives_2", "matching_strings",
    "matched_strings", "pid", "cmd", "rule", "reference", "event_data", "fields", "error"};

// Matched by exact name; Anonymize replaces the whole value of these fields.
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
      // High nibble, then low nibble: byte 0xE9 becomes the text \\xe9, which decodes to \xe9.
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
          // Copies the rune's original n bytes as they are.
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
  // Example: 1e-7 takes the exponent path, while 0.5 gives "0.5" and 120.0 gives "120" through the
  // shortest fixed form below.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = text::FormatFloat(d, 0);
    // "e-07" -> "e-7"
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  // Here the magnitude is zero or in [1e-6, 1e21), so the fixed text needs at most a few dozen
  // characters.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

void appendJSON(std::string& out, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    // Strings get the same escaping as the object keys.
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

// A field name as its key is written: upper-cased, spaces as "_".
std::string keyText(std::string_view name) {
  std::string key(name);
  // Example: "event id" gives "EVENT_ID"; only ASCII a-z changes case.
  for (char& c : key) c = c == ' ' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return key;
}

// The known fields by name length (for a lookup without hashing) and their
// keys as written, by rank.
struct KnownFields {
  // Must be at least the length of the longest known name, or that name is never found and is
  // written as an unknown field.
  static constexpr size_t kLongest = 24;
  std::array<std::vector<std::pair<std::string_view, int>>, kLongest + 1> byLength;
  // Written keys by rank, in step with kKnownFieldOrder.
  std::vector<std::string> keys;

  KnownFields() {
    for (size_t i = 0; i < kKnownFieldOrder.size(); ++i) {
      const std::string& name = kKnownFieldOrder[i];
      if (name.size() <= kLongest) byLength[name.size()].emplace_back(name, static_cast<int>(i));
      keys.push_back(keyText(name));
    }
  }
};

const KnownFields& knownFields() {
  static const KnownFields known;
  return known;
}

// Place of `name` in the known field order, or -1.
int knownFieldRank(std::string_view name) {
  if (name.size() > KnownFields::kLongest) return -1;
  // Compares only against known names of the same length.
  for (const auto& [known, rank] : knownFields().byLength[name.size()])
    if (known == name) return rank;
  return -1;
}

void appendReplacing(std::string& out, std::string_view s, char from, char to) {
  // Only the newly appended part is rewritten; earlier output stays as it is.
  const size_t at = out.size();
  out.append(s);
  for (size_t i = at; i < out.size(); ++i)
    if (out[i] == from) out[i] = to;
}

// "KEY: value" (plain) or "KEY='value'" (quoted, with ' as ").
void appendLegacyPair(std::string& out, std::string_view key, std::string_view value, PairMode mode) {
  out += key;
  if (mode == PairMode::Plain) {
    out += ": ";
    out += value;
  } else {
    out += "='";
    // A ' in the value becomes ", so it cannot end the quoted value early: O'Neil gives 'O"Neil'.
    appendReplacing(out, value, '\'', '"');
    out += '\'';
  }
}

// One field of a body: its place in the written order (known fields by
// their rank, the others after them), its name and its value, given as an
// event value or as text.
struct PairRef {
  // kKnownFieldOrder.size() marks an unknown field (and cid), which sorts after every known one.
  size_t rank;
  std::string_view name;
  // Null for record fields; then `text` or `number` is written.
  const Value* value;
  std::string_view text;
  const int64_t* number = nullptr;  // set: the value is this integer
};

void appendPair(std::string& out, const PairRef& p, PairMode mode) {
  const bool known = p.rank < kKnownFieldOrder.size();
  std::string unknownKey;
  if (!known) unknownKey = keyText(p.name);
  const std::string_view key = known ? std::string_view(knownFields().keys[p.rank]) : std::string_view(unknownKey);
  if (p.number != nullptr) {
    // In decimal, as ValueText writes integers.
    char digits[24];
    const char* end = std::to_chars(std::begin(digits), std::end(digits), *p.number).ptr;
    return appendLegacyPair(out, key, std::string_view(digits, static_cast<size_t>(end - digits)), mode);
  }
  if (p.value == nullptr) return appendLegacyPair(out, key, p.text, mode);
  // A string value is written as it is; any other value goes through ValueText.
  if (const auto* s = std::get_if<std::string>(p.value)) return appendLegacyPair(out, key, *s, mode);
  appendLegacyPair(out, key, ValueText(*p.value), mode);
}

PairRef pairOf(std::string_view name, const Value* value, std::string_view text) {
  const int rank = knownFieldRank(name);
  // All unknown names share one rank, so the sort puts them after the known fields in name order.
  return {rank >= 0 ? static_cast<size_t>(rank) : kKnownFieldOrder.size(), name, value, text};
}

// The message followed by the pairs, known fields first in their order,
// the others by name, "cid" (when given) last.
void appendBody(std::string& t, std::string_view message, std::vector<PairRef>& pairs, const PairRef* cid,
                PairMode mode) {
  // Needed for records, whose fields come in Add order; an event's map already gives name order.
  std::sort(pairs.begin(), pairs.end(),
            [](const PairRef& x, const PairRef& y) { return x.rank != y.rank ? x.rank < y.rank : x.name < y.name; });
  if (mode == PairMode::Quoted) {
    t += '\'';
    appendReplacing(t, message, '\'', '"');
    t += '\'';
  } else {
    t += message;
  }
  for (const PairRef& p : pairs) {
    t += ' ';
    appendPair(t, p, mode);
  }
  // cid goes after the sorted pairs, not among the unknown fields.
  if (cid != nullptr) {
    t += ' ';
    appendPair(t, *cid, mode);
  }
}

// SGR parameter lists for AppendColorized; a Level outside the enum gets "0", a reset.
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


Body ToLegacy(const Event& ev, PairMode mode) {
  Body b;
  // Kept when the event has no "message" or it is not a string.
  std::string_view message = "not set";
  std::optional<PairRef> cid;
  // One pass over the event: the reserved fields are picked out, the others
  // queued for their place in the written order.
  thread_local std::vector<PairRef> pairs;
  pairs.clear();
  for (const auto& [name, value] : ev) {
    if (name == "level") {
      // A level or module of another type leaves Body's defaults, Debug and Init.
      if (auto* l = std::get_if<Level>(&value)) b.level = *l;
    } else if (name == "module") {
      if (auto* m = std::get_if<Module>(&value)) b.module = *m;
    } else if (name == "message") {
      if (auto* s = std::get_if<std::string>(&value)) message = *s;
    } else if (name == "cid") {
      // A cid that is not a string is dropped, not written as an ordinary pair.
      if (std::holds_alternative<std::string>(value)) cid = PairRef{kKnownFieldOrder.size(), name, &value, {}};
    } else {
      pairs.push_back(pairOf(name, &value, {}));
    }
  }
  appendBody(b.text, message, pairs, cid ? &*cid : nullptr, mode);
  return b;
}

void AppendRecordBody(std::string& out, const Record& r, std::string_view cid, PairMode mode) {
  thread_local std::vector<PairRef> pairs;
  pairs.clear();
  for (const Record::Field& f : r) {
    pairs.push_back(pairOf(f.name, nullptr, f.text));
    // Points into `r`, which lives through the appendBody call below.
    if (f.isNumber) pairs.back().number = &f.number;
  }
  const PairRef cidPair{kKnownFieldOrder.size(), "cid", nullptr, cid};
  // An empty cid writes no CID pair.
  appendBody(out, r.message, pairs, cid.empty() ? nullptr : &cidPair, mode);
}

Body FilteredBody(const Event& ev, PairMode mode) {
  Body b = ToLegacy(ev, mode);
  // The body is rewritten only when it holds a byte outside printable ASCII.
  if (!text::IsPrintableASCII(b.text)) b.text = text::RemoveNonASCII(b.text);
  return b;
}

std::string FileLineHeader(std::string_view timestamp, std::string_view hostname, std::string_view hostip) {
  // Filtering the parts separately gives the filtered whole line: they meet
  // at ASCII characters.
  std::string out = text::RemoveNonASCII(timestamp);
  out += ' ';
  out += text::RemoveNonASCII(hostname);
  out += '/';
  out += text::RemoveNonASCII(hostip);
  out += " ZORVA: ";
  return out;
}

void AppendFileLine(std::string& out, std::string_view header, Level level, Module module,
                    std::string_view filteredBody, PairMode mode) {
  out += header;
  out += LevelName(level);
  // Example Plain: "Alert: MODULE: Filescan MESSAGE: body". Quoted: "Alert: MODULE='Filescan'
  // MESSAGE='msg' ...", the quote coming from appendBody.
  out += mode == PairMode::Plain ? ": MODULE: " : ": MODULE='";
  out += ModuleName(module);
  out += mode == PairMode::Plain ? " MESSAGE: " : "' MESSAGE=";
  out += filteredBody;
}

std::string TextLineOf(const Body& filtered, std::string_view timestamp, std::string_view hostname,
                       std::string_view hostip) {
  std::string out;
  AppendFileLine(out, FileLineHeader(timestamp, hostname, hostip), filtered.level, filtered.module, filtered.text,
                 PairMode::Plain);
  return out;
}

std::string KeyValueLineOf(const Body& filtered, std::string_view timestamp, std::string_view hostname,
                           std::string_view hostip) {
  std::string out;
  AppendFileLine(out, FileLineHeader(timestamp, hostname, hostip), filtered.level, filtered.module, filtered.text,
                 PairMode::Quoted);
  return out;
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
  // The four fields set next replace any event fields of the same names.
  for (const auto& [k, v] : ev) obj[k] = ValueJSON(v);
  obj["scanner"] = "ZORVA";
  obj["timestamp"] = timestamp;
  obj["hostname"] = hostname;
  obj["hostip"] = hostip;
  std::string out;
  // Members come out in sorted key order, so "level" precedes "scanner" and "timestamp", the order
  // IsScannerLogHeader checks.
  appendJSON(out, obj);
  return out;
}

void AppendConsoleLine(std::string& out, Level level, Module module, std::string_view filteredBody, bool color) {
  AppendColorized(out, levelColor(level), LevelName(level), color);
  out += ' ';
  out += ModuleName(module);
  out += ' ';
  // Init and LogScan bodies are neither broken into lines nor highlighted.
  if (module == Module::Init || module == Module::LogScan) {
    out += filteredBody;
  } else {
    // A key breaks the line only where a field name starts (after a
    // space): SKIPPED_SIZE: or PROFILE: are not cut in two.
    static const RE2 breakBefore(
        "( )(FILE:|MD5:|SHA1:|SHA256:|SIZE:|CREATED:|EVENT_MESSAGE:|EVENT_LEVEL:|FIELDS:|REASON_)");
    // A run of 3 to 17 upper-case letters, digits or "_" before ":", after a space or a line
    // break, so keys moved to a new line still match.
    static const RE2 key("([ \n])([A-Z0-9_]{3,17}):");
    std::string t(filteredBody);
    // Example: "msg FILE: /x SIZE: 3" becomes "msg\nFILE: /x\nSIZE: 3".
    RE2::GlobalReplace(&t, breakBefore, "\\1\n\\2");
    // Only the key is coloured; the colon follows the reset.
    if (color) RE2::GlobalReplace(&t, key, "\\1\x1b[0;97;40m\\2\x1b[0m:");
    out += t;
  }
  out += '\n';
}

std::string ConsoleLine(Level level, Module module, const std::string& body, bool color, bool filtered) {
  std::string out;
  if (filtered) {
    AppendConsoleLine(out, level, module, body, color);
  } else {
    AppendConsoleLine(out, level, module, text::RemoveNonASCII(body), color);
  }
  return out;
}

bool IsScannerLogHeader(std::string_view head) {
  // \A anchors at the start of `head`; the host part is matched lazily within 300 characters of
  // one line.
  static const RE2 kText(
      R"re(\A[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z [^\n]{1,300}? ZORVA: )re"
      R"re((Debug|Info|Notice|Alert|Warning|Error): MODULE(: [A-Za-z]{2,20} MESSAGE: |='[A-Za-z]{2,20}' MESSAGE='))re");
  // Matches the sorted member order of ToJSON output: "level", then "scanner", then "timestamp".
  static const RE2 kJSON(
      R"re(\A\{"[^\n]*"level":"(Debug|Info|Notice|Alert|Warning|Error)",[^\n]*"scanner":"ZORVA",)re"
      R"re([^\n]*"timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")re");
  const re2::StringPiece text(head.data(), head.size());
  return RE2::PartialMatch(text, kText) || RE2::PartialMatch(text, kJSON);
}

std::string CSVLine(const std::string& hash, const std::string& path, int64_t score) {
  // Commas in the path become ';' so the row keeps three columns; hash and score go in as given.
  return fmt::format("{},{},{}\n", hash, replaceAll(text::RemoveNonASCII(path), ',', ';'), score);
}

void Anonymize(Event& ev) {
  // Case-insensitive; keeps the prefix and replaces the next path part, up to 64 characters
  // without a slash or backslash: "/Users/someone/a" gives "/Users/ANONYMIZED_BY_ZORVA/a".
  static const RE2 userDir(R"((?i)(/home/|/Users/|C:\\Users\\|\\Documents and Settings\\)[^\\/]{1,64})");
  for (auto& [name, v] : ev) {
    if (kPersonalFields.count(name)) {
      v = std::string("ANONYMIZED_BY_ZORVA");
      continue;
    }
    // Only string values are masked; lists and nested JSON stay as they are.
    if (auto* s = std::get_if<std::string>(&v)) RE2::GlobalReplace(s, userDir, "\\1ANONYMIZED_BY_ZORVA");
  }
}

bool ColorEnabled() {
  // Decided once per process; later changes to TERM or stdout have no effect.
  static const bool enabled = [] {
    const char* term = std::getenv("TERM");
    if (term && std::string(term) == "dumb") return false;
    return isatty(STDOUT_FILENO) == 1;
  }();
  return enabled;
}

void AppendColorized(std::string& out, std::string_view params, std::string_view text, bool color) {
  if (!color) {
    out += text;
    return;
  }
  // Example: params "90;42;1" give ESC[90;42;1m, the text, then ESC[0m.
  out += "\x1b[";
  out += params;
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

std::string Colorize(const std::string& params, const std::string& text, bool color) {
  std::string out;
  AppendColorized(out, params, text, color);
  return out;
}

}  // namespace zorva::log
