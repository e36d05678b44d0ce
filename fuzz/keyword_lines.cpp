// Keyword IOC lines, then the master keyword pattern built from them and one
// search with it, as the log scan does.
#include <re2/re2.h>

#include "fuzz/hub_util.h"

using namespace zorva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  fuzz::QuietLog log;
  auto hub = fuzz::EmptyHub(log);
  if (!hub->processPlainIOC(input)) return 0;
  hub->compilePlainIOCs();
  if (hub->KeywordIOCRegex) (void)rulehub::findNonEmpty(*hub->KeywordIOCRegex, input);
  return 0;
}
