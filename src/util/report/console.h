// Where the report command speaks. The command uses four channels: the
// utility's console logger (Info, Warning, Error, Debug lines), plain
// standard output (the per-log progress lines), and the standard logger
// (a line on standard error behind the local date and time, used for the
// filter file and for a report file that cannot be written).
//
// The command passes finished texts; the sink owns the prefixes, colours and
// the debug switch. Tests record the calls instead of printing.
#pragma once

#include <string_view>

#include "common/reporter.h"

namespace zorva::report {

// Info, Warning, Error and Debug lines arrive at `Report`; Debug lines are
// shown only in debug mode, the implementation decides.
class Console : public Reporter {
 public:
  // Written to standard output exactly as given (line ends included).
  virtual void Stdout(std::string_view text) = 0;
  // One line of the standard logger (no line end in `message`).
  virtual void StdLog(std::string_view message) = 0;
};

}  // namespace zorva::report
