// Start-up of the signature side of a run: the settings that depend on the
// program's place and the clock are settled, the signature store is filled.
#include <fmt/format.h>

#include "common/lookback.h"
#include "common/text.h"
#include "scanner/core.h"
#include "scanner/lifecycle.h"
#include "scanner/setup.h"
#include "cipher/keys.h"
#include "corvane/corvane.h"

namespace zorva::scanner {

namespace {
std::map<int64_t, std::string> eventTable(const EventIdClass& c) {
  std::map<int64_t, std::string> t;
  for (size_t i = 0; i < c.ids.size() && i < c.descriptions.size(); i++) t[c.ids[i]] = c.descriptions[i];
  return t;
}
}  // namespace

Status ZorvaCore::initialize() {
  runCyclicTasks();

  settings.workingDir = getWorkingDir(settings.programPath);
  // The appended archive is looked up in the running executable itself, so
  // that a program started through the command search path finds it too.
  rules.assetStore = rulehub::ChooseAssetStore("/proc/self/exe", settings.workingDir, rules.SLog);

  // The Sigma stage of the signature store fills the run's engine (compiled
  // at its end).
  if (!sigmaLoader) {
    if (!sigmaEngine) sigmaEngine = std::make_unique<sigma::Engine>();
    sigmaEngine->UsePrefilter(settings.prefilters);
    sigmaLoader = [engine = sigmaEngine.get()](rulehub::RuleHub& hub) {
      return sigma::ReadSigmaRulesFromHub(*engine, hub);
    };
  }

  rulehub::InitOptions opts;
  opts.workingDir = settings.workingDir;
  opts.soft = settings.soft;
  opts.noYara = !settings.yaraActive();
  opts.noSigma = !settings.sigmaActive();
  opts.sigma = sigmaLoader;
  Status s = rulehub::InitRuleHub(rules, opts);
  if (!s.ok()) return Status::Error(fmt::format("Error while initializing rules: {}", s.message()));

  if (settings.quick) {
    settings.path = rulehub::kAptDirs;
  } else if (settings.path.empty()) {
    settings.path = {"/"};
  }

  if (settings.lookback > 0) {
    settings.lookbackT = lookback::CutOff(std::chrono::system_clock::now(), settings.lookback);
    Log().Infof("Skipping log files, which were modified before {}", text::TimestampUTC(settings.lookbackT));
  } else {
    settings.lookbackT = {};
  }

  Log().PrintSeperator("Initializing Active Modules");

  evHacker = eventTable(settings.hackerEvents);
  evWarning = eventTable(settings.warningEvents);
  evSuspicious = eventTable(settings.suspiciousEvents);

  Log().Infof("Active modules: {}", getModulesStringM(settings.modules));
  Log().Infof("Active features: {}", getFeaturesStringM(settings.features));

  runCyclicTasks();
  return Status::Ok();
}

}  // namespace zorva::scanner

namespace zorva::scanner {

void EnableCorvane(ZorvaCore& core, const std::string& server, int port, int level) {
  auto client = std::make_shared<corvane::Client>(core.settings.hostname, server, port, Log());
  core.corvane = [client](const std::string& path) { return client->SendFile(path); };
  core.settings.corvaneLevel = level;
}

std::string DefaultLogPublicKey() { return std::string(cipher::keys::LogPublicKey()); }

}  // namespace zorva::scanner
