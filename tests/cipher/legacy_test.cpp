/*
 * Checks the legacy helpers. legacyBaseName strips a file name down to its base, pelu turns
 * phrase, salt and base name into a key, and Quorvel decrypts data written by WriteLegacy,
 * inflating it only when the name ends in lower-case ".yas". The fixture phrase and salt have the
 * same shape as the built-in values. The tests cover round trips, renamed files, cut data, and
 * each error message.
 */
#include "cipher/legacy.h"

#include <gtest/gtest.h>

#include <string>

#include "cipher/cipher.h"
#include "cipher/keys.h"
#include "test_util.h"

namespace zorva::cipher {
namespace {

using testing::WriteLegacy;

// 23 characters and 32 lower-case hex digits, matching the lengths BuiltInValuesHaveTheirShape
// checks for the built-in values.
constexpr std::string_view kPhrase = "fixture-pass-phrase-23c";
constexpr std::string_view kSalt = "00112233445566778899aabbccddeeff";

TEST(LegacyTest, BuiltInValuesHaveTheirShape) {
  std::string phrase = keys::LegacyPassPhrase();
  EXPECT_EQ(phrase.size(), 23u);
  const std::string_view salt = keys::LegacySalt();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string_view::npos);
}

TEST(LegacyTest, BaseName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/b/rules.v2.yas", "rules.v2"}, {"noext", "noext"},   {"dir.d/noext", "noext"},
      {"iocs.dat", "iocs"},             {".hidden", ""},      {"x/", ""},
  };
  // Only the directory and the last extension are removed: "a/b/rules.v2.yas" gives "rules.v2". A
  // leading dot counts as the extension, so ".hidden" gives "". A trailing slash also gives "".
  for (const auto& [name, base] : cases) EXPECT_EQ(legacyBaseName(name), base) << name;
}

TEST(LegacyTest, KeyDerivation) {
  // md5("abc") is the textbook value; with a name, phrase + salt + base name
  // is hashed, and the digest text hashed again:
  // md5(md5("abcrules.v2")) — the intermediate is 32 characters.
  EXPECT_EQ(pelu("ab", "c", ""), "900150983cd24fb0d6963f7d28e17f72");
  // With an empty salt the name is not used, so phrase "abc" alone hashes like "ab"+"c" with no
  // name.
  EXPECT_EQ(pelu("abc", "", "ignored/when/salt/empty.yas"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(pelu("ab", "c", "sigs/rules.v2.yas"), "6f54c290d8584d99b5d914ac8a5d587a");
  // Only the base name "rules.v2" enters the key, so different directories and extensions give
  // equal keys.
  EXPECT_EQ(pelu("ab", "c", "other/dir/rules.v2.dat"), pelu("ab", "c", "sigs/rules.v2.yas"));
  // "rules" and "rules.v2" are different base names, so the keys differ.
  EXPECT_NE(pelu("ab", "c", "sigs/rules.yas"), pelu("ab", "c", "sigs/rules.v2.yas"));
}

TEST(LegacyTest, DatRoundTripIsNotInflated) {
  // A zlib stream stored in a ".dat" file comes back compressed as it is.
  const std::string plain = ZlibCompress("indicator list").value();
  const std::string file = WriteLegacy(plain, kPhrase, kSalt, "iocs/hashes.dat");
  Result<std::string> r = Quorvel(file, kPhrase, kSalt, "iocs/hashes.dat");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), plain);
}

TEST(LegacyTest, YasInflatesWithArbitraryFirstBytes) {
  const std::string text = "rule demo { condition: true }\n";
  std::string stream = ZlibCompress(text).value();
  // The two overwritten leading bytes do not stop inflation, so they are not checked during
  // unpacking.
  stream[0] = '\xab';
  stream[1] = '\xcd';
  const std::string file = WriteLegacy(stream, kPhrase, kSalt, "yara/demo.yas");
  Result<std::string> r = Quorvel(file, kPhrase, kSalt, "yara/demo.yas");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), text);
}

TEST(LegacyTest, OnlyLowerCaseYasInflates) {
  const std::string stream = ZlibCompress("x").value();
  const std::string file = WriteLegacy(stream, kPhrase, kSalt, "demo.YAS");
  // "demo.YAS" is not treated as ".yas", and the stream comes back still compressed.
  EXPECT_EQ(Quorvel(file, kPhrase, kSalt, "demo.YAS").value(), stream);
}

TEST(LegacyTest, DirectoryAndExtensionDoNotEnterTheKey) {
  const std::string file = WriteLegacy("plain text", kPhrase, kSalt, "a/rules.dat");
  EXPECT_EQ(Quorvel(file, kPhrase, kSalt, "b/c/rules.txt").value(), "plain text");
}

TEST(LegacyTest, RenamedFileDoesNotOpen) {
  const std::string file = WriteLegacy("plain text!", kPhrase, kSalt, "rules.dat");
  Result<std::string> r = Quorvel(file, kPhrase, kSalt, "renamed.dat");
  EXPECT_FALSE(r.ok() && r.value() == "plain text!");
  // A renamed ".yas" no longer inflates.
  const std::string yas = WriteLegacy(ZlibCompress(std::string(500, 'r')).value(), kPhrase, kSalt, "rules.yas");
  EXPECT_TRUE(Quorvel(yas, kPhrase, kSalt, "rules.yas").ok());
  // Under "renamed" the key differs, the decrypted bytes are no zlib stream, and unpacking fails.
  EXPECT_FALSE(Quorvel(yas, kPhrase, kSalt, "renamed.yas").ok());
}

TEST(LegacyTest, StoredLengthCutsTheLastBlock) {
  const std::string file = WriteLegacy("0123456789abcdefXYZ", kPhrase, kSalt, "f.dat", 17);
  // 19 bytes are encrypted as two blocks (32 bytes). The stored length of 17 cuts the output after
  // "X".
  EXPECT_EQ(Quorvel(file, kPhrase, kSalt, "f.dat").value(), "0123456789abcdefX");
}

TEST(LegacyTest, Errors) {
  const std::string ok = WriteLegacy("0123456789", kPhrase, kSalt, "f.dat");
  struct Case {
    const char* what;
    std::string data;
    std::string name;
    std::string error;
  };
  // Empty data and 20 bytes fall short of the 8-byte length plus 16-byte IV that WriteLegacy
  // writes. Ten plaintext bytes pad to 16 ciphertext bytes, against a stored 100. An empty
  // plaintext gives 0 ciphertext bytes against 2^64-1.
  const Case cases[] = {
      {"empty", "", "f.dat", "header too short (0 bytes)"},
      {"header too short", std::string(20, 'h'), "f.dat", "header too short (20 bytes)"},
      {"ciphertext too short", WriteLegacy("0123456789", kPhrase, kSalt, "f.dat", 100), "f.dat",
       "ciphertext too short (16<100)"},
      {"huge stored length", WriteLegacy("", kPhrase, kSalt, "f.dat", ~0ull), "f.dat",
       "ciphertext too short (0<18446744073709551615)"},
      {"yas of one byte", WriteLegacy("x", kPhrase, kSalt, "f.yas"), "f.yas", "data too short to unpack (1 bytes)"},
      {"yas not a stream", ok, "f.yas", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = Quorvel(c.data, kPhrase, kSalt, c.name);
    ASSERT_FALSE(r.ok()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.what;
    } else {
      // "0123456789" decrypts correctly but is not a zlib stream, so only the error prefix is
      // fixed.
      EXPECT_EQ(r.error().rfind("could not unpack: ", 0), 0u) << c.what << ": " << r.error();
    }
  }
}

TEST(LegacyTest, PartialTrailingBlockIsZeroFilled) {
  // Cut inside the last block: it is filled up with zero bytes, so only the
  // whole blocks before it come back intact, and nothing fails.
  const std::string file = WriteLegacy("0123456789abcdefXYZ", kPhrase, kSalt, "f.dat");
  // The file is 8+16+32 = 56 bytes. Dropping 13 leaves 19 ciphertext bytes, one whole block plus 3
  // bytes, while the stored length stays 19.
  Result<std::string> r = Quorvel(file.substr(0, file.size() - 13), kPhrase, kSalt, "f.dat");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r.value().size(), 19u);
  EXPECT_EQ(r.value().substr(0, 16), "0123456789abcdef");
}

}  // namespace
}  // namespace zorva::cipher
