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

namespace zorva::report {

class Console {
 public:
  virtual ~Console() = default;
  virtual void Info(std::string_view message) = 0;
  virtual void Warning(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
  // Shown only in debug mode; the sink decides.
  virtual void Debug(std::string_view message) = 0;
  // Written to standard output exactly as given (line ends included).
  virtual void Stdout(std::string_view text) = 0;
  // One line of the standard logger (no line end in `message`).
  virtual void StdLog(std::string_view message) = 0;
};

}  // namespace zorva::report
