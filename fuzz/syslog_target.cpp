// "--syslog" values: host[:port[:FORMAT[:PROTOCOL]]].
#include "log/syslog.h"
#include "fuzz/fuzz_util.h"

using namespace zorva;

// Hands each fuzz input as text to the syslog target parser and discards the result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)log::parseSyslogTarget(std::string(fuzz::AsText(data, size)));
  return 0;
}
