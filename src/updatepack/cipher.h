// The AES-256-CBC decrypter of update packs. The key is a build setting
// (keys/updatepack_key.txt): 32 ASCII characters used directly as the 32 key
// bytes, not decoded from hexadecimal.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace zorva::updatepack {

// The built-in update-pack key (32 bytes), embedded at build time.
std::string_view PackKey();

// CBC decryption state: whole blocks in, the same number of bytes out.
class Cipher {
 public:
  virtual ~Cipher() = default;
  // Decrypts `data` (a multiple of 16 bytes) in place, carrying the chain on.
  virtual void DecryptBlocks(std::span<std::uint8_t> data) = 0;
};

// Builds the decrypter for `key` (32 bytes) and `iv` (16 bytes). A key that
// AES refuses cannot occur with 32 bytes; it ends the program.
std::unique_ptr<Cipher> getCipher(std::string_view key, std::span<const std::uint8_t, 16> iv);

}  // namespace zorva::updatepack
