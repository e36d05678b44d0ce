// Built-in keys of this build, embedded from the files in ZORVA_KEYS_DIR
// (see keys/README.md). No key is written in the source code.
//
// Each program links only what it needs:
//   zorva_cipher          SignaturePrivateKey, LegacyPassPhrase, LegacySalt
//   zorva_keys_log_public LogPublicKey   (scanner: default key for sealing logs)
//   zorva_keys_log_private LogPrivateKey (utility: default key for opening them)
//   zorva_keys_signing_public SigningPublicKey (utility: checks signatures of executables)
// A missing link target shows as an undefined symbol, so the scanner can never
// carry the log private key by accident.
// The returned views point at static storage and are valid for the whole
// run; the functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zorva::cipher::keys {

// PKCS #1 PEM of the RSA key that opens (and, by its public half, seals)
// encrypted signature files.
std::string_view SignaturePrivateKey();

// The legacy signature-file pass phrase (23 characters), joined at run time
// from its four stored pieces. Callers should wipe the copy when done.
std::string LegacyPassPhrase();

// The legacy salt: 32 lower-case hexadecimal characters.
std::string_view LegacySalt();

// PKIX PEM of the default public key for sealing scan logs.
std::string_view LogPublicKey();

// PKCS #1 PEM of the default private key for opening sealed scan logs.
std::string_view LogPrivateKey();

// PKIX PEM of the public half of the publisher's signing key, which checks
// the detached ".sig" signatures of executables.
std::string_view SigningPublicKey();

}  // namespace zorva::cipher::keys
