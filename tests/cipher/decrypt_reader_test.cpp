/*
 * Checks getDecryptedReader on the two sealed forms it accepts: an envelope made by CipherAsym,
 * and the legacy layout written by WriteLegacy with the built-in pass phrase and salt. Hybrid and
 * Legacy build those inputs. The tests cover four things: that both forms yield the same
 * plaintext, that only legacy ".yas" data is inflated, the joined error text when neither form
 * opens, and that a renamed legacy file does not give back its plaintext.
 */
#include "rulehub/decrypt.h"

#include <gtest/gtest.h>

#include <string>

#include "cipher/cipher.h"
#include "cipher/keys.h"
#include "test_util.h"

namespace zorva::rulehub {
namespace {

using cipher::testing::WriteLegacy;

std::string Hybrid(std::string_view plain) {
  // Sealed the way the utility's encrypt command does: for the public half of
  // the built-in signature key.
  Result<cipher::CipherAsym> c = cipher::NewCipherAsym(cipher::keys::SignaturePrivateKey());
  EXPECT_TRUE(c.ok());
  return c.value().Encrypt(plain).value();
}

// The name enters the legacy key, so it must match the name later passed to getDecryptedReader, or
// the decrypted bytes differ, as RenamedLegacyDatLosesItsPlaintext shows.
std::string Legacy(std::string_view plain, std::string_view name) {
  return WriteLegacy(plain, cipher::keys::LegacyPassPhrase(), cipher::keys::LegacySalt(), name);
}

TEST(DecryptReaderTest, HybridAndLegacyDatGiveTheSamePlaintext) {
  const std::string plain = "# hashes\nd41d8cd98f00b204e9800998ecf8427e;Empty file\n";
  Result<std::string> fromHybrid = getDecryptedReader(Hybrid(plain), "iocs/hash-iocs.dat");
  Result<std::string> fromLegacy = getDecryptedReader(Legacy(plain, "iocs/hash-iocs.dat"), "iocs/hash-iocs.dat");
  ASSERT_TRUE(fromHybrid.ok()) << fromHybrid.error();
  ASSERT_TRUE(fromLegacy.ok()) << fromLegacy.error();
  EXPECT_EQ(fromHybrid.value(), plain);
  EXPECT_EQ(fromLegacy.value(), plain);
}

TEST(DecryptReaderTest, LegacyYasIsInflatedHybridYasIsNot) {
  const std::string rule = "rule r { condition: false }\n";
  std::string stream = cipher::ZlibCompress(rule).value();
  // Overwriting the first two bytes of the zlib stream shows that legacy unpacking does not depend
  // on them and still yields the rule text.
  stream[0] = '\x01';
  stream[1] = '\x02';
  Result<std::string> legacy = getDecryptedReader(Legacy(stream, "yara/r.yas"), "yara/r.yas");
  ASSERT_TRUE(legacy.ok()) << legacy.error();
  EXPECT_EQ(legacy.value(), rule);

  const std::string compressed = cipher::ZlibCompress(rule).value();
  Result<std::string> hybrid = getDecryptedReader(Hybrid(compressed), "yara/r.yas");
  ASSERT_TRUE(hybrid.ok()) << hybrid.error();
  // Under the same ".yas" name, the hybrid path returns the compressed bytes unchanged and does
  // not inflate them.
  EXPECT_EQ(hybrid.value(), compressed);
}

TEST(DecryptReaderTest, CombinedErrors) {
  struct Case {
    const char* what;
    std::string data;
    std::string name;
    std::string error;
  };
  // A 300-byte run compresses to a valid stream. Decrypting it under a different name's key turns
  // it into bytes that no longer unpack.
  const std::string stream = cipher::ZlibCompress(std::string(300, 's')).value();
  // Each expected error joins the hybrid failure and the legacy failure with "; ". For example, 20
  // bytes of 0x01 are not base64, and the same 20 raw bytes are too short for a legacy header.
  // "QUJD" decodes to 3 bytes, too few for a cipher.
  const Case cases[] = {
      {"20 bytes", std::string(20, '\x01'), "x.dat",
       "could not decrypt reader: could not base64 decode the cipher: illegal base64 data at input byte 0; "
       "header too short (20 bytes)"},
      {"base64 text, too short", "QUJD", "x.dat",
       "could not decrypt reader: cipher too short, got: 3; header too short (4 bytes)"},
      {"renamed legacy yas", Legacy(stream, "sigs/orig.yas"), "sigs/renamed.yas", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = getDecryptedReader(c.data, c.name);
    ASSERT_FALSE(r.ok()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.what;
    } else {
      // rfind with position 0 is a starts-with check. The rest of the message depends on the
      // garbage bytes, so only its prefix and the unpack part are compared.
      EXPECT_EQ(r.error().rfind("could not decrypt reader: ", 0), 0u) << r.error();
      EXPECT_NE(r.error().find("; could not unpack: "), std::string::npos) << r.error();
    }
  }
}

TEST(DecryptReaderTest, RenamedLegacyDatLosesItsPlaintext) {
  const std::string plain = "filename-iocs;80\n";
  Result<std::string> r = getDecryptedReader(Legacy(plain, "a/one.dat"), "a/two.dat");
  // Either an error or different bytes passes. Only a match with the original plaintext fails.
  EXPECT_FALSE(r.ok() && r.value() == plain);
}

}  // namespace
}  // namespace zorva::rulehub
