// Adapter from the loader's reporter to the run's logger. Kept in its own
// file so that users of the engine alone do not pull in the logger.
#include "log/logger.h"
#include "sigma/sigma.h"

namespace zorva::sigma {

namespace {

class LoggerReporter : public LoadReporter {
 public:
  explicit LoggerReporter(log::Logger& logger) : logger_(logger) {}
  void Report(Severity severity, std::string_view message) override {
    switch (severity) {
      case Severity::Debug: logger_.Debug(std::string(message)); break;
      case Severity::Info: logger_.Info(std::string(message)); break;
      case Severity::Warning:
      case Severity::Error: logger_.Error(std::string(message)); break;
    }
  }
  bool DebugEnabled() const override { return logger_.debug(); }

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
