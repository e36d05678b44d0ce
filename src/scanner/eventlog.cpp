// The Eventlog module: the systemd journal, entry by entry, through the
// checks of the log scan.
#include "scanner/eventlog.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/text.h"
#include "scanner/reasons.h"
#include "sigma/logfields.h"

namespace zorva::scanner {

namespace {

constexpr log::Module kModule = log::Module::Eventlog;
constexpr const char* kKind = "log entry";

using journal::Field;
using journal::FieldValue;

bool parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "Mmm dd hh:mm:ss" in UTC, English month names whatever the locale.
void appendShortTime(std::string& out, uint64_t usec) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(usec / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{} {:02d} {:02d}:{:02d}:{:02d}", kMonths[tm.tm_mon % 12], tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::chrono::system_clock::time_point timePoint(uint64_t usec) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(usec)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure building blocks

uint64_t EntryTimeUsec(const std::vector<Field>& fields, uint64_t realtimeUsec) {
  uint64_t source = 0;
  if (parseUint(FieldValue(fields, "_SOURCE_REALTIME_TIMESTAMP"), source) && source > 0) return source;
  return realtimeUsec;
}

void JournalLine(const std::vector<Field>& fields, uint64_t timeUsec, std::string& out) {
  out.clear();
  appendShortTime(out, timeUsec);
  std::string_view host, identifier, comm, pid, syslogPid, message, transport;
  for (const Field& f : fields) {
    if (f.name == "_HOSTNAME") host = f.value;
    else if (f.name == "SYSLOG_IDENTIFIER") identifier = f.value;
    else if (f.name == "_COMM") comm = f.value;
    else if (f.name == "_PID") pid = f.value;
    else if (f.name == "SYSLOG_PID") syslogPid = f.value;
    else if (f.name == "MESSAGE") message = f.value;
    else if (f.name == "_TRANSPORT") transport = f.value;
  }
  // A syslog message keeps the tag its program wrote: "sudo:" stays without
  // the process id journald adds.
  if (transport == "syslog" || !syslogPid.empty()) pid = syslogPid;
  if (!host.empty()) {
    out += ' ';
    out += host;
  }
  out += ' ';
  out += !identifier.empty() ? identifier : !comm.empty() ? comm : std::string_view("unknown");
  if (!pid.empty()) {
    out += '[';
    out += pid;
    out += ']';
  }
  out += ": ";
  out += message;
}

bool AuditRecordLine(const std::vector<Field>& fields, uint64_t timeUsec, std::string& out) {
  if (FieldValue(fields, "_TRANSPORT") != "audit") return false;
  const std::string_view type = FieldValue(fields, "_AUDIT_TYPE_NAME");
  std::string_view body = FieldValue(fields, "MESSAGE");
  // journald writes the record as "<type name> <body>".
  if (!type.empty() && body.substr(0, type.size()) == type && body.size() > type.size() && body[type.size()] == ' ') {
    body.remove_prefix(type.size() + 1);
  }
  const std::string_view id = FieldValue(fields, "_AUDIT_ID");
  out.clear();
  fmt::format_to(std::back_inserter(out), "type={} msg=audit({}.{:03d}:{}): {}", type.empty() ? "UNKNOWN" : type,
                 timeUsec / 1000000, (timeUsec / 1000) % 1000, id.empty() ? "0" : id, body);
  return true;
}

void SetJournalEvent(sigma::Event& e, const std::vector<Field>& fields, std::string_view raw) {
  e.File.clear();
  e.WinEventLog.clear();
  e.Journal = true;
  e.Raw.assign(raw);
  // The extracted fields come first into the vector (the extraction reuses
  // it), then go behind the journal's own: the engine takes the last entry
  // of a name, and journal names (upper case) and extracted ones do not meet.
  sigma::LogLineFields(raw, e.Data);
  const size_t extracted = e.Data.size();
  e.Data.resize(extracted + fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    sigma::KeyValue& kv = e.Data[extracted + i];
    kv.Key.assign(fields[i].name);
    kv.Value.assign(fields[i].value);
    // Keywords search the line as for a log file, not every field.
    kv.InRaw = true;
  }
}

// ---------------------------------------------------------------------------
// EventlogScanner

EventlogScanner::EventlogScanner(const RunSettings& settings, LineChecker& lines, EventSink& sink, std::string root)
    : settings_(settings), lines_(lines), sink_(sink), root_(std::move(root)) {}

std::vector<EventlogScanner::Target> EventlogScanner::targets() const {
  std::vector<Target> out;
  for (const std::string& t : settings_.eventlogTargets) out.push_back(Target{t, true});
  if (!out.empty()) return out;
  for (const std::string& dir : JOURNAL_DIRS) out.push_back(Target{JoinPath(root_, dir), false});
  return out;
}

void EventlogScanner::Run() {
  files_ = entries_ = 0;
  for (const Target& t : targets()) scanTarget(t);
  log::Event ev = log::MakeEvent(log::Level::Info, kModule, "Finished scanning the systemd journal");
  ev["files"] = files_;
  ev["entries"] = entries_;
  sink_.Emit(std::move(ev));
}

void EventlogScanner::scanTarget(const Target& target) {
  struct stat st {};
  if (!target.given && ::stat(target.path.c_str(), &st) != 0) {
    // A host keeps its journal in one of the two places only.
    if (sink_.Debug()) {
      log::Event ev = log::MakeEvent(log::Level::Debug, kModule, "no systemd journal found");
      ev["path"] = target.path;
      sink_.Emit(std::move(ev));
    }
    return;
  }
  auto files = journal::FindJournalFiles(target.path);
  if (!files.ok()) {
    log::Event ev = log::MakeEvent(log::Level::Error, kModule, "Cannot scan systemd journal");
    ev["path"] = target.path;
    ev["error"] = files.error();
    sink_.Emit(std::move(ev));
    return;
  }
  log::Event ev = log::MakeEvent(log::Level::Info, kModule, "Scanning systemd journal");
  ev["path"] = target.path;
  ev["files"] = static_cast<int64_t>(files.value().size());
  sink_.Emit(std::move(ev));
  for (const std::string& f : files.value()) entries_ += ScanJournalFile(f);
}

void EventlogScanner::reportUnreadable(const std::string& path, const std::string& error, int64_t entries) {
  log::Event ev = log::MakeEvent(log::Level::Warning, kModule, "Cannot read journal file");
  ev["file"] = path;
  ev["error"] = error;
  if (entries > 0) ev["entries"] = entries;
  sink_.Emit(std::move(ev));
}

int64_t EventlogScanner::ScanJournalFile(const std::string& path) {
  ++files_;
  auto opened = journal::JournalFile::Open(path);
  if (!opened.ok()) {
    reportUnreadable(path, opened.error(), 0);
    return 0;
  }
  journal::JournalFile& f = *opened.value();
  if (beforeLookback(f)) return 0;
  int64_t count = 0;
  readEntries(f, count);
  return count;
}

// A file whose last entry lies before the lookback point is skipped whole.
bool EventlogScanner::beforeLookback(journal::JournalFile& f) {
  const auto range = f.TimeRange();
  const bool skip = settings_.lookbackT != std::chrono::system_clock::time_point{} && range.ok() &&
                    timePoint(range.value().second) < settings_.lookbackT;
  if (sink_.Debug()) {
    log::Event ev = log::MakeEvent(log::Level::Debug, kModule,
                                   skip ? "skipping journal file due to lookback filter" : "scanning journal file");
    ev["file"] = f.path();
    if (range.ok()) ev["modified"] = text::TimestampUTC(timePoint(range.value().second));
    sink_.Emit(std::move(ev));
  }
  return skip;
}

void EventlogScanner::readEntries(journal::JournalFile& f, int64_t& count) {
  const bool lookback = settings_.lookbackT != std::chrono::system_clock::time_point{};
  for (;;) {
    auto next = f.Next();
    if (!next.ok()) {
      reportUnreadable(f.path(), next.error(), count);
      return;
    }
    if (!next.value()) return;
    if (count >= settings_.maxLoglines) {
      if (sink_.Debug()) {
        log::Event ev =
            log::MakeEvent(log::Level::Debug, kModule, "Too many entries in journal file, skip remaining entries");
        ev["file"] = f.path();
        ev["max_loglines"] = settings_.maxLoglines;
        sink_.Emit(std::move(ev));
      }
      return;
    }
    auto realtime = f.RealtimeUsec();
    if (!realtime.ok()) {
      reportUnreadable(f.path(), realtime.error(), count);
      return;
    }
    const std::vector<Field>& fields = f.Fields();
    const uint64_t t = EntryTimeUsec(fields, realtime.value());
    if (lookback && timePoint(t) < settings_.lookbackT) continue;
    ++count;
    checkEntry(f, fields, t);
  }
}

// The fields that name an entry in a finding: the journal file's cursor
// and the boot the entry belongs to.
log::Event EventlogScanner::entryFields(journal::JournalFile& f, const std::vector<Field>& fields) {
  log::Event extra;
  auto cursor = f.Cursor();
  if (cursor.ok()) extra["cursor"] = cursor.value();
  auto boot = f.BootId();
  extra["boot_id"] = boot.ok() ? boot.value() : text::RemoveNonASCII(FieldValue(fields, "_BOOT_ID"));
  return extra;
}

void EventlogScanner::checkEntry(journal::JournalFile& f, const std::vector<Field>& fields, uint64_t timeUsec) {
  static const std::vector<int> kLogSelectors = {kYaraSelectLog};
  JournalLine(fields, timeUsec, line_);
  CheckResult r = lines_.Check(kModule, line_, kLogSelectors);
  if (r.matched) {
    log::Event extra = entryFields(f, fields);
    extra["desc"] = r.description;
    ReportMatch(sink_, kModule, r.matchedStrings, f.path(), kKind, extra, r.score, line_, r.ruleName);
  }
  if (!settings_.sigmaActive()) return;
  const bool audit = AuditRecordLine(fields, timeUsec, audit_);
  SetJournalEvent(sev_, fields, audit ? std::string_view(audit_) : std::string_view(line_));
  std::vector<sigma::Match> matches = lines_.SigmaMatches(sev_);
  if (matches.empty()) return;
  log::Event extra = entryFields(f, fields);
  extra["file"] = f.path();
  log::Event ev = BuildSigmaEvent(kModule, kKind, sev_, matches, extra);
  if (ev.count("level")) sink_.Emit(std::move(ev));
}

}  // namespace zorva::scanner
