/*
 * Table tests for the text helpers. They cover FormatFloat's shortest form; RemoveNonASCII, which
 * keeps valid printable UTF-8, drops control and some format characters, and escapes invalid
 * bytes; IsPrintableASCII, checked against RemoveNonASCII; and Quote, DurationString, TimestampUTC
 * and JoinLimited.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace zorva::text {
namespace {

TEST(FormatFloat, ShortestForms) {
  // In these cases exponent form appears when the decimal exponent is below -4 or at least 6. For
  // example, 999999 (exponent 5) stays plain, while 1200000 (exponent 6) becomes 1.2e+06. The
  // exponent has at least two digits.
  struct Case { double v; const char* want; } cases[] = {
      {1200000.0, "1.2e+06"}, {1234567.0, "1.234567e+06"}, {999999.0, "999999"}, {0.5, "0.5"},
      {0.0001, "0.0001"},     {0.00001, "1e-05"},          {42.0, "42"},         {-3.25, "-3.25"},
      {0.0, "0"},             {100000.0, "100000"},        {1e21, "1e+21"},      {0.1, "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

TEST(RemoveNonASCII, KeepsUTF8DropsControlsEscapesInvalidBytes) {
  struct Case {
    std::string in, want;
  };
  // Invalid bytes become the four characters \xNN in lower-case hex, one escape per byte of a
  // truncated, overlong or surrogate sequence.
  const Case cases[] = {
      {"", ""},
      {"plain /tmp/x.elf ~!", "plain /tmp/x.elf ~!"},
      {"a\tb\nc\r\x01\x1f" "d~\x7F", "abcd~"},                      // C0 controls and DEL vanish
      {"/srv/caf\xC3\xA9.txt", "/srv/caf\xC3\xA9.txt"},              // é stays
      {"/x/\xE6\x97\xA5\xF0\x9F\x98\x80", "/x/\xE6\x97\xA5\xF0\x9F\x98\x80"},  // CJK and emoji stay
      {"a\xC2\x85" "b\xC2\x9F" "c", "abc"},                        // C1 controls vanish
      {"evil\xE2\x80\xAEtxt.sh", "eviltxt.sh"},                     // right-to-left override vanishes
      {"l\xE2\x80\xA8" "s", "ls"},                                  // line separator vanishes
      {"bad\xff\xfe", "bad\\xff\\xfe"},                              // invalid bytes as \xNN
      {"cut\xC3", "cut\\xc3"},                                       // a truncated sequence
      {"over\xC0\xAF", "over\\xc0\\xaf"},                            // an overlong form is invalid
      {"sur\xED\xA0\x80", "sur\\xed\\xa0\\x80"},                     // a surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveNonASCII(c.in), c.want) << c.in;
}

// Every byte value at every place of a word-sized check and its tail.
TEST(IsPrintableASCII, EveryByteAtEveryPlace) {
  EXPECT_TRUE(IsPrintableASCII(""));
  for (int b = 0; b < 256; ++b) {
    // Printable means 0x20 through 0x7E. A string of 19 bytes fills the word-sized part of the
    // check and leaves a tail, so every position is tested.
    const bool printable = b >= 0x20 && b <= 0x7E;
    for (size_t at = 0; at < 19; ++at) {
      std::string s(19, 'a');
      s[at] = static_cast<char>(b);
      ASSERT_EQ(IsPrintableASCII(s), printable) << "byte " << b << " at " << at;
      // IsPrintableASCII must agree with RemoveNonASCII leaving the string unchanged, so the two
      // functions can't drift apart.
      ASSERT_EQ(IsPrintableASCII(s), RemoveNonASCII(s) == s) << "byte " << b << " at " << at;
    }
  }
}

TEST(Quote, EscapesLikeGo) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  // A control byte and an invalid byte both become \x escapes inside the quotes.
  EXPECT_EQ(Quote("\x01\xff"), "\"\\x01\\xff\"");
  // Valid UTF-8 is kept raw inside the quotes.
  EXPECT_EQ(Quote("\xC3\xA4"), "\"\xC3\xA4\"");
}

TEST(DurationString, CompactForms) {
  using namespace std::chrono;
  // Units go up to hours, with zero minutes spelled out. Under one second the value is given in
  // ms; fractional seconds are decimals; zero is "0s".
  EXPECT_EQ(DurationString(seconds(10)), "10s");
  EXPECT_EQ(DurationString(seconds(60)), "1m0s");
  EXPECT_EQ(DurationString(seconds(3723)), "1h2m3s");
  EXPECT_EQ(DurationString(milliseconds(1500)), "1.5s");
  EXPECT_EQ(DurationString(milliseconds(250)), "250ms");
  EXPECT_EQ(DurationString(nanoseconds(0)), "0s");
}

TEST(TimestampUTC, Layout) {
  auto t = std::chrono::system_clock::from_time_t(1538125301);  // 2018-09-28T09:01:41Z
  EXPECT_EQ(TimestampUTC(t), "2018-09-28T09:01:41Z");
}

TEST(JoinLimited, ListsUpToTheLimitThenCountsTheRest) {
  const std::vector<std::string> three = {"a", "b", "c"};
  // An empty list gives "" whatever the limit.
  EXPECT_EQ(JoinLimited({}, 5), "");
  EXPECT_EQ(JoinLimited(three, 3), "a, b, c");
  EXPECT_EQ(JoinLimited(three, 2), "a, b (and 1 more)");
  // A limit of 0 lists nothing and leaves only the count suffix, with its leading space.
  EXPECT_EQ(JoinLimited(three, 0), " (and 3 more)");
}

}  // namespace
}  // namespace zorva::text
