#include "util/cmd/cmd.h"
#include "util/log/logger.h"

namespace zorva::util::cmd {

int execDecrypt(const DecryptOptions&, const std::vector<std::string>&) {
  log::Error("the 'decrypt' command is not available in this build");
  return 1;
}

}  // namespace zorva::util::cmd
