// Where the updater's messages go. The updater modules (https, update,
// product, install, upgrade) never print: they hand every message, already
// formatted, to the `Sink` they were given. The upgrade command connects a
// sink to the utility's console logger; tests collect the lines.
//
// Levels: the four console levels, the super-debug lines (shown only with
// --superdebug), and `Standard` for the lines of the standard logger
// (standard error with a date prefix). A sink decides what to show; the
// modules send everything. Not thread-safe unless the implementation is.
#pragma once

#include <fmt/core.h>

#include "common/reporter.h"

#include <string>
#include <string_view>
#include <utility>

namespace zorva::util {

enum class LogLevel { Info, Warning, Error, Debug, SuperDebug, Standard };

// A reporter with two more levels; the four common ones arrive at `Write`
// with their own level.
class Sink : public Reporter {
 public:
  virtual void Write(LogLevel level, std::string_view message) = 0;

  void Report(Severity severity, std::string_view message) final {
    switch (severity) {
      case Severity::Debug: Write(LogLevel::Debug, message); return;
      case Severity::Info: Write(LogLevel::Info, message); return;
      case Severity::Warning: Write(LogLevel::Warning, message); return;
      case Severity::Error: Write(LogLevel::Error, message); return;
    }
  }

  template <class... A>
  void SuperDebugf(fmt::format_string<A...> f, A&&... a) { Write(LogLevel::SuperDebug, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) { Write(LogLevel::Standard, fmt::format(f, std::forward<A>(a)...)); }
};

// Drops every message (for callers that want no output).
class NullSink : public Sink {
 public:
  void Write(LogLevel, std::string_view) override {}
};

}  // namespace zorva::util
