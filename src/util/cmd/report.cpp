#include "util/cmd/cmd.h"
#include "util/log/logger.h"
#include "util/report/command.h"

namespace zorva::util::cmd {

namespace {

// The report command speaks through the utility's console logger, standard
// output and the standard logger.
class UtilConsole : public report::Console {
 public:
  void Report(Severity s, std::string_view m) override {
    switch (s) {
      case Severity::Info: log::Write(log::Level::Info, m); break;
      case Severity::Warning: log::Write(log::Level::Warning, m); break;
      case Severity::Error: log::Write(log::Level::Error, m); break;
      case Severity::Debug:
        if (log::Settings().debug) log::Write(log::Level::Debug, m);
        break;
    }
  }
  void Stdout(std::string_view text) override { log::Output() << text << std::flush; }
  void StdLog(std::string_view m) override { log::StdPrint(m); }
};

}  // namespace

int execReport(const ReportOptions& opts, const std::vector<std::string>&) {
  UtilConsole console;
  return report::generateReport({opts.logfile, opts.logdir, opts.outfile, opts.filter}, console);
}

}  // namespace zorva::util::cmd
