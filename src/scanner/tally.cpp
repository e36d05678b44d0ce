/*
 * Counts what a scan did and tracks the work in progress. Scanners add file and journal counts
 * through relaxed atomics. BeginWork, LogProgress and EndWork keep a mutex-guarded list of open
 * entries in start order, which Oldest reads. The summary functions turn one Counts() snapshot and
 * the top finding files into a log event and text lines. CurrentTally gives the one process-wide
 * tally.
 */
#include "scanner/tally.h"

#include <fmt/format.h>

#include <iterator>

namespace zorva::scanner {

namespace {
// The counters are independent totals, so no ordering is needed; a Counts() taken during updates
// may mix old and new values of different counters.
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

void RunTally::AddFiles(const FileDelta& d) {
  seen_.fetch_add(d.seen, kRelaxed);
  read_.fetch_add(d.read, kRelaxed);
  typed_.fetch_add(d.typed, kRelaxed);
  permission_.fetch_add(d.permission, kRelaxed);
  size_.fetch_add(d.size, kRelaxed);
  excluded_.fetch_add(d.excluded, kRelaxed);
  notRelevant_.fetch_add(d.notRelevant, kRelaxed);
  bytes_.fetch_add(d.bytes, kRelaxed);
}

void RunTally::AddJournalEntries(int64_t n) {
  int64_t cur = journal_.load(kRelaxed);
  // A negative count, which the summary omits as unknown, is taken as 0 before adding: -1 plus 5
  // gives 5. On a lost race compare_exchange_weak reloads cur and the loop retries.
  while (!journal_.compare_exchange_weak(cur, (cur < 0 ? 0 : cur) + n, kRelaxed)) {
  }
}

TallyCounts RunTally::Counts() const {
  TallyCounts c;
  c.filesSeen = seen_.load(kRelaxed);
  c.filesRead = read_.load(kRelaxed);
  c.filesTyped = typed_.load(kRelaxed);
  c.skippedPermission = permission_.load(kRelaxed);
  c.skippedSize = size_.load(kRelaxed);
  c.skippedExcluded = excluded_.load(kRelaxed);
  c.skippedNotRelevant = notRelevant_.load(kRelaxed);
  c.bytes = bytes_.load(kRelaxed);
  c.logFiles = logFiles_.load(kRelaxed);
  c.logLines = logLines_.load(kRelaxed);
  c.logBytes = logBytes_.load(kRelaxed);
  c.journalEntries = journal_.load(kRelaxed);
  return c;
}

RunTally::WorkId RunTally::BeginWork(const std::string& path, int64_t size, bool log) {
  // When the tally is not watched, nothing is recorded and 0 is returned; LogProgress and EndWork
  // ignore that id.
  if (!watched_.load(kRelaxed)) return 0;
  CurrentWork w;
  w.path = path;
  w.since = std::chrono::steady_clock::now();
  w.log = log;
  w.size = size;
  std::lock_guard<std::mutex> lock(mu_);
  const WorkId id = nextId_++;
  // Entries are appended in start order, so the front is the earliest entry still open.
  work_.emplace_back(id, std::move(w));
  return id;
}

void RunTally::LogProgress(WorkId id, int64_t lines, int64_t bytesDone) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // An id not in the list, such as one already ended, is ignored.
  for (auto& [wid, w] : work_) {
    if (wid != id) continue;
    w.lines = lines;
    w.bytesDone = bytesDone;
    return;
  }
}

void RunTally::EndWork(WorkId id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = work_.begin(); it != work_.end(); ++it) {
    if (it->first == id) {
      work_.erase(it);
      return;
    }
  }
}

std::optional<CurrentWork> RunTally::Oldest() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (work_.empty()) return std::nullopt;
  // A log scan runs inside its file's entry: the innermost work says more.
  for (auto it = work_.rbegin(); it != work_.rend(); ++it) {
    if (it->second.log) return it->second;
  }
  return work_.front().second;
}

RunTally& CurrentTally() {
  static RunTally tally;
  return tally;
}

std::string SizeText(int64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  // Values below 1 KiB are shown as whole bytes. Larger values are divided by 1024 until under
  // 1024 or at TiB: 1536 gives "1.5 KiB", and 5×1024^5 bytes gives "5120.0 TiB".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

log::Event ScanSummaryEvent(const TallyCounts& c, const std::vector<FileFindings>& top) {
  log::Event ev = log::MakeEvent(log::Level::Info, log::Module::Report, "Scan summary");
  ev["files_seen"] = c.filesSeen;
  ev["files_read"] = c.filesRead;
  ev["files_typed"] = c.filesTyped;
  ev["skipped_permission"] = c.skippedPermission;
  ev["skipped_size"] = c.skippedSize;
  ev["skipped_excluded"] = c.skippedExcluded;
  ev["skipped_not_relevant"] = c.skippedNotRelevant;
  ev["log_files"] = c.logFiles;
  ev["log_lines"] = c.logLines;
  ev["log_bytes"] = c.logBytes;
  // A negative journal count is left out of the event, as it is from the text lines.
  if (c.journalEntries >= 0) ev["journal_entries"] = c.journalEntries;
  ev["bytes"] = c.bytes;
  ev["bytes_text"] = SizeText(c.bytes);
  // At most ten entries, keyed top_1 to top_10, each holding the pair's second member and then its
  // first.
  for (size_t i = 0; i < top.size() && i < 10; ++i) {
    ev[fmt::format("top_{}", i + 1)] = fmt::format("{} {}", top[i].second, top[i].first);
  }
  return ev;
}

std::vector<std::string> ScanSummaryLines(const TallyCounts& c, const std::vector<FileFindings>& top) {
  std::vector<std::string> out;
  out.push_back(fmt::format("Files seen: {}, fully read: {}, only typed: {}", c.filesSeen, c.filesRead,
                            c.filesTyped));
  out.push_back(fmt::format("Files skipped: permission {}, size {}, exclusion {}, not relevant {}",
                            c.skippedPermission, c.skippedSize, c.skippedExcluded, c.skippedNotRelevant));
  out.push_back(fmt::format("Bytes read: {} ({} bytes)", SizeText(c.bytes), c.bytes));
  out.push_back(fmt::format("Log files: {}, lines: {}, bytes: {} ({} bytes)", c.logFiles, c.logLines,
                            SizeText(c.logBytes), c.logBytes));
  if (c.journalEntries >= 0) out.push_back(fmt::format("Journal entries: {}", c.journalEntries));
  if (top.empty()) {
    out.push_back("Files with findings: none");
  } else {
    out.push_back("Files with the most findings:");
    for (size_t i = 0; i < top.size() && i < 10; ++i) {
      out.push_back(fmt::format("{:>8} {}", top[i].second, top[i].first));
    }
  }
  return out;
}

void ReportScanSummary(log::Logger& logger, const RunTally& tally) {
  // Counts are taken once, so the event and the text lines show the same numbers.
  const std::vector<FileFindings> top = logger.TopFindingFiles(10);
  const TallyCounts c = tally.Counts();
  logger.LogSummary(ScanSummaryEvent(c, top), "Scan Summary", ScanSummaryLines(c, top));
}

}  // namespace zorva::scanner
