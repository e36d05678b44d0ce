// The user's filter file: one regular expression per line; a log line that
// any of them matches is left out of the report entirely.
//
// Lines end in "\n" (an "\r" before it is dropped). Every line is compiled,
// blank lines included: a blank line is the empty expression, which matches
// every log line. A line of 65536 bytes or more is a read error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/regex.h"
#include "common/status.h"
#include "util/report/console.h"

namespace zorva::report {

class FilterSet {
 public:
  // Reads the filter file at `path`. An empty path gives no filters. Prints
  // its progress through the standard logger of `console`. Fails when the
  // file cannot be opened or read, or when a line is not a valid expression
  // (the message names the file and line); the command then ends with status 1.
  Status Initialize(const std::string& path, Console& console);

  // Compiles the given expressions as if they were the lines of a file.
  Status InitializeFromLines(const std::vector<std::string>& lines);

  // True when any filter finds a match anywhere in `line` (file order, first
  // match wins).
  bool CheckString(std::string_view line) const;

  size_t GetSize() const { return filters_.size(); }

 private:
  std::vector<regex::Regex> filters_;
};

}  // namespace zorva::report
