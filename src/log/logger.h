// The run's logger: every report of the scanner is one `Event` passed to
// `LogN`, which completes it, counts it, masks it in privacy mode and writes
// it to the console, the log file and every syslog receiver.
//
// What `LogN` guarantees, in this order:
//  1. Field filling: "cid" is set from the case id (when given); a missing
//     or mistyped "level" becomes Debug, "module" becomes Init, "message"
//     becomes "not set".
//  2. Debug filter: a Debug event without `debug` is dropped here (not
//     counted, not written). Callers may skip building Debug events when
//     `debug()` is false; nothing else is filtered.
//  3. Counting: Notice, Warning, Alert and Error events are counted
//     (`Notices()` ... `Errors()`), before privacy masking.
//  4. Privacy (`brd`): user names, host names and addresses are masked.
//  5. Sinks, in order: the console (standard error for Error, standard
//     output otherwise; not with `cmdlog`), the log file in `fileFormat`
//     with a time stamp, standard output with the file line (`cmdlog`),
//     then every syslog receiver. Each line is built once per event.
//
// Buffering: the log and CSV files, and standard output when it is not a
// terminal, are written in blocks. They are flushed at least once a second
// (by a flushing thread), at once after an Error event, before anything goes
// to standard error (so that a shared file keeps the order), by `Flush` and
// at `Close`. A terminal gets every line at once. A crash may lose the lines
// of the last second. When standard output is the null device, the lines
// meant for it are not built.
//
// `LogRecord` writes a `Record` as `LogN` writes the same report as an event,
// formatting the text and key-value lines straight from its fields.
//
// Thread safety: `LogN`, `LogRecord`, `LogCSV`, `Close` and the counters are
// serialised by one mutex, so the interrupt and runtime watchdogs may call
// `Close` (through the scanner's Exit) while the main task is reporting:
// lines never interleave and no count is lost. After `Close` events are still counted
// and reach only the console; the files and the receivers are closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/outputfile.h"
#include "log/event.h"
#include "log/format.h"
#include "log/syslog.h"

namespace zorva::log {

// Log file line format.
enum class FileFormat : uint8_t { Text = 0, JSON = 1, KeyValue = 2 };

// Build information and signature revisions shown by the banner.
struct BuildInfo {
  std::string gitCommit;
  std::string versionOpenSSL;
  std::string versionYARA;
  std::string buildStamp;        // "2026-12-15 10:00:00"
  std::string toolchainVersion;  // "g++ 12.2.0"
  std::string sigmaCommit;
  std::string mavoSignaturesCommit;
  std::string coreSignaturesCommit;
};

// Inputs of `New`, in its order.
struct LoggerOptions {
  // Debug events are written (otherwise dropped). Default: false.
  bool debug = false;
  // No log file is written. Default: false.
  bool noLog = false;
  // No CSV file is written. Default: false.
  bool noCsv = false;
  // The syslog receivers every event is sent to. Default: none.
  SyslogServerPool syslog;
  // Path of the log file (created 0600, truncated). Default: empty.
  std::string logFile;
  // Path of the CSV file of file findings. Default: empty.
  std::string csvFile;
  // The program version, shown by the banner and the scan information.
  // Default: empty.
  std::string version;
  // Host name and address written into every file line and syslog message.
  // Default: empty.
  std::string hostname;
  std::string hostip;
  // Privacy mode: user and host names and addresses are masked. Default: false.
  bool brd = false;
  // Shown by the scan information (--allhds, --alldrives). Default: false.
  bool allhds = false;
  bool alldrives = false;
  // File findings list every reason, not only the first two. Default: false.
  bool allReasons = false;
  // Case id, written as field "cid" of every event. Default: empty.
  std::string caseID;
  // Line format of the log file. Default: Text.
  FileFormat fileFormat = FileFormat::Text;
  // Byte limit of one syslog message; 0: none. Default: 0.
  int64_t maxBytes = 0;
  // The file lines go to standard output instead of the console lines, and
  // console decoration is suppressed. Default: false.
  bool cmdlog = false;
  // PEM public key; non-empty: the files are written with ".raw" appended
  // and sealed at `Close`. Default: empty.
  std::string publicKey;
  // The log and CSV files are opened but not emptied until `StartFiles`;
  // the lines until then are held in memory (see OutputFile). Default:
  // false (the files are emptied at once).
  bool holdFilesUntilStarted = false;
  // Path of the time-line file of findings (--timeline); empty: none. It is
  // only ever created new, never through a symbolic link; it is held and
  // started with the log and CSV files. Default: empty.
  std::string timelineFile;
};

class Logger {
 public:
  // `New`: takes over the options, opens the log and CSV files (0600,
  // truncated; never through a symbolic link in the last path component).
  // Only a regular file is opened or emptied: a FIFO, a device, a socket or
  // a directory at that name is refused at once. With a public key both
  // paths get ".raw" appended, these plaintext files are only created new
  // (an existing file is refused), and the names the sealed files will take
  // must be regular files or free. A file that cannot be used prints "Cannot
  // initialize log file %s: %s" / "Cannot initialize csv file %s: %s" (path
  // and reason) on its own line on standard output, keeps the reason
  // (`logFileError`, `csvFileError`) and the run goes on without it; the run
  // reports it as an Error once its logger exists. An empty version is the
  // version of this build. The time-line file is only ever created new
  // (with or without a key), and its sealed name must be free too: an
  // existing file is refused ("Cannot initialize timeline file %s: %s").
  // With `holdFilesUntilStarted` the files are
  // opened without being emptied (a file that cannot be used is refused
  // just the same) until `StartFiles`.
  explicit Logger(LoggerOptions opts);
  // A console-only logger (the start-up logger before options are known),
  // carrying the version of this build for the banner.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void LogN(Event ev);
  // Writes a record as LogN writes its event, without building the event
  // where the outputs allow (text or key-value file lines, no privacy
  // masking, no receivers).
  void LogRecord(const Record& r);

  // Message-only events with module "Init". Debug* do nothing without debug.
  void Info(std::string message) { LogN(MakeEvent(Level::Info, Module::Init, std::move(message))); }
  void Error(std::string message) { LogN(MakeEvent(Level::Error, Module::Init, std::move(message))); }
  void Debug(std::string message) {
    if (debug_) LogN(MakeEvent(Level::Debug, Module::Init, std::move(message)));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) { Info(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) { Error(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    if (debug_) Debug(fmt::format(f, std::forward<A>(a)...));
  }

  // Appends "hash,path,score" to the CSV file (path filtered, commas -> ';').
  void LogCSV(const std::string& hash, const std::string& path, int64_t score);
  // Appends formatted time-line lines to the time-line file (nothing when
  // it is not open). Buffered, flushed and sealed like the CSV file; a
  // time-line file that was never started is removed at `Close`.
  void LogTimeline(std::string_view lines);

  // The live status line on the terminal (standard error): wanted when
  // standard error is a terminal, TERM is not "dumb" and not with cmdlog.
  // `SetStatusLine` replaces it ("" removes it); console lines print above
  // it and it is redrawn below them. Never written to a file or receiver.
  bool StatusLineWanted() const;
  void SetStatusLine(std::string line);

  // Writes out what is buffered for the files and standard output.
  void Flush();

  // The start-up has succeeded: the log and CSV files are emptied and get
  // the lines held so far. Until then (with `holdFilesUntilStarted`) `Close`
  // leaves a file that was already under the final name byte for byte
  // (`logLeftUnchanged`), and writes the held lines only to a file this
  // logger created.
  void StartFiles();
  // Ends the logger without writing its files: a file it created is
  // removed, one that was already there is left as it was. For a run that
  // ends before its logger is put to use.
  void Discard();

  // Findings are the Notice, Warning and Alert events of every module but
  // Init, Report and Result. `Findings` counts them all; the files they name
  // ("file", or "object" for a log entry) are counted one by one and
  // `TopFindingFiles` gives the `n` with the most, most first (ties by path).
  int64_t Findings() const;
  std::vector<std::pair<std::string, int64_t>> TopFindingFiles(size_t n) const;

  // The console shows the first `kConsoleFindingsPerLogFile` findings of
  // one log file (module LogScan); after them, one line per that many with
  // the running count. The log file, the CSV file and the receivers keep
  // every event.
  static constexpr int64_t kConsoleFindingsPerLogFile = 1000;

  // Writes `ev` as LogN does, except that the console shows a separator
  // titled `title` and then each of `lines` as a console line of the event's
  // level and module, instead of the event's own line.
  void LogSummary(Event ev, const std::string& title, const std::vector<std::string>& lines);

  // Closes (and with a key, seals) the files and the syslog connections.
  // Safe to call more than once; later calls do nothing.
  void Close();

  // Console decoration (suppressed with cmdlog).
  void PrintWelcomeMessage(const std::string& product, bool detail);
  void PrintSeperator(const std::string& title);
  void PrintScanInfo(const std::string& hostname, const std::string& username, bool isAdmin,
                     const std::string& platform, int cpuCount, const std::string& logFile, bool noLog,
                     const std::vector<std::string>& ipAddresses, bool coreEdition, int64_t maxRuntime,
                     const std::vector<std::string>& args);

  int64_t Errors() const;
  int64_t Notices() const;
  int64_t Warnings() const;
  int64_t Alerts() const;

  bool debug() const { return debug_; }
  bool AllReasons() const { return allReasons_; }
  void SetCmdlog(bool v) { cmdlog_ = v; }
  const std::string& logFile() const { return logFile_; }
  const std::string& csvFile() const { return csvFile_; }
  // The time-line file (with ".raw" when sealed); empty when none was asked for.
  const std::string& timelineFile() const { return timelineFile_; }
  bool noLog() const { return noLog_; }
  bool noCsv() const { return noCsv_; }
  // Why the log / CSV file could not be opened; empty when it was (or was
  // not asked for).
  const std::string& logFileError() const { return logFileError_; }
  const std::string& csvFileError() const { return csvFileError_; }
  const std::string& timelineFileError() const { return timelineFileError_; }
  // After `Close`: the time-line file was never started and was removed.
  bool timelineDiscarded() const { return timelineDiscarded_; }
  // After `Close`: the run ended before `StartFiles`, and the earlier file
  // under the name was left as it was.
  bool logLeftUnchanged() const { return logLeftUnchanged_; }
  bool csvLeftUnchanged() const { return csvLeftUnchanged_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& hostip() const { return hostip_; }
  const std::string& Version() const { return version_; }

  BuildInfo build;

 private:
  static constexpr std::chrono::seconds kFlushInterval{1};
  // Buffer of each output file: lines are collected and written in blocks.
  static constexpr size_t kFileBuffer = 64 * 1024;

  void writeLocked(Event& ev, const std::vector<std::string>* consoleLines = nullptr);
  // Counts a finding of the file `path` (may be empty); false when the
  // console does not show it (a log file past its console share), after
  // printing the running count where one is due.
  bool tallyLocked(Level level, Module module, std::string_view path);
  // The Debug filter and the counters: false when the event is dropped.
  bool admitLocked(Level level);
  void consoleLocked(Level level, Module module, std::string_view filteredBody);
  // One text or key-value line to the log file (and standard output with cmdlog).
  void fileLineLocked(Level level, Module module, std::string_view filteredBody, PairMode mode);
  void fileTextLocked(const std::string& line);
  void closeFileLocked(std::unique_ptr<OutputFile>& f, bool keptBefore, bool& leftUnchanged, const char* what);
  void startFilesLocked();
  void toStdoutLocked(const std::string& s);
  void toStderrLocked(const std::string& s);
  void flushLocked();
  // The file lines' time stamp, formatted once per second, and the start
  // of every file line with it.
  const std::string& timestampLocked();
  const std::string& fileHeaderLocked();
  void flushPeriodically();
  void stopFlusher();
  void closeOutputs();

  mutable std::mutex mu_;
  bool debug_ = false;
  bool noLog_ = true;
  bool noCsv_ = true;
  SyslogServerPool syslog_;
  std::string logFile_;
  std::string csvFile_;
  std::string logFileError_;
  std::string csvFileError_;
  std::string timelineFile_;
  std::string timelineFileError_;
  std::string hostname_;
  std::string hostip_;
  std::string version_;
  bool brd_ = false;
  bool allhds_ = false;
  bool alldrives_ = false;
  bool allReasons_ = false;
  std::unique_ptr<OutputFile> logFileHandle_;
  std::unique_ptr<OutputFile> csvFileHandle_;
  std::unique_ptr<OutputFile> timelineFileHandle_;
  // A file was under the final name before the run; it was left as it was.
  bool logKeptBefore_ = false, csvKeptBefore_ = false;
  bool logLeftUnchanged_ = false, csvLeftUnchanged_ = false;
  // The time-line file was removed at `Close`: the run ended before `StartFiles`.
  bool timelineDiscarded_ = false;
  std::string caseID_;
  FileFormat fileFormat_ = FileFormat::Text;
  int64_t errors_ = 0, notices_ = 0, warnings_ = 0, alerts_ = 0;
  int64_t findings_ = 0;
  std::unordered_map<std::string, int64_t> findingsByFile_;
  int64_t maxBytes_ = 0;
  bool cmdlog_ = false;
  std::string publicKey_;
  bool closed_ = false;
  std::string statusLine_;
  // Something was written and not flushed yet.
  bool pending_ = false;
  bool bufferStdout_ = false;
  // Standard output is the null device: console lines are not built.
  bool discardStdout_ = false;
  std::string timestamp_;
  std::string fileHeader_;
  // Reused by every line: the console or file line, a record's bodies.
  std::string lineBuffer_, recordBody_, recordQuoted_;
  int64_t timestampSecond_ = 0;
  std::condition_variable flushWake_;
  bool stopFlushing_ = false;
  std::mutex flusherMu_;  // joins the flushing thread once
  std::thread flusher_;
};

}  // namespace zorva::log
