/*
 * Entry points that run one deep dive scan over a path and report a failed scan as an error event.
 * The logger overloads adapt a Logger and compiled rule sets to the sink and RuleSetScan form,
 * then call the sink overloads. The Run variants do nothing for an empty path.
 */
#include <fmt/format.h>

#include "deepdive/deepdive.h"

namespace zorva::deepdive {

void ScanDeepDive(const std::string& target, const Settings& settings, const EventSink& sink,
                  const std::vector<RuleSetScan>& yaraRules, const std::function<void()>& runCyclicTasks) {
  DeepDive dd(settings, sink, yaraRules, runCyclicTasks);
  Status st = dd.Scan(target, "file");
  // When the sink is empty, a failed scan is dropped without any report.
  if (!st.ok() && sink) {
    log::Event ev = log::MakeEvent(log::Level::Error, log::Module::DeepDive,
                                   fmt::format("could not deep dive scan on file '{}'", target));
    ev["error"] = log::ErrorValue{st.message()};
    sink(std::move(ev));
  }
}

void RunDeepDive(const std::string& imagePath, const Settings& settings, const EventSink& sink,
                 const std::vector<RuleSetScan>& yaraRules, const std::function<void()>& runCyclicTasks) {
  if (imagePath.empty()) return;
  ScanDeepDive(imagePath, settings, sink, yaraRules, runCyclicTasks);
}

void ScanDeepDive(const std::string& target, const Settings& settings, log::Logger& logger,
                  const std::vector<yara::Rules>& yaraRules, const std::function<void()>& runCyclicTasks) {
  Settings s = settings;
  // Debug output is on when either the settings or the logger ask for it; the caller's settings
  // object is left unchanged.
  s.debug = settings.debug || logger.debug();
  ScanDeepDive(target, s, LoggerSink(logger), YaraRuleSets(yaraRules), runCyclicTasks);
}

void RunDeepDive(const std::string& imagePath, const Settings& settings, log::Logger& logger,
                 const std::vector<yara::Rules>& yaraRules, const std::function<void()>& runCyclicTasks) {
  if (imagePath.empty()) return;
  ScanDeepDive(imagePath, settings, logger, yaraRules, runCyclicTasks);
}

}  // namespace zorva::deepdive
