/*
 * Adapts the report generator's Console to the utility's logging. Messages go to log::Write by
 * severity and plain text goes to standard output. The report's debug state comes from the
 * command's switches.
 */
#include "util/cmd/cmd.h"
#include "util/log/logger.h"
#include "util/report/command.h"

namespace zorva::util::cmd {

namespace {

// The report command speaks through the utility's console logger, standard
// output and the standard logger.
class UtilConsole : public report::Console {
 public:
  explicit UtilConsole(log::Switches switches) : switches_(switches) {}
  void Report(Severity s, std::string_view m) override {
    switch (s) {
      case Severity::Info: log::Write(log::Level::Info, m); break;
      case Severity::Warning: log::Write(log::Level::Warning, m); break;
      case Severity::Error: log::Write(log::Level::Error, m); break;
      // Debug messages are dropped unless the debug switch is on.
      case Severity::Debug:
        if (switches_.debug) log::Write(log::Level::Debug, m);
        break;
    }
  }
  void Stdout(std::string_view text) override { log::Output() << text << std::flush; }
  void StdLog(std::string_view m) override { log::StdPrint(m); }
  bool DebugEnabled() const override { return switches_.debug; }

 private:
  log::Switches switches_;
};

}  // namespace

int execReport(const ReportOptions& opts, log::Switches switches) {
  UtilConsole console(switches);
  // The braces fill the report's options in the order logfile, logdir, outfile, filter.
  return report::generateReport({opts.logfile, opts.logdir, opts.outfile, opts.filter}, console);
}

}  // namespace zorva::util::cmd
