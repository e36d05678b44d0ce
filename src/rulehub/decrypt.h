// Decryption of encrypted signature files (".dat", ".yas", ".yms").
//
// A file carries no marker of its scheme: the hybrid envelope is tried first,
// then the legacy scheme, whose key depends on the file's base name.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace zorva::rulehub {

// Returns the plaintext of an encrypted signature file. `name` is the file's
// store path (its base name keys the legacy scheme; ".yas" adds inflation).
// Failure: "could not decrypt reader: <hybrid error>; <legacy error>".
Result<std::string> getDecryptedReader(std::string_view data, const std::string& name);

}  // namespace zorva::rulehub
