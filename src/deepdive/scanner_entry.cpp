#include <fmt/format.h>

#include "deepdive/deepdive.h"

namespace zorva::deepdive {

void ScanDeepDive(const std::string& target, const CoreSettings& core, const EventSink& sink,
                  const std::vector<RuleSetScan>& yaraRules, const std::function<void()>& runCyclicTasks) {
  Settings s;
  s.rawMode = core.rawmode;
  s.chunkSize = 4194304;
  s.noticeLevel = 40;
  s.warningLevel = 60;
  s.alertLevel = 80;
  s.restoreLevel = core.restoreLevel;
  s.maxStrLen = 2 * core.stringRange + 50;
  s.stringRange = core.stringRange;
  s.restoreFolder = core.restoreFolder;
  s.hostname = core.hostname;
  s.throttle = core.throttle;
  s.debug = core.debug;
  DeepDive dd(std::move(s), sink, yaraRules, runCyclicTasks);
  Status st = dd.Scan(target, "file");
  if (!st.ok() && sink) {
    log::Event ev = log::MakeEvent(log::Level::Error, log::Module::DeepDive,
                                   fmt::format("could not deep dive scan on file '{}'", target));
    ev["error"] = log::ErrorValue{st.message()};
    sink(std::move(ev));
  }
}

void RunDeepDive(const std::string& imagePath, const CoreSettings& core, const EventSink& sink,
                 const std::vector<RuleSetScan>& yaraRules, const std::function<void()>& runCyclicTasks) {
  if (imagePath.empty()) return;
  ScanDeepDive(imagePath, core, sink, yaraRules, runCyclicTasks);
}

void ScanDeepDive(const std::string& target, const CoreSettings& core, log::Logger& logger,
                  const std::vector<yara::Rules>& yaraRules, const std::function<void()>& runCyclicTasks) {
  CoreSettings c = core;
  c.debug = core.debug || logger.debug();
  ScanDeepDive(target, c, LoggerSink(logger), YaraRuleSets(yaraRules), runCyclicTasks);
}

void RunDeepDive(const std::string& imagePath, const CoreSettings& core, log::Logger& logger,
                 const std::vector<yara::Rules>& yaraRules, const std::function<void()>& runCyclicTasks) {
  if (imagePath.empty()) return;
  ScanDeepDive(imagePath, core, logger, yaraRules, runCyclicTasks);
}

}  // namespace zorva::deepdive
