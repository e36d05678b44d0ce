// The ceiling on inflated sizes: the inflater, the envelope and the legacy
// unpacking stop at the given size with an error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "cipher/cipher.h"
#include "cipher/keys.h"
#include "cipher/legacy.h"

namespace zorva::cipher {
namespace {

TEST(InflateLimitTest, StopsAtTheCeiling) {
  const std::string plain(100000, 'a');
  const std::string stream = ZlibCompress(plain).value();
  struct Case {
    uint64_t maxSize;
    bool ok;
  } cases[] = {{100000, true}, {1 << 20, true}, {99999, false}, {4096, false}, {0, false}};
  for (const auto& c : cases) {
    auto r = ZlibInflate(stream, c.maxSize);
    EXPECT_EQ(r.ok(), c.ok) << c.maxSize;
    if (c.ok) {
      EXPECT_EQ(r.value(), plain);
    } else {
      EXPECT_EQ(r.error(), fmt::format("zlib: inflated data larger than {} bytes", c.maxSize));
    }
  }
  // The empty stream fits any ceiling.
  EXPECT_EQ(ZlibInflate(ZlibCompress("").value(), 0).value(), "");
}

TEST(InflateLimitTest, EnvelopeAndLegacyUnpackStopAtTheCeiling) {
  auto c = NewCipherAsym(keys::SignaturePrivateKey());
  ASSERT_TRUE(c.ok()) << c.error();
  const std::string plain(50000, 'z');
  const std::string env = c.value().Encrypt(plain).value();
  EXPECT_EQ(c.value().Decrypt(env, 50000).value(), plain);
  EXPECT_EQ(c.value().Decrypt(env, 49999).error(), "zlib: inflated data larger than 49999 bytes");

  const std::string stream = ZlibCompress(plain).value();
  EXPECT_EQ(unpack(stream, 50000).value(), plain);
  EXPECT_EQ(unpack(stream, 1000).error(), "could not unpack: zlib: inflated data larger than 1000 bytes");
}

}  // namespace
}  // namespace zorva::cipher
