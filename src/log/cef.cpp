/*
 * Turns a scanner log line of the form "... MODULE: <name> MESSAGE: <text> KEY: value ..." into
 * one CEF record. transformCEF takes the message as the event name and the KEY: value pairs as the
 * extension. applyCEF maps the pairs in three passes: fixed renames from kCEFKeys, then the cn/cs
 * custom slots, then any leftover key in lower case. The regular expressions are compiled once, in
 * function-local statics.
 */
#include "log/cef.h"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <zlib.h>

#include "common/text.h"

namespace zorva::log {

namespace {

// Text-line key -> CEF extension key.
const std::vector<std::pair<std::string, std::string>> kCEFKeys = {
    {"MODULE", "sproc"},
    {"FILE", "filePath"},
    {"MD5", "fileHash"},
    {"SHA1", "fileId"},
    {"OWNER", "duser"},
    {"SIZE", "fsize"},
    {"TYPE", "fType"},
    {"CREATED", "fileCreateTime"},
    {"MODIFIED", "fileModificationTime"},
    {"REASON_1", "destinationServiceName"},
    {"Trigger", "act"},
    {"Value", "reason"},
    {"EXE", "dproc"},
    {"DATE", "start"},
    {"TIME", "start"},
    {"APPPATH", "filePath"},
    {"ERROR", "outcome"},
    {"FAULT_IN_MODULE", "request"},
    {"KEYWORD", "act"},
    {"STRING", "reason"},
    {"COMMAND", "dproc"},
    {"START", "start"},
    {"USER", "duser"},
    {"LOGONTYPE", "requestMethod"},
    {"DESC", "requestClientApplication"},
    {"ARCHIVE", "fname"},
    {"REASON", "destinationServiceName"},
    {"STREAMS", "destinationServiceName"},
    {"PID", "dpid"},
    {"PATH", "oldFilePath"},
    {"NAME", "destinationServiceName"},
    {"PACKER", "destinationServiceName"},
    {"DESCRIPTION", "reason"},
    {"SHARE_NAME", "destinationServiceName"},
    {"IMAGE_PATH", "dproc"},
    {"SERVICE_NAME", "destinationServiceName"},
    {"REG_KEY", "oldFilePath"},
    {"START_TYPE", "fType"},
    {"RULE", "reason"},
    {"LIP", "src"},
    {"RIP", "dst"},
    {"RPORT", "dpt"},
    {"IP", "src"},
    {"LPORT", "spt"},
    {"LINE", "reason"},
    {"ENTRY", "reason"},
    {"PATTERN", "act"},
    {"HIVE", "filePath"},
    {"PORT", "spt"},
    {"LOCATION", "filePath"},
    {"COMPANY", "deviceExternalID"},
    {"HOSTNAME", "sourceHostName"},
};

// Key -> n of cn<n> / cs<n>.
const std::vector<std::pair<std::string, int>> kCEFNumbers = {{"SCORE", 1}, {"ALARMS", 2}, {"WARNINGS", 3}, {"NOTICES", 4}};
// Several keys share a slot number; RUNLEVEL, PERMS, EXTRAS and STRINGS all map to cs2.
const std::vector<std::pair<std::string, int>> kCEFStrings = {{"RUNLEVEL", 2}, {"FIRSTBYTES", 3}, {"KEY", 4},
                                                              {"PERMS", 2},    {"EXTRAS", 2},     {"STRINGS", 2},
                                                              {"DOMAIN", 3},   {"TLD", 3},        {"SHA256", 3}};

struct Patterns {
  RE2 reHead{R"(^(.*?MODULE:\s[^\s]+\sMESSAGE:\s))"};
  // The message group is lazy, so it ends at the first " KEY: " made of upper-case letters, digits
  // or '_'. Everything from there to the end forms the pairs group, leading space included.
  RE2 reMess{R"(MODULE: ([A-Za-z\s]+) MESSAGE: (.*?)( [A-Z_0-9]+:\s.*)$)"};
  RE2 reCef{R"(([\w]+):\s)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skipping past the inserted text keeps a replacement that contains `from` from being matched
    // again, which would loop forever.
    pos += to.size();
  }
}

std::string escapeChars(std::string_view s, char special) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == special) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// One "( KEY: )([^\s]+)" pattern per row of a custom table, compiled once.
struct CustomRow {
  std::string key;
  int n;
  std::unique_ptr<RE2> re;
};

std::vector<CustomRow> compileCustom(const std::vector<std::pair<std::string, int>>& table) {
  std::vector<CustomRow> rows;
  for (const auto& [key, n] : table) {
    rows.push_back({key, n, std::make_unique<RE2>(fmt::format("( {}: )([^\\s]+)", key))});
  }
  return rows;
}

// Custom-number and custom-string keys: the first word of the value moves
// into c?<n>=, labelled with the key.
void applyCustom(std::string& s, const std::vector<CustomRow>& rows, const char* prefix) {
  for (const auto& row : rows) {
    re2::StringPiece keyPart, word;
    // Only the first " KEY: word" is read, but replaceAll then rewrites every identical occurrence
    // of it.
    if (!RE2::PartialMatch(s, *row.re, &keyPart, &word)) continue;
    // The matched text runs from the key to the end of the word.
    std::string matched(keyPart.data(), static_cast<size_t>(word.data() + word.size() - keyPart.data()));
    // E.g. " SCORE: 75" becomes " cn1Label=SCORE cn1=75".
    replaceAll(s, matched, fmt::format(" {0}{1}Label={2} {0}{1}={3}", prefix, row.n, row.key, word.as_string()));
  }
}

}  // namespace

std::string escapeCEF(std::string_view s) { return escapeChars(s, '='); }

std::string escapeCEFHeader(std::string_view s) { return escapeChars(s, '|'); }

std::string getUID(std::string_view s) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // CRC-32 of the text in lower-case hex without leading zeros, so the same event name always
  // gives the same id.
  crc = crc32(crc, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  return fmt::format("{:x}", static_cast<uint32_t>(crc));
}

int cefSeverity(int priority) {
  // The low three bits of a syslog priority are its severity, so priority 12 gives 4 and then 8.
  // Remainders 0 and 2, and a negative remainder, give 0.
  switch (priority % 8) {
    case 1: return 10;  // alert
    case 3: return 5;   // error
    case 4: return 8;   // warning
    case 5: return 4;   // notice
    case 6: return 3;   // info
    case 7: return 1;   // debug
    default: return 0;
  }
}

std::string applyCEF(const std::string& pairs) {
  std::string s = pairs;
  // Each " KEY: " becomes " cefKey="; DATE and TIME both map to start. The leading space keeps "
  // NAME: " from matching inside " SHARE_NAME: ".
  for (const auto& [key, cefKey] : kCEFKeys) replaceAll(s, fmt::format(" {}: ", key), fmt::format(" {}=", cefKey));
  static const std::vector<CustomRow> numbers = compileCustom(kCEFNumbers);
  static const std::vector<CustomRow> strings = compileCustom(kCEFStrings);
  applyCustom(s, numbers, "cn");
  applyCustom(s, strings, "cs");
  // Every key left over becomes its lower-case name, so that no "KEY: "
  // remains inside the value before it.
  std::vector<std::string> words;
  re2::StringPiece input(s);
  std::string word;
  while (RE2::FindAndConsume(&input, patterns().reCef, &word)) words.push_back(word);
  // Only " word: " with its leading space is rewritten; e.g. " FOO: bar" becomes " foo=bar".
  for (const auto& w : words) replaceAll(s, fmt::format(" {}: ", w), fmt::format(" {}=", text::ToLower(w)));
  return text::TrimSpace(s);
}

std::string transformCEF(const std::string& text, int priority) {
  const Patterns& p = patterns();
  std::string rest = text;
  // rest keeps what follows the head, or the whole text when no head matches; it becomes the msg
  // field.
  RE2::Replace(&rest, p.reHead, "");

  std::string name, extension;
  re2::StringPiece module, message, pairs;
  // Matching runs on the full text; e.g. "MODULE: Filescan MESSAGE: Found FILE: /x SCORE: 75"
  // gives the name "Found" and the extension "filePath=/x cn1Label=SCORE cn1=75".
  if (RE2::PartialMatch(text, p.reMess, &module, &message, &pairs)) {
    name = escapeCEFHeader(message);
    // The pairs are escaped for '=' before the keys are rewritten, so only the '=' that applyCEF
    // inserts stay unescaped.
    std::string ext = applyCEF(escapeCEF(pairs));
    if (!ext.empty()) extension = ext + " ";
  } else {
    name = text::TrimSpace(escapeCEFHeader(rest));
  }
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}msg={}", "CEF:0", "Qelmarix", "MAVO ZORVA", "1", getUID(name), name,
                     cefSeverity(priority), extension, escapeCEF(rest));
}

}  // namespace zorva::log
