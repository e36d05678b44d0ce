// Loads a signature folder the way the scanner does at start-up and prints
// what it holds. Used by run.sh to measure load time and peak memory.
//
//   rulehub_load <signature folder> [--soft] [--quiet] [--no-gates]
//
// --no-gates compiles every YARA category as one set instead of gated sets.
//
// Exit status 3 when loading fails, like the scanner.
#include <cstdio>
#include <cstring>
#include <string>

#include "rulehub/rulehub.h"

namespace {

class StderrLog : public zorva::rulehub::StoreLog {
 public:
  explicit StderrLog(bool quiet) : quiet_(quiet) {}
  void Report(zorva::Severity s, std::string_view m) override {
    if (s == zorva::Severity::Debug || (s == zorva::Severity::Info && quiet_)) return;
    std::fprintf(stderr, "%s: %.*s\n", zorva::SeverityName(s).c_str(), static_cast<int>(m.size()), m.data());
  }
  bool DebugEnabled() const override { return false; }

 private:
  bool quiet_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <signature folder> [--soft] [--quiet] [--no-gates]\n", argv[0]);
    return 2;
  }
  bool soft = false, quiet = false, gates = true;
  for (int i = 2; i < argc; ++i) {
    soft |= std::strcmp(argv[i], "--soft") == 0;
    quiet |= std::strcmp(argv[i], "--quiet") == 0;
    gates &= std::strcmp(argv[i], "--no-gates") != 0;
  }
  zorva::yara::Library lib;
  if (!lib.status().ok()) {
    std::fprintf(stderr, "%s\n", lib.status().message().c_str());
    return 3;
  }
  StderrLog log(quiet);
  // Kept until the process ends, as the scanner keeps its store: no
  // teardown at exit (the static pointer keeps it reachable).
  static auto* kept = new zorva::rulehub::RuleHub(std::make_unique<zorva::rulehub::FSAssetStore>(argv[1]), log);
  zorva::rulehub::RuleHub& hub = *kept;
  zorva::rulehub::InitOptions opts;
  opts.workingDir = argv[1];
  opts.soft = soft;
  opts.gateYaraRules = gates;
  zorva::Status st = zorva::rulehub::InitRuleHub(hub, opts);
  if (!st.ok()) {
    std::fprintf(stderr, "Error while initializing rules: %s\n", st.message().c_str());
    return 3;
  }
  size_t hashes = hub.MalMD5hashes.size() + hub.MalSHA1hashes.size() + hub.MalSHA256hashes.size() +
                  hub.GoodMD5hashes.size() + hub.GoodSHA1hashes.size() + hub.GoodSHA256hashes.size();
  int rules = 0;
  for (const auto& r : hub.YaraRules) rules += r.RuleCount();
  std::printf("filename_iocs=%zu master_rule=%s hashes=%zu keywords=%zu keyword_regex=%s yara_rules=%d\n",
              hub.FileNameIOCs.size(), hub.FileNameIOCRule.HasSource() ? "yes" : "no", hashes, hub.KeywordIOCs.size(),
              hub.KeywordIOCRegex ? "yes" : "no", rules);
  for (const auto& r : hub.YaraRules) {
    const zorva::yara::GatedSets* g = r.gates();
    if (g == nullptr) continue;
    const int any = g->any.RuleCount();
    std::printf("gated default set: %d for any file, %d PE only, %d ELF only\n", any,
                g->pe.empty() ? 0 : g->pe.RuleCount() - any, g->elf.empty() ? 0 : g->elf.RuleCount() - any);
  }
  return 0;
}
