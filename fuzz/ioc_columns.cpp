// File-name and hash IOC lines (semicolon-separated columns). The first byte
// picks the kind: file-name IOCs, malicious or good hashes, or file-name
// IOCs followed by the master file-name YARA rule built from them, as after
// reading the IOC files (compiling a rule is slow, so only that choice
// pays for it).
#include "fuzz/hub_util.h"
#include "rulehub/yara.h"

using namespace zorva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static yara::Library* library = new yara::Library();  // kept for the whole run
  (void)library;
  std::string_view input = fuzz::AsText(data, size);
  const unsigned kind = fuzz::Select(input, 4);
  fuzz::QuietLog log;
  auto hub = fuzz::EmptyHub(log);
  if (kind == 0 || kind == 3) {
    hub->processCSVIOC(input, rulehub::RuleHub::IOCKind::FileName, false);
    if (kind == 3 && (!hub->fileNameIOCStrings.empty() || !hub->fileNameIOCPatterns.empty())) {
      std::string rule = rulehub::generateYaraRule("filenameiocs", hub->fileNameIOCStrings, hub->fileNameIOCPatterns);
      (void)yara::Rules::Compile(rule);
    }
  } else {
    hub->processCSVIOC(input, rulehub::RuleHub::IOCKind::Hash, kind == 2);
  }
  return 0;
}
