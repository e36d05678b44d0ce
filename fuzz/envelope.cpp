// The hybrid envelope and its parts. The first byte picks what the rest is
// given to: the whole envelope (opened with the built-in signature key), the
// Base64 decoder, the zlib inflater, or the PEM readers of private and
// public keys (key files and --pubkey values are outside input).
#include "cipher/cipher.h"
#include "cipher/keys.h"
#include "fuzz/fuzz_util.h"

using namespace zorva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* signatureKey = new Result<cipher::CipherAsym>(cipher::NewCipherAsym(cipher::keys::SignaturePrivateKey()));
  std::string_view input = fuzz::AsText(data, size);
  switch (fuzz::Select(input, 5)) {
    case 0:
      if (signatureKey->ok()) (void)signatureKey->value().Decrypt(input);
      break;
    case 1:
      (void)cipher::Base64Decode(input);
      break;
    case 2:
      (void)cipher::ZlibInflate(input);
      break;
    case 3:
      (void)cipher::NewCipherAsym(input);
      break;
    default: {
      auto pub = cipher::NewCipherAsymPub(input);
      if (pub.ok()) (void)pub.value().Encrypt("x");
      break;
    }
  }
  return 0;
}
