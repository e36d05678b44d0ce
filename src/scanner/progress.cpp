/*
 * Builds the file scan's closing summary event and tally delta, formats the status line, and runs
 * the ticker thread that redraws it. The walk's thread publishes counts and the current path with
 * Tick under `mu_`. The ticker wakes every `kInterval`, copies them, and adds log bytes and the
 * oldest long work from the tally. It then takes rates over a sliding window of samples and hands
 * the fitted line to the sink. Finish sets `stop_`, wakes and joins the ticker, and clears the
 * line if one was drawn; the destructor calls it again, which returns at once because the thread
 * is no longer joinable.
 */
#include "scanner/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "scanner/walk.h"

namespace zorva::scanner {

namespace {

// Columns of the terminal behind stderr; 80 when stderr is no terminal or reports zero columns.
size_t terminalWidth() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

log::Event SummaryEvent(const FileScanCounts& c, std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  log::Event ev = log::MakeEvent(log::Level::Info, log::Module::Filescan, "File scan finished");
  ev["files"] = c.files;
  ev["bytes"] = c.bytes;
  // Rounded to the nearest second: 2.6 s gives 3.
  ev["seconds"] = static_cast<int64_t>(seconds + 0.5);
  ev["skipped_permission_files"] = c.skippedPermissionFiles;
  ev["skipped_permission_folders"] = c.skippedPermissionFolders;
  ev["skipped_size"] = c.skippedSize;
  ev["skipped_excluded_files"] = c.skippedExcludedFiles;
  ev["skipped_excluded_folders"] = c.skippedExcludedFolders;
  return ev;
}

RunTally::FileDelta TallyDelta(const FileScanCounts& c) {
  RunTally::FileDelta d;
  d.seen = c.files;
  d.read = c.read;
  d.typed = c.typed;
  d.permission = c.skippedPermissionFiles + c.skippedPermissionFolders;
  d.size = c.skippedSize;
  // Custom excludes and built-in exceptions both count as excluded in the tally.
  d.excluded = c.skippedExcludedFiles + c.skippedExcludedFolders + c.skippedFixed;
  d.notRelevant = c.skippedNotRelevant;
  d.bytes = c.bytes;
  return d;
}

std::string ShortenMiddle(std::string_view path, size_t width) {
  if (path.size() <= width) return std::string(path);
  // With no room for "...", only the last `width` characters are kept.
  if (width <= 3) return std::string(path.substr(path.size() - width));
  const size_t keep = width - 3;
  // A third of the kept room goes to the start, the rest to the end: width 20 keeps 17, so 5
  // leading characters, "..." and 12 trailing ones.
  const size_t head = keep / 3;
  return fmt::format("{}...{}", path.substr(0, head), path.substr(path.size() - (keep - head)));
}

std::string ElapsedText(std::chrono::seconds s) {
  const int64_t t = s.count();
  // 3725 s gives "1:02:05"; 125 s gives "2:05".
  if (t >= 3600) return fmt::format("{}:{:02}:{:02}", t / 3600, t / 60 % 60, t % 60);
  return fmt::format("{}:{:02}", t / 60, t % 60);
}

std::string StatusLineText(const StatusFacts& f, size_t width) {
  std::string head = fmt::format("{} | {} files, {}, {:.0f} files/s, {}/s, {} findings | ", ElapsedText(f.elapsed),
                                 f.files, SizeText(f.bytes), f.filesPerSecond,
                                 SizeText(static_cast<int64_t>(f.bytesPerSecond)), f.findings);
  std::string where = f.folder;
  std::string after;
  if (f.longWork) {
    where = f.longWork->path;
    if (f.longWork->log) {
      // The size is raised to at least the bytes done, so a log that grew past its starting size
      // never shows over 100%; size 0 shows 100%.
      const int64_t size = std::max(f.longWork->size, f.longWork->bytesDone);
      const int64_t share = size > 0 ? f.longWork->bytesDone * 100 / size : 100;
      after = fmt::format(": {} lines, {} of {} ({}%)", f.longWork->lines, SizeText(f.longWork->bytesDone),
                          SizeText(size), share);
    }
  }
  // One column stays free: a line that fills the terminal wraps on some.
  const size_t room = width > 1 ? width - 1 : 0;
  // When fewer than 10 columns would be left for the path, the path is dropped and counts plus log
  // detail are shortened as one. Otherwise room exceeds head and after by at least 10, so the
  // subtraction below cannot wrap.
  if (head.size() + after.size() + 10 > room) {
    head += after;
    return ShortenMiddle(head, room);
  }
  return head + ShortenMiddle(where, room - head.size() - after.size()) + after;
}

ProgressLine::ProgressLine(EventSink& sink, RunTally* tally)
    : sink_(sink), tally_(tally), enabled_(sink.StatusWanted()), start_(std::chrono::steady_clock::now()) {
  if (!enabled_) return;
  // The tally watches work only while a line can be drawn; Finish turns this off again.
  if (tally_) tally_->WatchWork(true);
  ticker_ = std::thread([this] { run(); });
}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Tick(const FileScanCounts& c, const std::string& path) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mu_);
  counts_ = c;
  path_ = path;
}

void ProgressLine::run() {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate returns true once `stop_` is set, ending the loop; a timeout returns false and
  // draws. The lock is dropped while drawing because draw takes `mu_` itself and Tick must not
  // wait on the sink.
  while (!wake_.wait_for(lock, kInterval, [this] { return stop_; })) {
    lock.unlock();
    draw(std::chrono::steady_clock::now());
    lock.lock();
  }
}

void ProgressLine::draw(std::chrono::steady_clock::time_point now) {
  StatusFacts f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    f.files = counts_.files;
    f.bytes = counts_.bytes;
    f.findings = counts_.findings;
    // An empty path, before the first Tick, shows no folder.
    f.folder = path_.empty() ? std::string() : DirName(path_);
  }
  if (tally_) {
    f.bytes += tally_->Counts().logBytes;
    // Work in progress is named only once it has lasted `kLongWork`.
    if (auto work = tally_->Oldest(); work && now - work->since >= kLongWork) f.longWork = std::move(work);
  }
  const int64_t findings = sink_.Findings();
  // A negative value means the sink keeps no count, so the walk's own count stays.
  if (findings >= 0) f.findings = findings;
  f.elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
  samples_.push_back(Sample{now, f.files, f.bytes});
  while (samples_.size() > 2 && now - samples_[1].at >= kRateWindow) samples_.pop_front();
  const double span = std::chrono::duration<double>(now - samples_.front().at).count();
  if (span > 0) {
    f.filesPerSecond = static_cast<double>(f.files - samples_.front().files) / span;
    f.bytesPerSecond = static_cast<double>(f.bytes - samples_.front().bytes) / span;
  }
  sink_.Status(StatusLineText(f, terminalWidth()));
  // Only the ticker writes `shown_`; Finish reads it after the join, so no lock is needed.
  shown_ = true;
}

void ProgressLine::Finish() {
  if (!ticker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  ticker_.join();
  if (tally_) tally_->WatchWork(false);
  // An empty status removes the line.
  if (shown_) sink_.Status("");
  shown_ = false;
}

}  // namespace zorva::scanner
