// Where a module's messages go. Modules that load, parse or fetch things
// (the signature store, the Sigma loader, the updater, the report builder)
// never print: they hand each finished message, with its severity, to the
// `Reporter` their caller gave them. The caller decides where it ends up
// (the run's logger, the utility's console, a test's record of the lines).
//
// Not thread-safe unless the implementation is.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>

namespace zorva {

enum class Severity { Debug, Info, Warning, Error };

// "Debug", "Info", "Warning" or "Error".
inline std::string SeverityName(Severity s) {
  switch (s) {
    case Severity::Debug: return "Debug";
    case Severity::Info: return "Info";
    case Severity::Warning: return "Warning";
    case Severity::Error: return "Error";
  }
  return "Error";
}

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Report(Severity severity, std::string_view message) = 0;
  // False lets callers skip formatting Debug messages nobody will see.
  virtual bool DebugEnabled() const { return true; }

  void Debug(std::string_view message) { Report(Severity::Debug, message); }
  void Info(std::string_view message) { Report(Severity::Info, message); }
  void Warning(std::string_view message) { Report(Severity::Warning, message); }
  void Error(std::string_view message) { Report(Severity::Error, message); }

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    if (DebugEnabled()) Debug(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Info(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warningf(fmt::format_string<A...> f, A&&... a) {
    Warning(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Error(fmt::format(f, std::forward<A>(a)...));
  }
};

// Drops every message.
class NullReporter : public Reporter {
 public:
  void Report(Severity, std::string_view) override {}
  bool DebugEnabled() const override { return false; }
};

}  // namespace zorva
