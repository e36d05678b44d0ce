// The report's scan-log parser and the filter file. The first byte picks
// the layout of the rest: a log alone, or a filter file and a log separated
// by the first NUL byte. Both are handed over as files (memory files, read
// through /proc/self/fd as the report reads paths), then every kept line is
// read back as the HTML writer does.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_util.h"
#include "util/report/logparser.h"

using namespace zorva;

namespace {

class QuietConsole : public report::Console {
 public:
  void Report(Severity, std::string_view) override {}
  void Stdout(std::string_view) override {}
  void StdLog(std::string_view) override {}
};

// A memory file that holds `text`; returns its path.
std::string Fill(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    __builtin_trap();
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int logFd = ::memfd_create("scan.log", MFD_CLOEXEC);
  static const int filterFd = ::memfd_create("filters.txt", MFD_CLOEXEC);
  std::string_view input = fuzz::AsText(data, size);
  std::string_view filterText;
  if (fuzz::Select(input, 2) == 1) {
    const size_t cut = input.find('\0');
    filterText = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  }
  // Compiling the parser's patterns is slow: without filters it is built once.
  static const auto* plain = new Result<report::LogParser>(report::LogParser::Create(report::FilterSet()));
  QuietConsole console;
  report::FilterSet filters;
  if (!filterText.empty() && !filters.Initialize(Fill(filterFd, filterText), console).ok()) return 0;
  auto parser = filterText.empty() ? *plain : report::LogParser::Create(std::move(filters));
  if (!parser.ok()) return 0;
  report::ParseOutcome outcome = parser.value().ParseLog(Fill(logFd, input));
  const report::HostLog& log = outcome.log;
  for (const report::LineList* list : {&log.alerts, &log.warnings, &log.notices, &log.errors, &log.infos}) {
    (void)list->Texts();
  }
  for (const char* key : report::FIELD_KEYS) (void)log.Env(key);
  return 0;
}
