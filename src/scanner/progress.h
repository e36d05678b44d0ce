// What the file scan counts, and its live status line on a terminal.
//
// `FileScanCounts` is kept by the file scan and reported once at its end
// (`SummaryEvent`). `ProgressLine` turns the counts into one status line
// (elapsed time, files, bytes, current rates, findings, and the file taking
// long or the current folder) and hands it to the event sink four times a
// second from a thread of its own; the sink shows it on the terminal only
// (never in the log file, the CSV or syslog) and keeps it below the events
// it prints. `Tick` and `Finish` are for the walk's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "log/event.h"
#include "scanner/sink.h"
#include "scanner/tally.h"

namespace zorva::scanner {

struct FileScanCounts {
  int64_t files = 0;     // regular files examined
  int64_t bytes = 0;     // content bytes read and scanned
  int64_t findings = 0;  // files reported
  int64_t skippedPermissionFiles = 0;    // could not be opened (access denied)
  int64_t skippedPermissionFolders = 0;  // could not be listed
  int64_t skippedSize = 0;               // over the size limit
  int64_t skippedExcludedFiles = 0;      // custom excludes
  int64_t skippedExcludedFolders = 0;
  int64_t read = 0;                // files read whole
  int64_t typed = 0;               // files of which only the first bytes were read
  int64_t skippedFixed = 0;        // built-in exceptions
  int64_t skippedNotRelevant = 0;  // the relevance filter

  FileScanCounts& operator+=(const FileScanCounts& o) {
    read += o.read;
    typed += o.typed;
    skippedFixed += o.skippedFixed;
    skippedNotRelevant += o.skippedNotRelevant;
    files += o.files;
    bytes += o.bytes;
    findings += o.findings;
    skippedPermissionFiles += o.skippedPermissionFiles;
    skippedPermissionFolders += o.skippedPermissionFolders;
    skippedSize += o.skippedSize;
    skippedExcludedFiles += o.skippedExcludedFiles;
    skippedExcludedFolders += o.skippedExcludedFolders;
    return *this;
  }
};

// What the run's tally takes from the counts.
RunTally::FileDelta TallyDelta(const FileScanCounts& c);

// The Info event that closes the file scan: counts and the time taken.
log::Event SummaryEvent(const FileScanCounts& c, std::chrono::steady_clock::duration took);

// `path` cut to at most `width` characters: the start and the end kept with
// "..." between them.
std::string ShortenMiddle(std::string_view path, size_t width);

// What the status line shows.
struct StatusFacts {
  std::chrono::seconds elapsed{0};  // since the file scan began
  int64_t files = 0;                // files examined
  int64_t bytes = 0;                // bytes read (file contents and log lines)
  double filesPerSecond = 0;        // over the last few seconds
  double bytesPerSecond = 0;
  int64_t findings = 0;             // file and log-entry findings
  std::string folder;               // the folder of the last entry
  std::optional<CurrentWork> longWork;  // a file worked on for a while
};

// "h:mm:ss" or "m:ss".
std::string ElapsedText(std::chrono::seconds s);

// The status line: elapsed time, counts, current rates, findings, then the
// file worked on for a while (a log file with its lines, bytes done and
// share) or else the current folder, fitted into `width` columns.
std::string StatusLineText(const StatusFacts& f, size_t width);

// The live status line of the file scan. A ticker thread redraws it every
// `kInterval` while the scan goes on (so at least once a second, also
// while one large file or log takes long), from the counts the walk's
// thread publishes with `Tick` and the work in progress of the tally.
class ProgressLine {
 public:
  static constexpr auto kInterval = std::chrono::milliseconds(250);
  // Work on one file this long is named on the line.
  static constexpr auto kLongWork = std::chrono::seconds(1);
  // The rates are taken over this much of the recent past.
  static constexpr auto kRateWindow = std::chrono::seconds(5);

  // Shows nothing (and starts no thread) unless the sink wants a status
  // line. `tally` may be null.
  ProgressLine(EventSink& sink, RunTally* tally);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // After each entry, on the walk's thread: the counts so far and the path.
  void Tick(const FileScanCounts& c, const std::string& path);
  // Stops the ticker and removes the line.
  void Finish();

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    int64_t files, bytes;
  };
  void run();
  void draw(std::chrono::steady_clock::time_point now);

  EventSink& sink_;
  RunTally* tally_;
  const bool enabled_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  FileScanCounts counts_;  // published by Tick
  std::string path_;
  // The ticker's own.
  std::deque<Sample> samples_;
  bool shown_ = false;
  std::thread ticker_;
};

}  // namespace zorva::scanner
