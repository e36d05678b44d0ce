// The log file scan: log files line by line through the line checks.
#include "scanner/logscan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/mapped.h"
#include "common/text.h"
#include "log/format.h"
#include "rulehub/yara.h"
#include "scanner/fileinfo.h"
#include "scanner/line_screens.h"
#include "scanner/ownoutput.h"
#include "scanner/reasons.h"
#include "sigma/auditjoin.h"
#include "sigma/logfields.h"

namespace zorva::scanner {

namespace {

// Read block of `LineReader`; must be at least `kLogLineBuffer`.
constexpr size_t kReadBlock = 2 * kLogLineBuffer;
static_assert(kReadBlock >= kLogLineBuffer);

}  // namespace

// ---------------------------------------------------------------------------
// Pure building blocks

bool isOwnLogHeader(std::string_view head) {
  static const re2::RE2 re(
      "((MAVO|ZORVA): Info:? MODULE: Init MESSAGE: |<title>MAVO Report on|MAVO APT Scanner Changes|ZORVA APT "
      "Scanner Changes)");
  // The first line of a CSV list: "md5,path,score" with the commas of the
  // path written as ';' (the MD5 is empty for files that were not read).
  static const re2::RE2 csv("\\A(?:[0-9a-f]{32})?,[^,\\n]*,-?[0-9]{1,10}\\r?\\n");
  const re2::StringPiece text(head.data(), head.size());
  return re2::RE2::PartialMatch(text, re) || log::IsScannerLogHeader(head) || re2::RE2::PartialMatch(text, csv);
}

bool isValidUTF8(std::string_view s, bool cutEnd) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k == s.size()) return cutEnd;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points above U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

bool isOwnReportHead(std::string_view head) {
  // An HTML report from its first tag; a changes list from its first line.
  static const re2::RE2 html("(?i)\\A\\s*<(?:!doctype|html)[^\\x00]*<title>MAVO Report on");
  static const re2::RE2 changes("\\A[^\\n]*(?:MAVO|ZORVA) APT Scanner Changes");
  const re2::StringPiece text(head.data(), head.size());
  return re2::RE2::PartialMatch(text, html) || re2::RE2::PartialMatch(text, changes);
}

// ---------------------------------------------------------------------------
// LineReader

LineReader::LineReader(int fd, std::string prefill) : LineReader(UniqueFd(fd), std::move(prefill)) {}

LineReader::LineReader(UniqueFd fd, std::string prefill)
    : fd_(std::move(fd)), buf_(std::max(kReadBlock, prefill.size())) {
  std::copy(prefill.begin(), prefill.end(), buf_.begin());
  end_ = prefill.size();
}

bool LineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    base_ += begin_;
    end_ -= begin_;
    begin_ = 0;
    lineStart_ = 0;
  }
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    error_ = std::strerror(errno);
    return false;
  }
}

bool LineReader::skipCutRest() {
  for (;;) {
    const char* start = buf_.data() + begin_;
    if (const void* nl = std::memchr(start, '\n', end_ - begin_)) {
      begin_ += static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      return true;
    }
    begin_ = end_;
    if (eof_ || !error_.empty()) return false;
    fill();
  }
}

LineReader::Status LineReader::Next(std::string_view& line) {
  if (cut_) {
    cut_ = false;
    if (!skipCutRest()) return eof_ ? Status::End : Status::Error;
  }
  for (;;) {
    const size_t avail = end_ - begin_;
    const char* start = buf_.data() + begin_;
    lineStart_ = begin_;
    if (const void* nl = std::memchr(start, '\n', std::min(avail, kLogLineBuffer))) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
      begin_ += len + 1;
      if (len > 0 && start[len - 1] == '\r') --len;
      line = std::string_view(start, len);
      return Status::Line;
    }
    if (avail >= kLogLineBuffer) {
      line = std::string_view(start, kLogLineBuffer);
      begin_ += kLogLineBuffer;
      cut_ = true;
      return Status::TooLong;
    }
    if (eof_ || !error_.empty()) {
      // The last line has no line end; an error is reported after it.
      if (avail > 0) {
        line = std::string_view(start, avail);
        begin_ = end_;
        return Status::Line;
      }
      return eof_ ? Status::End : Status::Error;
    }
    fill();
  }
}

// ---------------------------------------------------------------------------
// LogScanner: the log file scan

LogScanner::LogScanner(const RunSettings& settings, const rulehub::RuleHub& rules,
                       const std::unique_ptr<sigma::Engine>& sigma, LineChecker& lines, EventSink& sink,
                       RunTally* tally)
    : settings_(settings), rules_(rules), sigma_(sigma), lines_(lines), sink_(sink), tally_(tally) {}

namespace {

constexpr log::Module kLogModule = log::Module::LogScan;

// The reader's current line and the bytes read ahead from its start.
LineAhead aheadOf(const LineReader& reader) { return LineAhead{reader.lineOffset(), reader.ahead()}; }

// The Sigma events joined from the audit records of one file: each record
// line is added as it is read, each joined event is matched and reported
// once, when it is complete.
class JoinedAuditEvents {
 public:
  JoinedAuditEvents(LineChecker& lines, const std::unique_ptr<sigma::Engine>& engine, const log::Event& extra)
      : lines_(lines), extra_(extra) {
    if (lines.SigmaOn() && engine &&
        (engine->TakesAudit("process_creation") || engine->TakesAudit("file_event") ||
         engine->TakesAudit("network_connection"))) {
      joiner_.emplace();
    }
  }

  // Line `lineNo`, just matched as `line` (its fields still in `line.Data`).
  void Line(uint64_t lineNo, std::string_view text, const sigma::Event& line) {
    if (!joiner_ || line.Audit != "record") return;
    joiner_->Add(lineNo, text, line.Data);
    report();
  }
  void Finish() {
    if (!joiner_) return;
    joiner_->Finish();
    report();
  }

 private:
  void report() {
    for (size_t i = 0; i < joiner_->ReadyCount(); ++i) {
      lines_.ScanSigma(kLogModule, "log entry", joiner_->Ready(i), extra_);
    }
    joiner_->ClearReady();
  }

  LineChecker& lines_;
  const log::Event& extra_;
  std::optional<sigma::AuditJoiner> joiner_;
};

}  // namespace

// Without a lookback the point is the zero time, which must not hide files
// dated before it.
bool LogScanner::beforeLookback(const std::string& path) {
  std::chrono::system_clock::time_point modified{};
  if (auto times = statTimes(path); times.ok()) modified = times.value().modified;
  if (settings_.lookbackT != std::chrono::system_clock::time_point{} && modified < settings_.lookbackT) {
    if (sink_.Debug()) {
      log::Event ev = log::MakeEvent(log::Level::Debug, kLogModule, "skipping log file due to lookback filter");
      ev["file"] = path;
      ev["modified"] = text::TimestampUTC(modified);
      sink_.Emit(std::move(ev));
    }
    return true;
  }
  if (sink_.Debug()) {
    log::Event ev = log::MakeEvent(log::Level::Debug, kLogModule, "scanning log file");
    ev["file"] = path;
    ev["size"] = getFileSize(path);
    ev["modified"] = text::TimestampUTC(modified);
    sink_.Emit(std::move(ev));
  }
  return false;
}

UniqueFd LogScanner::openLog(const std::string& path, std::string& head) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    log::Event ev = log::MakeEvent(log::Level::Info, kLogModule, "access error");
    ev["file"] = path;
    ev["error"] = fmt::format("open {}: {}", path, std::strerror(errno));
    sink_.Emit(std::move(ev));
    return fd;
  }
  // The probe for this scanner family's own output is the start of the line
  // reader's first block: no second read of those bytes.
  head.assign(kOwnLogProbe, '\0');
  size_t got = 0;
  bool headOK = true;
  while (got < head.size()) {
    ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      headOK = false;
      break;
    }
  }
  head.resize(got);
  if (headOK && ownOutput(fd.get(), path, head)) return UniqueFd();
  if (!headOK) {
    head.clear();
    (void)::lseek(fd.get(), 0, SEEK_SET);
  }
  return fd;
}

bool LogScanner::ownOutput(int fd, const std::string& path, std::string_view head) {
  const bool transcript = StartsLikeTranscript(head);
  if (!transcript && !isOwnLogHeader(head)) return false;
  const auto report = [this, &path](log::Event ev) {
    ev["file"] = path;
    sink_.Emit(std::move(ev));
  };
  const log::Event ownLog = log::MakeEvent(log::Level::Info, kLogModule, "File is a MAVO or ZORVA log file (Regex match)");
  if (isOwnReportHead(head)) {
    report(ownLog);
    return true;
  }
  // The marks sit at the start; the rest of the file must be the same
  // output, or a line planted at the start of a log would hide all of it.
  files::MappedFile whole(fd);
  if (!whole.ok()) return false;
  TranscriptFacts facts;
  if (transcript && CheckTranscript(whole.view(), &facts)) {
    report(TranscriptEvent(kLogModule, path, facts));
    return true;
  }
  if (!transcript && CheckOwnOutput(whole.view())) {
    report(ownLog);
    return true;
  }
  if (sink_.Debug()) {
    log::Event ev = log::MakeEvent(log::Level::Debug, kLogModule, "forged scanner log header");
    report(std::move(ev));
  }
  return false;
}

bool LogScanner::IsLogFile(const std::string& path, const std::string& ext, const std::string& type) {
  if (isLogFile(path, ext, type)) return true;
  // Built on first use, once: file-scan workers ask from several threads.
  std::call_once(sigmaFilesOnce_, [this] {
    std::string joined;
    if (sigma_) {
      for (const sigma::LogSource& ls : sigma_->LogSources()) {
        if (!ls.files) continue;
        if (!joined.empty()) joined += '|';
        joined += "(?:" + ls.files->pattern() + ")";
      }
    }
    std::unique_ptr<re2::RE2> re;
    if (!joined.empty()) {
      re2::RE2::Options opts;
      opts.set_log_errors(false);
      re = std::make_unique<re2::RE2>(joined, opts);
      if (!re->ok()) re.reset();
    }
    sigmaFiles_ = std::move(re);
  });
  static const std::set<std::string> kCompressed = {".gz", ".bz2", ".xz", ".zst", ".lz4", ".lzma", ".z", ".zip", ".7z"};
  return sigmaFiles_ && kCompressed.count(ext) == 0 && re2::RE2::PartialMatch(path, *sigmaFiles_);
}

void LogScanner::ScanFile(const std::string& path) {
  if (settings_.nologscan || beforeLookback(path)) return;
  std::string head;
  UniqueFd fd = openLog(path, head);
  if (!fd) return;
  struct stat st {};
  const int64_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  WorkScope work(tally_, path, size, true);
  LineReader reader(std::move(fd), std::move(head));
  scanLines(path, reader, work);
}

namespace {

// The IOC and YARA finding of one line. The block search may already know
// that no keyword is in it or which one is; otherwise the line gets the full
// check, and the YARA log rules only when the screens say one may match.
CheckResult lineFinding(LineChecker& lines, KeywordPrefilter& prefilter, LineScreens& screens, LineReader& reader,
                        std::string_view line, std::string& current) {
  static const std::vector<int> kLogSelectors = {kYaraSelectLog};
  static const std::vector<int> kNoSelectors;
  CheckResult r;
  if (!prefilter.MayMatch(aheadOf(reader), line)) return r;
  // Where the search already named the keyword, the line needs no second one.
  if (const KeywordPrefilter::Entry* entry = prefilter.EntryIn(line)) {
    r.matched = true;
    r.matchedStrings = entry->first;
    r.description = entry->second;
    r.score = kKeywordScore;
    return r;
  }
  current.assign(line);
  const std::string_view known = prefilter.KeywordIn(current);
  if (!known.empty()) return lines.KeywordFinding(known, current);
  bool yara = true;
  const LineScreen screen = screens.Of(aheadOf(reader), line, yara);
  return lines.Check(kLogModule, current, yara ? kLogSelectors : kNoSelectors, screen);
}

// Reports the findings of one line: one event when an IOC/YARA finding in
// the reported score band and a Sigma finding meet on it, else each alone.
void reportLineFindings(EventSink& sink, const std::string& path, std::string_view line, const CheckResult& r,
                        log::Event sigmaFinding) {
  if (r.matched && ScoreBand(r.score) && !sigmaFinding.empty()) {
    ReportCombinedLineFinding(sink, kLogModule, r.matchedStrings, path, "log entry", r.description, r.score, line,
                              r.ruleName, sigmaFinding);
    return;
  }
  if (r.matched) {
    ReportLineMatch(sink, kLogModule, r.matchedStrings, path, "log entry", r.description, r.score, line, r.ruleName);
  }
  if (!sigmaFinding.empty()) sink.Emit(std::move(sigmaFinding));
}

}  // namespace

void LogScanner::scanLines(const std::string& path, LineReader& reader, WorkScope& work) {
  std::string_view line;
  LineReader::Status status = reader.Next(line);
  // A first line that is not text (bytes above 0x7F that are no UTF-8)
  // marks a binary file.
  if ((status == LineReader::Status::Line || status == LineReader::Status::TooLong) && hasNonASCII(line) &&
      !isValidUTF8(line, status == LineReader::Status::TooLong)) {
    return;
  }
  if (tally_) tally_->AddLogFile();
  // Lines between two reports of the progress.
  constexpr int64_t kProgressLines = 4096;

  const bool debugOn = sink_.Debug();
  const bool sigma = lines_.SigmaOn();
  const log::Event sigmaExtra = {{"file", path}};
  sigma::Event sev;
  sev.File = path;
  JoinedAuditEvents joined(lines_, sigma_, sigmaExtra);
  const sigma::FieldFilter* auditFields = sigma ? this->auditFields() : nullptr;
  std::string current;
  int64_t count = 0, cut = 0;
  KeywordPrefilter prefilter(rules_, !debugOn && settings_.prefilters);
  LineScreens screens(rules_, settings_.prefilters ? fileNameLiterals() : nullptr, settings_.prefilters);
  while (status == LineReader::Status::Line || status == LineReader::Status::TooLong) {
    if (status == LineReader::Status::TooLong) ++cut;
    if (count % kProgressLines == 0) work.LogProgress(count, static_cast<int64_t>(reader.lineOffset()));
    if (++count > settings_.maxLoglines) {
      work.LogProgress(count - 1, static_cast<int64_t>(reader.lineOffset()));
      if (debugOn) {
        log::Event ev = log::MakeEvent(log::Level::Debug, kLogModule, "Too many lines in log file, skip remaining lines");
        ev["file"] = path;
        ev["max_loglines"] = settings_.maxLoglines;
        sink_.Emit(std::move(ev));
      }
      joined.Finish();
      reportEnd(path, LineReader::Status::End, reader, cut - (status == LineReader::Status::TooLong ? 1 : 0));
      return;
    }
    // The IOC/YARA finding of the line, reported together with a Sigma
    // finding of the same line when there is one.
    const CheckResult r = lineFinding(lines_, prefilter, screens, reader, line, current);
    log::Event sigmaFinding;
    if (sigma) {
      sigma::SetLogLine(sev, line, auditFields);
      sigmaFinding = lines_.MatchSigma(kLogModule, "log entry", sev, sigmaExtra);
    }
    reportLineFindings(sink_, path, line, r, std::move(sigmaFinding));
    if (sigma) joined.Line(static_cast<uint64_t>(count), line, sev);
    status = reader.Next(line);
  }
  joined.Finish();
  work.LogProgress(count, static_cast<int64_t>(reader.consumed()));
  reportEnd(path, status, reader, cut);
}

std::shared_ptr<const LiteralSet> LogScanner::fileNameLiterals() {
  std::call_once(fileNameLiteralsOnce_, [this] {
    if (!rules_.FileNameIOCs.empty()) fileNameLiterals_ = FileNameLiteralSet(rules_.FileNameIOCs);
  });
  return fileNameLiterals_;
}

const sigma::FieldFilter* LogScanner::auditFields() {
  std::call_once(auditFieldsOnce_, [this] {
    if (sigma_) auditFields_ = std::make_unique<const sigma::FieldFilter>(sigma::AuditFieldsRead(*sigma_));
  });
  return auditFields_.get();
}

void LogScanner::reportEnd(const std::string& path, LineReader::Status status, const LineReader& reader,
                           int64_t cutLines) {
  if (cutLines > 0) {
    log::Event ev = log::MakeEvent(log::Level::Info, kLogModule, "Very long lines checked on their first part");
    ev["file"] = path;
    ev["cut_lines"] = cutLines;
    ev["line_limit"] = static_cast<int64_t>(kLogLineBuffer);
    sink_.Emit(std::move(ev));
  }
  if (status == LineReader::Status::Error) {
    log::Event ev;
    ev["level"] = log::Level::Error;
    ev["module"] = kLogModule;
    ev["file"] = path;
    ev["error"] = reader.error();
    sink_.Emit(std::move(ev));
  }
}

}  // namespace zorva::scanner
