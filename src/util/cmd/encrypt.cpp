#include "util/cmd/cmd.h"
#include "util/encrypt/encrypt.h"
#include "util/log/logger.h"

namespace zorva::util::cmd {

// Seals the files in order and stops at the first failure.
int execEncrypt(const EncryptOptions& opts, const std::vector<std::string>& files, Sink& console) {
  if (files.empty()) {
    log::Info("No file specified to be encrypted");
    return 1;
  }
  for (const std::string& file : files) {
    Result<std::string> written = encrypt::EncryptFile(file, opts.destdir, console);
    if (!written.ok()) {
      log::Infof("could not encrypt file '{}': {}", file, written.error());
      return 1;
    }
  }
  return 0;
}

}  // namespace zorva::util::cmd
