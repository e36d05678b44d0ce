// The `report` command: turns one scan log (--logfile) or every file below a
// directory (--logdir, at most MAX_LOGS logs) into one HTML page.
//
// `generateReport` is the whole command: it checks the options, reads the
// filter file, parses the logs, writes the page and returns the exit status.
// It prints through `console` only; it neither exits nor throws.
//
// Directory mode walks the tree depth first in lexical order without
// following symbolic links. A directory that cannot be read ends the run; a
// file that cannot be opened ends the run; a file that is not a scan log is
// reported and left out. Once MAX_LOGS logs are parsed, the rest is ignored
// with one warning.
#pragma once

#include <string>
#include <string_view>

#include "util/report/console.h"
#include "util/report/report.h"

namespace zorva::report {

struct ReportOptions {
  std::string logfile;  // --logfile
  std::string logdir;   // --logdir
  std::string outfile;  // --outfile; empty: the default output path
  std::string filter;   // --filter
};

inline constexpr size_t MAX_LOGS = 50;
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
// Default output file of directory mode, in the working directory.
inline constexpr const char* kDirReportName = "report.htm";

// Default output path of --logfile: the log path with its extension (of the
// last path element) removed and ".htm" appended.
std::string DefaultLogfileOutput(std::string_view logPath);

// Runs the command; returns the exit status (kExitOk or kExitFailure).
int generateReport(const ReportOptions& options, Console& console,
                   const ReportSettings& settings = DefaultReportSettings());

}  // namespace zorva::report
