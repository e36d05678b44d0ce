// Crypto library: the hybrid RSA/AES envelope shared by scanner and utility.
//
// `CipherAsym` seals a buffer for the holder of one RSA private key. The
// sealed form (the envelope) is one line of standard Base64 over
//   RSA-OAEP(SHA-256, MGF1-SHA-256) encrypted 16-byte session key (k bytes)
//   || 16-byte IV
//   || AES-128-CBC over zlib(plaintext) padded with zero bytes to 16.
// Related headers of this module: encrypt_file.h (seals one file),
// legacy.h (the older signature-file scheme), keys.h (built-in keys).
//
// Ownership: a CipherAsym owns its key; it is move-only and immutable after
// construction. Thread safety: Encrypt and Decrypt may run concurrently on
// one object; every call works on buffers of its own.
// Failures are returned as values with fixed message texts; nothing is
// logged here and nothing is retried. Secret material (session keys, private
// keys) never appears in an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/limits.h"
#include "common/status.h"
#include "common/stream.h"

namespace zorva::cipher {

class CipherAsym {
 public:
  CipherAsym(CipherAsym&&) noexcept;
  CipherAsym& operator=(CipherAsym&&) noexcept;
  ~CipherAsym();

  // Seals `plaintext` (any length, including none) and returns the Base64
  // text of the envelope, without line breaks.
  Result<std::string> Encrypt(std::string_view plaintext) const;

  // Opens an envelope. Carriage returns and line feeds in the text are
  // skipped. Needs a private key ("no private key registered" otherwise).
  // A plaintext longer than `maxSize` bytes is not produced: the call ends
  // with the inflater's "zlib: inflated data larger than <maxSize> bytes".
  Result<std::string> Decrypt(std::string_view envelope,
                              std::uint64_t maxSize = limits::kMaxInflatedSize) const;

  // Receives the plaintext of DecryptStream piece by piece; an error it
  // returns ends the call with that error.
  using PlainSink = std::function<Status(std::string_view)>;

  // Opens an envelope read from `in` and hands the plaintext to `out` as it
  // is inflated. Memory stays at a few buffers whatever the sizes, so there
  // is no ceiling on the plaintext: the caller's sink bounds it. Errors are
  // those of Decrypt; the length checks of the whole envelope come when the
  // input has ended, so `out` may have received plaintext before an error
  // and must discard it then.
  Status DecryptStream(ByteStream& in, const PlainSink& out) const;

  // Length in bytes of an RSA ciphertext under the private key (256 for
  // 2048-bit keys); 0 when only a public key is held.
  int keysize() const { return keysize_; }
  bool hasPrivateKey() const { return hasPrivate_; }

 private:
  struct Key;
  CipherAsym(std::unique_ptr<Key> key, bool hasPrivate, int keysize);
  friend Result<CipherAsym> NewCipherAsym(std::string_view pem);
  friend Result<CipherAsym> NewCipherAsymPub(std::string_view pem);

  std::unique_ptr<Key> key_;
  bool hasPrivate_ = false;
  int keysize_ = 0;
};

// Builds a cipher from the first PEM block in `pem` (leading text skipped,
// block label not looked at) holding a PKCS #1 RSAPrivateKey.
// Errors: "could not decode pem", or the key parser's error.
Result<CipherAsym> NewCipherAsym(std::string_view pem);

// Builds an encrypt-only cipher from the first PEM block in `pem` holding a
// PKIX (SubjectPublicKeyInfo) public key. Errors: "could not decode pem",
// "could not convert pem to pkix public key",
// "could not convert pem to rsa public key".
Result<CipherAsym> NewCipherAsymPub(std::string_view pem);

// Standard Base64 (RFC 4648, "=" padding), one line.
std::string Base64Encode(std::string_view data);
// Decodes standard Base64; '\r' and '\n' anywhere are skipped, anything else
// outside the alphabet or bad padding is an error
// ("illegal base64 data at input byte %d").
Result<std::string> Base64Decode(std::string_view text);

// zlib (RFC 1950) helpers shared with the legacy scheme.
// Deflate at the default level. Errors name the failing step.
Result<std::string> ZlibCompress(std::string_view data);
// Inflates one zlib stream and ignores whatever follows its end. Errors:
// "unexpected EOF" (stream cut short), "zlib: invalid header",
// "zlib: invalid dictionary", "zlib: <inflater's reason>" (damaged data,
// wrong checksum), "zlib: inflated data larger than <maxSize> bytes" (the
// output stops growing at about that size).
Result<std::string> ZlibInflate(std::string_view data, std::uint64_t maxSize = limits::kMaxInflatedSize);

}  // namespace zorva::cipher
