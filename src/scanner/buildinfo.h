// Build information and signature revisions of this build of zorva-core, as
// the logger's banner shows them. The values are fixed when the build is
// configured; the functions are pure and thread safe.
#pragma once

#include "log/logger.h"

namespace zorva::scanner {

// Commit, build stamp, toolchain, library versions and signature revisions.
log::BuildInfo BuildInformation();

}  // namespace zorva::scanner
