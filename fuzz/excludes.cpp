// The directory excludes file: its lines joined into one case-insensitive
// pattern, then tested against a few paths as the walk does.
#include "fuzz/hub_util.h"

using namespace zorva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog log;
  auto hub = fuzz::EmptyHub(log);
  hub->compileCustomExclusions(fuzz::AsText(data, size), "config/directory-excludes.cfg");
  for (const char* path : {"/proc/1/maps", "/home/alice/.cache/x", "/var/lib/docker/overlay2/a/b"}) {
    (void)hub->CheckCustomSkip(path);
  }
  return 0;
}
