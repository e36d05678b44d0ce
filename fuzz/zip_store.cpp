// The ZIP archive appended to the scanner: open it, list the signature
// folders and read every entry found, as the signature readers do.
#include "fuzz/hub_util.h"

using namespace zorva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = rulehub::ZipAssetStore::FromBuffer(std::string(fuzz::AsText(data, size)));
  if (!store.ok()) return 0;
  for (const char* dir : {".", "./signature-base/iocs", "./signature-base/yara", "./signatures", "./config"}) {
    auto files = store.value()->EnumerateFiles(dir);
    if (!files.ok()) continue;
    for (const auto& path : files.value()) {
      auto reader = store.value()->Open(path);
      if (reader.ok()) (void)rulehub::ReadAll(*reader.value());
    }
  }
  (void)store.value()->Open("./config/sigma.yml");
  return 0;
}
