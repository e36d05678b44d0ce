// The scanner's command line: the input is split into arguments at line
// feeds.
#include <vector>

#include "scanner/options.h"
#include "fuzz/fuzz_util.h"

using namespace zorva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  std::vector<std::string> args;
  size_t pos = 0;
  // Each line feed ends an argument, so "a\nb" gives two and "a\n" gives "a" plus an empty one;
  // empty input yields one empty argument, and no more than 256 are kept.
  while (pos <= input.size() && args.size() < 256) {
    size_t nl = input.find('\n', pos);
    if (nl == std::string_view::npos) nl = input.size();
    args.emplace_back(input.substr(pos, nl - pos));
    pos = nl + 1;
  }
  scanner::ScannerDefaults defaults{"host", "host.example.org", "2026-12-15"};
  (void)scanner::ParseScannerOptions(args, defaults, scanner::PlainUsageHooks());
  return 0;
}
