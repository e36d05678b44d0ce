#include "rulehub/decrypt.h"

namespace zorva::rulehub {

// Placeholder until the cipher lands: no encrypted file can be read yet.
Result<std::string> getDecryptedReader(std::string_view, const std::string&) {
  return Status::Error("could not decrypt reader: hybrid cipher not available; legacy scheme not available");
}

}  // namespace zorva::rulehub
