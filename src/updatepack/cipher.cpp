/*
 * Turns a 32-byte key and a 16-byte IV into an AES-256-CBC decryption context with padding off,
 * and wraps it as a Cipher. DecryptBlocks feeds each span through that one context, so the CBC
 * chain carries across calls in the order they are made. Any OpenSSL refusal prints a message and
 * aborts.
 */
#include "updatepack/cipher.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/openssl_ptr.h"

namespace zorva::updatepack {
namespace {

class AesCbc : public Cipher {
 public:
  explicit AesCbc(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  void DecryptBlocks(std::span<std::uint8_t> data) override {
    // OpenSSL takes int lengths; large spans go in int-sized whole blocks.
    constexpr std::size_t kChunk = (std::numeric_limits<int>::max() / 16) * 16;
    // kChunk is 2147483632, a multiple of 16, so every chunk but the last is whole blocks and no
    // block is split between calls.
    for (std::size_t off = 0; off < data.size(); off += kChunk) {
      std::size_t len = std::min(kChunk, data.size() - off);
      int outl = 0;
      if (EVP_DecryptUpdate(ctx_.get(), data.data() + off, &outl, data.data() + off,
                            static_cast<int>(len)) != 1) {
        std::fputs("update pack: AES decryption failed\n", stderr);
        std::abort();
      }
    }
  }

 private:
  openssl::CipherCtxPtr ctx_;
};

}  // namespace

std::unique_ptr<Cipher> getCipher(std::string_view key, std::span<const std::uint8_t, 16> iv) {
  openssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || key.size() != 32 ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), iv.data()) != 1) {
    std::fputs("update pack: the AES key was refused\n", stderr);
    std::abort();
  }
  // The filler after the plaintext is not PKCS #7 padding: never examined.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // Ownership of the context passes to the AesCbc member. With padding off, EVP_DecryptUpdate
  // writes back exactly as many bytes as it reads, which keeps the in-place decryption aligned.
  return std::make_unique<AesCbc>(ctx.release());
}

}  // namespace zorva::updatepack
