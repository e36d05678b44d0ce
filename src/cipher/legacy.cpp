/*
 * Decrypts files of the legacy signature scheme. pelu turns pass phrase, salt and base name into a
 * 32-character hex key through md5Hex. Quorvel then parses the 24-byte header, decrypts the
 * AES-256-CBC body in place with cbcInPlace and trims it to the stored length. For ".yas" names,
 * remagic restores the zlib header and unpack inflates the result. Intermediate key text is wiped
 * with OPENSSL_cleanse once it is no longer needed.
 */
#include "cipher/legacy.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <memory>

#include "cipher/cipher.h"
#include "cipher/openssl_util.h"

namespace zorva::cipher {

namespace {

constexpr std::size_t kHeader = 24;
constexpr std::size_t kBlock = 16;

// Returns the lower-case hex of the MD5 of `data`, two characters per byte, so 16 digest bytes
// give 32 characters.
std::string md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    // MD5 is present in the default provider; without it no legacy file can
    // open, and an empty key makes that fail visibly below.
    ERR_clear_error();
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  OPENSSL_cleanse(digest, sizeof digest);
  return out;
}

}  // namespace

std::string_view legacyBaseName(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  // Only the last dot counts, and only within the base name, so "a.b/rules" keeps "rules" whole.
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return base;
}

std::string pelu(std::string_view passPhrase, std::string_view salt, std::string_view name) {
  std::string s;
  s.reserve(passPhrase.size() + salt.size() + name.size());
  s.append(passPhrase).append(salt);
  if (!salt.empty() && !name.empty()) {
    // S becomes the 32-character digest of S followed by the base name.
    s.append(legacyBaseName(name));
    std::string mixed = md5Hex(s);
    OPENSSL_cleanse(s.data(), s.size());
    s = std::move(mixed);
  }
  // Without salt or name, this is the MD5 hex of pass phrase + salt. With both, it is the MD5 hex
  // of the first digest, so hashing happens twice.
  std::string key = md5Hex(s);
  OPENSSL_cleanse(s.data(), s.size());
  return key;
}

Result<std::string> remagic(std::string_view data) {
  if (data.size() < 2) return Status::Error(fmt::format("data too short to unpack ({} bytes)", data.size()));
  std::string out(data);
  out[0] = static_cast<char>(0x78);
  out[1] = static_cast<char>(0x9c);
  return out;
}

Result<std::string> unpack(std::string_view data, std::uint64_t maxSize) {
  Result<std::string> inflated = ZlibInflate(data, maxSize);
  if (!inflated.ok()) return Status::Error(fmt::format("could not unpack: {}", inflated.error()));
  return inflated;
}

Result<std::string> Quorvel(std::string_view data, std::string_view passPhrase, std::string_view salt,
                            std::string_view name) {
  std::string key = pelu(passPhrase, salt, name);
  // The unique_ptr serves only as a scope guard that wipes `key` on every return path; it does not
  // own the string.
  std::unique_ptr<std::string, void (*)(std::string*)> wipe(
      &key, [](std::string* s) { OPENSSL_cleanse(s->data(), s->size()); });
  if (data.size() < kHeader) return Status::Error(fmt::format("header too short ({} bytes)", data.size()));

  std::uint64_t length = 0;
  // Bytes 0..7 are folded from the last down, which decodes little-endian: 10 00 00 00 00 00 00 00
  // gives L = 16.
  for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
  const std::string_view iv = data.substr(8, kBlock);
  const std::string_view cipherText = data.substr(kHeader);
  if (cipherText.size() < length) {
    return Status::Error(fmt::format("ciphertext too short ({}<{})", cipherText.size(), length));
  }
  // An empty key from a failed digest is stopped here instead of reaching AES.
  if (key.size() != 32) return Status::Error("could not derive legacy key");

  std::string plain(cipherText);
  // CBC needs whole blocks, so the body is zero-padded to a multiple of 16 (20 bytes become 32).
  // The resize to L afterwards cuts the padding off again.
  plain.resize((plain.size() + kBlock - 1) / kBlock * kBlock, '\0');
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Status::Error(fmt::format("could not create legacy block cipher: {}", lastOpensslError()));
  }
  if (Status st = cbcInPlace(ctx.get(), plain, /*decrypt=*/true); !st.ok()) {
    return Status::Error(fmt::format("could not decrypt legacy cipher: {}", st.message()));
  }
  plain.resize(static_cast<std::size_t>(length));

  if (name.size() >= 4 && name.substr(name.size() - 4) == ".yas") {
    Result<std::string> fixed = remagic(plain);
    if (!fixed.ok()) return fixed.status();
    return unpack(fixed.value());
  }
  return plain;
}

}  // namespace zorva::cipher
