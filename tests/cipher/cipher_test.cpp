/*
 * Tests the asymmetric envelope cipher together with its Base64 and zlib helpers. The sizes
 * checked fix the envelope's raw layout after Base64 decoding: the RSA-encrypted session key
 * (keysize bytes), a 16-byte IV, then the AES-encrypted zlib stream in whole 16-byte blocks. Most
 * tests seal with Encrypt and open with Decrypt or DecryptStream. SessionKeyLengths and
 * BytesAfterTheStreamAreIgnored instead build envelopes with testing::SealRaw to control the
 * session key, IV and body. Error tests compare exact message texts, so changing any message in
 * the cipher breaks them.
 */
#include "cipher/cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "cipher/keys.h"
#include "test_util.h"
#include "support/chunk_stream.h"

namespace zorva::cipher {
namespace {

using zorva::testing::ChunkStream;
using testing::ReadFixture;

CipherAsym PrivateCipher(std::string_view pem) {
  Result<CipherAsym> c = NewCipherAsym(pem);
  EXPECT_TRUE(c.ok()) << c.error();
  return std::move(c).value();
}

// Base64-decodes an envelope so tests can check its raw byte layout; on failure it records the
// error and returns an empty string.
std::string Raw(const std::string& envelope) {
  Result<std::string> raw = Base64Decode(envelope);
  EXPECT_TRUE(raw.ok()) << raw.error();
  return raw.ok() ? raw.value() : std::string();
}

// A plaintext that exercises every byte value and compresses somewhat.
std::string SamplePlaintext() {
  // b * 7 uses an odd multiplier, so each of the 40 rounds still covers all 256 byte values; the
  // repeated text line is what gives zlib something to shrink.
  std::string s;
  for (int round = 0; round < 40; ++round) {
    for (int b = 0; b < 256; ++b) s += static_cast<char>((b * 7 + round) & 0xff);
    s += "line of a scan log, repeated often enough to compress\n";
  }
  return s;
}

TEST(CipherAsymTest, ConstructorsSetKeysize) {
  // keysize is the modulus length in bytes: 256 for a 2048-bit key and 128 for the small fixture,
  // while a cipher built from a public key alone reports 0.
  EXPECT_EQ(PrivateCipher(keys::SignaturePrivateKey()).keysize(), 256);
  EXPECT_EQ(PrivateCipher(ReadFixture("small_private.pem")).keysize(), 128);
  Result<CipherAsym> pub = NewCipherAsymPub(keys::LogPublicKey());
  ASSERT_TRUE(pub.ok()) << pub.error();
  EXPECT_EQ(pub.value().keysize(), 0);
  EXPECT_FALSE(pub.value().hasPrivateKey());
}

TEST(CipherAsymTest, TextAheadOfPemBlockIsSkipped) {
  const std::string pem = "some comment\nmore text\n" + std::string(keys::SignaturePrivateKey());
  EXPECT_TRUE(NewCipherAsym(pem).ok());
  EXPECT_TRUE(NewCipherAsymPub("key follows:\n" + std::string(keys::LogPublicKey())).ok());
}

TEST(CipherAsymTest, ConstructorErrors) {
  struct Case {
    const char* what;
    std::string pem;
    bool pub;
    std::string error;
  };
  // Each case fixes the exact error for one kind of wrong input: no PEM block at all, a block in
  // the wrong key format for the constructor called, or a public key that is not RSA.
  const Case cases[] = {
      {"no pem", "no pem block here", false, "could not decode pem"},
      {"no pem, public", "", true, "could not decode pem"},
      {"pkcs8 private key", ReadFixture("other_private_pkcs8.pem"), false, "could not parse PKCS #1 RSA private key"},
      {"public key as private", std::string(keys::LogPublicKey()), false, "could not parse PKCS #1 RSA private key"},
      {"pkcs1 public key as private", ReadFixture("rsa_public_pkcs1.pem"), false,
       "could not parse PKCS #1 RSA private key"},
      {"pkcs1 public key as public", ReadFixture("rsa_public_pkcs1.pem"), true,
       "could not convert pem to pkix public key"},
      {"private key as public", ReadFixture("other_private.pem"), true, "could not convert pem to pkix public key"},
      {"garbage block", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", true,
       "could not convert pem to pkix public key"},
      {"ec public key", ReadFixture("ec_public.pem"), true, "could not convert pem to rsa public key"},
  };
  for (const Case& c : cases) {
    Result<CipherAsym> r = c.pub ? NewCipherAsymPub(c.pem) : NewCipherAsym(c.pem);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(CipherAsymTest, RoundTripThroughPrivateAndPublicKey) {
  const CipherAsym priv = PrivateCipher(keys::LogPrivateKey());
  Result<CipherAsym> pub = NewCipherAsymPub(keys::LogPublicKey());
  ASSERT_TRUE(pub.ok());
  const std::string plain = SamplePlaintext();
  // Both the private and the public-only cipher can seal, and both results must open with the
  // private key; every envelope must be a single line with no CR or LF.
  for (const CipherAsym* sealer : {&priv, static_cast<const CipherAsym*>(&pub.value())}) {
    Result<std::string> env = sealer->Encrypt(plain);
    ASSERT_TRUE(env.ok()) << env.error();
    EXPECT_EQ(env.value().find_first_of("\r\n"), std::string::npos);
    Result<std::string> back = priv.Decrypt(env.value());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), plain);
  }
}

TEST(CipherAsymTest, EmptyPlaintextGivesOneBlock) {
  const CipherAsym c = PrivateCipher(keys::SignaturePrivateKey());
  Result<std::string> env = c.Encrypt("");
  ASSERT_TRUE(env.ok()) << env.error();
  // Worked size for an empty plaintext: 256 key bytes + 16 IV + one 16-byte block for the
  // compressed empty stream = 288 raw bytes, and 288 / 3 * 4 = 384 Base64 characters.
  EXPECT_EQ(env.value().size(), 384u);
  const std::string raw = Raw(env.value());
  EXPECT_EQ(raw.size(), 288u);
  Result<std::string> back = c.Decrypt(env.value());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), "");
}

TEST(CipherAsymTest, StreamOfWholeBlocksGetsNoPadding) {
  // Find a plaintext whose zlib stream is a whole number of blocks.
  // Incompressible bytes make the stream length grow with the input.
  std::string plain;
  // Tries lengths 1 to 399 of pseudo-random bytes until the compressed length is a multiple of 16;
  // the ASSERT below fails the test if no length qualifies.
  for (int n = 1; n < 400; ++n) {
    std::string candidate;
    unsigned x = 12345;
    for (int i = 0; i < n; ++i) {
      x = x * 1103515245u + 12345u;
      candidate += static_cast<char>(x >> 24);
    }
    Result<std::string> z = ZlibCompress(candidate);
    ASSERT_TRUE(z.ok());
    if (z.value().size() % 16 == 0) {
      plain = candidate;
      break;
    }
  }
  ASSERT_FALSE(plain.empty());
  const std::size_t streamLen = ZlibCompress(plain).value().size();
  const CipherAsym c = PrivateCipher(keys::SignaturePrivateKey());
  Result<std::string> env = c.Encrypt(plain);
  ASSERT_TRUE(env.ok());
  // When the stream already ends on a block boundary, the raw envelope is exactly key + IV +
  // stream, so no padding block is added.
  EXPECT_EQ(Raw(env.value()).size(), 256u + 16u + streamLen);
  EXPECT_EQ(c.Decrypt(env.value()).value(), plain);
}

TEST(CipherAsymTest, CompressedStreamStartsWithDefaultHeader) {
  Result<std::string> z = ZlibCompress("abc");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(static_cast<unsigned char>(z.value()[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(z.value()[1]), 0x9c);
}

TEST(CipherAsymTest, EncryptionsDiffer) {
  const CipherAsym c = PrivateCipher(keys::SignaturePrivateKey());
  const std::string a = c.Encrypt("same text").value();
  const std::string b = c.Encrypt("same text").value();
  EXPECT_NE(a, b);
  // Raw bytes 256 to 271 are the IV: two seals of the same text must differ there, and both must
  // still open.
  EXPECT_NE(Raw(a).substr(256, 16), Raw(b).substr(256, 16));
  EXPECT_EQ(c.Decrypt(a).value(), "same text");
  EXPECT_EQ(c.Decrypt(b).value(), "same text");
}

TEST(CipherAsymTest, WrappedEnvelopeDecrypts) {
  const CipherAsym c = PrivateCipher(keys::SignaturePrivateKey());
  const std::string plain = SamplePlaintext();
  const std::string env = c.Encrypt(plain).value();
  for (const char* sep : {"\n", "\r\n", "\r"}) {
    std::string wrapped;
    // Splits the envelope into 64-character lines ending in LF, CRLF or a lone CR; Decrypt must
    // skip each of these separators.
    for (std::size_t i = 0; i < env.size(); i += 64) wrapped += env.substr(i, 64) + sep;
    Result<std::string> back = c.Decrypt(wrapped);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), plain);
  }
}

TEST(CipherAsymTest, OtherKeySizesWork) {
  const CipherAsym c = PrivateCipher(ReadFixture("small_private.pem"));
  const std::string env = c.Encrypt("").value();
  EXPECT_EQ(Raw(env).size(), 128u + 32u);
  EXPECT_EQ(c.Decrypt(env).value(), "");
}

TEST(CipherAsymTest, WrongKeyFailsOnSessionKey) {
  const std::string env = PrivateCipher(keys::SignaturePrivateKey()).Encrypt("secret").value();
  Result<std::string> r = PrivateCipher(ReadFixture("other_private.pem")).Decrypt(env);
  ASSERT_FALSE(r.ok());
  // A different private key fails while unwrapping the session key, before any AES or zlib step
  // runs.
  EXPECT_EQ(r.error(), "could not decode session key: decryption error");
}

TEST(CipherAsymTest, PublicOnlyCipherCannotDecrypt) {
  Result<CipherAsym> pub = NewCipherAsymPub(keys::LogPublicKey());
  ASSERT_TRUE(pub.ok());
  const std::string env = pub.value().Encrypt("x").value();
  Result<std::string> r = pub.value().Decrypt(env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no private key registered");
}

TEST(CipherAsymTest, DamagedEnvelopes) {
  const CipherAsym c = PrivateCipher(keys::SignaturePrivateKey());
  const std::string plain = SamplePlaintext();
  const std::string raw = Raw(c.Encrypt(plain).value());
  ASSERT_GT(raw.size(), 256u + 16u + 32u);
  const auto enc = [](const std::string& bytes) { return Base64Encode(bytes); };
  std::string flippedKey = raw;
  // Byte 10 lies inside the RSA-encrypted session key, so flipping it must make unwrapping fail;
  // the second flip, 40 bytes from the end, alters the encrypted body, whose failure text is not
  // fixed.
  flippedKey[10] = static_cast<char>(flippedKey[10] ^ 1);
  std::string flippedBody = raw;
  flippedBody[raw.size() - 40] = static_cast<char>(flippedBody[raw.size() - 40] ^ 0x55);

  struct Case {
    const char* what;
    std::string text;
    std::string error;  // expected text; "" = any failure
  };
  // Cutting at 271 bytes leaves the IV one byte short (256 + 16 = 272), giving "too short".
  // Exactly 272 leaves an empty body, which fails only at decompression with EOF. Dropping 5 bytes
  // leaves a body of raw.size() - 5 - 272 bytes, which is not a multiple of 16. Base64 errors give
  // the offset of the first bad character: "QQ" lacks padding at 2, "QQ==QUFB" has data after
  // padding at 4, and the URL alphabet's '-' sits at 2.
  const Case cases[] = {
      {"empty", "", "cipher too short, got: 0"},
      {"ends inside iv", enc(raw.substr(0, 271)), "cipher too short, got: 271"},
      {"ends after iv", enc(raw.substr(0, 272)), "could not decompress plain bytes: EOF"},
      {"partial block", enc(raw.substr(0, raw.size() - 5)),
       "cipher not multiple of aes blocksize, got: " + std::to_string(raw.size() - 5 - 272)},
      {"last block cut", enc(raw.substr(0, raw.size() - 16)), ""},
      {"altered session key", enc(flippedKey), "could not decode session key: decryption error"},
      {"altered body", enc(flippedBody), ""},
      {"not base64", "!!!!" + enc(raw), "could not base64 decode the cipher: illegal base64 data at input byte 0"},
      {"space inside", enc(raw).insert(8, " "), "could not base64 decode the cipher: illegal base64 data at input byte 8"},
      {"missing padding", "QQ", "could not base64 decode the cipher: illegal base64 data at input byte 2"},
      {"data after padding", "QQ==QUFB", "could not base64 decode the cipher: illegal base64 data at input byte 4"},
      {"url alphabet", "ab-_", "could not base64 decode the cipher: illegal base64 data at input byte 2"},
  };
  for (const Case& tc : cases) {
    Result<std::string> r = c.Decrypt(tc.text);
    ASSERT_FALSE(r.ok()) << tc.what;
    if (!tc.error.empty()) {
      EXPECT_EQ(r.error(), tc.error) << tc.what;
    }
  }
}

// Feeds `text` to DecryptStream in pieces of `chunk` bytes through ChunkStream and joins every
// piece the callback receives; if the stream fails, its error is returned instead.
Result<std::string> decryptStream(const CipherAsym& c, const std::string& text, std::size_t chunk) {
  ChunkStream in(text, chunk);
  std::string out;
  Status s = c.DecryptStream(in, [&](std::string_view piece) {
    out.append(piece);
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return out;
}

// The streaming form opens what Decrypt opens, whatever the pieces, and
// fails with the same texts.
TEST(CipherAsymTest, DecryptStreamMatchesDecrypt) {
  const CipherAsym c = PrivateCipher(keys::SignaturePrivateKey());
  std::string big;
  for (int i = 0; big.size() < (3u << 20); i++) big += "2026-12-15T03:00:00Z h ZORVA: Info: line " + std::to_string(i) + "\n";
  for (const std::string& plain : {std::string(), std::string("x"), SamplePlaintext(), big}) {
    std::string env = c.Encrypt(plain).value();
    // Wraps the Base64 at 76 characters with CRLF, so line breaks land both inside pieces and
    // across piece boundaries.
    const std::string wrapped = [&] {
      std::string w;
      for (std::size_t i = 0; i < env.size(); i += 76) w += env.substr(i, 76) + "\r\n";
      return w;
    }();
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
      for (const std::string& text : {env, wrapped}) {
        // Chunk size 1 is skipped only for the large plaintext; it still runs for all smaller
        // ones.
        if (chunk == 1 && plain.size() > 100000) continue;
        Result<std::string> r = decryptStream(c, text, chunk);
        ASSERT_TRUE(r.ok()) << plain.size() << "/" << chunk << ": " << r.error();
        EXPECT_TRUE(r.value() == plain) << plain.size() << "/" << chunk;
      }
    }
  }
  const std::string raw = Raw(c.Encrypt(SamplePlaintext()).value());
  // These are the same broken envelopes as in DamagedEnvelopes; for each one, the streaming error
  // text must equal Decrypt's at chunk sizes 3 and 4096.
  const std::string texts[] = {"", Base64Encode(raw.substr(0, 271)), Base64Encode(raw.substr(0, 272)),
                               Base64Encode(raw.substr(0, raw.size() - 5)), "!!!!" + Base64Encode(raw), "QQ",
                               "QQ==QUFB", "ab-_"};
  for (const std::string& text : texts) {
    Result<std::string> whole = c.Decrypt(text);
    ASSERT_FALSE(whole.ok());
    for (std::size_t chunk : {std::size_t{3}, std::size_t{4096}}) {
      Result<std::string> r = decryptStream(c, text, chunk);
      ASSERT_FALSE(r.ok()) << text.substr(0, 20);
      EXPECT_EQ(r.error(), whole.error()) << text.substr(0, 20);
    }
  }
  // A plaintext far over the in-memory ceiling: the stream has none.
  std::string zeros(limits::kMaxInflatedSize + 1, '\0');
  const std::string bomb = c.Encrypt(zeros).value();
  zeros.clear();
  zeros.shrink_to_fit();
  ChunkStream in(bomb, 1 << 16);
  std::uint64_t total = 0;
  bool allZero = true;
  Status s = c.DecryptStream(in, [&](std::string_view piece) {
    total += piece.size();
    allZero = allZero && piece.find_first_not_of('\0') == std::string_view::npos;
    return Status::Ok();
  });
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(total, limits::kMaxInflatedSize + 1);
  EXPECT_TRUE(allZero);
  // A sink that fails ends the call with its error.
  ChunkStream again(bomb, 1 << 16);
  s = c.DecryptStream(again, [](std::string_view) { return Status::Error("disk full"); });
  EXPECT_EQ(s.message(), "disk full");
}

TEST(CipherAsymTest, SessionKeyLengths) {
  const CipherAsym c = PrivateCipher(keys::LogPrivateKey());
  const std::string pub(keys::LogPublicKey());
  std::string body = ZlibCompress("payload").value();
  // The zlib stream is padded with zero bytes to whole 16-byte blocks, the body shape Decrypt
  // reads.
  body.resize((body.size() + 15) / 16 * 16, '\0');
  const std::string iv(16, '\x42');
  // Every AES key length opens; anything else is refused.
  for (std::size_t len : {16u, 24u, 32u}) {
    const std::string env = Base64Encode(testing::SealRaw(pub, std::string(len, '\x11'), iv, body));
    Result<std::string> r = c.Decrypt(env);
    ASSERT_TRUE(r.ok()) << len << ": " << r.error();
    EXPECT_EQ(r.value(), "payload");
  }
  // A 5-byte session key is not a valid AES key length, so the block cipher is refused after RSA
  // unwrapping has succeeded.
  Result<std::string> r = c.Decrypt(Base64Encode(testing::SealRaw(pub, "12345", iv, body)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "could not use session key for block cipher: invalid key size 5");
}

TEST(CipherAsymTest, BytesAfterTheStreamAreIgnored) {
  const CipherAsym c = PrivateCipher(keys::LogPrivateKey());
  std::string body = ZlibCompress("payload").value();
  // Appends 16 bytes plus whatever fills the last block: a 15-byte stream gets 1 + 16 = 17 bytes
  // and reaches 32. Decrypt stops at the end of the zlib stream and ignores these bytes.
  body.append(16 + (16 - body.size() % 16) % 16, '\x7f');
  const std::string env =
      Base64Encode(testing::SealRaw(std::string(keys::LogPublicKey()), std::string(16, 'k'), std::string(16, 'i'), body));
  Result<std::string> r = c.Decrypt(env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "payload");
}

TEST(Base64Test, RoundTripAllLengths) {
  std::string data;
  for (int n = 0; n < 70; ++n) {
    // Lengths 0 to 69 cover every remainder mod 3, so each padding case (none, "=", "==") is
    // round-tripped.
    Result<std::string> back = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(back.value(), data);
    data += static_cast<char>(n * 37);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
}

TEST(ZlibTest, InflateErrors) {
  const std::string z = ZlibCompress(SamplePlaintext()).value();
  std::string badSum = z;
  badSum.back() = static_cast<char>(badSum.back() ^ 1);
  struct Case {
    std::string data;
    std::string error;
  };
  // "\x78\x9d" fails the header check because 0x789d is not a multiple of 31. "\x78\xbb" passes it
  // (0x78bb = 31 × 997) but sets the preset-dictionary flag, which gives "invalid dictionary".
  const Case cases[] = {
      {"", "EOF"},
      {"x", "unexpected EOF"},
      {"\x78\x9d", "zlib: invalid header"},
      {"\x78\xbb", "zlib: invalid dictionary"},
      {z.substr(0, z.size() / 2), "unexpected EOF"},
      {badSum, "zlib: invalid checksum"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = ZlibInflate(c.data);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace zorva::cipher
