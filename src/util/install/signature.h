// Detached signatures of executables (package `install`).
//
// Every executable of a package has "<file>.sig" beside it: the raw bytes of
// an RSASSA-PKCS1-v1_5 signature with SHA-256 over the whole file (256 bytes
// for a 2048-bit key), made with the publisher's signing key. The built-in
// public half (a build setting, keys/signing_public.pem) checks them.
// The `verify` command and the installer use these checks.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace zorva::util::install {

// True when the open file `fd` has an execute bit (owner, group or other) or
// starts with "MZ". The read position is set back to the start. A file whose
// status or first bytes cannot be read counts as not executable unless its
// status showed an execute bit.
bool IsExecutable(int fd);

// Checks `signature` over `data` with the PKIX PEM public key `publicKeyPem`:
// ok when valid. Errors: the key parser's error, "not rsa public key", or
// the verification failure.
Status Verify(std::string_view publicKeyPem, std::string_view data, std::string_view signature);

// True when `path` and `sigPath` can be read whole and the signature is valid
// under the built-in signing key; false otherwise, with no detail.
bool ValidSignature(const std::string& path, const std::string& sigPath);

}  // namespace zorva::util::install
