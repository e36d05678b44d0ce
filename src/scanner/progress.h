// What the file scan counts, and its live status line on a terminal.
//
// `FileScanCounts` is kept by the file scan and reported once at its end
// (`SummaryEvent`). `ProgressLine` turns the counts into one status line
// ("files, bytes, current folder, files/s, findings") and hands it to the
// event sink at most four times a second; the sink shows it on the terminal
// only (never in the log file, the CSV or syslog) and keeps it below the
// events it prints. One thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/event.h"
#include "scanner/sink.h"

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

  FileScanCounts& operator+=(const FileScanCounts& o) {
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

// The Info event that closes the file scan: counts and the time taken.
log::Event SummaryEvent(const FileScanCounts& c, std::chrono::steady_clock::duration took);

// "12.3 MiB"-style size text (B, KiB, MiB, GiB, TiB; one decimal above B).
std::string SizeText(int64_t bytes);

// `path` cut to at most `width` characters: the start and the end kept with
// "..." between them.
std::string ShortenMiddle(std::string_view path, size_t width);

// The status line for the counts, the current folder and the rate, fitted
// into `width` columns.
std::string StatusLineText(const FileScanCounts& c, std::string_view folder, double filesPerSecond, size_t width);

class ProgressLine {
 public:
  static constexpr auto kInterval = std::chrono::milliseconds(250);

  // Shows nothing unless the sink wants a status line.
  explicit ProgressLine(EventSink& sink);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // After each entry: redraws when `kInterval` passed since the last time.
  void Tick(const FileScanCounts& c, const std::string& path);
  // Removes the line.
  void Finish();

 private:
  EventSink& sink_;
  bool enabled_ = false;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace zorva::scanner
