#include "log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cipher/encrypt_file.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "log/format.h"

namespace zorva::log {

namespace {

// Creates `path` write-only with mode 0600, or empties the regular file
// there, never through a symbolic link in the last path component: a link
// planted under the predictable default name must not redirect root's
// results onto another file. Anything else at that name (a FIFO, a device, a
// socket, a directory) is refused without waiting on it: opening a FIFO for
// writing would block until a reader comes. A plaintext intermediate
// (`exclusive`) is only ever created new, so that it cannot land in a file
// someone else prepared and can read. On failure `error` says why.
std::FILE* createFile(const std::string& path, bool exclusive, std::string& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      error = "it is a symbolic link";
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      error = "not a regular file";
      return nullptr;
    }
  }
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) {
    const int e = errno;
    if (e == ELOOP || (e == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      error = "it is a symbolic link";
    } else if (e == EEXIST && exclusive) {
      error = "it exists already (the plaintext file is only ever created new)";
    } else {
      error = std::strerror(e);
    }
    return nullptr;
  }
  // The name may have changed between the two looks.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return nullptr;
  }
  if (::ftruncate(fd.get(), 0) != 0 || ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd.get(), "w");
  if (!f) {
    error = std::strerror(errno);
    return nullptr;
  }
  (void)fd.Release();  // now owned by the stream
  return f;
}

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

// Opens one output file, or records why not and prints that on its own line,
// naming the file that could not be used.
std::FILE* openOutput(const std::string& path, const std::string& sealTarget, const char* what, std::string& error) {
  if (!sealTarget.empty() && !sealTargetUsable(sealTarget, error)) {
    std::string line = fmt::format("Cannot initialize {} file {}: {}\n", what, sealTarget, error);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return nullptr;
  }
  std::FILE* f = createFile(path, !sealTarget.empty(), error);
  if (!f) {
    std::string line = fmt::format("Cannot initialize {} file {}: {}\n", what, path, error);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return f;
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
  if (!publicKey_.empty()) {
    // The run writes plaintext intermediates; Close seals them into the names without ".raw".
    logFile_ += ".raw";
    csvFile_ += ".raw";
  }
  for (auto& s : o.syslog) {
    s->SetMaxBytes(maxBytes_);
    syslog_.push_back(std::move(s));
  }
  // With a key the plaintext goes to "<name>.raw" and is sealed into <name>.
  auto sealTarget = [&](const std::string& path) {
    return publicKey_.empty() ? std::string() : path.substr(0, path.size() - 4);
  };
  if (!noLog_) logFileHandle_ = openOutput(logFile_, sealTarget(logFile_), "log", logFileError_);
  if (!noCsv_) csvFileHandle_ = openOutput(csvFile_, sealTarget(csvFile_), "csv", csvFileError_);
  // The C library takes a size only with a buffer of the caller's.
  if (logFileHandle_) {
    logBuffer_ = std::make_unique<char[]>(kFileBuffer);
    std::setvbuf(logFileHandle_, logBuffer_.get(), _IOFBF, kFileBuffer);
  }
  if (csvFileHandle_) {
    csvBuffer_ = std::make_unique<char[]>(kFileBuffer);
    std::setvbuf(csvFileHandle_, csvBuffer_.get(), _IOFBF, kFileBuffer);
  }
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
  if (logFileHandle_) std::fclose(logFileHandle_);
  if (csvFileHandle_) std::fclose(csvFileHandle_);
  if (bufferStdout_) std::fflush(stdout);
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
  if (logFileHandle_) std::fflush(logFileHandle_);
  if (csvFileHandle_) std::fflush(csvFileHandle_);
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
  std::string& plain = recordBody_;
  plain.clear();
  AppendRecordBody(plain, r, caseID_, PairMode::Plain);
  if (!text::IsPrintableASCII(plain)) plain = text::RemoveNonASCII(plain);
  if (!cmdlog_) consoleLocked(r.level, r.module, plain);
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
    writeBuffered(logFileHandle_, line);
    pending_ = true;
  }
  if (cmdlog_) toStdoutLocked(line);
}

void Logger::writeLocked(Event& ev) {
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

  // Each line is built once, whatever number of outputs it goes to: the
  // console and the text log file share one body.
  const bool textFile = logFileHandle_ != nullptr || cmdlog_;
  std::optional<Body> plain;
  if (!cmdlog_ || (textFile && fileFormat_ == FileFormat::Text)) plain = FilteredBody(ev, PairMode::Plain);

  if (!cmdlog_) consoleLocked(plain->level, plain->module, plain->text);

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
    writeBuffered(csvFileHandle_, CSVLine(hash, path, score));
    pending_ = true;
  }
}

void Logger::closeFileLocked(std::FILE*& f, const std::string& path, const char* what) {
  if (!f) return;
  std::fclose(f);
  f = nullptr;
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
  closeFileLocked(logFileHandle_, logFile_, "logfile");
  closeFileLocked(csvFileHandle_, csvFile_, "csvfile");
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
