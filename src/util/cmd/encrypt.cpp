#include "util/cmd/cmd.h"
#include "util/log/logger.h"

namespace zorva::util::cmd {

int execEncrypt(const EncryptOptions&, const std::vector<std::string>&) {
  log::Error("the 'encrypt' command is not available in this build");
  return 1;
}

}  // namespace zorva::util::cmd
