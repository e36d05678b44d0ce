/*
 * Implements the envelope, Base64 and zlib helpers declared in cipher.h. A key is loaded from the
 * first PEM block: its DER shape is checked by hand, then it is decoded into an EVP_PKEY that
 * CipherAsym::Key owns. Encrypt deflates the plaintext, zero-pads it to 16 bytes, encrypts it with
 * AES-128-CBC under a fresh session key and IV, wraps the key with RSA-OAEP and Base64-encodes the
 * result. Decrypt reverses those steps in one pass. DecryptStream does the same work incrementally
 * through an EnvelopeStream, whose Finish must run last to make the whole-length checks.
 */
#include "cipher/cipher.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

#include "cipher/openssl_util.h"

namespace zorva::cipher {

namespace {

// The AES block and IV length: the body is padded to a multiple of it, and decrypted lengths must
// be multiples of it.
constexpr std::size_t kBlock = 16;
// Encrypt always makes 16-byte (AES-128) session keys; the decrypt paths also accept 24 and 32
// through aesCbcFor.
constexpr std::size_t kSessionKeyLen = 16;

// The first PEM block of the input, whatever its label.
Result<std::string> firstPemBlock(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, so inputs longer than INT_MAX are refused before the cast
  // rather than being truncated.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return Status::Error("could not decode pem");
  // The BIO reads the caller's bytes in place, so `pem` must stay alive until `bio` is freed at
  // the end of this function.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Status::Error("could not decode pem");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio skips any leading text and returns the first block's label, its headers and its
  // Base64-decoded body; OpenSSL allocates all three, and they are freed below on every path.
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // Leaves no entries on the thread's OpenSSL error queue, whether or not a block was found.
  ERR_clear_error();
  std::string out;
  if (ok == 1 && len > 0) out.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The block may hold a private key.
  OPENSSL_clear_free(data, len > 0 ? static_cast<std::size_t>(len) : 0);
  // An empty body also counts as failure, so callers never receive an empty DER string.
  if (ok != 1 || out.empty()) return Status::Error("could not decode pem");
  return out;
}

// Reads one DER tag and length at `pos`; false when malformed.
bool derHeader(const std::string& der, std::size_t& pos, unsigned char& tag, std::size_t& len) {
  // At least a tag byte and a first length byte must remain.
  if (pos + 2 > der.size()) return false;
  tag = static_cast<unsigned char>(der[pos++]);
  std::size_t first = static_cast<unsigned char>(der[pos++]);
  // Short form: the byte is the length itself. In long form, 0x82 0x01 0x00 gives n = 2 and len =
  // 0x0100 = 256.
  if (first < 0x80) {
    len = first;
  } else {
    const std::size_t n = first & 0x7f;
    // n == 0 is the indefinite-length form and is refused; more length bytes than a size_t holds
    // would overflow `len`.
    if (n == 0 || n > sizeof(std::size_t) || pos + n > der.size()) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | static_cast<unsigned char>(der[pos++]);
  }
  // The content must fit in the bytes that remain, so a caller may advance `pos` by `len` without
  // leaving the buffer. The check is a subtraction so that pos + len cannot wrap.
  return len <= der.size() - pos;
}

// A PKCS #1 RSAPrivateKey is SEQUENCE { INTEGER version, INTEGER modulus, ... };
// a PKCS #8 PrivateKeyInfo has an algorithm SEQUENCE in second place. The
// decoder below accepts both, so the form is checked here.
bool isPkcs1PrivateKey(const std::string& der) {
  std::size_t pos = 0;
  std::size_t len = 0;
  unsigned char tag = 0;
  // The outer element must be a SEQUENCE (tag 0x30).
  if (!derHeader(der, pos, tag, len) || tag != 0x30) return false;
  // The first element must be an INTEGER (tag 0x02), the version.
  if (!derHeader(der, pos, tag, len) || tag != 0x02) return false;
  // Skips the version's content to reach the second element; derHeader has already bounded `len`
  // by the bytes left.
  pos += len;
  // Only the tags of the first two elements are checked here; the decoder validates everything
  // else.
  return derHeader(der, pos, tag, len) && tag == 0x02;
}

// SubjectPublicKeyInfo is SEQUENCE { SEQUENCE algorithm, BIT STRING key };
// the decoder would also take a bare PKCS #1 RSAPublicKey.
bool isSubjectPublicKeyInfo(const std::string& der) {
  std::size_t pos = 0;
  std::size_t len = 0;
  unsigned char tag = 0;
  // Outer SEQUENCE, as in the private-key check.
  if (!derHeader(der, pos, tag, len) || tag != 0x30) return false;
  // The first element is the algorithm SEQUENCE; a bare RSAPublicKey would show an INTEGER here
  // and fail.
  if (!derHeader(der, pos, tag, len) || tag != 0x30) return false;
  // Skips the algorithm identifier to reach the key element.
  pos += len;
  // The key must be a BIT STRING (tag 0x03).
  return derHeader(der, pos, tag, len) && tag == 0x03;
}

// Decodes DER with the given structure ("type-specific" is PKCS #1 for RSA).
PkeyPtr decodeDer(const std::string& der, const char* structure, const char* keytype, int selection) {
  EVP_PKEY* pkey = nullptr;
  // When decoding succeeds, the context stores the new key in `pkey`. A null keytype lets any key
  // type through, which is why NewCipherAsymPub tests for RSA afterwards.
  DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keytype, selection, nullptr, nullptr));
  if (!dctx) {
    ERR_clear_error();
    return nullptr;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  // OSSL_DECODER_from_data advances `p` and lowers `left` by the bytes it consumed.
  const int ok = OSSL_DECODER_from_data(dctx.get(), &p, &left);
  ERR_clear_error();
  // Takes ownership before the checks, so a key decoded next to trailing bytes is still freed.
  PkeyPtr owned(pkey);
  // Trailing bytes after the key structure make the block invalid.
  if (ok != 1 || left != 0) return nullptr;
  return owned;
}

// The OAEP parameters of the envelope: SHA-256 for hash and MGF1, no label.
bool setOaep(EVP_PKEY_CTX* ctx) {
  // The && chain stops at the first setter that fails; padding is set to OAEP first, because the
  // OAEP digest setters apply only under OAEP padding.
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

// Maps the unwrapped session-key length to an AES-CBC cipher; any other length gives null, which
// the callers report as "invalid key size".
const EVP_CIPHER* aesCbcFor(std::size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// A zlib stream must start with a deflate header whose check bits hold and
// that asks for no preset dictionary.
Status zlibHeaderStatus(std::string_view data) {
  // No bytes at all reports "EOF"; a single byte reports "unexpected EOF".
  if (data.size() < 2) return Status::Error(data.empty() ? "EOF" : "unexpected EOF");
  const auto cmf = static_cast<unsigned char>(data[0]);
  const auto flg = static_cast<unsigned char>(data[1]);
  // The low nibble of CMF must be 8 (deflate), the window field at most 7, and CMF*256+FLG a
  // multiple of 31. For example, 0x78 0x9C gives 30876 = 31 * 996.
  if ((cmf & 0x0f) != Z_DEFLATED || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
    return Status::Error("zlib: invalid header");
  }
  // 0x20 is the FDICT flag, which asks for a preset dictionary.
  if (flg & 0x20) return Status::Error("zlib: invalid dictionary");
  return Status::Ok();
}

// Free room the inflater is given at least per call.
constexpr std::size_t kInflateChunk = 4096;

// Each index is a 6-bit value; the decoders invert this table into a value per byte.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---------------------------------------------------------------------------
// Base64

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Reserves exactly 4 characters per started 3-byte group; for example, 4 input bytes give 8
  // characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char so that bytes of 0x80 and above do not sign-extend into the shifts.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits, read as four 6-bit indexes from the top.
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  // One leftover byte gives two characters and "=="; for example, "M" (0x4D) encodes to "TQ==".
  if (rest == 1) {
    const unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Built once on first use: -1 for every byte outside the alphabet, otherwise the byte's 6-bit
  // value.
  static const std::array<int, 256> kValue = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
  }();
  // Positions count bytes of `text`, including any skipped line breaks.
  const auto illegal = [](std::size_t pos) {
    return Status::Error(fmt::format("illegal base64 data at input byte {}", pos));
  };

  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quantum[4];
  int have = 0;
  int padding = 0;          // '=' seen in the current quantum
  bool finished = false;    // a padded quantum ended the data
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Line breaks are skipped anywhere, even inside a quantum.
    if (c == '\r' || c == '\n') continue;
    // After a padded quantum, any further non-break character fails; "QQ==QQ==" is rejected at
    // byte 4.
    if (finished) return illegal(i);
    if (c == '=') {
      // Padding may only fill the last one or two places of a quantum.
      if (have < 2) return illegal(i);
      ++padding;
      quantum[have++] = 0;
    } else {
      const int v = kValue[static_cast<unsigned char>(c)];
      // A data character after '=' in the same quantum fails, so "QQ=Q" is rejected at byte 3.
      if (v < 0 || padding > 0) return illegal(i);
      quantum[have++] = static_cast<unsigned>(v);
    }
    if (have == 4) {
      // "TQ==" gives padding 2, so only the top byte, 0x4D, is emitted.
      const unsigned v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
      out += static_cast<char>((v >> 16) & 0xff);
      if (padding < 2) out += static_cast<char>((v >> 8) & 0xff);
      if (padding < 1) out += static_cast<char>(v & 0xff);
      // A padded quantum closes the data; the check at the top of the loop then rejects anything
      // more.
      if (padding > 0) finished = true;
      have = 0;
      padding = 0;
    }
  }
  if (have != 0) {
    // An incomplete final quantum: report where the input ran out.
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    // For example, "TWE" leaves three characters in the quantum and reports byte 3; trailing line
    // breaks are not counted.
    return illegal(end);
  }
  return out;
}

// ---------------------------------------------------------------------------
// zlib

Result<std::string> ZlibCompress(std::string_view data) {
  // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
    return Status::Error(fmt::format("could not compress plain text: {}", zs.msg ? zs.msg : "deflate init failed"));
  }
  // Calls deflateEnd on every return once the stream is initialised.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
  std::string out;
  // deflateBound gives the worst-case output for the input length, with 64 bytes of slack added.
  // The length is clamped because uLong may be 32 bits; the loop grows the buffer if it is still
  // too small.
  out.resize(deflateBound(&zs, static_cast<uLong>(std::min<std::size_t>(data.size(), UINT_MAX))) + 64);
  std::size_t inPos = 0;
  std::size_t outPos = 0;
  for (;;) {
    // avail_in is a uInt, so the input is fed in pieces of at most UINT_MAX bytes.
    const std::size_t inChunk = std::min<std::size_t>(data.size() - inPos, UINT_MAX);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + inPos));
    zs.avail_in = static_cast<uInt>(inChunk);
    // Z_FINISH is used only once the final piece is handed over. Empty input is `last` at once and
    // still yields a complete stream (header and trailer).
    const bool last = inPos + inChunk == data.size();
    // Keeps at least 64 KiB free before each deflate call.
    if (out.size() - outPos < 64 * 1024) out.resize(out.size() * 2 + 64 * 1024);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + outPos);
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - outPos, UINT_MAX));
    const uInt outBefore = zs.avail_out;
    const uInt inBefore = zs.avail_in;
    const int rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    // Progress is read from how much the avail counters dropped during the call.
    outPos += outBefore - zs.avail_out;
    inPos += inBefore - zs.avail_in;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means no progress was possible this round, so the loop retries after
    // growing the buffer; only other codes are errors.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      const char* reason = zs.msg ? zs.msg : "deflate failed";
      return Status::Error(last ? fmt::format("could not close compressed plain text: {}", reason)
                                : fmt::format("could not compress plain text: {}", reason));
    }
  }
  out.resize(outPos);
  return out;
}

Result<std::string> ZlibInflate(std::string_view data, std::uint64_t maxSize) {
  // The header is checked before inflateInit, so a bad header gets the fixed texts of
  // zlibHeaderStatus.
  if (Status st = zlibHeaderStatus(data); !st.ok()) return st;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Status::Error("zlib: could not start inflater");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  // The buffer never grows past the ceiling plus one chunk: a stream that
  // would inflate further ends with an error before it costs more memory.
  const std::uint64_t ceiling = std::min<std::uint64_t>(maxSize, SIZE_MAX - 2 * kInflateChunk) + kInflateChunk;
  std::string out;
  std::size_t inPos = 0;
  std::size_t outPos = 0;
  // Starts at three times the input size, at least 4096 and at most the ceiling; for example, 1000
  // input bytes start at 4096 and 10000 start at 30000.
  out.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(data.size() * std::uint64_t{3}, kInflateChunk), ceiling)));
  for (;;) {
    const std::size_t inChunk = std::min<std::size_t>(data.size() - inPos, UINT_MAX);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + inPos));
    zs.avail_in = static_cast<uInt>(inChunk);
    // Doubles whenever less than one chunk is free, capped at the ceiling. With maxSize 10000 the
    // ceiling is 14096, so room remains to produce byte 10001 and trip the size check.
    if (out.size() - outPos < kInflateChunk) {
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(out.size() * std::uint64_t{2}, ceiling)));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + outPos);
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - outPos, UINT_MAX));
    const uInt outBefore = zs.avail_out;
    const uInt inBefore = zs.avail_in;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    outPos += outBefore - zs.avail_out;
    inPos += inBefore - zs.avail_in;
    // Checked after every call, so output even one byte over maxSize fails.
    if (outPos > maxSize) return Status::Error(fmt::format("zlib: inflated data larger than {} bytes", maxSize));
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR) {
      const char* msg = zs.msg ? zs.msg : "corrupt input";
      // Gives zlib's checksum-mismatch text a fixed wording.
      if (std::strcmp(msg, "incorrect data check") == 0) msg = "invalid checksum";
      return Status::Error(fmt::format("zlib: {}", msg));
    }
    if (rc == Z_MEM_ERROR) return Status::Error("zlib: out of memory");
    if (rc == Z_NEED_DICT) return Status::Error("zlib: invalid dictionary");
    // No progress with all input consumed: the stream was cut short.
    if (inPos == data.size() && outBefore == zs.avail_out && rc == Z_BUF_ERROR) return Status::Error("unexpected EOF");
    // Z_OK with all input consumed and output room left also means inflate is waiting for input
    // that does not exist.
    if (inPos == data.size() && zs.avail_out != 0 && rc == Z_OK) return Status::Error("unexpected EOF");
  }
  // Trims to the bytes produced; any input after Z_STREAM_END is left unread.
  out.resize(outPos);
  return out;
}

// ---------------------------------------------------------------------------
// CipherAsym

struct CipherAsym::Key {
  // Owns the key; PkeyPtr frees it when the CipherAsym is destroyed.
  PkeyPtr pkey;
};

// Private: only the two factory functions, which are friends, construct ciphers.
CipherAsym::CipherAsym(std::unique_ptr<Key> key, bool hasPrivate, int keysize)
    : key_(std::move(key)), hasPrivate_(hasPrivate), keysize_(keysize) {}
CipherAsym::CipherAsym(CipherAsym&&) noexcept = default;
CipherAsym& CipherAsym::operator=(CipherAsym&&) noexcept = default;
CipherAsym::~CipherAsym() = default;

Result<CipherAsym> NewCipherAsym(std::string_view pem) {
  Result<std::string> der = firstPemBlock(pem);
  if (!der.ok()) return der.status();
  PkeyPtr pkey;
  // The decoder runs only when the shape check passes; otherwise pkey stays null and the same
  // error is returned as for a failed decode.
  if (isPkcs1PrivateKey(der.value())) pkey = decodeDer(der.value(), "type-specific", "RSA", EVP_PKEY_KEYPAIR);
  // Wipes the DER copy of the private key before any return past this point.
  OPENSSL_cleanse(der.value().data(), der.value().size());
  if (!pkey) return Status::Error("could not parse PKCS #1 RSA private key");
  // The modulus length in bytes, used as k, the length of the wrapped session key inside an
  // envelope.
  const int size = EVP_PKEY_get_size(pkey.get());
  if (size <= 0) return Status::Error("could not parse PKCS #1 RSA private key");
  return CipherAsym(std::make_unique<CipherAsym::Key>(CipherAsym::Key{std::move(pkey)}), true, size);
}

Result<CipherAsym> NewCipherAsymPub(std::string_view pem) {
  Result<std::string> der = firstPemBlock(pem);
  if (!der.ok()) return der.status();
  PkeyPtr pkey;
  if (isSubjectPublicKeyInfo(der.value())) {
    pkey = decodeDer(der.value(), "SubjectPublicKeyInfo", nullptr, EVP_PKEY_PUBLIC_KEY);
  }
  if (!pkey) return Status::Error("could not convert pem to pkix public key");
  // The SubjectPublicKeyInfo decoder accepts any algorithm, so RSA is required explicitly here.
  if (!EVP_PKEY_is_a(pkey.get(), "RSA")) return Status::Error("could not convert pem to rsa public key");
  // hasPrivate false and keysize 0 make Decrypt and DecryptStream refuse this cipher.
  return CipherAsym(std::make_unique<CipherAsym::Key>(CipherAsym::Key{std::move(pkey)}), false, 0);
}

Result<std::string> CipherAsym::Encrypt(std::string_view plaintext) const {
  Result<std::string> compressed = ZlibCompress(plaintext);
  if (!compressed.ok()) return compressed.status();
  std::string& body = compressed.value();
  // Zero-pads to whole blocks; for example, 21 compressed bytes become 32. Decryption relies on
  // the inflater stopping at the stream end, so the padding is never read as data.
  body.resize((body.size() + kBlock - 1) / kBlock * kBlock, '\0');

  unsigned char sessionKey[kSessionKeyLen];
  unsigned char iv[kBlock];
  if (RAND_bytes(sessionKey, sizeof sessionKey) != 1) {
    return Status::Error(fmt::format("could not generate session key: {}", lastOpensslError()));
  }
  // Wipes the session key on every way out.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> wipe(
      sessionKey, [](unsigned char* p) { OPENSSL_cleanse(p, kSessionKeyLen); });

  CipherCtxPtr cctx(EVP_CIPHER_CTX_new());
  // Padding is disabled because the body is already a whole number of blocks.
  if (!cctx || EVP_EncryptInit_ex(cctx.get(), EVP_aes_128_cbc(), nullptr, sessionKey, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(cctx.get(), 0) != 1) {
    return Status::Error(fmt::format("could not use session key for block cipher: {}", lastOpensslError()));
  }
  // The IV is supplied by a second init call that keeps the cipher and key already set.
  if (RAND_bytes(iv, sizeof iv) != 1) {
    return Status::Error(fmt::format("could not generate random iv: {}", lastOpensslError()));
  }
  if (EVP_EncryptInit_ex(cctx.get(), nullptr, nullptr, nullptr, iv) != 1) {
    return Status::Error(fmt::format("could not use session key for block cipher: {}", lastOpensslError()));
  }
  if (Status st = cbcInPlace(cctx.get(), body); !st.ok()) {
    return Status::Error(fmt::format("could not encrypt plain text: {}", st.message()));
  }

  PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey.get(), nullptr));
  std::size_t encLen = 0;
  // The first EVP_PKEY_encrypt, with a null output, only reports the maximum output length in
  // encLen.
  if (!pctx || EVP_PKEY_encrypt_init(pctx.get()) != 1 || !setOaep(pctx.get()) ||
      EVP_PKEY_encrypt(pctx.get(), nullptr, &encLen, sessionKey, sizeof sessionKey) != 1) {
    return Status::Error(fmt::format("could not encrypt session key: {}", lastOpensslError()));
  }
  std::string envelope(encLen + kBlock + body.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(envelope.data());
  // The second call writes the actual length into encLen, which may be smaller than the maximum.
  if (EVP_PKEY_encrypt(pctx.get(), out, &encLen, sessionKey, sizeof sessionKey) != 1) {
    return Status::Error(fmt::format("could not encrypt session key: {}", lastOpensslError()));
  }
  // Fits the envelope to the actual key length before the IV and body are copied behind it.
  envelope.resize(encLen + kBlock + body.size());
  // Layout: wrapped key (encLen bytes) || IV (16) || encrypted body.
  std::memcpy(envelope.data() + encLen, iv, kBlock);
  std::memcpy(envelope.data() + encLen + kBlock, body.data(), body.size());
  return Base64Encode(envelope);
}

Result<std::string> CipherAsym::Decrypt(std::string_view text, std::uint64_t maxSize) const {
  if (!hasPrivate_) return Status::Error("no private key registered");
  Result<std::string> decoded = Base64Decode(text);
  if (!decoded.ok()) return Status::Error(fmt::format("could not base64 decode the cipher: {}", decoded.error()));
  std::string& raw = decoded.value();
  const std::size_t k = static_cast<std::size_t>(keysize_);
  // The envelope needs at least the wrapped key and the IV. An empty body passes here and later
  // fails the zlib header check with "EOF".
  if (raw.size() < k + kBlock) return Status::Error(fmt::format("cipher too short, got: {}", raw.size()));

  PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey.get(), nullptr));
  // Room for any plaintext the key could carry; OAEP messages are shorter.
  std::string sessionKey(k, '\0');
  std::size_t keyLen = sessionKey.size();
  const bool decrypted =
      pctx && EVP_PKEY_decrypt_init(pctx.get()) == 1 && setOaep(pctx.get()) &&
      EVP_PKEY_decrypt(pctx.get(), reinterpret_cast<unsigned char*>(sessionKey.data()), &keyLen,
                       reinterpret_cast<const unsigned char*>(raw.data()), k) == 1;
  // One fixed text for every OAEP failure: the reason must not tell an
  // attacker which padding check failed.
  ERR_clear_error();
  if (!decrypted) return Status::Error("could not decode session key: decryption error");
  // The length as unwrapped; 16 for envelopes made by Encrypt.
  sessionKey.resize(keyLen);
  std::unique_ptr<std::string, void (*)(std::string*)> wipe(
      &sessionKey, [](std::string* s) { OPENSSL_cleanse(s->data(), s->size()); });

  const EVP_CIPHER* aes = aesCbcFor(keyLen);
  if (aes == nullptr) {
    return Status::Error(fmt::format("could not use session key for block cipher: invalid key size {}", keyLen));
  }
  // The body length; for example, 304 decoded bytes with k = 256 leave m = 32.
  const std::size_t m = raw.size() - k - kBlock;
  CipherCtxPtr cctx(EVP_CIPHER_CTX_new());
  if (!cctx ||
      EVP_DecryptInit_ex(cctx.get(), aes, nullptr, reinterpret_cast<const unsigned char*>(sessionKey.data()),
                         reinterpret_cast<const unsigned char*>(raw.data() + k)) != 1 ||
      EVP_CIPHER_CTX_set_padding(cctx.get(), 0) != 1) {
    return Status::Error(fmt::format("could not use session key for block cipher: {}", lastOpensslError()));
  }
  if (m % kBlock != 0) return Status::Error(fmt::format("cipher not multiple of aes blocksize, got: {}", m));

  // Copies the body out, then releases the decoded buffer so that two full copies are not held
  // while decrypting.
  std::string body = raw.substr(k + kBlock);
  raw.clear();
  raw.shrink_to_fit();
  if (Status st = cbcInPlace(cctx.get(), body, /*decrypt=*/true); !st.ok()) {
    return Status::Error(fmt::format("could not decrypt cipher: {}", st.message()));
  }
  // A header error gets the "could not decompress plain bytes" prefix; errors from ZlibInflate are
  // passed on as they are.
  if (Status st = zlibHeaderStatus(body); !st.ok()) {
    return Status::Error(fmt::format("could not decompress plain bytes: {}", st.message()));
  }
  return ZlibInflate(body, maxSize);
}

}  // namespace zorva::cipher

namespace zorva::cipher {

namespace {

// One envelope opened while its Base64 text arrives: text -> bytes ->
// (header: session key and IV) -> AES-CBC blocks -> inflater -> sink.
class EnvelopeStream {
 public:
  // Borrows the key and the sink from DecryptStream's caller; both must outlive the object.
  EnvelopeStream(EVP_PKEY* pkey, std::size_t keysize, const CipherAsym::PlainSink& out)
      : pkey_(pkey), k_(keysize), out_(out) {}
  // Ends the inflater only if it was started, then wipes the session key.
  ~EnvelopeStream() {
    if (inflating_) inflateEnd(&zs_);
    OPENSSL_cleanse(sessionKey_.data(), sessionKey_.size());
  }

  // Feeds one piece of envelope text; may be called any number of times before Finish.
  Status Text(std::string_view text);
  // Must be called once the input has ended; runs the whole-length checks.
  Status Finish();

 private:
  Status bytes(const unsigned char* p, std::size_t n);
  Status startBody();
  Status decryptBlocks(std::string& body);
  Status inflateSome(std::string_view plain);
  Status feed(std::string_view plain);

  EVP_PKEY* pkey_;
  std::size_t k_;
  const CipherAsym::PlainSink& out_;
  // Base64 state.
  unsigned quantum_[4] = {};
  // Characters in the current quantum and how many of them were '='.
  int have_ = 0;
  int padding_ = 0;
  // Set by a padded quantum; after it, only line breaks are accepted.
  bool finished_ = false;
  // Text bytes consumed by earlier calls, so error positions count from the start of the envelope.
  std::uint64_t textPos_ = 0;
  // Total decoded bytes, from which Finish derives the body length.
  std::uint64_t decoded_ = 0;
  // The encrypted session key and IV, then the body's undecrypted rest.
  std::string head_;
  // Buffered body ciphertext awaiting decryption.
  std::string carry_;
  std::string sessionKey_;
  // Null until the header is complete; its presence marks the header phase as done.
  CipherCtxPtr cctx_;
  // Inflater state.
  z_stream zs_{};
  // Set after inflateInit succeeds; tells the destructor to call inflateEnd.
  bool inflating_ = false;
  // Set at Z_STREAM_END; later plaintext is ignored.
  bool ended_ = false;
  std::string zlibHead_;  // the first plaintext bytes until the header is checked
  // A reused 64 KiB output buffer for inflate.
  std::string inflated_;
};

// Decodes the same alphabet as Base64Decode, built once on first use.
const std::array<int, 256>& base64Values() {
  static const std::array<int, 256> kValue = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
  }();
  return kValue;
}

// Applies the rules of Base64Decode, but the quantum state lives in the object, so a quantum may
// be split across calls.
Status EnvelopeStream::Text(std::string_view text) {
  const auto& value = base64Values();
  const auto illegal = [this](std::size_t i) {
    return Status::Error(fmt::format("could not base64 decode the cipher: illegal base64 data at input byte {}",
                                     textPos_ + i));
  };
  // Decoded bytes are batched here and handed to bytes() before fewer than three bytes of room
  // remain, so a quantum never overflows it.
  unsigned char decoded[3 * 1024];
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (finished_) return illegal(i);
    if (c == '=') {
      if (have_ < 2) return illegal(i);
      ++padding_;
      quantum_[have_++] = 0;
    } else {
      const int v = value[static_cast<unsigned char>(c)];
      if (v < 0 || padding_ > 0) return illegal(i);
      quantum_[have_++] = static_cast<unsigned>(v);
    }
    if (have_ < 4) continue;
    const unsigned v = quantum_[0] << 18 | quantum_[1] << 12 | quantum_[2] << 6 | quantum_[3];
    decoded[n++] = static_cast<unsigned char>((v >> 16) & 0xff);
    if (padding_ < 2) decoded[n++] = static_cast<unsigned char>((v >> 8) & 0xff);
    if (padding_ < 1) decoded[n++] = static_cast<unsigned char>(v & 0xff);
    finished_ = padding_ > 0;
    have_ = 0;
    padding_ = 0;
    if (n + 3 > sizeof decoded) {
      if (Status s = bytes(decoded, n); !s.ok()) return s;
      n = 0;
    }
  }
  // Advances the position after the loop, so the indexes in `illegal` stay relative to this call's
  // text.
  textPos_ += text.size();
  // Hands on the rest of the batch, possibly zero bytes.
  return bytes(decoded, n);
}

// The first k+16 decoded bytes fill head_ (272 with k = 256); later bytes go to carry_.
Status EnvelopeStream::bytes(const unsigned char* p, std::size_t n) {
  decoded_ += n;
  if (!cctx_) {
    const std::size_t take = std::min(n, k_ + kBlock - head_.size());
    head_.append(reinterpret_cast<const char*>(p), take);
    p += take;
    n -= take;
    if (head_.size() < k_ + kBlock) return Status::Ok();
    // Runs once, because cctx_ is set after it; leftover bytes from this batch then fall into
    // carry_.
    if (Status s = startBody(); !s.ok()) return s;
  }
  carry_.append(reinterpret_cast<const char*>(p), n);
  // Ciphertext collects until 64 KiB is buffered; smaller envelopes are decrypted only in Finish.
  return carry_.size() >= 64 * 1024 ? decryptBlocks(carry_) : Status::Ok();
}

// The header is complete: open the session key and set up the decrypter.
Status EnvelopeStream::startBody() {
  // The same OAEP unwrap as Decrypt, applied to the first k bytes of head_.
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
  sessionKey_.assign(k_, '\0');
  std::size_t keyLen = sessionKey_.size();
  const bool decrypted =
      pctx && EVP_PKEY_decrypt_init(pctx.get()) == 1 && setOaep(pctx.get()) &&
      EVP_PKEY_decrypt(pctx.get(), reinterpret_cast<unsigned char*>(sessionKey_.data()), &keyLen,
                       reinterpret_cast<const unsigned char*>(head_.data()), k_) == 1;
  ERR_clear_error();
  // The queue is cleared before this check, so the failure text is the same whatever the cause.
  if (!decrypted) return Status::Error("could not decode session key: decryption error");
  sessionKey_.resize(keyLen);
  const EVP_CIPHER* aes = aesCbcFor(keyLen);
  if (aes == nullptr) {
    return Status::Error(fmt::format("could not use session key for block cipher: invalid key size {}", keyLen));
  }
  // The IV is the 16 bytes after the wrapped key; the context then serves every later
  // decryptBlocks call.
  cctx_.reset(EVP_CIPHER_CTX_new());
  if (!cctx_ ||
      EVP_DecryptInit_ex(cctx_.get(), aes, nullptr, reinterpret_cast<const unsigned char*>(sessionKey_.data()),
                         reinterpret_cast<const unsigned char*>(head_.data() + k_)) != 1 ||
      EVP_CIPHER_CTX_set_padding(cctx_.get(), 0) != 1) {
    return Status::Error(fmt::format("could not use session key for block cipher: {}", lastOpensslError()));
  }
  return Status::Ok();
}

// Decrypts the whole blocks at the front of `body` and inflates them; the
// rest (under one block) stays in `body`.
Status EnvelopeStream::decryptBlocks(std::string& body) {
  // For example, 70005 buffered bytes give 70000 to decrypt and leave 5 behind.
  const std::size_t whole = body.size() / kBlock * kBlock;
  if (whole == 0) return Status::Ok();
  std::string blocks = body.substr(0, whole);
  // The undecrypted remainder stays at the front of `body` for the next call.
  body.erase(0, whole);
  if (Status st = cbcInPlace(cctx_.get(), blocks, /*decrypt=*/true); !st.ok()) {
    return Status::Error(fmt::format("could not decrypt cipher: {}", st.message()));
  }
  // Each batch continues with the same cctx_, so the batches are decrypted in order.
  return inflateSome(blocks);
}

Status EnvelopeStream::inflateSome(std::string_view plain) {
  if (ended_) return Status::Ok();  // the zero padding and whatever follows the stream
  if (inflating_) return feed(plain);
  // Collects plaintext until the two header bytes are present, even across batches.
  zlibHead_.append(plain);
  if (zlibHead_.size() < 2) return Status::Ok();
  if (Status st = zlibHeaderStatus(zlibHead_); !st.ok()) {
    return Status::Error(fmt::format("could not decompress plain bytes: {}", st.message()));
  }
  if (inflateInit(&zs_) != Z_OK) return Status::Error("could not decompress plain bytes: zlib: could not start");
  inflating_ = true;
  // Feeds the collected bytes, header included, as the first input of the inflater.
  const std::string first = std::move(zlibHead_);
  return feed(first);
}

Status EnvelopeStream::feed(std::string_view plain) {
  // A 64 KiB output buffer, reused for every inflate call.
  inflated_.resize(kInflateChunk * 16);
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs_.avail_in = static_cast<uInt>(plain.size());
  while (!ended_) {
    zs_.next_out = reinterpret_cast<Bytef*>(inflated_.data());
    zs_.avail_out = static_cast<uInt>(inflated_.size());
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const std::size_t got = inflated_.size() - zs_.avail_out;
    if (got > 0) {
      // Each output piece goes straight to the sink; an error from the sink ends the stream with
      // that error.
      if (Status s = out_(std::string_view(inflated_.data(), got)); !s.ok()) return s;
    }
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc == Z_DATA_ERROR) {
      const char* msg = zs_.msg ? zs_.msg : "corrupt input";
      if (std::strcmp(msg, "incorrect data check") == 0) msg = "invalid checksum";
      return Status::Error(fmt::format("zlib: {}", msg));
    } else if (rc == Z_MEM_ERROR) {
      return Status::Error("zlib: out of memory");
    } else if (rc == Z_NEED_DICT) {
      return Status::Error("zlib: invalid dictionary");
    } else if (zs_.avail_in == 0 && got < inflated_.size()) {
      break;  // everything given was taken; more input is needed
    }
  }
  return Status::Ok();
}

Status EnvelopeStream::Finish() {
  // A partial quantum at the end reports the total text length as the position.
  if (have_ != 0) {
    return Status::Error(
        fmt::format("could not base64 decode the cipher: illegal base64 data at input byte {}", textPos_));
  }
  // No decrypter means fewer than k+16 bytes were decoded.
  if (!cctx_) return Status::Error(fmt::format("cipher too short, got: {}", decoded_));
  // cctx_ exists, so decoded_ is at least k+16 and the subtraction does not wrap.
  const std::uint64_t m = decoded_ - k_ - kBlock;
  if (m % kBlock != 0) return Status::Error(fmt::format("cipher not multiple of aes blocksize, got: {}", m));
  // Flushes the remaining whole blocks; fewer than 16 bytes cannot remain after the check above.
  if (Status s = decryptBlocks(carry_); !s.ok()) return s;
  if (!inflating_) {
    // Fewer than two plaintext bytes arrived, so the header check reports "EOF" or "unexpected
    // EOF".
    return Status::Error(fmt::format("could not decompress plain bytes: {}", zlibHeaderStatus(zlibHead_).message()));
  }
  // All blocks were inflated without reaching the stream end.
  if (!ended_) return Status::Error("unexpected EOF");
  return Status::Ok();
}

}  // namespace

Status CipherAsym::DecryptStream(ByteStream& in, const PlainSink& out) const {
  if (!hasPrivate_) return Status::Error("no private key registered");
  // Every check and every step from here is done by the EnvelopeStream, which the rest of this
  // function only drives.
  EnvelopeStream envelope(key_->pkey.get(), static_cast<std::size_t>(keysize_), out);
  std::array<std::uint8_t, 64 * 1024> buf{};
  for (;;) {
    ReadOutcome r = in.Read(buf);
    // Bytes are handed over even when the read also reports an error or the end, because a read
    // may deliver data together with either.
    if (Status s = envelope.Text(std::string_view(reinterpret_cast<const char*>(buf.data()), r.n)); !s.ok()) {
      return s;
    }
    // A decoding error in the delivered bytes takes precedence over the read error.
    if (!r.error.ok()) return r.error;
    if (r.eof) return envelope.Finish();
  }
}

}  // namespace zorva::cipher
