#include "updatepack/reader.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "updatepack/cipher.h"
#include "support/chunk_stream.h"

namespace zorva::updatepack {
namespace {

using zorva::testing::ChunkStream;

using Bytes = std::vector<std::uint8_t>;

Bytes plaintext(std::size_t n) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

// A pack announcing `length` bytes, whose ciphertext is the encryption of
// `plain` padded with filler to `cipherLen` bytes (a multiple of 16).
Bytes makePack(std::uint64_t length, const Bytes& plain, std::size_t cipherLen,
               std::string_view key = PackKey()) {
  Bytes out(kHeaderSize);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
  for (int i = 0; i < 16; ++i) out[8 + i] = static_cast<std::uint8_t>(0xA0 + i);
  Bytes block(cipherLen, 0x5A);
  std::copy_n(plain.begin(), std::min(plain.size(), cipherLen), block.begin());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     out.data() + 8);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes enc(cipherLen + 16);
  int outl = 0;
  EVP_EncryptUpdate(ctx, enc.data(), &outl, block.data(), static_cast<int>(block.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.insert(out.end(), enc.begin(), enc.begin() + outl);
  return out;
}

struct Drained {
  Bytes data;
  std::string error;  // empty: clean end
};

Drained drain(ByteStream& s, std::size_t bufSize) {
  Drained d;
  Bytes buf(bufSize);
  for (int guard = 0; guard < 100000; ++guard) {
    ReadOutcome r = s.Read(buf);
    d.data.insert(d.data.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
    if (!r.error.ok()) {
      d.error = r.error.message();
      return d;
    }
    if (r.eof) return d;
  }
  ADD_FAILURE() << "stream never ended";
  return d;
}

TEST(UpdatePackKey, IsThirtyTwoBytesOfTheBuildSetting) {
  EXPECT_EQ(PackKey().size(), 32u);
}

struct PackCase {
  const char* name;
  std::uint64_t length;    // announced plaintext length
  std::size_t cipherLen;   // ciphertext bytes in the pack
  std::size_t cutAfter;    // ciphertext bytes actually sent (SIZE_MAX: all)
  std::size_t bufSize;
  std::size_t chunk;       // source read size
  std::size_t wantBytes;
  std::string wantError;   // empty: clean end
};

TEST(UpdatePackReader, DeliversThePlaintextAndTheRightEnd) {
  const std::size_t all = SIZE_MAX;
  const PackCase cases[] = {
      {"empty pack", 0, 0, all, 512, 512, 0, ""},
      {"17 bytes in two blocks", 17, 32, all, 512, 512, 17, ""},
      {"32 bytes with a filler block", 32, 48, all, 512, 512, 32, ""},
      {"32 bytes without filler", 32, 32, all, 512, 512, 32, kUnexpectedEnd},
      {"cut after 16 of 32 bytes", 32, 48, 16, 512, 512, 16, kUnexpectedEnd},
      {"cut on a buffer boundary", 100, 112, 64, 32, 7, 64, kUnexpectedEnd},
      {"large pack through small reads", 100000, 100016, all, 4096, 1000, 100000, ""},
      {"large pack through an odd buffer", 100000, 100016, all, 1000, 4096, 100000, ""},
      {"cut mid-block", 100, 112, 40, 512, 512, 32, kUnexpectedEnd},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain = plaintext(static_cast<std::size_t>(c.length));
    Bytes pack = makePack(c.length, plain, c.cipherLen);
    if (c.cutAfter != all) pack.resize(kHeaderSize + c.cutAfter);
    ChunkStream src(pack, c.chunk);
    auto reader = Reader::NewReader(src);
    ASSERT_TRUE(reader.ok()) << reader.error();
    Drained d = drain(*reader.value(), c.bufSize);
    EXPECT_EQ(d.error, c.wantError);
    ASSERT_EQ(d.data.size(), c.wantBytes);
    EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), plain.begin()));
  }
}

TEST(UpdatePackReader, BufferBelowOneBlockGetsNothingAndNoError) {
  Bytes plain = plaintext(20);
  ChunkStream src(makePack(20, plain, 32), 512);
  auto reader = Reader::NewReader(src);
  ASSERT_TRUE(reader.ok());
  std::uint8_t small[10];
  ReadOutcome r = reader.value()->Read(small);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.eof);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(reader.value()->remaining(), 20u);
}

TEST(UpdatePackReader, ShortHeaderFailsWithTheReadError) {
  ChunkStream empty(Bytes{}, 512);
  auto r1 = Reader::NewReader(empty);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), "EOF");
  ChunkStream shortHeader(Bytes(23, 1), 5);
  auto r2 = Reader::NewReader(shortHeader);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), kUnexpectedEnd);
}

TEST(UpdatePackReader, WrongKeyGivesGarbageNotAnError) {
  Bytes plain = plaintext(64);
  std::string otherKey(32, 'x');
  ChunkStream src(makePack(64, plain, 80, otherKey), 512);
  auto reader = Reader::NewReader(src);
  ASSERT_TRUE(reader.ok());
  Drained d = drain(*reader.value(), 512);
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.data.size(), 64u);
  EXPECT_FALSE(std::equal(d.data.begin(), d.data.end(), plain.begin()));
}

}  // namespace
}  // namespace zorva::updatepack
