// The PE header reader, given bytes that start at an "MZ" of a raw image.
#include <span>

#include "deepdive/pefile.h"

using namespace zorva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = pe::ParsePE(std::span<const uint8_t>(data, size));
  if (!file.ok()) return 0;
  (void)pe::getExt(file.value());
  (void)file.value().RawSizeSum();
  return 0;
}
