// Opening of sealed scan logs and CSV files (package `decrypt`).
//
// `DecryptFile` opens the envelope in `in` with an RSA private key and writes
// the plaintext to `out` (the command passes the same path twice: the file is
// decrypted in place). The envelope is read and opened piece by piece and
// the plaintext streams into a temporary file beside `out` (0600, exclusive
// create): memory stays small whatever the plaintext's size, and only the
// disk bounds it. Once the plaintext is complete and flushed, the temporary
// file gets the original's owner, group and mode and is renamed over `out`.
// So a failed decryption or a failed write (disk full, I/O error) leaves
// `out` byte for byte as it was and removes the temporary file.
//
// Where a rename would lose something, the complete plaintext is instead
// copied over the original's own content (same inode): when `out` has more
// than one hard link, when its owner cannot be given to a new file, or when
// its folder takes no new file (the temporary file then lies in $TMPDIR or
// /tmp). `inPlaceReason` then tells why. Should that copy fail, the
// temporary file is kept and the error names it.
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
Status DecryptFile(std::string_view privateKeyPem, const std::string& in, const std::string& out,
                   std::string* inPlaceReason = nullptr);

}  // namespace zorva::util::decrypt
