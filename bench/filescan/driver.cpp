// Stand-alone driver of the file scan: loads the signature store from a
// working directory and walks one tree with the pipeline, the way the
// scanner's FileScan module does, without the rest of a run. For timing the
// pipeline on its own (see run.sh).
//
//   filescan-driver <working dir with signature-base/> <tree> [--intense] [--no-gates]
//
// --no-gates compiles each YARA category as one set instead of gated sets.
// The file size limit comes from the working directory's configuration file,
// as for zorva-core.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "log/logger.h"
#include "rulehub/rulehub.h"
#include "rulehub/yara.h"
#include "scanner/core.h"
#include "scanner/settings.h"

int main(int argc, char** argv) {
  using namespace zorva;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <working dir> <tree> [--intense] [--no-gates]\n", argv[0]);
    return 2;
  }
  yara::Library lib;
  if (!lib.status().ok()) return 1;
  log::LoggerOptions o;
  o.noLog = true;
  o.noCsv = true;
  o.hostname = "bench";
  scanner::SetLogger(std::make_unique<log::Logger>(std::move(o)));
  const scanner::ZorvaConfig config = scanner::ReadConfigFile(scanner::ConfigFilePath(argv[1]), scanner::Log());

  scanner::ZorvaCore core;
  bool gates = true;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--intense") == 0) core.settings.intense = true;
    if (std::strcmp(argv[i], "--no-gates") == 0) gates = false;
  }
  core.settings.workingDir = argv[1];
  core.settings.maxSize = config.maxFileSize;
  core.settings.path = {argv[2]};
  core.rules.assetStore = std::make_unique<rulehub::FSAssetStore>(argv[1]);
  rulehub::InitOptions opts;
  opts.workingDir = argv[1];
  opts.noSigma = true;
  opts.gateYaraRules = gates;
  Status s = rulehub::InitRuleHub(core.rules, opts);
  if (!s.ok()) {
    std::fprintf(stderr, "rules: %s\n", s.message().c_str());
    return 3;
  }
  core.runFileScan();
  return 0;
}
