// Sigma rule files (YAML document streams): added, compiled with a small
// log-source configuration, and matched against one event.
#include "sigma/sigma.h"
#include "fuzz/fuzz_util.h"

using namespace zorva;

namespace {
constexpr std::string_view kLogSources = R"(logsources:
  linux:
    product: linux
    sources:
      - "File:/var/log/*"
  auth:
    product: linux
    service: auth
    sources:
      - "File:/var/log/auth.log"
)";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sigma::Engine engine;
  if (!engine.AddLogSources(kLogSources).ok()) return 0;
  if (!engine.AddRules(fuzz::AsText(data, size)).ok()) return 0;
  if (!engine.Compile().ok()) return 0;
  sigma::Event event;
  event.File = "/var/log/auth.log";
  event.Raw = "Dec 15 06:00:01 host sshd[42]: Failed password for root from 10.0.0.1 port 22 ssh2";
  (void)engine.Scan(event);
  return 0;
}
