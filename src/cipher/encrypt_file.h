// Seals one file for an RSA public key (the log and CSV files at close).
#pragma once

#include <string>

#include "common/status.h"

namespace zorva::cipher {

// Reads `source` whole, encrypts it with the hybrid cipher for `publicKeyPem`
// and writes the Base64 envelope to `target` (created or truncated, 0600;
// a symbolic link at `target` is refused, not followed).
// Read, key, encryption, open and write errors are returned.
Status EncryptFile(const std::string& publicKeyPem, const std::string& source, const std::string& target);

}  // namespace zorva::cipher
