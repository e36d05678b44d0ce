// The deep dive of one file for the scanner: the run's settings and default
// YARA rule sets handed to the deep dive module.
#include "deepdive/deepdive.h"
#include "scanner/filescan.h"

namespace zorva::scanner {

void DeepDiveFile(const std::string& target, const RunSettings& settings, const rulehub::RuleHub& rules,
                  EventSink& sink, const std::function<void()>& housekeeping) {
  deepdive::Settings dive = settings.deepDive;
  dive.hostname = settings.hostname;
  dive.debug = settings.debug || sink.Debug();
  deepdive::ScanDeepDive(target, dive, [&sink](log::Event ev) { sink.Emit(std::move(ev)); },
                         deepdive::YaraRuleSets(rules.YaraRules), housekeeping);
}

}  // namespace zorva::scanner
