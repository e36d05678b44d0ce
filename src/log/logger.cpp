#include "log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cipher/encrypt_file.h"
#include "common/text.h"
#include "common/outputfile.h"
#include "log/banner.h"
#include "log/format.h"

namespace zorva::log {

namespace {

// The sealed result replaces `target` at the end: it must be a regular file
// or not exist yet.
bool sealTargetUsable(const std::string& target, std::string& error) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Opens one output file (not yet emptied, see OutputFile), or records why not
// and prints that on its own line, naming the file that could not be used. A
// link planted under the predictable default name must not redirect root's
// results onto another file, and a FIFO or device must not block the run:
// OutputFile refuses both. A plaintext intermediate (`sealTarget` set) is
// only ever created new.
std::unique_ptr<OutputFile> openOutput(const std::string& path, const std::string& sealTarget, const char* what,
                                       std::string& error) {
  std::unique_ptr<OutputFile> file;
  std::string shown = path;
  if (!sealTarget.empty() && !sealTargetUsable(sealTarget, error)) {
    shown = sealTarget;
  } else {
    auto opened = OutputFile::Open(path, sealTarget.empty() ? OutputFile::Create::MayExist : OutputFile::Create::New);
    if (opened.ok()) return std::move(opened).value();
    error = opened.error();
  }
  std::string line = fmt::format("Cannot initialize {} file {}: {}\n", what, shown, error);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return file;
}

// Opens a file that must not exist yet, nor its sealed form (`sealTarget`),
// reporting a failure as `openOutput` does.
std::unique_ptr<OutputFile> openNewOutput(const std::string& path, const std::string& sealTarget, const char* what,
                                          std::string& error) {
  std::string shown = path;
  if (!sealTarget.empty() && exists(sealTarget)) {
    shown = sealTarget;
    error = "it exists already";
  } else if (exists(path)) {
    error = "it exists already";
  } else {
    auto opened = OutputFile::Open(path, OutputFile::Create::New);
    if (opened.ok()) return std::move(opened).value();
    error = opened.error();
  }
  std::string line = fmt::format("Cannot initialize {} file {}: {}\n", what, shown, error);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return nullptr;
}

// True when `fd` is the null device, where lines need not be built.
bool isNullDevice(int fd) {
  struct stat out {}, null {};
  return ::fstat(fd, &out) == 0 && S_ISCHR(out.st_mode) && ::stat("/dev/null", &null) == 0 &&
         S_ISCHR(null.st_mode) && out.st_rdev == null.st_rdev;
}

void writeOut(std::FILE* stream, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stream);
  std::fflush(stream);
}

void writeBuffered(std::FILE* stream, const std::string& s) { std::fwrite(s.data(), 1, s.size(), stream); }

}  // namespace

Logger::Logger() : version_(ZORVA_VERSION) {}

Logger::Logger(LoggerOptions o)
    : debug_(o.debug),
      noLog_(o.noLog),
      noCsv_(o.noCsv),
      logFile_(std::move(o.logFile)),
      csvFile_(std::move(o.csvFile)),
      hostname_(std::move(o.hostname)),
      hostip_(std::move(o.hostip)),
      version_(o.version.empty() ? std::string(ZORVA_VERSION) : std::move(o.version)),
      brd_(o.brd),
      allhds_(o.allhds),
      alldrives_(o.alldrives),
      allReasons_(o.allReasons),
      caseID_(std::move(o.caseID)),
      fileFormat_(o.fileFormat),
      maxBytes_(o.maxBytes),
      cmdlog_(o.cmdlog),
      publicKey_(std::move(o.publicKey)) {
  timelineFile_ = std::move(o.timelineFile);
  if (!publicKey_.empty()) {
    // The run writes plaintext intermediates; Close seals them into the names without ".raw".
    logFile_ += ".raw";
    csvFile_ += ".raw";
    if (!timelineFile_.empty()) timelineFile_ += ".raw";
  }
  for (auto& s : o.syslog) {
    s->SetMaxBytes(maxBytes_);
    syslog_.push_back(std::move(s));
  }
  // With a key the plaintext goes to "<name>.raw" and is sealed into <name>.
  auto sealTarget = [&](const std::string& path) {
    return publicKey_.empty() ? std::string() : path.substr(0, path.size() - 4);
  };
  // What was under the final names before the run: such a file is left
  // alone by a run that ends before its files are started.
  logKeptBefore_ = !noLog_ && exists(publicKey_.empty() ? logFile_ : sealTarget(logFile_));
  csvKeptBefore_ = !noCsv_ && exists(publicKey_.empty() ? csvFile_ : sealTarget(csvFile_));
  if (!noLog_) logFileHandle_ = openOutput(logFile_, sealTarget(logFile_), "log", logFileError_);
  if (!noCsv_) csvFileHandle_ = openOutput(csvFile_, sealTarget(csvFile_), "csv", csvFileError_);
  if (!timelineFile_.empty()) {
    timelineFileHandle_ = openNewOutput(timelineFile_, sealTarget(timelineFile_), "timeline", timelineFileError_);
  }
  if (!o.holdFilesUntilStarted) startFilesLocked();
  // A terminal shows each line at once; a pipe or file gets them in blocks,
  // and the null device gets nothing.
  bufferStdout_ = ::isatty(STDOUT_FILENO) != 1;
  if (bufferStdout_) {
    static std::array<char, kFileBuffer> stdoutBuffer;
    std::setvbuf(stdout, stdoutBuffer.data(), _IOFBF, stdoutBuffer.size());
  }
  discardStdout_ = isNullDevice(STDOUT_FILENO);
  flusher_ = std::thread([this] { flushPeriodically(); });
}

Logger::~Logger() {
  stopFlusher();
  logFileHandle_.reset();
  csvFileHandle_.reset();
  timelineFileHandle_.reset();
  if (bufferStdout_) std::fflush(stdout);
}

void Logger::startFilesLocked() {
  for (auto* f : {&logFileHandle_, &csvFileHandle_, &timelineFileHandle_}) {
    if (!*f) continue;
    Status s = (*f)->Start();
    if (!s.ok()) {
      std::string line = fmt::format("Cannot empty {}: {}\n", (*f)->path(), s.message());
      toStderrLocked(line);
    }
  }
}

void Logger::StartFiles() {
  std::lock_guard<std::mutex> lock(mu_);
  startFilesLocked();
}

void Logger::Discard() {
  stopFlusher();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto* f : {&logFileHandle_, &csvFileHandle_, &timelineFileHandle_}) {
    if (*f) (*f)->Discard();
    f->reset();
  }
  for (auto& s : syslog_) s->Close();
  closed_ = true;
}

void Logger::flushPeriodically() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopFlushing_) {
    flushWake_.wait_for(lock, kFlushInterval);
    if (pending_) flushLocked();
  }
}

void Logger::stopFlusher() {
  std::lock_guard<std::mutex> once(flusherMu_);
  if (!flusher_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopFlushing_ = true;
  }
  flushWake_.notify_all();
  flusher_.join();
}

void Logger::flushLocked() {
  if (logFileHandle_) logFileHandle_->Flush();
  if (csvFileHandle_) csvFileHandle_->Flush();
  if (timelineFileHandle_) timelineFileHandle_->Flush();
  if (bufferStdout_) std::fflush(stdout);
  pending_ = false;
}

void Logger::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  flushLocked();
}

void Logger::toStderrLocked(const std::string& s) {
  // Lines already on standard output come first when both go to one file.
  if (bufferStdout_) std::fflush(stdout);
  writeOut(stderr, s);
}

void Logger::toStdoutLocked(const std::string& s) {
  if (discardStdout_) return;
  if (bufferStdout_) {
    writeBuffered(stdout, s);
    pending_ = true;
  } else {
    writeOut(stdout, s);
  }
}

const std::string& Logger::timestampLocked() {
  const auto now = std::chrono::system_clock::now();
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != timestampSecond_ || timestamp_.empty()) {
    timestamp_ = text::TimestampUTC(now);
    timestampSecond_ = second;
    fileHeader_ = FileLineHeader(timestamp_, hostname_, hostip_);
  }
  return timestamp_;
}

const std::string& Logger::fileHeaderLocked() {
  timestampLocked();
  return fileHeader_;
}

namespace {

bool isFinding(Level level, Module module) {
  return (level == Level::Notice || level == Level::Warning || level == Level::Alert) && module != Module::Init &&
         module != Module::Report && module != Module::Result;
}

std::string_view eventPath(const Event& ev, Module module) {
  for (const char* key : {module == Module::LogScan ? "object" : "file", "file"}) {
    auto it = ev.find(key);
    if (it != ev.end()) {
      if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    }
  }
  return {};
}

std::string_view recordPath(const Record& r) {
  std::string_view file;
  for (const Record::Field& f : r) {
    if (f.isNumber) continue;
    if (f.name == "object" && r.module == Module::LogScan) return f.text;
    if (f.name == "file") file = f.text;
  }
  return file;
}

}  // namespace

void Logger::LogN(Event ev) {
  std::lock_guard<std::mutex> lock(mu_);
  writeLocked(ev);
}

void Logger::LogRecord(const Record& r) {
  std::lock_guard<std::mutex> lock(mu_);
  // JSON lines, privacy masking and the receivers work on the event.
  if (fileFormat_ == FileFormat::JSON || brd_ || (!closed_ && !syslog_.empty())) {
    Event ev = r.ToEvent();
    writeLocked(ev);
    return;
  }
  if (!admitLocked(r.level)) return;
  const bool console = tallyLocked(r.level, r.module, recordPath(r)) && !cmdlog_;
  std::string& plain = recordBody_;
  plain.clear();
  AppendRecordBody(plain, r, caseID_, PairMode::Plain);
  if (!text::IsPrintableASCII(plain)) plain = text::RemoveNonASCII(plain);
  if (console) consoleLocked(r.level, r.module, plain);
  if (logFileHandle_ != nullptr || cmdlog_) {
    if (fileFormat_ == FileFormat::KeyValue) {
      std::string& quoted = recordQuoted_;
      quoted.clear();
      AppendRecordBody(quoted, r, caseID_, PairMode::Quoted);
      if (!text::IsPrintableASCII(quoted)) quoted = text::RemoveNonASCII(quoted);
      fileLineLocked(r.level, r.module, quoted, PairMode::Quoted);
    } else {
      fileLineLocked(r.level, r.module, plain, PairMode::Plain);
    }
  }
  if (r.level == Level::Error && pending_) flushLocked();
}

bool Logger::admitLocked(Level level) {
  if (level == Level::Debug && !debug_) return false;
  switch (level) {
    case Level::Notice: notices_++; break;
    case Level::Alert: alerts_++; break;
    case Level::Warning: warnings_++; break;
    case Level::Error: errors_++; break;
    default: break;
  }
  return true;
}

void Logger::consoleLocked(Level level, Module module, std::string_view filteredBody) {
  if (level != Level::Error && discardStdout_) return;
  if (!statusLine_.empty()) toStderrLocked("\r\033[K");
  std::string& line = lineBuffer_;
  line.clear();
  AppendConsoleLine(line, level, module, filteredBody, ColorEnabled());
  if (level == Level::Error) {
    toStderrLocked(line);
  } else {
    toStdoutLocked(line);
  }
  if (!statusLine_.empty()) toStderrLocked("\r" + statusLine_);
}

void Logger::fileLineLocked(Level level, Module module, std::string_view filteredBody, PairMode mode) {
  std::string& line = lineBuffer_;
  line.clear();
  AppendFileLine(line, fileHeaderLocked(), level, module, filteredBody, mode);
  line += '\n';
  fileTextLocked(line);
}

void Logger::fileTextLocked(const std::string& line) {
  if (logFileHandle_) {
    logFileHandle_->Write(line);
    pending_ = true;
  }
  if (cmdlog_) toStdoutLocked(line);
}

bool Logger::tallyLocked(Level level, Module module, std::string_view path) {
  if (!isFinding(level, module)) return true;
  ++findings_;
  if (path.empty()) return true;
  auto it = findingsByFile_.find(std::string(path));
  if (it == findingsByFile_.end()) it = findingsByFile_.emplace(std::string(path), 0).first;
  const int64_t n = ++it->second;
  if (module != Module::LogScan || n <= kConsoleFindingsPerLogFile) return true;
  if (n % kConsoleFindingsPerLogFile == 0 && !cmdlog_) {
    consoleLocked(Level::Info, Module::LogScan,
                  text::RemoveNonASCII(fmt::format(
                      "{} findings in log file {} so far (the console shows the first {}, the log file every one)",
                      n, path, kConsoleFindingsPerLogFile)));
  }
  return false;
}

int64_t Logger::Findings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return findings_;
}

std::vector<std::pair<std::string, int64_t>> Logger::TopFindingFiles(size_t n) const {
  std::vector<std::pair<std::string, int64_t>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.assign(findingsByFile_.begin(), findingsByFile_.end());
  }
  auto more = [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; };
  if (all.size() > n) {
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), more);
    all.resize(n);
  } else {
    std::sort(all.begin(), all.end(), more);
  }
  return all;
}

void Logger::LogSummary(Event ev, const std::string& title, const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!cmdlog_ && !discardStdout_) {
    if (!statusLine_.empty()) toStderrLocked("\r\033[K");
    toStdoutLocked(SeparatorText(title, ColorEnabled()));
    if (!statusLine_.empty()) toStderrLocked("\r" + statusLine_);
  }
  writeLocked(ev, &lines);
}

void Logger::writeLocked(Event& ev, const std::vector<std::string>* consoleLines) {
  if (!caseID_.empty()) ev["cid"] = caseID_;
  auto lit = ev.find("level");
  if (lit == ev.end() || !std::holds_alternative<Level>(lit->second)) ev["level"] = Level::Debug;
  Level level = std::get<Level>(ev["level"]);
  if (auto it = ev.find("module"); it == ev.end() || !std::holds_alternative<Module>(it->second))
    ev["module"] = Module::Init;
  if (auto it = ev.find("message"); it == ev.end() || !std::holds_alternative<std::string>(it->second))
    ev["message"] = std::string("not set");
  if (!admitLocked(level)) return;
  if (brd_) Anonymize(ev);
  const Module module = std::get<Module>(ev["module"]);
  const bool console = tallyLocked(level, module, eventPath(ev, module)) && !cmdlog_;

  // Each line is built once, whatever number of outputs it goes to: the
  // console and the text log file share one body.
  const bool textFile = logFileHandle_ != nullptr || cmdlog_;
  std::optional<Body> plain;
  if (!cmdlog_ || (textFile && fileFormat_ == FileFormat::Text)) plain = FilteredBody(ev, PairMode::Plain);

  if (console && consoleLines != nullptr) {
    for (const std::string& l : *consoleLines) consoleLocked(level, module, text::RemoveNonASCII(l));
  } else if (console) {
    consoleLocked(plain->level, plain->module, plain->text);
  }

  if (textFile) {
    switch (fileFormat_) {
      case FileFormat::JSON: {
        std::string line = text::RemoveNonASCII(ToJSON(ev, timestampLocked(), hostname_, hostip_));
        line += '\n';
        fileTextLocked(line);
        break;
      }
      case FileFormat::KeyValue: {
        const Body quoted = FilteredBody(ev, PairMode::Quoted);
        fileLineLocked(quoted.level, quoted.module, quoted.text, PairMode::Quoted);
        break;
      }
      case FileFormat::Text: fileLineLocked(plain->level, plain->module, plain->text, PairMode::Plain); break;
    }
  }
  // An error is on disk at once.
  if (level == Level::Error && pending_) flushLocked();

  if (!closed_)
    for (auto& s : syslog_) s->Send(ev, hostname_, hostip_);
}

bool Logger::StatusLineWanted() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (cmdlog_ || !::isatty(STDERR_FILENO)) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

void Logger::SetStatusLine(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (line.empty() && statusLine_.empty()) return;
  statusLine_ = std::move(line);
  toStderrLocked("\r" + statusLine_ + "\033[K");
}

void Logger::LogCSV(const std::string& hash, const std::string& path, int64_t score) {
  std::lock_guard<std::mutex> lock(mu_);
  if (csvFileHandle_) {
    csvFileHandle_->Write(CSVLine(hash, path, score));
    pending_ = true;
  }
}

void Logger::LogTimeline(std::string_view lines) {
  std::lock_guard<std::mutex> lock(mu_);
  if (timelineFileHandle_ && !lines.empty()) {
    timelineFileHandle_->Write(lines);
    pending_ = true;
  }
}

void Logger::closeFileLocked(std::unique_ptr<OutputFile>& f, bool keptBefore, bool& leftUnchanged,
                             const char* what) {
  if (!f) return;
  // A run that ended before its files were started leaves an earlier
  // result under the name byte for byte.
  if (!f->started() && keptBefore) {
    f->Discard();
    f.reset();
    leftUnchanged = true;
    return;
  }
  const std::string path = f->path();
  (void)f->Close();
  f.reset();
  if (publicKey_.empty()) return;
  Event dbg = MakeEvent(Level::Debug, Module::Init,
                        fmt::format("encrypting {} with public key '{}'", what, publicKey_));
  writeLocked(dbg);
  std::string target = path.substr(0, path.size() - 4);
  Status s = cipher::EncryptFile(publicKey_, path, target);
  if (s.ok()) {
    std::remove(path.c_str());
  } else {
    // Keep the plaintext: the results must not be lost.
    Event err = MakeEvent(Level::Error, Module::Init, fmt::format("could not encrypt {}: {}", what, s.message()));
    writeLocked(err);
  }
}

void Logger::Close() {
  closeOutputs();
  // The flushing thread has nothing left to do; it is joined outside the
  // lock, after the files are closed without a gap for other lines.
  stopFlusher();
}

void Logger::closeOutputs() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  if (!statusLine_.empty()) {
    // An interrupted scan leaves no status line behind.
    statusLine_.clear();
    toStderrLocked("\r\033[K");
  }
  Event dbg = MakeEvent(Level::Debug, Module::Init, "closing logger");
  writeLocked(dbg);
  closeFileLocked(logFileHandle_, logKeptBefore_, logLeftUnchanged_, "logfile");
  closeFileLocked(csvFileHandle_, csvKeptBefore_, csvLeftUnchanged_, "csvfile");
  // A time line that was never started (the run ended at start-up) is
  // removed: its name was free, so nothing of the user's goes.
  closeFileLocked(timelineFileHandle_, true, timelineDiscarded_, "timeline file");
  for (auto& s : syslog_) s->Close();
  if (bufferStdout_) std::fflush(stdout);
  // Later console lines (the run's last words) go out one by one.
  bufferStdout_ = false;
  pending_ = false;
  closed_ = true;
}

int64_t Logger::Errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}
int64_t Logger::Notices() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notices_;
}
int64_t Logger::Warnings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return warnings_;
}
int64_t Logger::Alerts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alerts_;
}

}  // namespace zorva::log
