// Helpers shared by the cipher tests: fixture files and writers of sealed
// data built directly on OpenSSL, independent of the code under test.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/bio.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "cipher/legacy.h"

namespace zorva::cipher::testing {

// Resolves rel under ZORVA_TEST_DATA_DIR/data. A file that cannot be opened yields an empty
// string, because the stream iterator ends at once.
inline std::string ReadFixture(const std::string& rel) {
  std::ifstream in(std::string(ZORVA_TEST_DATA_DIR) + "/data/" + rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the whole file as raw bytes, giving an empty string when it cannot be opened.
inline std::string ReadPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WritePath(const std::string& path, std::string_view data) {
  // Binary mode with truncation, so the file holds exactly data, with no newline translation.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// AES-CBC without padding over whole blocks.
inline std::string AesCbc(const EVP_CIPHER* aes, std::string_view key, std::string_view iv, std::string data) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), aes, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // With padding off, the caller must pass whole 16-byte blocks. EVP_EncryptUpdate then writes all
  // of them, so the output has the input's size and no final call is made.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size(), '\0');
  int n = 0;
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  return out;
}

// Writes a file in the legacy layout: length, IV, AES-256-CBC under pelu.
inline std::string WriteLegacy(std::string_view plain, std::string_view phrase, std::string_view salt,
                               std::string_view name, std::uint64_t storedLength) {
  // pelu yields 32 hex characters, which serve directly as the 32-byte AES-256 key.
  const std::string key = pelu(phrase, salt, name);
  // Every file written here shares this fixed IV.
  const std::string iv = "0123456789abcdef";
  std::string padded(plain);
  // Zero-pads up to the next multiple of 16: 19 bytes become 32, and 0 stays 0.
  padded.resize((padded.size() + 15) / 16 * 16, '\0');
  std::string out;
  // The stored length goes first as 8 little-endian bytes. It is independent of the real plaintext
  // size, so tests can write mismatched lengths.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((storedLength >> (8 * i)) & 0xff);
  out += iv;
  out += AesCbc(EVP_aes_256_cbc(), key, iv, padded);
  return out;
}

inline std::string WriteLegacy(std::string_view plain, std::string_view phrase, std::string_view salt,
                               std::string_view name) {
  // The usual case: the stored length equals the plaintext size.
  return WriteLegacy(plain, phrase, salt, name, plain.size());
}

// Builds an envelope by hand: OAEP-sealed `sessionKey`, IV, AES-CBC (key
// length picks the AES variant) over `body` (already zero-padded).
inline std::string SealRaw(const std::string& publicPem, std::string_view sessionKey, std::string_view iv,
                           const std::string& body) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY_encrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
  std::size_t len = 0;
  const auto* sk = reinterpret_cast<const unsigned char*>(sessionKey.data());
  // The first call, with a null output, only reports the buffer size. The second writes the sealed
  // key and sets len to its real size.
  EVP_PKEY_encrypt(ctx.get(), nullptr, &len, sk, sessionKey.size());
  std::string ek(len, '\0');
  EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(ek.data()), &len, sk, sessionKey.size());
  ek.resize(len);
  // A key length of 32 selects AES-256, 24 selects AES-192, and anything else AES-128.
  const EVP_CIPHER* aes = sessionKey.size() == 32 ? EVP_aes_256_cbc()
                          : sessionKey.size() == 24 ? EVP_aes_192_cbc()
                                                    : EVP_aes_128_cbc();
  // Session keys of other lengths leave body unencrypted, so tests can build envelopes whose key
  // has an unusable size.
  std::string encBody = sessionKey.size() == 16 || sessionKey.size() == 24 || sessionKey.size() == 32
                            ? AesCbc(aes, sessionKey, iv, body)
                            : body;
  // Envelope layout: the sealed session key, then the IV, then the body.
  return ek + std::string(iv) + encBody;
}

}  // namespace zorva::cipher::testing
