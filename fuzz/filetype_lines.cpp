// File-type signature lines (hexadecimal leading bytes; type name).
#include "fuzz/hub_util.h"

using namespace zorva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog log;
  auto hub = fuzz::EmptyHub(log);
  hub->processCSVIOC(fuzz::AsText(data, size), rulehub::RuleHub::IOCKind::Magic, false);
  return 0;
}
