#include "util/cmd/cmd.h"
#include "util/log/logger.h"

namespace zorva::util::cmd {

// The upgrade command is not part of this build yet: say so and fail.
int execUpgrade(UpgradeOptions&, const std::vector<std::string>&) {
  log::Error("the 'upgrade' command is not available in this build");
  return 1;
}

}  // namespace zorva::util::cmd
