// Opening of sealed scan logs and CSV files (package `decrypt`).
//
// `DecryptFile` opens the envelope in `in` with an RSA private key and writes
// the plaintext to `out` (the command passes the same path twice: the file is
// decrypted in place). The whole input is decrypted in memory first; the
// plaintext then goes to a temporary file beside `out` (0600, exclusive
// create), is flushed and renamed over `out`. So a failed decryption or a
// failed write (disk full, I/O error) leaves `out` byte for byte as it was.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace zorva::util::decrypt {

// True when `text` holds the begin marker of a PKCS #1 RSA private key
// (and is therefore key text rather than a key file name).
bool IsPrivateKeyText(std::string_view text);

// Errors: "could not parse private key: %s", "could not read from file
// '%s': %s", "could not decrypt file '%s': %s", "could not open file '%s'
// for writing: %s", "could not write to file '%s': %s".
Status DecryptFile(std::string_view privateKeyPem, const std::string& in, const std::string& out);

}  // namespace zorva::util::decrypt
