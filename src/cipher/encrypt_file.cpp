#include "cipher/encrypt_file.h"

namespace zorva::cipher {

// Placeholder until the hybrid cipher lands: report failure so that the
// caller keeps the plaintext file instead of losing it.
Status EncryptFile(const std::string&, const std::string&, const std::string&) {
  return Status::Error("encryption is not available in this build");
}

}  // namespace zorva::cipher
