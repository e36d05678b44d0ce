// Start-up of the signature side of a run and the mapping of the settled run
// settings onto ZorvaCore.
#include <fmt/format.h>

#include "common/text.h"
#include "scanner/core.h"
#include "scanner/lifecycle.h"
#include "scanner/setup.h"
#include "cipher/keys.h"
#include "corvane/corvane.h"

namespace zorva::scanner {

void ApplyRunSettings(ZorvaCore& core, const RunSettings& s) {
  core.maxSize = s.maxSize;
  core.debug = s.debug;
  core.path = s.path;
  core.minScore = s.minScore;
  core.intense = s.intense;
  core.printAll = s.printAll;
  core.nologscan = s.nologscan;
  core.quick = s.quick;
  core.soft = s.soft;
  core.allhds = s.allhds;
  core.alldrives = s.alldrives;
  core.lookback = s.lookback;
  core.imagePath = s.imagePath;
  core.hostname = s.hostname;
  core.rawmode = s.rawmode;
  core.stringRange = s.stringRange;
  core.restoreLevel = s.restoreLevel;
  core.throttle = s.throttle;
  core.restoreFolder = s.restoreFolder;
  core.printShim = s.printShim;
  core.hackerEventids = s.hackerEventids;
  core.hackerEventidsDesc = s.hackerEventidsDesc;
  core.warningEventids = s.warningEventids;
  core.warningEventidsDesc = s.warningEventidsDesc;
  core.suspiciousEventids = s.suspiciousEventids;
  core.suspiciousEventidsDesc = s.suspiciousEventidsDesc;
  core.norescontrol = s.norescontrol;
  core.minmem = s.minmem;
  core.filecycle = s.filecycle;
  core.eventlogTargets = s.eventlogTargets;
  core.dumpScanActive = s.features.count(Feature::DumpScan) != 0;
  core.corvaneActive = s.features.count(Feature::Corvane) != 0;
  core.yaraActive = s.features.count(Feature::YARA) != 0;
  core.sigmaActive = s.features.count(Feature::Sigma) != 0;
  core.activeModules = s.modules;
  core.activeFeatures = s.features;
}

namespace {
std::map<int64_t, std::string> eventTable(const std::vector<int64_t>& ids, const std::vector<std::string>& descs) {
  std::map<int64_t, std::string> t;
  for (size_t i = 0; i < ids.size() && i < descs.size(); i++) t[ids[i]] = descs[i];
  return t;
}
}  // namespace

Status ZorvaCore::initialize() {
  runCyclicTasks();

  workingDir = getWorkingDir(programPath);
  deepDiveScan = [this](const std::string& target) { scanDeepDive(target); };

  // The appended archive is looked up in the running executable itself, so
  // that a program started through the command search path finds it too.
  rules.assetStore = rulehub::ChooseAssetStore("/proc/self/exe", workingDir, rules.SLog);

  // Log files met by the file scan go through the log scan; the Sigma stage
  // of the signature store fills the run's engine (compiled at its end).
  if (!logFileScan) logFileScan = [this](const std::string& p) { scanLogFile(p); };
  if (!sigmaLoader) {
    if (!sigmaEngine) sigmaEngine = std::make_unique<sigma::Engine>();
    sigmaLoader = [engine = sigmaEngine.get()](rulehub::RuleHub& hub) {
      return sigma::ReadSigmaRulesFromHub(*engine, hub);
    };
  }

  rulehub::InitOptions opts;
  opts.workingDir = workingDir;
  opts.soft = soft;
  opts.noYara = !yaraActive;
  opts.noSigma = !sigmaActive;
  opts.sigma = sigmaLoader;
  Status s = rulehub::InitRuleHub(rules, opts);
  if (!s.ok()) return Status::Error(fmt::format("Error while initializing rules: {}", s.message()));

  if (quick) {
    path = rulehub::kAptDirs;
  } else if (path.empty()) {
    path = {"/"};
  }

  if (lookback > 0) {
    lookbackT = std::chrono::system_clock::now() - std::chrono::hours(24 * lookback);
    Log().Infof("Skipping log files, which were modified before {}", text::TimestampUTC(lookbackT));
  } else {
    lookbackT = {};
  }

  Log().PrintSeperator("Initializing Active Modules");

  evHacker = eventTable(hackerEventids, hackerEventidsDesc);
  evWarning = eventTable(warningEventids, warningEventidsDesc);
  evSuspicious = eventTable(suspiciousEventids, suspiciousEventidsDesc);
  maxLoglines = 1000000;

  Log().Infof("Active modules: {}", getModulesStringM(activeModules));
  Log().Infof("Active features: {}", getFeaturesStringM(activeFeatures));

  runCyclicTasks();
  return Status::Ok();
}

}  // namespace zorva::scanner

namespace zorva::scanner {

void EnableCorvane(ZorvaCore& core, const std::string& server, int port, int level) {
  auto client = std::make_shared<corvane::Client>(core.hostname, server, port, Log());
  core.corvane = [client](const std::string& path) { return client->SendFile(path); };
  core.corvaneLevel = level;
}

std::string DefaultLogPublicKey() { return std::string(cipher::keys::LogPublicKey()); }

}  // namespace zorva::scanner
