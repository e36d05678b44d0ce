#include "scanner/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "scanner/walk.h"

namespace zorva::scanner {

namespace {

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
  ev["seconds"] = static_cast<int64_t>(seconds + 0.5);
  ev["skipped_permission_files"] = c.skippedPermissionFiles;
  ev["skipped_permission_folders"] = c.skippedPermissionFolders;
  ev["skipped_size"] = c.skippedSize;
  ev["skipped_excluded_files"] = c.skippedExcludedFiles;
  ev["skipped_excluded_folders"] = c.skippedExcludedFolders;
  return ev;
}

std::string SizeText(int64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string ShortenMiddle(std::string_view path, size_t width) {
  if (path.size() <= width) return std::string(path);
  if (width <= 3) return std::string(path.substr(path.size() - width));
  const size_t keep = width - 3;
  const size_t head = keep / 3;
  return fmt::format("{}...{}", path.substr(0, head), path.substr(path.size() - (keep - head)));
}

std::string StatusLineText(const FileScanCounts& c, std::string_view folder, double filesPerSecond, size_t width) {
  std::string head = fmt::format("{} files, {}, {:.0f} files/s, {} findings | ", c.files, SizeText(c.bytes),
                                 filesPerSecond, c.findings);
  if (head.size() + 10 > width) return ShortenMiddle(head, width > 1 ? width - 1 : 0);
  // One column stays free: a line that fills the terminal wraps on some.
  return head + ShortenMiddle(folder, width - 1 - head.size());
}

ProgressLine::ProgressLine(EventSink& sink)
    : sink_(sink),
      enabled_(sink.StatusWanted()),
      start_(std::chrono::steady_clock::now()),
      last_(start_ - kInterval) {}  // the first entry draws the line

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Tick(const FileScanCounts& c, const std::string& path) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < kInterval) return;
  last_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(c.files) / elapsed : 0;
  sink_.Status(StatusLineText(c, DirName(path), rate, terminalWidth()));
  shown_ = true;
}

void ProgressLine::Finish() {
  if (!shown_) return;
  sink_.Status("");
  shown_ = false;
}

}  // namespace zorva::scanner
