/*
 * Renders one time-line record as bodyfile, CSV or JSON-line text. `escapeText` is the single
 * escaping routine: `TimelineText` uses it without bar escaping, while the bodyfile also escapes
 * "|". `rawName` builds the unescaped name field. `timeRows` decides which times become rows in
 * the CSV and JSON forms, and `rowTexts` escapes the fields those rows share once per record.
 * `FormatTimelineRecord` picks the form, and `TimelineFileHeader` supplies what goes before the
 * first record.
 */
#include "log/timeline.h"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace zorva::log {

namespace {

// Byte 0x1B becomes "\x1b": two lower-case hex digits.
void appendHexByte(std::string& out, unsigned char c) { out += fmt::format("\\x{:02x}", c); }

// TimelineText with "|" escaped as well when `bar` is set.
std::string escapeText(std::string_view s, bool bar) {
  std::string out;
  out.reserve(s.size());
  // `i` is advanced inside the body, by the decoded length or by one byte.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up begin a multibyte sequence. A length of 0 from `DecodeRune` is treated as
    // undecodable.
    if (c >= 0x80) {
      uint32_t rune = 0;
      const size_t n = text::DecodeRune(s, i, rune);
      // Valid characters stay; C1 controls and broken sequences do not.
      if (n > 0 && rune >= 0xA0) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        // An undecodable lead byte is escaped alone, so the bytes after it are examined again from
        // the start.
        const size_t bad = n > 0 ? n : 1;
        for (size_t k = 0; k < bad; ++k) appendHexByte(out, static_cast<unsigned char>(s[i + k]));
        i += bad;
      }
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bell 0x07 gives "\x07" and DEL gives "\x7f"; "|" gives "\x7c" only when `bar` is set.
        if (c < 0x20 || c == 0x7F || (bar && c == '|')) {
          appendHexByte(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out;
}

std::string joinRules(const std::vector<std::string>& rules) {
  std::string out;
  for (const auto& r : rules) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

// The raw name field (escaped by the caller).
std::string rawName(const TimelineRecord& r) {
  // Built unescaped so that the caller escapes it once. Path /tmp/x, level Alert, score 80 and
  // rules a, b give "/tmp/x -- Alert 80 a; b".
  std::string name = r.path;
  name += " -- ";
  name += r.level;
  if (r.score) {
    name += ' ';
    name += std::to_string(*r.score);
  }
  if (!r.rules.empty()) {
    name += ' ';
    name += joinRules(r.rules);
  }
  if (!r.entry.empty()) {
    name += " -- ";
    // The limit counts bytes, not characters.
    name += std::string_view(r.entry).substr(0, kTimelineEntryMax);
  }
  return name;
}

// Seconds since the epoch become a system-clock time point for `TimestampUTC`.
std::string utcTime(int64_t seconds) {
  return text::TimestampUTC(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// One time of a record: its kind letter and what it means.
struct TimeRow {
  // The kind letter fills the "kind" column; `desc` fills "timestamp_desc".
  const char* kind;
  const char* desc;
  int64_t time;
};

std::vector<TimeRow> timeRows(const TimelineRecord& r) {
  // An entry gives one "log" row carrying its own time.
  if (r.IsEntry()) return {{"log", "Log Entry Time", *r.entryTime}};
  std::vector<TimeRow> rows;
  // This order fixes the row order M, A, C, B. Times of 0 are dropped, so a file with no known
  // time gives no CSV or JSON rows.
  const TimeRow all[] = {{"M", "Modification Time", r.mtime},
                         {"A", "Access Time", r.atime},
                         {"C", "Change Time", r.ctime},
                         {"B", "Birth Time", r.crtime}};
  for (const TimeRow& t : all)
    if (t.time != 0) rows.push_back(t);
  return rows;
}

// The field is quoted only when it holds a comma or double quote, and inner quotes are doubled:
// a"b becomes "a""b". Line feeds cannot occur, since the text is escaped first.
std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The escaped text fields every row of a record shares.
struct RowTexts {
  std::string host, path, level, score, rules, entry;
  std::vector<std::string> ruleList;
};

RowTexts rowTexts(const TimelineRecord& r) {
  // Each rule is escaped before joining, so the "; " separators themselves stay unescaped. The
  // score is empty when there is none.
  RowTexts t{TimelineText(r.host), TimelineText(r.path), TimelineText(r.level),
             r.score ? std::to_string(*r.score) : std::string(), "", TimelineText(r.entry), {}};
  for (const auto& rule : r.rules) t.ruleList.push_back(TimelineText(rule));
  t.rules = joinRules(t.ruleList);
  return t;
}

}  // namespace

Result<TimelineFormat> ParseTimelineFormat(std::string_view name) {
  // Lower-casing lets "CSV" match; the error names the input as given.
  const std::string n = text::ToLower(name);
  if (n == "bodyfile") return TimelineFormat::Bodyfile;
  if (n == "csv") return TimelineFormat::CSV;
  if (n == "jsonl") return TimelineFormat::JSONL;
  return Status::Error(fmt::format("invalid time line format \"{}\" (valid: bodyfile, csv, jsonl)", name));
}

std::string TimelineFormatName(TimelineFormat f) {
  switch (f) {
    case TimelineFormat::CSV: return "csv";
    case TimelineFormat::JSONL: return "jsonl";
    // Bodyfile, and any value outside the enumerators, falls through to "bodyfile".
    case TimelineFormat::Bodyfile: break;
  }
  return "bodyfile";
}

std::string TimelineText(std::string_view s) { return escapeText(s, false); }

std::string ModeString(uint32_t mode) {
  char type = '-';
  // Only the `S_IFMT` type bits pick the letter; any other type keeps "-".
  switch (mode & S_IFMT) {
    case S_IFREG: type = 'r'; break;
    case S_IFDIR: type = 'd'; break;
    case S_IFLNK: type = 'l'; break;
    case S_IFCHR: type = 'c'; break;
    case S_IFBLK: type = 'b'; break;
    case S_IFIFO: type = 'p'; break;
    case S_IFSOCK: type = 's'; break;
    default: break;
  }
  // The type letter, a slash, then the letter again: "r/r" for a regular file.
  std::string out = {type, '/', type};
  static constexpr const char* kLetters = "rwxrwxrwx";
  // The mask 0400 >> i walks from owner read down to other execute. Mode 0100755 gives
  // "r/rrwxr-xr-x".
  for (int i = 0; i < 9; ++i) out.push_back((mode & (0400u >> i)) ? kLetters[i] : '-');
  // Positions 5, 8 and 11 are the owner, group and other execute letters after the three-character
  // prefix. A set execute bit gives the lower-case letter; a cleared one gives the upper-case one.
  // Mode 04644 gives "S" at position 5.
  auto special = [&](size_t pos, uint32_t bit, char set, char unset) {
    if (mode & bit) out[pos] = out[pos] == '-' ? unset : set;
  };
  special(5, S_ISUID, 's', 'S');
  special(8, S_ISGID, 's', 'S');
  special(11, S_ISVTX, 't', 'T');
  return out;
}

std::string TimelineName(const TimelineRecord& r) { return TimelineText(rawName(r)); }

std::string BodyfileLine(const TimelineRecord& r) {
  // "|" is escaped here because it separates bodyfile fields.
  const std::string name = escapeText(rawName(r), true);
  if (r.IsEntry()) {
    const int64_t t = *r.entryTime;
    // The mode string of 0 is "-/----------", and the entry time fills atime, mtime, ctime and
    // crtime.
    return fmt::format("0|{}|0|{}|0|0|0|{}|{}|{}|{}\n", name, ModeString(0), t, t, t, t);
  }
  // A file with no digest writes "0" in the MD5 field.
  const std::string md5 = r.md5.empty() ? "0" : escapeText(r.md5, true);
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}\n", md5, name, r.inode, ModeString(r.mode), r.uid, r.gid,
                     r.size, r.atime, r.mtime, r.ctime, r.crtime);
}

std::string TimelineCSVHeader() { return "time,kind,host,path,level,score,rules,entry\n"; }

std::string TimelineCSVRows(const TimelineRecord& r) {
  const RowTexts t = rowTexts(r);
  std::string out;
  for (const TimeRow& row : timeRows(r)) {
    // The score is written without `csvField`; it holds only digits and a possible minus sign.
    out += fmt::format("{},{},{},{},{},{},{},{}\n", utcTime(row.time), row.kind, csvField(t.host),
                       csvField(t.path), csvField(t.level), t.score, csvField(t.rules), csvField(t.entry));
  }
  return out;
}

std::string TimelineJSONLines(const TimelineRecord& r) {
  const RowTexts t = rowTexts(r);
  // Computed once and reused for every row of the record.
  const std::string message = TimelineName(r);
  std::string out;
  for (const TimeRow& row : timeRows(r)) {
    nlohmann::ordered_json j;
    j["time"] = utcTime(row.time);
    j["kind"] = row.kind;
    j["host"] = t.host;
    j["path"] = t.path;
    j["level"] = t.level;
    // A record without a score gets JSON null rather than a missing member.
    j["score"] = r.score ? nlohmann::ordered_json(*r.score) : nlohmann::ordered_json(nullptr);
    j["rules"] = t.ruleList;
    j["entry"] = t.entry;
    j["datetime"] = utcTime(row.time);
    j["timestamp"] = row.time;
    j["timestamp_desc"] = row.desc;
    j["message"] = message;
    // The texts are valid UTF-8 once escaped; the handler is a second guard.
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

std::string FormatTimelineRecord(TimelineFormat format, const TimelineRecord& r) {
  switch (format) {
    case TimelineFormat::CSV: return TimelineCSVRows(r);
    case TimelineFormat::JSONL: return TimelineJSONLines(r);
    case TimelineFormat::Bodyfile: break;
  }
  return BodyfileLine(r);
}

std::string TimelineFileHeader(TimelineFormat format) {
  // Only CSV has a header; the bodyfile and JSON-line forms start directly with records.
  return format == TimelineFormat::CSV ? TimelineCSVHeader() : std::string();
}

}  // namespace zorva::log
