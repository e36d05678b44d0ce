#include "scanner/ownoutput.h"

#include "log/banner.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

namespace zorva::scanner {
namespace {

constexpr std::string_view kLevels = "(Debug|Info|Notice|Alert|Warning|Error)";
constexpr std::string_view kHeader = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z .{1,300} (?:MAVO|ZORVA): ";

const re2::RE2& textLine() {
  static const re2::RE2 re(std::string(kHeader) + std::string(kLevels) + ":? MODULE: [A-Za-z]{2,20} MESSAGE: .*");
  return re;
}

const re2::RE2& keyValueLine() {
  static const re2::RE2 re(std::string(kHeader) + std::string(kLevels) + ": MODULE='[A-Za-z]{2,20}' MESSAGE='.*'");
  return re;
}

const re2::RE2& csvLine() {
  static const re2::RE2 re("([0-9a-f]{32})?,[^,]*,-?[0-9]{1,10}");
  return re;
}

const re2::RE2& levelWord() {
  static const re2::RE2 re{std::string(kLevels)};
  return re;
}

bool printable(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char ch) { return ch >= 0x20 && ch <= 0x7E; });
}

// The JSON line: one compact object carrying the members every event of the
// scanner has, "scanner" being ZORVA.
bool jsonLine(std::string_view line) {
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return false;
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto text = [&j](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* scanner = text("scanner");
  const std::string* level = text("level");
  return scanner && *scanner == "ZORVA" && level && re2::RE2::FullMatch(*level, levelWord()) && text("timestamp") &&
         text("module") && text("message");
}

// The line that starts at `pos`; `next` gets the start of the following one.
std::string_view lineAt(std::string_view text, size_t pos, size_t& next) {
  const size_t end = text.find('\n', pos);
  next = end == std::string_view::npos ? text.size() : end + 1;
  return text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
}

// The start of the first line that begins at or after `off` (text.size() when none).
size_t lineStartFrom(std::string_view text, size_t off) {
  if (off == 0 || text[off - 1] == '\n') return off;
  const size_t nl = text.find('\n', off);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

// The start of the last `count` lines, but not before `floor`.
size_t tailStart(std::string_view text, size_t floor, size_t count) {
  size_t pos = text.size();
  if (pos > floor && text[pos - 1] == '\n') --pos;
  while (pos > floor && count > 0) {
    const size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string_view::npos || nl < floor) return floor;
    pos = nl;
    --count;
  }
  return count == 0 ? pos + 1 : floor;
}

// True when `ok` holds for every line up to `kOwnOutputFullLines`, then for
// a sample spread evenly over the rest and for the last lines.
template <class Pred>
bool everyLine(std::string_view content, Pred ok) {
  size_t next = 0;
  size_t pos = 0;
  for (size_t n = 0; pos < content.size() && n < kOwnOutputFullLines; ++n, pos = next) {
    if (!ok(lineAt(content, pos, next))) return false;
  }
  if (pos >= content.size()) return true;
  const size_t rest = content.size() - pos;
  for (size_t i = 0; i < kOwnOutputSampleLines; ++i) {
    const size_t start = lineStartFrom(content, pos + rest * i / kOwnOutputSampleLines);
    if (start >= content.size()) break;
    if (!ok(lineAt(content, start, next))) return false;
  }
  // The last lines, where something appended would sit.
  for (size_t p = tailStart(content, pos, kOwnOutputTailLines); p < content.size(); p = next) {
    if (!ok(lineAt(content, p, next))) return false;
  }
  return true;
}

// ---- console transcripts ----

constexpr std::string_view kDescriptionLine = "   Fast IOC, YARA and Sigma Scanner";
// Lines of the banner looked at for its description line.
constexpr size_t kBannerHeadLines = 16;

// `line` without colour sequences and a trailing carriage return (output
// captured from a terminal).
std::string plainConsole(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) ++j;
      if (j < line.size() && (line[j] == 'm' || line[j] == 'K')) {
        i = j;
        continue;
      }
    }
    out += line[i];
  }
  return out;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool bannerLine(std::string_view line) {
  for (std::string_view art : log::BannerArt()) {
    if (line == art) return true;
  }
  if (line.size() == log::kBannerWidth && trimRight(line).empty()) return true;
  static const re2::RE2 re(
      "   (?:Fast IOC, YARA and Sigma Scanner|ZORVA Version: [A-Za-z0-9.+~_-]*|"
      "Core Signature Revision: [0-9A-Za-z]*|Sigma Signature Revision: [0-9A-Za-z]*|"
      "Build: [0-9A-Za-z]* *\\([0-9: -]*\\)|Toolchain: *[A-Za-z0-9 .+()_-]*) *");
  return re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), re);
}

// A separator bar: a title of words padded to the banner width.
bool separatorLine(std::string_view line) {
  static const re2::RE2 re("[A-Z][A-Za-z ]*");
  return line.size() == log::kBannerWidth && re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), re);
}

// An event ("<Level> <Module> <text>"), a field the console puts on a line
// of its own, or one of the lines a run prints outside events.
bool consoleEventLine(std::string_view line) {
  static const re2::RE2 re(
      "(?:(?:Debug|Info|Notice|Alert|Warning|Error) [A-Z][A-Za-z]{1,19}(?: .*)?|"
      "(?:FILE:|MD5:|SHA1:|SHA256:|SIZE:|CREATED:|EVENT_MESSAGE:|EVENT_LEVEL:|FIELDS:|REASON_).*|"
      "(?:Log|CSV) file written: .*|Cannot initialize (?:log|csv) file .*)");
  return re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), re);
}

bool consoleLine(std::string_view raw) {
  const std::string line = plainConsole(raw);
  if (line.empty()) return true;
  if (!printable(line)) return false;
  return consoleEventLine(line) || separatorLine(line) || bannerLine(line);
}

// The run's host and start time, from the lines that name them.
void transcriptFacts(std::string_view content, TranscriptFacts& facts) {
  static const re2::RE2 host("Info Init Run on system: (\\S+)");
  static const re2::RE2 started("Notice Result Zorva scan started .*");
  static const re2::RE2 time("TIME: (\\S+)");
  static const re2::RE2 hostField("HOSTNAME: (\\S+)");
  size_t next = 0;
  size_t n = 0;
  for (size_t pos = 0; pos < content.size() && n < kOwnOutputFullLines; ++n, pos = next) {
    const std::string line = plainConsole(lineAt(content, pos, next));
    if (facts.host.empty()) re2::RE2::FullMatch(line, host, &facts.host);
    if (re2::RE2::FullMatch(line, started)) {
      re2::RE2::PartialMatch(line, time, &facts.time);
      if (facts.host.empty()) re2::RE2::PartialMatch(line, hostField, &facts.host);
      return;
    }
  }
}

}  // namespace

OutputShape LineShape(std::string_view line) {
  if (line.empty() || !printable(line)) return OutputShape::None;
  const re2::StringPiece piece(line.data(), line.size());
  if (line.front() == '{') return jsonLine(line) ? OutputShape::JSON : OutputShape::None;
  if (re2::RE2::FullMatch(piece, textLine())) return OutputShape::Text;
  if (re2::RE2::FullMatch(piece, keyValueLine())) return OutputShape::KeyValue;
  // A path holds no PHP tag in practice, and a CSV line quotes no evidence.
  if (re2::RE2::FullMatch(piece, csvLine()) && line.find("<?") == std::string_view::npos) return OutputShape::CSV;
  return OutputShape::None;
}

bool StartsExecutable(std::string_view content) {
  auto startsWith = [content](std::string_view magic) { return content.substr(0, magic.size()) == magic; };
  if (startsWith("#!") || startsWith("\x7F" "ELF") || startsWith("MZ")) return true;
  if (!startsWith("<?")) return false;
  // Any PHP open tag: "<?php", "<?=" and the short "<?" followed by a blank.
  const std::string_view after = content.substr(2);
  return after.empty() || after.front() == '=' || after.front() == ' ' || after.front() == '\n' ||
         after.front() == '\t' || after.front() == '\r' ||
         (after.size() >= 3 && (after[0] | 0x20) == 'p' && (after[1] | 0x20) == 'h' && (after[2] | 0x20) == 'p');
}

bool CheckOwnOutput(std::string_view content) {
  if (content.empty() || StartsExecutable(content)) return false;
  size_t next = 0;
  const OutputShape shape = LineShape(lineAt(content, 0, next));
  if (shape == OutputShape::None) return false;
  return everyLine(content, [shape](std::string_view line) { return LineShape(line) == shape; });
}

bool StartsLikeTranscript(std::string_view content) {
  size_t next = 0;
  size_t pos = 0;
  for (size_t n = 0; pos < content.size() && n < kBannerHeadLines; ++n, pos = next) {
    if (trimRight(plainConsole(lineAt(content, pos, next))) == kDescriptionLine) return true;
  }
  return false;
}

bool CheckTranscript(std::string_view content, TranscriptFacts* facts) {
  if (content.empty() || StartsExecutable(content) || !StartsLikeTranscript(content)) return false;
  if (!everyLine(content, consoleLine)) return false;
  if (facts != nullptr) transcriptFacts(content, *facts);
  return true;
}

log::Event TranscriptEvent(log::Module module, const std::string& path, const TranscriptFacts& facts) {
  log::Event ev = log::MakeEvent(log::Level::Info, module, "File is a ZORVA console transcript");
  ev["file"] = path;
  if (!facts.host.empty()) ev["scan_host"] = facts.host;
  if (!facts.time.empty()) ev["scan_time"] = facts.time;
  return ev;
}

bool ScriptExtension(std::string_view ext) {
  static constexpr std::string_view kScripts[] = {".php",  ".php3", ".php4", ".php5", ".php7", ".phtml",
                                                  ".phar", ".inc",  ".jsp",  ".jspx", ".asp",  ".aspx",
                                                  ".cgi",  ".pl",   ".py",   ".sh",   ".rb"};
  std::string lower(ext);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return std::find(std::begin(kScripts), std::end(kScripts), lower) != std::end(kScripts);
}

}  // namespace zorva::scanner
