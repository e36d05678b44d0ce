// The scanner's INI configuration file.
#include "log/logger.h"
#include "scanner/settings.h"
#include "fuzz/fuzz_util.h"

using namespace zorva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The logger is built once and never freed, so every input reuses it; its options turn off the
  // log and CSV output.
  static log::Logger* logger = [] {
    log::LoggerOptions o;
    o.noLog = true;
    o.noCsv = true;
    return new log::Logger(std::move(o));
  }();
  (void)scanner::ParseConfigText(std::string(fuzz::AsText(data, size)), "config/zorva.cfg", *logger);
  return 0;
}
