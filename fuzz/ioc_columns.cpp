// File-name and hash IOC lines (semicolon-separated columns). The first byte
// picks the kind: file-name IOCs (then the master file-name rule is built
// from them, as after reading the IOC files), malicious or good hashes.
#include "fuzz/hub_util.h"
#include "rulehub/yara.h"

using namespace zorva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static yara::Library* library = new yara::Library();  // kept for the whole run
  (void)library;
  std::string_view input = fuzz::AsText(data, size);
  const unsigned kind = fuzz::Select(input, 3);
  fuzz::QuietLog log;
  auto hub = fuzz::EmptyHub(log);
  if (kind == 0) {
    hub->processCSVIOC(input, rulehub::RuleHub::IOCKind::FileName, false);
    if (!hub->fileNameIOCStrings.empty() || !hub->fileNameIOCPatterns.empty()) {
      std::string rule = rulehub::generateYaraRule("filenameiocs", hub->fileNameIOCStrings, hub->fileNameIOCPatterns);
      (void)yara::Rules::Compile(rule);
    }
  } else {
    hub->processCSVIOC(input, rulehub::RuleHub::IOCKind::Hash, kind == 2);
  }
  return 0;
}
