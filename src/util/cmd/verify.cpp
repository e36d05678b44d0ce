#include "util/cmd/cmd.h"
#include "util/log/logger.h"

namespace zorva::util::cmd {

int execVerify(const VerifyOptions&) {
  log::Error("the 'verify' command is not available in this build");
  return 1;
}

}  // namespace zorva::util::cmd
