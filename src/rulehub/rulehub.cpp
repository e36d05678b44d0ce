/*
 * Resets every table, rule set and list of `hub` and copies in the built-in lists, so a second
 * call starts from empty rather than adding to the first. It then runs the loading stages in this
 * order: exclusions, custom exclusions, file-type signatures, IOCs, plain keywords, YARA, then
 * Sigma. Only the YARA stage and the Sigma hook can fail; their status is returned at once, and
 * the stages after them are skipped.
 */
#include "rulehub/rulehub.h"

#include <re2/re2.h>

#include "common/memory.h"

namespace zorva::rulehub {

namespace {

// Hands freed heap pages back to the operating system: loading leaves large
// freed texts behind, and the scan should start with a small footprint.
void releaseMemory() { common::ReleaseFreeMemory(); }

}  // namespace

RuleHub::RuleHub(std::unique_ptr<AssetStore> store, StoreLog& log, std::string os)
    : OS(std::move(os)), SLog(log), assetStore(std::move(store)) {}

RuleHub::~RuleHub() = default;

Status InitRuleHub(RuleHub& hub, const InitOptions& opts) {
  hub.workingDir = opts.workingDir;
  hub.GateYaraRules = opts.gateYaraRules;
  hub.MagicHeaders.clear();
  for (DigestTable* m : {&hub.MalMD5hashes, &hub.MalSHA1hashes, &hub.MalSHA256hashes, &hub.GoodMD5hashes,
                         &hub.GoodSHA1hashes, &hub.GoodSHA256hashes}) {
    m->Clear();
  }
  hub.KeywordIOCs.clear();
  for (YaraRuleSet* s : {&hub.YaraRules, &hub.YaraRules_Log, &hub.YaraRules_Reg, &hub.YaraRules_Key,
                         &hub.YaraRules_Mem}) {
    s->clear();
  }

  hub.EVIL_EXTENSIONS = kEvilExtensions;
  hub.APT_DIRS = kAptDirs;
  hub.PLAINTEXT_EXTENSIONS = kPlaintextExtensions;
  hub.YARA_SIG_DIRS = kYaraSigDirs;
  hub.SIG_DIRS = kSigDirs;
  hub.FILE_TYPE_SIGS = kFileTypeSigDirs;
  hub.SIGMA_DIRS = kSigmaDirs;

  hub.initExclusions();
  hub.initCustomExclusions(opts.workingDir);

  hub.readFileTypeSignatures();
  hub.readIOCs(opts.soft);
  hub.compilePlainIOCs();
  releaseMemory();

  if (!opts.noYara) {
    // The scope object lives for the whole YARA block, so it covers both the rule loading and the
    // memory release after it.
    const common::LargePageScope largePages;
    if (Status st = hub.readYaraRules(opts.soft); !st.ok()) return st;
    releaseMemory();
  }

  // Sigma runs only when the feature is on and a hook was given; an empty `opts.sigma` is skipped
  // and is not an error.
  if (!opts.noSigma && opts.sigma) {
    if (Status st = opts.sigma(hub); !st.ok()) return st;
    releaseMemory();
  }
  return Status::Ok();
}

}  // namespace zorva::rulehub
