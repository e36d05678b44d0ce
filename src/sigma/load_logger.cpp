// Adapter from the loader's reporter to the run's logger. Kept in its own
// file so that users of the engine alone do not pull in the logger.
#include "log/logger.h"
#include "sigma/sigma.h"

namespace zorva::sigma {

namespace {

class LoggerReporter : public LoadReporter {
 public:
  explicit LoggerReporter(log::Logger& logger) : logger_(logger) {}
  void Info(const std::string& message) override { logger_.Info(message); }
  void Error(const std::string& message) override { logger_.Error(message); }
  void Debug(const std::string& message) override { logger_.Debug(message); }

 private:
  log::Logger& logger_;
};

}  // namespace

Status ReadSigmaRules(Engine& engine, SigmaFileStore& store, const DecryptFunc& decrypt, log::Logger& logger,
                      const std::vector<std::string>& dirs) {
  LoggerReporter reporter(logger);
  return ReadSigmaRules(engine, store, decrypt, reporter, dirs);
}

}  // namespace zorva::sigma
