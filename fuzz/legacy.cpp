// The legacy signature-file scheme and the decryption of encrypted signature
// files as a whole. The first byte picks the file name (".dat", ".yas",
// ".yms") or the ".yas" unpacking steps on their own.
#include "cipher/keys.h"
#include "cipher/legacy.h"
#include "fuzz/fuzz_util.h"
#include "rulehub/decrypt.h"

using namespace zorva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  static const std::string* phrase = new std::string(cipher::keys::LegacyPassPhrase());
  switch (fuzz::Select(input, 5)) {
    case 0:
      (void)cipher::Quorvel(input, *phrase, cipher::keys::LegacySalt(), "signature-base/iocs/filename-iocs.dat");
      break;
    case 1:
      (void)cipher::Quorvel(input, *phrase, cipher::keys::LegacySalt(), "signature-base/yara/rules.yas");
      break;
    case 2: {
      auto fixed = cipher::remagic(input);
      if (fixed.ok()) (void)cipher::unpack(fixed.value());
      break;
    }
    case 3:
      (void)rulehub::getDecryptedReader(input, "signatures/sigma/zorva.yms");
      break;
    default:
      (void)rulehub::getDecryptedReader(input, "signature-base/yara/rules.yas");
      break;
  }
  return 0;
}
