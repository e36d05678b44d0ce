#include "rulehub/digest_table.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorva::rulehub {
namespace {

// A digest of `bytes` bytes in lower-case hex, distinct for every `n` and
// alike in all but its last bytes (the worst case for a table that looks
// at leading bytes only).
std::string counterDigest(size_t bytes, uint32_t n) {
  std::string hex(2 * bytes - 8, 'e');
  return hex + fmt::format("{:08x}", n);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lookup(const DigestTable& t, std::string_view hex) { return std::string(t.Find(hex).value_or("<none>")); }

TEST(DigestTable, EveryKindFindsItsDigestsInEitherCase) {
  struct Case {
    size_t size;
    std::string hex;  // mixed case as a list may carry it
  };
  const Case cases[] = {
      {DigestTable::kMD5, "D41D8cd98f00b204e9800998ECF8427E"},
      {DigestTable::kSHA1, "da39a3ee5e6b4b0d3255BFEF95601890afd80709"},
      {DigestTable::kSHA256, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    DigestTable t(c.size);
    ASSERT_TRUE(t.Insert(c.hex, "listed"));
    EXPECT_EQ(t.size(), 1u);
    std::string lower = c.hex;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& key : {c.hex, lower, upper(c.hex)}) {
      EXPECT_EQ(lookup(t, key), "listed") << key;
      EXPECT_TRUE(t.Contains(key)) << key;
    }
    std::string other = lower;
    other.back() = other.back() == '0' ? '1' : '0';
    EXPECT_FALSE(t.Contains(other));
  }
}

TEST(DigestTable, TextOfTheWrongLengthOrNotHexIsNoDigest) {
  DigestTable md5(DigestTable::kMD5);
  const std::string good(32, 'a');
  ASSERT_TRUE(md5.Insert(good, "x"));
  const std::string bad[] = {
      "",
      std::string(31, 'a'),
      std::string(33, 'a'),
      std::string(40, 'a'),            // a SHA-1 in the MD5 table
      std::string(64, 'a'),            // a SHA-256
      std::string(31, 'a') + "g",      // not hex
      std::string(31, 'a') + " ",      // not trimmed
      " " + std::string(31, 'a'),
      std::string(30, 'a') + "0x",
      std::string(16, 'a') + std::string("\0", 1) + std::string(15, 'a'),
  };
  for (const std::string& b : bad) {
    EXPECT_FALSE(md5.Insert(b, "refused")) << b;
    EXPECT_FALSE(md5.Contains(b)) << b;
  }
  EXPECT_EQ(md5.size(), 1u);
  EXPECT_EQ(lookup(md5, good), "x");
  // Nothing is found in an empty table, of any length.
  DigestTable sha1(DigestTable::kSHA1);
  EXPECT_TRUE(sha1.empty());
  EXPECT_FALSE(sha1.Contains(std::string(40, '0')));
  EXPECT_FALSE(sha1.Contains(""));
}

TEST(DigestTable, ALaterListingReplacesTheDescription) {
  DigestTable t(DigestTable::kSHA1);
  const std::string a = counterDigest(DigestTable::kSHA1, 1), b = counterDigest(DigestTable::kSHA1, 2);
  ASSERT_TRUE(t.Insert(a, "first"));
  ASSERT_TRUE(t.Insert(b, "group"));
  ASSERT_TRUE(t.Insert(upper(a), "second"));  // the same digest in upper case
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(lookup(t, a), "second");
  EXPECT_EQ(lookup(t, b), "group");
  // Back to a description used before, and an empty one.
  ASSERT_TRUE(t.Insert(b, "first"));
  ASSERT_TRUE(t.Insert(a, ""));
  EXPECT_EQ(lookup(t, b), "first");
  ASSERT_TRUE(t.Find(a).has_value());
  EXPECT_EQ(*t.Find(a), "");
  EXPECT_EQ(t.size(), 2u);
}

TEST(DigestTable, ManyDigestsSharingDescriptionsAndLeadingBytes) {
  for (size_t size : {DigestTable::kMD5, DigestTable::kSHA1, DigestTable::kSHA256}) {
    SCOPED_TRACE(size);
    DigestTable t(size);
    constexpr uint32_t kCount = 20000;
    for (uint32_t i = 0; i < kCount; ++i) {
      // Groups of 100 share a description, as the lines under one comment do.
      ASSERT_TRUE(t.Insert(counterDigest(size, i * 3), fmt::format("group {}", i / 100)));
    }
    EXPECT_EQ(t.size(), kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(lookup(t, counterDigest(size, i * 3)), fmt::format("group {}", i / 100)) << i;
      ASSERT_FALSE(t.Contains(counterDigest(size, i * 3 + 1))) << i;
    }
    t.Clear();
    EXPECT_TRUE(t.empty());
    EXPECT_FALSE(t.Contains(counterDigest(size, 0)));
    ASSERT_TRUE(t.Insert(counterDigest(size, 0), "again"));
    EXPECT_EQ(lookup(t, counterDigest(size, 0)), "again");
  }
}

TEST(DigestTable, ReservedTableHoldsTheSameAsAGrownOne) {
  DigestTable reserved(DigestTable::kSHA256), grown(DigestTable::kSHA256);
  reserved.Reserve(1000);
  for (uint32_t i = 0; i < 1000; ++i) {
    const std::string d = counterDigest(DigestTable::kSHA256, i * 7919);
    ASSERT_TRUE(reserved.Insert(d, std::to_string(i)));
    ASSERT_TRUE(grown.Insert(d, std::to_string(i)));
  }
  for (uint32_t i = 0; i < 1000; ++i) {
    const std::string d = counterDigest(DigestTable::kSHA256, i * 7919);
    ASSERT_EQ(lookup(reserved, d), std::to_string(i));
    ASSERT_EQ(lookup(grown, d), std::to_string(i));
  }
}

}  // namespace
}  // namespace zorva::rulehub
