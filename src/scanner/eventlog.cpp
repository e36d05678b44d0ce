// The Eventlog module: the systemd journal, entry by entry, through the
// checks of the log scan.
#include "scanner/eventlog.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <unordered_map>

#include "common/paths.h"
#include "common/text.h"
#include "scanner/evidence.h"
#include "scanner/line_screens.h"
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

void appendTwoDigits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// "Mmm dd hh:mm:ss" in UTC, English month names whatever the locale. The
// date comes from the day number (the proleptic Gregorian calendar), as
// gmtime gives it, without its cost per entry.
void appendShortTime(std::string& out, uint64_t usec) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const uint64_t secs = usec / 1000000;
  const uint64_t z = secs / 86400 + 719468;  // days since 0000-03-01
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const unsigned sod = static_cast<unsigned>(secs % 86400);
  out += kMonths[month - 1];
  out += ' ';
  appendTwoDigits(out, day);
  out += ' ';
  appendTwoDigits(out, sod / 3600);
  out += ':';
  appendTwoDigits(out, sod / 60 % 60);
  out += ':';
  appendTwoDigits(out, sod % 60);
}

std::chrono::system_clock::time_point timePoint(uint64_t usec) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(usec)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure building blocks

namespace {

// The fields the line, the time and the audit form of an entry are made
// of, found in one pass over its fields. The line takes the last field of
// a name (as journalctl shows it), the time and the audit form the first.
struct KeyFields {
  std::string_view host, identifier, comm, pid, syslogPid, message, transport;  // last of each name
  const Field* sourceTime = nullptr;  // first _SOURCE_REALTIME_TIMESTAMP
  const Field* firstTransport = nullptr;
  const Field* firstMessage = nullptr;
  const Field* auditType = nullptr;  // first _AUDIT_TYPE_NAME
  const Field* auditId = nullptr;    // first _AUDIT_ID
};

void keepFirst(const Field*& slot, const Field& f) {
  if (slot == nullptr) slot = &f;
}

// Sorted out by the name's length first: one comparison for most fields.
void classify(const Field& f, KeyFields& k) {
  const std::string_view n = f.name;
  switch (n.size()) {
    case 4:
      if (n == "_PID") k.pid = f.value;
      break;
    case 5:
      if (n == "_COMM") k.comm = f.value;
      break;
    case 7:
      if (n == "MESSAGE") {
        k.message = f.value;
        keepFirst(k.firstMessage, f);
      }
      break;
    case 9:
      if (n == "_HOSTNAME") k.host = f.value;
      else if (n == "_AUDIT_ID") keepFirst(k.auditId, f);
      break;
    case 10:
      if (n == "SYSLOG_PID") k.syslogPid = f.value;
      else if (n == "_TRANSPORT") {
        k.transport = f.value;
        keepFirst(k.firstTransport, f);
      }
      break;
    case 16:
      if (n == "_AUDIT_TYPE_NAME") keepFirst(k.auditType, f);
      break;
    case 17:
      if (n == "SYSLOG_IDENTIFIER") k.identifier = f.value;
      break;
    case 26:
      if (n == "_SOURCE_REALTIME_TIMESTAMP") keepFirst(k.sourceTime, f);
      break;
    default:
      break;
  }
}

KeyFields keyFields(std::span<const Field> fields) {
  KeyFields k;
  for (const Field& f : fields) classify(f, k);
  return k;
}

std::string_view valueOf(const Field* f) { return f != nullptr ? f->value : std::string_view(); }

// The entry's own time when it has one (`EntryTimeUsec`); 0 when it has not.
uint64_t sourceTimeUsec(const KeyFields& k) {
  uint64_t source = 0;
  return parseUint(valueOf(k.sourceTime), source) ? source : 0;
}

bool isAudit(const KeyFields& k) { return valueOf(k.firstTransport) == "audit"; }

void appendJournalLine(const KeyFields& k, uint64_t timeUsec, std::string& out) {
  appendShortTime(out, timeUsec);
  std::string_view pid = k.pid;
  // A syslog message keeps the tag its program wrote: "sudo:" stays without
  // the process id journald adds.
  if (k.transport == "syslog" || !k.syslogPid.empty()) pid = k.syslogPid;
  if (!k.host.empty()) {
    out += ' ';
    out += k.host;
  }
  out += ' ';
  out += !k.identifier.empty() ? k.identifier : !k.comm.empty() ? k.comm : std::string_view("unknown");
  if (!pid.empty()) {
    out += '[';
    out += pid;
    out += ']';
  }
  out += ": ";
  out += k.message;
}

void appendUint(std::string& out, uint64_t v) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  (void)ec;  // 20 digits hold every uint64_t
  out.append(digits, end);
}

void auditRecordLine(const KeyFields& k, uint64_t timeUsec, std::string& out) {
  const std::string_view type = valueOf(k.auditType);
  std::string_view body = valueOf(k.firstMessage);
  // journald writes the record as "<type name> <body>".
  if (!type.empty() && body.substr(0, type.size()) == type && body.size() > type.size() && body[type.size()] == ' ') {
    body.remove_prefix(type.size() + 1);
  }
  const std::string_view id = valueOf(k.auditId);
  const unsigned ms = static_cast<unsigned>(timeUsec / 1000 % 1000);
  out.clear();
  out += "type=";
  out += type.empty() ? std::string_view("UNKNOWN") : type;
  out += " msg=audit(";
  appendUint(out, timeUsec / 1000000);
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  appendTwoDigits(out, ms % 100);
  out += ':';
  out += id.empty() ? std::string_view("0") : id;
  out += "): ";
  out += body;
}

}  // namespace

uint64_t EntryTimeUsec(std::span<const Field> fields, uint64_t realtimeUsec) {
  const uint64_t source = sourceTimeUsec(keyFields(fields));
  return source > 0 ? source : realtimeUsec;
}

void JournalLine(std::span<const Field> fields, uint64_t timeUsec, std::string& out) {
  out.clear();
  appendJournalLine(keyFields(fields), timeUsec, out);
}

bool AuditRecordLine(std::span<const Field> fields, uint64_t timeUsec, std::string& out) {
  const KeyFields k = keyFields(fields);
  if (!isAudit(k)) return false;
  auditRecordLine(k, timeUsec, out);
  return true;
}

void SetJournalEvent(sigma::Event& e, std::span<const Field> fields, std::string_view raw) {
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
// Entries read ahead

namespace {

// Entries per block: enough that a search over the block's lines costs
// little per line, few enough that the block stays in the cache.
constexpr size_t kBlockEntries = 512;

}  // namespace

struct EventlogScanner::BlockEntry {
  uint64_t time = 0;   // the entry's time (`EntryTimeUsec`)
  uint64_t step = 0;   // its place in the file: 1 for the first entry
  size_t fieldsBegin = 0, fieldsEnd = 0;  // in `Block::fields`
  size_t lineBegin = 0, lineEnd = 0;      // in `Block::text`
  bool multiLine = false;                 // the line holds a "\n"
  bool nonASCII = false;                  // the line holds a byte above 0x7F
  bool audit = false;                     // an audit record (`_TRANSPORT=audit`)
};

// The entries of one block: their fields copied out of libsystemd's map
// (whose views last only until the next entry), and their lines, each
// followed by "\n", in one text for the searches over the block.
struct EventlogScanner::Block {
  struct Span {
    size_t name, nameLength, value, valueLength;  // in `data`
  };
  std::vector<BlockEntry> entries;
  std::string data;
  std::vector<Span> spans;
  std::vector<Field> fields;  // views into `data`, made by `Seal`
  std::string text;
  std::string lower;      // `text` in lower case (ASCII letters), for the Sigma screen
  uint64_t textBase = 0;  // running offset of text[0], over every block read

  void Clear() {
    entries.clear();
    data.clear();
    spans.clear();
    fields.clear();
    textBase += text.size();
    text.clear();
  }

  void Add(std::span<const Field> entryFields, const KeyFields& keys, uint64_t time, uint64_t step) {
    BlockEntry& e = entries.emplace_back();
    e.time = time;
    e.step = step;
    e.audit = isAudit(keys);
    e.fieldsBegin = spans.size();
    for (const Field& f : entryFields) {
      const size_t at = data.size();
      // As read from the journal, "name=value" lies in one piece: one copy.
      const size_t gap = f.name.data() + f.name.size() + 1 == f.value.data() ? 1 : 0;
      spans.push_back(Span{at, f.name.size(), at + f.name.size() + gap, f.value.size()});
      if (gap == 1) {
        data.append(f.name.data(), f.name.size() + 1 + f.value.size());
      } else {
        data += f.name;
        data += f.value;
      }
    }
    e.fieldsEnd = spans.size();
    e.lineBegin = text.size();
    appendJournalLine(keys, time, text);
    e.lineEnd = text.size();
    const std::string_view line = std::string_view(text).substr(e.lineBegin);
    e.multiLine = line.find('\n') != std::string_view::npos;
    e.nonASCII = hasNonASCII(line);
    text += '\n';
  }

  void Lower() {
    lower.resize(text.size());
    std::transform(text.begin(), text.end(), lower.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  }

  // Makes the field views once every entry is in.
  void Seal() {
    fields.clear();
    fields.reserve(spans.size());
    const std::string_view d(data);
    for (const Span& s : spans) fields.push_back(Field{d.substr(s.name, s.nameLength), d.substr(s.value, s.valueLength)});
  }

  std::span<const Field> FieldsOf(const BlockEntry& e) const {
    return std::span<const Field>(fields).subspan(e.fieldsBegin, e.fieldsEnd - e.fieldsBegin);
  }
  std::string_view LineOf(const BlockEntry& e) const {
    return std::string_view(text).substr(e.lineBegin, e.lineEnd - e.lineBegin);
  }
  LineAhead AheadOf(const BlockEntry& e) const {
    return LineAhead{textBase + e.lineBegin, std::string_view(text).substr(e.lineBegin)};
  }
};

// Whether the Sigma rules can find anything in an entry, before its event
// is built: the engine matches an entry only against the rules of the log
// sources it fits (kept per set of values of the fields the "Journal:"
// sources name), and of those only the rules the literal pre-filter lets
// through for its text. Where the engine searches more than the line (the
// decoded values of an audit record; the field values alone, where no rule
// of the entry's log sources has a keyword), or the line names a field the
// fit looks at (the line's own key=value pairs come before the journal's
// fields), the entry goes to the engine unscreened.
class EventlogScanner::SigmaScreen {
 public:
  SigmaScreen(const sigma::Engine& engine, bool prefilter) : engine_(engine), prefilter_(prefilter) {}

  // Searches the lines of a block at once: `lower` is the block's text in
  // lower case.
  void SearchBlock(std::string_view lower) {
    blockSearched_ = prefilter_ && engine_.PrefilterMatches(lower, blockMatches_);
    next_ = 0;
  }

  // `raw` is the text the engine searches; `line`, where `raw` is the
  // entry's line, its place in the block's text (entries are asked in
  // block order), else null; `nonASCII`: `raw` holds a byte above 0x7F.
  bool MayMatch(std::span<const Field> fields, std::string_view raw, const BlockEntry* line, bool nonASCII) {
    const Fit& fit = fitOf(fields);
    const std::vector<uint64_t>& rules = fit.rules;
    if (!fit.any) return false;
    if (!prefilter_ || !fit.byText || !sigma::LogLineFieldsAllInRaw(raw) || namesFitField(raw)) return true;
    candidates_.assign(rules.size(), 0);
    if (line != nullptr && blockSearched_) {
      engine_.PrefilterRulesOf(matchesWithin(line->lineBegin, line->lineEnd), nonASCII, candidates_.data());
    } else {
      engine_.PrefilterRules(raw, lower_, candidates_.data());
    }
    for (size_t i = 0; i < rules.size(); ++i) {
      if (rules[i] & candidates_[i]) return true;
    }
    return false;
  }

 private:
  // The rules of the log sources an entry fits, and whether the engine
  // searches its text (else its field values, which the screen does not
  // see: such entries go to the engine unscreened).
  struct Fit {
    Fit(std::vector<uint64_t> r, bool text)
        : rules(std::move(r)), any(std::any_of(rules.begin(), rules.end(), [](uint64_t w) { return w != 0; })),
          byText(text) {}
    std::vector<uint64_t> rules;
    bool any;  // a rule at all
    bool byText;
  };

  const Fit& fitOf(std::span<const Field> fields) {
    key_.clear();
    for (const std::string& name : engine_.JournalFields()) {
      const Field* f = firstNamed(fields, name);
      key_ += f != nullptr ? '\1' : '\0';
      if (f != nullptr) key_ += f->value;
      key_ += '\0';
    }
    auto it = fits_.find(key_);
    if (it != fits_.end()) return it->second;
    std::vector<std::string> values;
    std::vector<const std::string*> pointers;
    values.reserve(engine_.JournalFields().size());
    for (const std::string& name : engine_.JournalFields()) {
      const Field* f = firstNamed(fields, name);
      values.emplace_back(f != nullptr ? f->value : std::string_view());
      pointers.push_back(f != nullptr ? &values.back() : nullptr);
    }
    return fits_.emplace(key_, Fit{engine_.JournalRules(pointers), engine_.JournalSearchesText(pointers)}).first->second;
  }

  static const Field* firstNamed(std::span<const Field> fields, std::string_view name) {
    for (const Field& f : fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }

  // The block's matches that lie within [begin, end), a line after those
  // asked before: the matches come by their ends, a line's after those of
  // the lines before it.
  std::span<const LineMatch> matchesWithin(size_t begin, size_t end) {
    while (next_ < blockMatches_.size() && blockMatches_[next_].start + blockMatches_[next_].length <= begin) ++next_;
    lineMatches_.clear();
    for (; next_ < blockMatches_.size() && blockMatches_[next_].start + blockMatches_[next_].length <= end; ++next_) {
      if (blockMatches_[next_].start >= begin) lineMatches_.push_back(blockMatches_[next_]);
    }
    return lineMatches_;
  }

  bool namesFitField(std::string_view raw) const {
    for (const std::string& name : engine_.JournalFields()) {
      if (raw.find(name) != std::string_view::npos) return true;
    }
    return false;
  }

  const sigma::Engine& engine_;
  bool prefilter_;
  std::string key_, lower_;
  std::unordered_map<std::string, Fit> fits_;
  std::vector<uint64_t> candidates_;
  // The matches of the block's lines and the next one due.
  bool blockSearched_ = false;
  std::vector<LineMatch> blockMatches_, lineMatches_;
  size_t next_ = 0;
};

// ---------------------------------------------------------------------------
// EventlogScanner

EventlogScanner::EventlogScanner(const RunSettings& settings, LineChecker& lines, EventSink& sink, std::string root)
    : settings_(settings), lines_(lines), sink_(sink), root_(std::move(root)), block_(std::make_unique<Block>()) {
  const rulehub::RuleHub& rules = lines_.Rules();
  const bool on = settings_.prefilters;
  screens_ = std::make_unique<LineScreens>(
      rules, on && !rules.FileNameIOCs.empty() ? FileNameLiteralSet(rules.FileNameIOCs) : nullptr, on);
  if (const sigma::Engine* engine = lines_.SigmaEngine()) {
    sigmaScreen_ = std::make_unique<SigmaScreen>(*engine, on);
  }
}

EventlogScanner::~EventlogScanner() = default;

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
  follower_.reset();
  followerStep_ = step_ = 0;
  int64_t count = 0;
  readEntries(f, count);
  follower_.reset();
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

// Block after block: the entries read are checked before the end of the
// reading (a read failure, the entry limit) is reported.
void EventlogScanner::readEntries(journal::JournalFile& f, int64_t& count) {
  std::string failure;
  for (;;) {
    const BlockEnd end = readBlock(f, count, failure);
    block_->Seal();
    checkBlock(f.path());
    switch (end) {
      case BlockEnd::More:
        continue;
      case BlockEnd::End:
        return;
      case BlockEnd::Failed:
        reportUnreadable(f.path(), failure, count);
        return;
      case BlockEnd::Limit:
        if (sink_.Debug()) {
          log::Event ev =
              log::MakeEvent(log::Level::Debug, kModule, "Too many entries in journal file, skip remaining entries");
          ev["file"] = f.path();
          ev["max_loglines"] = settings_.maxLoglines;
          sink_.Emit(std::move(ev));
        }
        return;
    }
  }
}

EventlogScanner::BlockEnd EventlogScanner::readBlock(journal::JournalFile& f, int64_t& count, std::string& failure) {
  const bool lookback = settings_.lookbackT != std::chrono::system_clock::time_point{};
  Block& b = *block_;
  b.Clear();
  while (b.entries.size() < kBlockEntries) {
    auto next = f.Next();
    if (!next.ok()) {
      failure = next.error();
      return BlockEnd::Failed;
    }
    if (!next.value()) return BlockEnd::End;
    ++step_;
    if (count >= settings_.maxLoglines) return BlockEnd::Limit;
    const std::vector<Field>& fields = f.Fields();
    const KeyFields keys = keyFields(fields);
    // The time journald received the entry is only asked for where the
    // entry does not carry its own.
    uint64_t t = sourceTimeUsec(keys);
    if (t == 0) {
      auto realtime = f.RealtimeUsec();
      if (!realtime.ok()) {
        failure = realtime.error();
        return BlockEnd::Failed;
      }
      t = realtime.value();
    }
    if (lookback && timePoint(t) < settings_.lookbackT) continue;
    ++count;
    b.Add(fields, keys, t, step_);
  }
  return BlockEnd::More;
}

void EventlogScanner::checkBlock(const std::string& path) {
  Block& b = *block_;
  if (sigmaScreen_) {
    b.Lower();
    sigmaScreen_->SearchBlock(b.lower);
  }
  for (const BlockEntry& e : b.entries) {
    const std::string_view line = b.LineOf(e);
    const std::span<const Field> fields = b.FieldsOf(e);
    const CheckResult r = lineFinding(e, line);
    if (r.matched) {
      log::Event extra = entryFields(path, e, fields);
      extra["desc"] = r.description;
      // A finding comes from a checked line, which `line_` still holds.
      ReportMatch(sink_, kModule, r.matchedStrings, path, kKind, extra, r.score, line_, r.ruleName);
    }
    if (sigmaScreen_) checkSigma(path, e, fields, line);
  }
}

// The IOC and YARA finding of an entry's line. Where the searches over the
// block know that nothing can match, the line is not checked (unless each
// checked line is to be announced in Debug events); a line holding a "\n"
// is checked in full.
CheckResult EventlogScanner::lineFinding(const BlockEntry& e, std::string_view line) {
  static const std::vector<int> kLogSelectors = {kYaraSelectLog};
  static const std::vector<int> kNoSelectors;
  bool yara = true;
  LineScreen screen = screens_->Of(block_->AheadOf(e), line, e.nonASCII, yara);
  if (e.multiLine) {
    screen = LineScreen{};
    yara = true;
  }
  if (!sink_.Debug() && !yara && !screen.fileNames && screen.keywordKnown && screen.keyword.empty()) return {};
  line_.assign(line);
  return lines_.Check(kModule, line_, yara ? kLogSelectors : kNoSelectors, screen);
}

void EventlogScanner::checkSigma(const std::string& path, const BlockEntry& e, std::span<const Field> fields,
                                 std::string_view line) {
  const bool audit = e.audit;
  if (audit) auditRecordLine(keyFields(fields), e.time, audit_);
  const std::string_view raw = audit ? std::string_view(audit_) : line;
  if (!sigmaScreen_->MayMatch(fields, raw, audit ? nullptr : &e, audit ? hasNonASCII(raw) : e.nonASCII)) return;
  SetJournalEvent(sev_, fields, raw);
  std::vector<sigma::Match> matches = lines_.SigmaMatches(sev_);
  if (matches.empty()) return;
  log::Event extra = entryFields(path, e, fields);
  extra["file"] = path;
  log::Event ev = BuildSigmaEvent(kModule, kKind, sev_, matches, extra);
  if (ev.count("level")) sink_.Emit(std::move(ev));
}

// The fields that name an entry in a finding: the journal file's cursor
// and the boot the entry belongs to, read through the follower handle
// moved on to the entry (entries come in file order).
log::Event EventlogScanner::entryFields(const std::string& path, const BlockEntry& e,
                                        std::span<const Field> fields) {
  if (!follower_ || followerStep_ > e.step) {
    auto opened = journal::JournalFile::Open(path);
    follower_ = opened.ok() ? std::move(opened).value() : nullptr;
    followerStep_ = 0;
  }
  bool there = false;
  if (follower_) {
    auto moved = follower_->Skip(e.step - followerStep_);
    there = moved.ok() && moved.value();
    followerStep_ = there ? e.step : UINT64_MAX;  // lost: opened anew for the next finding
  }
  log::Event extra;
  Result<std::string> boot = Status::NotFound("entry not reached");
  if (there) {
    auto cursor = follower_->Cursor();
    if (cursor.ok()) extra["cursor"] = cursor.value();
    boot = follower_->BootId();
  }
  extra["boot_id"] = boot.ok() ? boot.value() : text::RemoveNonASCII(FieldValue(fields, "_BOOT_ID"));
  return extra;
}

}  // namespace zorva::scanner
