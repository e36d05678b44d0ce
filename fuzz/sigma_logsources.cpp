// The Sigma log-source configuration (first YAML document), compiled with
// one rule and asked which sources fit a few log files.
#include "sigma/sigma.h"
#include "fuzz/fuzz_util.h"

using namespace zorva;

namespace {
constexpr std::string_view kRule = R"(title: fuzz
logsource:
  product: linux
  service: auth
detection:
  selection:
    - Failed password
  condition: selection
)";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sigma::Engine engine;
  if (!engine.AddLogSources(fuzz::AsText(data, size)).ok()) return 0;
  if (!engine.AddRules(kRule).ok()) return 0;
  if (!engine.Compile().ok()) return 0;
  for (const char* file : {"/var/log/auth.log", "/var/log/syslog", "C:\\Windows\\x.evtx"}) {
    sigma::Event event;
    event.File = file;
    event.Raw = "sshd[1]: Failed password for root";
    (void)engine.Scan(event);
  }
  return 0;
}
