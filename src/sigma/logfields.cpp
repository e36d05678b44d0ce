#include "sigma/logfields.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "sigma/tree.h"

namespace zorva::sigma {

namespace {

// The fields of one line, with the filter of an audit record's plain fields.
class FieldWriter : public FieldsWriter {
 public:
  FieldWriter(std::vector<KeyValue>& out, const FieldFilter* keep) : FieldsWriter(out), keep_(keep) {}
  // Whether a plain field of an audit record is wanted.
  bool keeps(std::string_view key) const { return keep_ == nullptr || keep_->Keeps(key); }

 private:
  const FieldFilter* keep_;
};

// Marks an argument number whose key has no text ("a1x").
constexpr size_t kNoText = size_t(1) << (sizeof(size_t) * 8 - 1);

// Character classes of the pair parser, one table lookup per byte.
enum CharClass : uint8_t {
  kKeyChar = 1,     // may be part of a key
  kBeforeKey = 2,   // may stand before a key (a NUL too)
  kValueEnd = 4,    // ends an unquoted value
  kSyslogEnd = 8,   // also ends one in a syslog message
};

constexpr std::array<uint8_t, 256> makeCharClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool key = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || c == '.' || c == '[' || c == ']';
    if (key) t[size_t(c)] |= kKeyChar;
  }
  for (char c : std::string_view(" \t,;([\x1d\0", 8)) t[static_cast<unsigned char>(c)] |= kBeforeKey;
  for (char c : std::string_view(" \t\x1d")) t[static_cast<unsigned char>(c)] |= kValueEnd | kSyslogEnd;
  t[','] |= kSyslogEnd;
  return t;
}

constexpr std::array<uint8_t, 256> kCharClasses = makeCharClasses();

bool isCharClass(char c, uint8_t cls) { return (kCharClasses[static_cast<unsigned char>(c)] & cls) != 0; }

bool isKeyChar(char c) { return isCharClass(c, kKeyChar); }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool isHexText(std::string_view v) {
  return !v.empty() && v.size() % 2 == 0 && std::all_of(v.begin(), v.end(), isHexDigit);
}

// auditd writes these text fields hex-encoded when they hold a blank, a
// quote, a control character or a byte above 0x7E (and quoted otherwise).
bool isEncodedField(std::string_view key, bool execve) {
  if (execve && key.size() >= 2 && key[0] == 'a' && key[1] >= '0' && key[1] <= '9') return true;
  switch (key.size()) {
    case 3: return key == "exe" || key == "cwd" || key == "cmd" || key == "key" || key == "dir";
    case 4: return key == "name" || key == "comm" || key == "acct" || key == "data" || key == "path" || key == "file";
    case 5: return key == "ocomm" || key == "watch";
    case 9: return key == "proctitle";
    default: return false;
  }
}

void decodeHex(std::string_view v, std::string& out) {
  out.resize(v.size() / 2);
  for (size_t i = 0; i + 1 < v.size(); i += 2) {
    char c = char(hexValue(v[i]) << 4 | hexValue(v[i + 1]));
    // Argument lists (proctitle) and key lists separate items with NUL / 0x01.
    if (c == '\0' || c == '\x01') c = ' ';
    out[i / 2] = c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
}

// Names of the syscall numbers of x86-64 that rules usually name.
const char* syscallName(std::string_view number) {
  static constexpr std::pair<std::string_view, const char*> kNames[] = {
      {"0", "read"},         {"1", "write"},           {"2", "open"},          {"3", "close"},
      {"41", "socket"},      {"42", "connect"},        {"43", "accept"},       {"49", "bind"},
      {"50", "listen"},      {"56", "clone"},          {"57", "fork"},         {"59", "execve"},
      {"62", "kill"},        {"82", "rename"},         {"83", "mkdir"},        {"84", "rmdir"},
      {"87", "unlink"},      {"88", "symlink"},        {"90", "chmod"},        {"92", "chown"},
      {"99", "sysinfo"},     {"101", "ptrace"},        {"103", "syslog"},      {"105", "setuid"},
      {"133", "mknod"},      {"135", "personality"},   {"165", "mount"},       {"175", "init_module"},
      {"176", "delete_module"}, {"257", "openat"},     {"263", "unlinkat"},    {"288", "accept4"},
      {"313", "finit_module"}, {"319", "memfd_create"}, {"321", "bpf"},        {"322", "execveat"},
  };
  for (const auto& [n, name] : kNames) {
    if (n == number) return name;
  }
  return nullptr;
}

struct AuditState {
  bool execve = false;
};

void parsePairs(std::string_view s, FieldWriter& w, const AuditState& audit, bool auditRecord);

// One value starting at s[i]; advances i past it.
void takeValue(std::string_view s, size_t& i, std::string_view key, FieldWriter& w, const AuditState& audit,
               bool auditRecord) {
  // EXECVE records keep every field: their arguments make the command line.
  const bool wanted = !auditRecord || audit.execve || w.keeps(key);
  if (i < s.size() && (s[i] == '"' || (s[i] == '\'' && !auditRecord))) {
    const char q = s[i];
    size_t end = s.find(q, i + 1);
    if (end == std::string_view::npos) end = s.size();
    if (wanted) w.Add(key, s.substr(i + 1, end - i - 1), true);
    i = end + 1;
    return;
  }
  if (i < s.size() && s[i] == '\'' && auditRecord) {
    // msg='...': the fields of a user-space audit message.
    size_t end = s.find('\'', i + 1);
    if (end == std::string_view::npos) end = s.size();
    parsePairs(s.substr(i + 1, end - i - 1), w, audit, true);
    i = end + 1;
    return;
  }
  size_t end = i;
  const uint8_t stop = auditRecord ? kValueEnd : kSyslogEnd;
  while (end < s.size() && !isCharClass(s[end], stop)) ++end;
  std::string_view v = s.substr(i, end - i);
  if (!auditRecord) {
    while (!v.empty() && (v.back() == ';' || v.back() == ',')) v.remove_suffix(1);
  }
  i = end;
  if (auditRecord && key == "msg" && v.rfind("audit(", 0) == 0) return;  // the record's time stamp
  if (auditRecord && isEncodedField(key, audit.execve) && isHexText(v)) {
    decodeHex(v, w.Next(key, false).Value);
    return;
  }
  if (wanted) w.Add(key, v, true);
}

// key=value pairs separated by blanks (and commas in syslog messages).
void parsePairs(std::string_view s, FieldWriter& w, const AuditState& audit, bool auditRecord) {
  size_t i = 0;
  while (i < s.size()) {
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) return;
    size_t k = eq;
    while (k > i && isKeyChar(s[k - 1])) --k;
    std::string_view key = s.substr(k, eq - k);
    i = eq + 1;
    if (key.empty()) continue;
    if (k > 0 && !isCharClass(s[k - 1], kBeforeKey)) continue;  // "a=b=c": only the first pair
    takeValue(s, i, key, w, audit, auditRecord);
  }
}

// "KEY=value ; KEY=value", each value up to the next " ; " (sudo).
bool parseSemicolonPairs(std::string_view msg, FieldWriter& w) {
  if (msg.find(" ; ") == std::string_view::npos) return false;
  const size_t before = w.Size();
  size_t start = 0;
  while (start <= msg.size()) {
    size_t end = msg.find(" ; ", start);
    std::string_view part = msg.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      size_t k = eq;
      while (k > 0 && isKeyChar(part[k - 1])) --k;
      if (k < eq) w.Add(part.substr(k, eq - k), part.substr(eq + 1), true);
    }
    if (end == std::string_view::npos) break;
    start = end + 3;
  }
  return w.Size() > before;
}

// "a12" or "a12[3]": the argument number (false for other keys, and for
// numbers beyond any argument list). `whole`: the key is "a" and the number.
bool argumentNumber(std::string_view key, size_t& n, bool& whole) {
  if (key.size() < 2 || key[0] != 'a' || key[1] < '0' || key[1] > '9') return false;
  size_t digits = 1;
  n = 0;
  while (digits < key.size() && key[digits] >= '0' && key[digits] <= '9') {
    if (n <= 4096) n = n * 10 + size_t(key[digits] - '0');
    ++digits;
  }
  if (n > 4096) return false;
  // Exactly "aN" as the number is written (no leading zero).
  whole = digits == key.size() && (key[1] != '0' || digits == 2);
  // Keys such as "a1x" still count for the number of arguments, with no text.
  if (digits < key.size() && key[digits] != '[') n |= kNoText;
  return true;
}

// EXECVE: pieces of long arguments joined, and the whole command line.
void finishExecve(FieldWriter& w) {
  struct Scratch {
    std::vector<std::string> args;
    std::vector<uint8_t> whole;  // an "aN" field is among the record's fields
    std::string line;
  };
  thread_local Scratch s;
  size_t count = 0;
  const size_t fields = w.Size();
  for (size_t i = 0; i < fields; ++i) {
    const KeyValue& kv = w.At(i);
    size_t n = 0;
    bool whole = false;
    if (!argumentNumber(kv.Key, n, whole)) continue;
    const bool text = (n & kNoText) == 0;
    n &= ~kNoText;
    if (count <= n) {
      if (s.args.size() <= n) s.args.resize(n + 1), s.whole.resize(n + 1);
      for (size_t k = count; k <= n; ++k) s.args[k].clear(), s.whole[k] = 0;
      count = n + 1;
    }
    if (text) s.args[n] += kv.Value;
    if (whole) s.whole[n] = 1;
  }
  if (count == 0) return;
  s.line.clear();
  char key[16] = "a";
  for (size_t n = 0; n < count; ++n) {
    if (n) s.line += ' ';
    s.line += s.args[n];
    if (!s.whole[n] && !s.args[n].empty()) {
      const auto [end, ec] = std::to_chars(key + 1, key + sizeof key, n);
      (void)ec;
      w.Add(std::string_view(key, size_t(end - key)), s.args[n], false);
    }
  }
  w.Add("CommandLine", s.line, false);
}

void parseAuditRecord(std::string_view rec, FieldWriter& w) {
  AuditState audit;
  audit.execve = rec.rfind("type=EXECVE ", 0) == 0;
  const size_t gs = rec.find('\x1d');
  parsePairs(rec.substr(0, gs), w, audit, true);
  if (gs != std::string_view::npos) parsePairs(rec.substr(gs + 1), w, audit, true);
  if (audit.execve) finishExecve(w);
  if (rec.rfind("type=SYSCALL ", 0) == 0 && gs == std::string_view::npos) {
    std::string_view arch, number;
    for (size_t i = 0; i < w.Size(); ++i) {
      if (w.At(i).Key == "arch") arch = w.At(i).Value;
      if (w.At(i).Key == "syscall") number = w.At(i).Value;
    }
    if (arch == "c000003e") {
      if (const char* name = syscallName(number)) w.Add("SYSCALL", name, false);
    }
  }
}

bool isMonth(std::string_view s) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (s.size() < 3) return false;
  for (size_t i = 0; i < kMonths.size(); i += 3) {
    if (s.substr(0, 3) == kMonths.substr(i, 3)) return true;
  }
  return false;
}

struct SyslogHeader {
  std::string_view host, program, pid, message;
};

// "Mmm dd hh:mm:ss host prog[pid]: message" or the same with an RFC 3339
// time stamp.
bool parseSyslogHeader(std::string_view line, SyslogHeader& h) {
  size_t at;
  if (isMonth(line) && line.size() > 16 && line[3] == ' ' && line[15] == ' ') {
    at = 16;
  } else if (line.size() > 20 && line[4] == '-' && line[10] == 'T') {
    at = line.find(' ');
    if (at == std::string_view::npos) return false;
    ++at;
  } else {
    return false;
  }
  size_t hostEnd = line.find(' ', at);
  if (hostEnd == std::string_view::npos) return false;
  h.host = line.substr(at, hostEnd - at);
  size_t colon = line.find(": ", hostEnd + 1);
  if (colon == std::string_view::npos) return false;
  std::string_view tag = line.substr(hostEnd + 1, colon - hostEnd - 1);
  if (tag.find(' ') != std::string_view::npos) return false;
  size_t bracket = tag.find('[');
  if (bracket != std::string_view::npos && tag.back() == ']') {
    h.pid = tag.substr(bracket + 1, tag.size() - bracket - 2);
    tag = tag.substr(0, bracket);
  }
  h.program = tag;
  h.message = line.substr(colon + 2);
  return true;
}

}  // namespace

bool LogLineFields(std::string_view line, std::vector<KeyValue>& out, const FieldFilter* keep) {
  FieldWriter w(out, keep);
  if (line.rfind("type=", 0) == 0) {
    parseAuditRecord(line, w);
    return line.find("audit(") != std::string_view::npos;
  }
  if (line.rfind("node=", 0) == 0) {
    // Records of several hosts: "node=<name> type=...".
    const size_t type = line.find(" type=");
    if (type != std::string_view::npos && line.substr(0, type).find(' ') == std::string_view::npos) {
      w.Add("node", line.substr(5, type - 5), true);
      parseAuditRecord(line.substr(type + 1), w);
      return line.find("audit(", type) != std::string_view::npos;
    }
  }
  if (line.find('=') == std::string_view::npos) return false;
  SyslogHeader h;
  if (!parseSyslogHeader(line, h)) return false;
  std::string_view msg = h.message;
  // audisp and the kernel put audit records behind a syslog header.
  const size_t type = msg.find("type=");
  const bool audit = type != std::string_view::npos && msg.find("audit(", type) != std::string_view::npos &&
                     msg.substr(0, type).find('=') == std::string_view::npos;
  w.Add("hostname", h.host, true);
  if (!h.program.empty()) w.Add("program", h.program, true);
  if (!h.pid.empty()) w.Add("pid", h.pid, true);
  const size_t header = w.Size();
  if (audit) {
    parseAuditRecord(msg.substr(type), w);
  } else if (!parseSemicolonPairs(msg, w)) {
    parsePairs(msg, w, AuditState{}, false);
  }
  if (w.Size() == header) w.Truncate(0);  // no pair in the message: a plain line
  return audit;
}

FieldFilter::FieldFilter(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name.empty() || Keeps(name)) continue;
    first_[bucket(name)] |= uint64_t(1) << (static_cast<unsigned char>(name[0]) & 63);
    names_[bucket(name)].push_back(name);
  }
}

bool FieldFilter::Keeps(std::string_view name) const {
  if (name.empty()) return false;
  const size_t b = bucket(name);
  if (!(first_[b] >> (static_cast<unsigned char>(name[0]) & 63) & 1)) return false;
  for (const std::string& n : names_[b]) {
    if (n.size() == name.size() && n.back() == name.back() && n == name) return true;
  }
  return false;
}

FieldFilter AuditFieldsRead(const Engine& engine) {
  // What parsing and the audit join read besides the rules.
  std::vector<std::string> names = {"type",    "node", "hostname", "arch",     "syscall", "SYSCALL", "exe",
                                    "pid",     "UID",  "uid",      "auid",     "ppid",    "success", "cwd",
                                    "name",    "nametype",         "saddr",    "proctitle"};
  std::vector<const Node*> stack;
  for (const std::unique_ptr<Matcher>& m : engine.Matchers()) {
    if (m->rule && m->rule->Fields) names.insert(names.end(), m->rule->Fields->begin(), m->rule->Fields->end());
    stack.assign(1, m->root.get());
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      if (n == nullptr) continue;
      if (!n->key.empty()) names.push_back(n->key);
      for (const NodePtr& c : n->children) stack.push_back(c.get());
    }
  }
  return FieldFilter(names);
}

bool LogLineFieldsAllInRaw(std::string_view line) { return line.find("type=") == std::string_view::npos; }

void SetLogLine(Event& e, std::string_view line, const FieldFilter* keep) {
  e.Raw.assign(line);
  if (LogLineFields(line, e.Data, keep)) {
    if (e.Audit != "record") e.Audit = "record";
  } else {
    e.Audit.clear();
  }
}

}  // namespace zorva::sigma
