// Kept in its own unit so that users of the store that bring their own
// StoreLog (tests, tools) do not pull in the run logger.
#include "log/logger.h"
#include "rulehub/rulehub.h"

namespace zorva::rulehub {

// The run logger has no Warning message of module Init; the store never
// reports one.
void LoggerLog::Report(Severity severity, std::string_view message) {
  switch (severity) {
    case Severity::Debug: logger_.Debug(std::string(message)); break;
    case Severity::Info: logger_.Info(std::string(message)); break;
    case Severity::Warning:
    case Severity::Error: logger_.Error(std::string(message)); break;
  }
}
bool LoggerLog::DebugEnabled() const { return logger_.debug(); }

}  // namespace zorva::rulehub
