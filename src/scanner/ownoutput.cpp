#include "scanner/ownoutput.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

namespace zorva::scanner {
namespace {

constexpr std::string_view kLevels = "(Debug|Info|Notice|Alert|Warning|Error)";
constexpr std::string_view kHeader = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z .{1,300} ZORVA: ";

const re2::RE2& textLine() {
  static const re2::RE2 re(std::string(kHeader) + std::string(kLevels) + ": MODULE: [A-Za-z]{2,20} MESSAGE: .*");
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

bool lineHasShape(std::string_view text, size_t pos, OutputShape shape, size_t& next) {
  return LineShape(lineAt(text, pos, next)) == shape;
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
  // Every line up to the bound.
  size_t pos = 0;
  for (size_t n = 0; pos < content.size() && n < kOwnOutputFullLines; ++n, pos = next) {
    if (!lineHasShape(content, pos, shape, next)) return false;
  }
  if (pos >= content.size()) return true;
  // A sample spread evenly over the rest.
  const size_t rest = content.size() - pos;
  for (size_t i = 0; i < kOwnOutputSampleLines; ++i) {
    const size_t start = lineStartFrom(content, pos + rest * i / kOwnOutputSampleLines);
    if (start >= content.size()) break;
    if (!lineHasShape(content, start, shape, next)) return false;
  }
  // And the last lines, where something appended would sit.
  for (size_t p = tailStart(content, pos, kOwnOutputTailLines); p < content.size(); p = next) {
    if (!lineHasShape(content, p, shape, next)) return false;
  }
  return true;
}

}  // namespace zorva::scanner
