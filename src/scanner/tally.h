// What a run has done so far: the counts of its closing summary (and of the
// summary printed when it is interrupted), and the work in progress that
// the live status line names.
//
// The scanners add to a `RunTally` handed to them (null: nothing is
// counted); `CurrentTally()` is the run's, which the interrupt watcher reads.
// Thread safety: every member function may be called from any thread at any
// time; counts are atomic and the work list is guarded by a mutex.
//
// `ScanSummaryEvent` and `ScanSummaryLines` are pure builders of the summary
// from a snapshot: one Info event (module Report, message "Scan summary")
// for the log file and the receivers, and the lines the console shows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/event.h"
#include "log/logger.h"

namespace zorva::scanner {

// A snapshot of the counts.
struct TallyCounts {
  int64_t filesSeen = 0;           // regular files the file scan looked at
  int64_t filesRead = 0;           // read whole and scanned
  int64_t filesTyped = 0;          // only their first bytes read (for the type)
  int64_t skippedPermission = 0;   // files and folders that could not be opened or listed
  int64_t skippedSize = 0;         // files over the size limit (or empty)
  int64_t skippedExcluded = 0;     // custom excludes and built-in exceptions
  int64_t skippedNotRelevant = 0;  // the relevance filter (extension and type)
  int64_t bytes = 0;               // file content bytes read
  int64_t logFiles = 0;            // log files scanned line by line
  int64_t logLines = 0;
  int64_t logBytes = 0;
  int64_t journalEntries = -1;  // -1: the Eventlog module did not run
};

// One file being worked on, for the status line.
struct CurrentWork {
  std::string path;
  std::chrono::steady_clock::time_point since;
  bool log = false;     // the log scan: lines and bytes below
  int64_t size = 0;     // bytes of the file when the work began
  int64_t lines = 0;    // lines done
  int64_t bytesDone = 0;
};

class RunTally {
 public:
  // The file scan's part of one entry (or of a folder it could not list).
  struct FileDelta {
    int64_t seen = 0, read = 0, typed = 0, permission = 0, size = 0, excluded = 0, notRelevant = 0, bytes = 0;
  };
  void AddFiles(const FileDelta& d);
  void AddLogFile() { logFiles_.fetch_add(1, std::memory_order_relaxed); }
  void AddLogLines(int64_t lines, int64_t bytes) {
    logLines_.fetch_add(lines, std::memory_order_relaxed);
    logBytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void AddJournalEntries(int64_t n);
  // The scan proper began. `EndScan` is true for its first caller after
  // that: the end of the run and the interrupt watcher race for the one
  // summary.
  void SetStarted() { started_.store(true); }
  bool EndScan() { return started_.exchange(false); }

  TallyCounts Counts() const;

  // Work on one file begins; the id ends it (`EndWork`) and updates a log
  // file's progress (`LogProgress`). Only followed while someone watches
  // (`WatchWork`, the status line); otherwise the id is 0 and nothing is kept.
  using WorkId = uint64_t;
  void WatchWork(bool on) { watched_.store(on, std::memory_order_relaxed); }
  WorkId BeginWork(const std::string& path, int64_t size, bool log);
  void LogProgress(WorkId id, int64_t lines, int64_t bytesDone);
  void EndWork(WorkId id);
  // The oldest work still going on, if any.
  std::optional<CurrentWork> Oldest() const;

 private:
  std::atomic<int64_t> seen_{0}, read_{0}, typed_{0}, permission_{0}, size_{0}, excluded_{0}, notRelevant_{0},
      bytes_{0}, logFiles_{0}, logLines_{0}, logBytes_{0}, journal_{-1};
  std::atomic<bool> started_{false};
  std::atomic<bool> watched_{false};
  mutable std::mutex mu_;
  std::list<std::pair<WorkId, CurrentWork>> work_;  // oldest first
  WorkId nextId_ = 1;
};

// The run's tally.
RunTally& CurrentTally();

// Work on one file from construction to destruction (nothing without a tally).
class WorkScope {
 public:
  WorkScope(RunTally* tally, const std::string& path, int64_t size, bool log)
      : tally_(tally), id_(tally ? tally->BeginWork(path, size, log) : 0) {}
  ~WorkScope() {
    if (tally_) tally_->EndWork(id_);
  }
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

  // A log file's progress: lines and bytes done so far; the tally's line
  // and byte counts grow by what is new.
  void LogProgress(int64_t lines, int64_t bytes) {
    if (!tally_) return;
    tally_->AddLogLines(lines - lines_, bytes - bytes_);
    lines_ = lines;
    bytes_ = bytes;
    tally_->LogProgress(id_, lines, bytes);
  }

 private:
  RunTally* tally_;
  RunTally::WorkId id_;
  int64_t lines_ = 0, bytes_ = 0;
};

// A file with its number of findings.
using FileFindings = std::pair<std::string, int64_t>;

// "12.3 MiB"-style size text (B, KiB, MiB, GiB, TiB; one decimal above B).
std::string SizeText(int64_t bytes);

// The summary event: "files_seen", "files_read", "files_typed",
// "skipped_permission", "skipped_size", "skipped_excluded",
// "skipped_not_relevant", "log_files", "log_lines", "log_bytes",
// "journal_entries" (only when the Eventlog module ran), "bytes",
// "bytes_text" (`SizeText`), and "top_1" ... "top_10" ("<count> <path>",
// most findings first).
log::Event ScanSummaryEvent(const TallyCounts& c, const std::vector<FileFindings>& top);

// The console lines of the summary (without level and module).
std::vector<std::string> ScanSummaryLines(const TallyCounts& c, const std::vector<FileFindings>& top);

// Reports the summary of `tally` and of the logger's findings through
// `logger` (the event to the files and receivers, the lines and a
// "Scan Summary" separator to the console).
void ReportScanSummary(log::Logger& logger, const RunTally& tally);

}  // namespace zorva::scanner
