/*
 * Decrypts a signature file by trying a hybrid cipher built from a built-in key, then a legacy
 * passphrase scheme keyed by the file name. It returns the first plaintext, or both errors joined.
 */
#include "rulehub/decrypt.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "cipher/cipher.h"
#include "cipher/keys.h"
#include "cipher/legacy.h"

namespace zorva::rulehub {

namespace {

// The built-in signature key is parsed once; a CipherAsym is safe to share.
const Result<cipher::CipherAsym>& signatureCipher() {
  // A function-local static is initialised once, thread-safely. A failed parse is kept too, so
  // every call reports the same error without retrying.
  static const Result<cipher::CipherAsym> c = cipher::NewCipherAsym(cipher::keys::SignaturePrivateKey());
  return c;
}

}  // namespace

Result<std::string> getDecryptedReader(std::string_view data, const std::string& name) {
  const Result<cipher::CipherAsym>& hybrid = signatureCipher();
  std::string hybridError;
  if (hybrid.ok()) {
    Result<std::string> plain = hybrid.value().Decrypt(data);
    if (plain.ok()) return plain;
    hybridError = plain.error();
  } else {
    hybridError = hybrid.error();
  }

  std::string phrase = cipher::keys::LegacyPassPhrase();
  Result<std::string> legacy = cipher::Quorvel(data, phrase, cipher::keys::LegacySalt(), name);
  // The passphrase copy is wiped with OPENSSL_cleanse, which the compiler may not optimise away.
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (legacy.ok()) return legacy;
  return Status::Error(fmt::format("could not decrypt reader: {}; {}", hybridError, legacy.error()));
}

}  // namespace zorva::rulehub
