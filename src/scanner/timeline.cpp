/*
 * Turns scanner finding events into time-line records and writes them, while every event still
 * goes on to the next sink. TimelineSink passes each event or record to TimelineRecordOf. That
 * function keeps only Notice, Warning and Alert findings of five modules and picks a builder by
 * module: file findings take statx facts through the settings' stat function, log and journal
 * entries take a time read from the journal cursor or from the line, and autostart entries take
 * the facts of their location. All builders start from baseRecord for host, level, score and
 * rules, and privacy mode masks the texts last. The time parsers try ISO, syslog, web and audit
 * stamps, in that order, on the first 256 bytes of a line.
 */
#include "scanner/timeline.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "log/format.h"

namespace zorva::scanner {

namespace {

using log::Event;
using log::Level;
using log::Module;

// The leading part of a line searched for a time stamp inside it.
constexpr size_t kTimeSearch = 256;

// Wraps a string_view as RE2's StringPiece without copying it, for the matchers below.
re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Gives the index 0–11 of a three-letter month abbreviation, matched case-sensitively; -1
// otherwise, which every caller treats as no time stamp.
int monthIndex(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == name) return i;
  return -1;
}

// Reads the leading decimal digits; from_chars leaves v at 0 when the text does not start with a
// digit, so an empty or non-numeric part reads as 0.
int toInt(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Seconds since the epoch of a civil time in UTC.
int64_t utcSeconds(int year, int month1, int day, int hour, int minute, int second) {
  // Counts days since the epoch through std::chrono's civil calendar, then adds the clock time;
  // for example, the day after the epoch at 01:00:00 gives 86400 + 3600 = 90000.
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month1)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return int64_t(days) * 86400 + hour * 3600 + minute * 60 + second;
}

// Seconds since the epoch of a civil time in the host's local zone.
int64_t localSeconds(int year, int month0, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month0;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // tm_isdst set to -1 lets mktime decide whether daylight saving applies at that moment, instead
  // of forcing it on or off.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// "+01:00", "-0530", "Z" -> seconds east of UTC.
int64_t zoneOffset(std::string_view zone) {
  if (zone.empty() || zone == "Z") return 0;
  // The sign and any colon are dropped, so "+05:30" and "+0530" both give the digits "0530":
  // 5*3600 + 30*60 = 19800, negated for a leading '-'.
  std::string digits;
  for (char c : zone.substr(1))
    if (c != ':') digits.push_back(c);
  const std::string_view hm(digits);
  const int64_t off = toInt(hm.substr(0, 2)) * 3600 + toInt(hm.substr(2, 2)) * 60;
  return zone[0] == '-' ? -off : off;
}

std::optional<int64_t> isoTime(std::string_view line) {
  // The stamp must open the line, after optional spaces and an optional '['; fractions after '.'
  // or ',' are matched but dropped.
  static const re2::RE2 kIso(
      R"(^\s*\[?(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:[.,]\d+)?(Z|[+-]\d{2}:?\d{2})?)");
  re2::StringPiece y, mo, d, h, mi, s, zone;
  if (!re2::RE2::PartialMatch(piece(line), kIso, &y, &mo, &d, &h, &mi, &s, &zone)) return std::nullopt;
  const int month = toInt(mo), day = toInt(d);
  // Impossible months and days are rejected before a date is built; the clock fields are not
  // range-checked.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // Without a zone the stamp is local time. With one, the offset is subtracted from the UTC
  // reading, so "10:00:00+01:00" becomes 09:00:00 UTC.
  if (zone.empty()) return localSeconds(toInt(y), month - 1, day, toInt(h), toInt(mi), toInt(s));
  return utcSeconds(toInt(y), month, day, toInt(h), toInt(mi), toInt(s)) - zoneOffset(zone);
}

std::optional<int64_t> syslogTime(std::string_view line, std::time_t reference) {
  // Syslog stamps carry no year, so the year comes from reference, read in the host's local zone.
  static const re2::RE2 kSyslog(R"(^([A-Z][a-z]{2}) +(\d{1,2}) (\d{2}):(\d{2}):(\d{2}))");
  re2::StringPiece mon, d, h, mi, s;
  if (!re2::RE2::PartialMatch(piece(line), kSyslog, &mon, &d, &h, &mi, &s)) return std::nullopt;
  const int month = monthIndex(mon);
  if (month < 0) return std::nullopt;
  std::tm ref{};
  localtime_r(&reference, &ref);
  const int year = ref.tm_year + 1900;
  // With reference early in January, "Dec 31 23:00:00" first lands eleven months later in
  // reference's year, more than a day past reference, so the year before is used instead. A stamp
  // at most one day after reference keeps reference's year.
  const int64_t t = localSeconds(year, month, toInt(d), toInt(h), toInt(mi), toInt(s));
  // A line of December in a file written in January is from the year before.
  if (t > int64_t(reference) + 86400) return localSeconds(year - 1, month, toInt(d), toInt(h), toInt(mi), toInt(s));
  return t;
}

std::optional<int64_t> webTime(std::string_view head) {
  // Matches the web-server form anywhere in the head, not only at its start. The numeric offset is
  // required and applied as in isoTime. monthIndex's 0-based month is shifted to the 1-based month
  // that utcSeconds takes.
  static const re2::RE2 kWeb(R"(\[(\d{2})/([A-Z][a-z]{2})/(\d{4}):(\d{2}):(\d{2}):(\d{2}) ([+-]\d{4})\])");
  re2::StringPiece d, mon, y, h, mi, s, zone;
  if (!re2::RE2::PartialMatch(piece(head), kWeb, &d, &mon, &y, &h, &mi, &s, &zone)) return std::nullopt;
  const int month = monthIndex(mon);
  if (month < 0) return std::nullopt;
  return utcSeconds(toInt(y), month + 1, toInt(d), toInt(h), toInt(mi), toInt(s)) - zoneOffset(zone);
}

std::optional<int64_t> auditTime(std::string_view head) {
  // Takes the whole seconds of an audit id such as "audit(100.5:42)", giving 100; the fraction and
  // the serial are ignored. At most 12 digits are accepted, so the value fits int64.
  static const re2::RE2 kAudit(R"(audit\((\d{1,12})(?:\.\d+)?:\d+\))");
  re2::StringPiece secs;
  if (!re2::RE2::PartialMatch(piece(head), kAudit, &secs)) return std::nullopt;
  int64_t v = 0;
  std::from_chars(secs.data(), secs.data() + secs.size(), v);
  return v;
}

// ---- event fields ------------------------------------------------------------

std::string textField(const Event& ev, const char* key) {
  auto it = ev.find(key);
  if (it == ev.end() || std::holds_alternative<std::monostate>(it->second)) return "";
  return log::ValueText(it->second);
}

// Accepts the numeric alternatives, and a string only when all of it is a decimal integer, so
// "12abc" gives nothing. A double is truncated toward zero.
std::optional<int64_t> numberField(const Event& ev, const char* key) {
  auto it = ev.find(key);
  if (it == ev.end()) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i;
  if (auto* u = std::get_if<uint64_t>(&it->second)) return static_cast<int64_t>(*u);
  if (auto* d = std::get_if<double>(&it->second)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&it->second)) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec == std::errc() && end == s->data() + s->size()) return v;
  }
  return std::nullopt;
}

// Only the three finding levels qualify; any other level, or a value that is not a Level, means
// the event is not a finding.
std::optional<Level> findingLevel(const Event& ev) {
  auto it = ev.find("level");
  if (it == ev.end() || !std::holds_alternative<Level>(it->second)) return std::nullopt;
  const Level l = std::get<Level>(it->second);
  if (l == Level::Notice || l == Level::Warning || l == Level::Alert) return l;
  return std::nullopt;
}

std::optional<Module> eventModule(const Event& ev) {
  auto it = ev.find("module");
  if (it == ev.end() || !std::holds_alternative<Module>(it->second)) return std::nullopt;
  return std::get<Module>(it->second);
}

// TimelineRecordOf sends Filescan to fileRecord, LogScan and Eventlog to entryRecord, and the
// other two modules to autostartRecord.
bool timelineModule(Module m) {
  return m == Module::Filescan || m == Module::LogScan || m == Module::Eventlog || m == Module::Autoruns ||
         m == Module::AtJobs;
}

// The first two reasons, else the rule name, else the description, else the
// message.
std::vector<std::string> rulesOf(const Event& ev) {
  // With reason_1 and reason_2 both set, both are kept. With neither set but "desc" and "message"
  // set, only desc is kept, because the second loop stops once rules is non-empty.
  std::vector<std::string> rules;
  for (const char* key : {"reason_1", "reason_2"}) {
    if (std::string r = textField(ev, key); !r.empty()) rules.push_back(std::move(r));
  }
  for (const char* key : {"rulename", "desc", "message"}) {
    if (!rules.empty()) break;
    if (std::string r = textField(ev, key); !r.empty()) rules.push_back(std::move(r));
  }
  return rules;
}

// "2026-12-15T10:00:00Z" of an event field; 0 when absent or before 1970.
int64_t eventTime(const Event& ev, const char* key) {
  const auto t = isoTime(textField(ev, key));
  return t && *t > 0 ? *t : 0;
}

// Copies every statx fact into the record; crtime stays 0 when the file system kept no birth time.
void takeFacts(log::TimelineRecord& r, const FileFacts& f) {
  r.inode = f.inode;
  r.mode = f.mode;
  r.uid = f.uid;
  r.gid = f.gid;
  r.size = f.size;
  r.atime = f.atime;
  r.mtime = f.mtime;
  r.ctime = f.ctime;
  r.crtime = f.crtime;
}

// Sets the fields common to all three kinds. score stays empty unless numberField can read it, and
// fileRecord requires it.
log::TimelineRecord baseRecord(const Event& ev, Level level, const TimelineSettings& s) {
  log::TimelineRecord r;
  r.host = s.host;
  r.level = log::LevelName(level);
  r.score = numberField(ev, "score");
  r.rules = rulesOf(ev);
  return r;
}

std::optional<log::TimelineRecord> fileRecord(const Event& ev, Level level, const TimelineSettings& s) {
  log::TimelineRecord r = baseRecord(ev, level, s);
  r.path = textField(ev, "file");
  // A file finding with no path or no readable score produces no record.
  if (r.path.empty() || !r.score) return std::nullopt;
  r.md5 = textField(ev, "md5");
  // The file is looked at now, when the record is made, so its current facts replace the event's
  // values whenever the stat succeeds.
  if (auto facts = s.stat(r.path); facts.ok()) {
    takeFacts(r, facts.value());
  } else {
    // Gone since it was scanned: the times the finding carries.
    r.size = static_cast<uint64_t>(numberField(ev, "size").value_or(0));
    r.mtime = eventTime(ev, "modified");
    r.atime = eventTime(ev, "accessed");
    r.ctime = eventTime(ev, "created");
  }
  return r;
}

std::optional<log::TimelineRecord> entryRecord(const Event& ev, Module module, Level level,
                                               const TimelineSettings& s) {
  log::TimelineRecord r = baseRecord(ev, level, s);
  r.path = textField(ev, "object");
  if (r.path.empty()) r.path = textField(ev, "file");
  r.entry = textField(ev, "element");
  std::optional<int64_t> t;
  // A journal entry takes its time from the cursor first. The file is stat'ed once, and that
  // result serves both fallbacks below.
  if (module == Module::Eventlog) t = CursorTime(textField(ev, "cursor"));
  const auto facts = s.stat(r.path);
  if (!t) {
    // The file's modification time anchors the year of a syslog stamp; when the file cannot be
    // looked at, the current time is used.
    const std::time_t reference = facts.ok() ? facts.value().mtime : std::time(nullptr);
    t = ParseLineTime(r.entry, reference);
  }
  // The file's mtime is the last fallback; entryTime is 0 when nothing gave a time.
  if (!t && facts.ok()) t = facts.value().mtime;
  r.entryTime = t.value_or(0);
  return r;
}

std::optional<log::TimelineRecord> autostartRecord(const Event& ev, Level level, const TimelineSettings& s) {
  log::TimelineRecord r = baseRecord(ev, level, s);
  r.path = textField(ev, "location");
  if (r.path.empty()) r.path = textField(ev, "object");
  r.entry = textField(ev, "launch_string");
  if (r.entry.empty()) r.entry = textField(ev, "entry");
  if (std::string line = textField(ev, "script_line"); !line.empty()) {
    r.entry = fmt::format("line {}: {}", textField(ev, "line"), line);
  }
  if (auto facts = s.stat(r.path); facts.ok()) takeFacts(r, facts.value());
  return r;
}

// The texts masked as the log masks them in privacy mode.
void anonymize(log::TimelineRecord& r) {
  // Path, entry and each rule are packed into a temporary event under "path", "entry" and "rule0",
  // "rule1", and so on, so one log::Anonymize pass masks them all; they are then read back into
  // the same places.
  Event ev{{"path", r.path}, {"entry", r.entry}};
  for (size_t i = 0; i < r.rules.size(); ++i) ev[fmt::format("rule{}", i)] = r.rules[i];
  log::Anonymize(ev);
  r.path = std::get<std::string>(ev["path"]);
  r.entry = std::get<std::string>(ev["entry"]);
  for (size_t i = 0; i < r.rules.size(); ++i) r.rules[i] = std::get<std::string>(ev[fmt::format("rule{}", i)]);
}

// Keeps whole seconds only; the nanosecond part is dropped.
int64_t seconds(const struct statx_timestamp& t) { return t.tv_sec; }

}  // namespace

Result<FileFacts> StatFileFacts(const std::string& path) {
  struct statx stx {};
  // AT_SYMLINK_NOFOLLOW reports on a final link itself, and AT_NO_AUTOMOUNT stops the call from
  // mounting an automount point. The birth time is requested, but not every file system supplies
  // it.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME,
              &stx) != 0) {
    return Status::Error(fmt::format("statx {}: {}", path, std::strerror(errno)));
  }
  FileFacts f;
  f.inode = stx.stx_ino;
  f.mode = stx.stx_mode;
  f.uid = stx.stx_uid;
  f.gid = stx.stx_gid;
  f.size = stx.stx_size;
  f.atime = seconds(stx.stx_atime);
  f.mtime = seconds(stx.stx_mtime);
  f.ctime = seconds(stx.stx_ctime);
  // stx_btime is read only when the kernel reports STATX_BTIME in the returned mask.
  if (stx.stx_mask & STATX_BTIME) f.crtime = seconds(stx.stx_btime);
  return f;
}

std::optional<int64_t> ParseLineTime(std::string_view line, std::time_t reference) {
  // Only the first kTimeSearch bytes are searched, which bounds regex work on long lines. The
  // first format that matches wins, so a line that opens with an ISO stamp never reaches the
  // looser web and audit searches.
  const std::string_view head = line.substr(0, kTimeSearch);
  if (auto t = isoTime(head)) return t;
  if (auto t = syslogTime(head, reference)) return t;
  if (auto t = webTime(head)) return t;
  return auditTime(head);
}

std::optional<int64_t> CursorTime(std::string_view cursor) {
  // Finds field t at the start or after a ';'; the skip is 2 for "t=" and 3 for ";t=". The value
  // runs to the next ';' or the end and must be all hex: "t=5f5e100" is 100000000 microseconds,
  // that is 100 seconds. A zero or malformed value gives nothing.
  size_t at = cursor.starts_with("t=") ? 0 : cursor.find(";t=");
  if (at == std::string_view::npos) return std::nullopt;
  at += cursor[at] == ';' ? 3 : 2;
  const size_t end = std::min(cursor.find(';', at), cursor.size());
  uint64_t usec = 0;
  auto [p, ec] = std::from_chars(cursor.data() + at, cursor.data() + end, usec, 16);
  if (ec != std::errc() || p != cursor.data() + end || usec == 0) return std::nullopt;
  return static_cast<int64_t>(usec / 1000000);
}

std::optional<log::TimelineRecord> TimelineRecordOf(const Event& ev, const TimelineSettings& settings) {
  // Non-findings and modules outside the time line return before any stat is done.
  const auto level = findingLevel(ev);
  const auto module = eventModule(ev);
  if (!level || !module || !timelineModule(*module)) return std::nullopt;
  std::optional<log::TimelineRecord> r;
  switch (*module) {
    case Module::Filescan: r = fileRecord(ev, *level, settings); break;
    case Module::LogScan:
    case Module::Eventlog: r = entryRecord(ev, *module, *level, settings); break;
    // Only Autoruns and AtJobs reach the default case, since timelineModule has filtered out the
    // rest.
    default: r = autostartRecord(ev, *level, settings); break;
  }
  // Masking comes after building, so the stat above used the real path.
  if (r && settings.brd) anonymize(*r);
  return r;
}

TimelineSink::TimelineSink(EventSink& next, TimelineSettings settings, TimelineWriter write)
    : next_(next), settings_(std::move(settings)), write_(std::move(write)) {}

// Each record is formatted and written whole; records_ counts only records handed to the writer.
void TimelineSink::record(const Event& ev) {
  auto r = TimelineRecordOf(ev, settings_);
  if (!r) return;
  write_(log::FormatTimelineRecord(settings_.format, *r));
  ++records_;
}

void TimelineSink::Emit(Event ev) {
  // The record is built before the event is moved on to next_.
  record(ev);
  next_.Emit(std::move(ev));
}

void TimelineSink::EmitRecord(const log::Record& r) {
  // Level and module are checked on the record before ToEvent, so only findings pay for the
  // conversion; TimelineRecordOf checks them again on the event.
  const bool finding = r.level == Level::Notice || r.level == Level::Warning || r.level == Level::Alert;
  if (finding && timelineModule(r.module)) record(r.ToEvent());
  next_.EmitRecord(r);
}

}  // namespace zorva::scanner
