// The DeepDive module and the hand-off of dump files met by the file scan.
#include "deepdive/deepdive.h"
#include "scanner/core.h"

namespace zorva::scanner {

namespace {
deepdive::CoreSettings deepDiveSettings(const ZorvaCore& core) {
  return {core.rawmode, core.stringRange, core.restoreLevel, core.throttle, core.restoreFolder, core.hostname,
          core.debug};
}
}  // namespace

void ZorvaCore::runDeepDive() {
  deepdive::RunDeepDive(imagePath, deepDiveSettings(*this), Log(), rules.YaraRules, [this] { runCyclicTasks(); });
}

void ZorvaCore::scanDeepDive(const std::string& target) {
  deepdive::ScanDeepDive(target, deepDiveSettings(*this), Log(), rules.YaraRules, [this] { runCyclicTasks(); });
}

}  // namespace zorva::scanner
