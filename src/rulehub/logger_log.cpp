// Kept in its own unit so that users of the store that bring their own
// StoreLog (tests, tools) do not pull in the run logger.
#include "log/logger.h"
#include "rulehub/rulehub.h"

namespace zorva::rulehub {

void LoggerLog::Debug(std::string message) { logger_.Debug(std::move(message)); }
void LoggerLog::Info(std::string message) { logger_.Info(std::move(message)); }
void LoggerLog::Error(std::string message) { logger_.Error(std::move(message)); }
bool LoggerLog::DebugEnabled() const { return logger_.debug(); }

}  // namespace zorva::rulehub
