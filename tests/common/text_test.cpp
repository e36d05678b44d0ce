#include "common/text.h"

#include <gtest/gtest.h>

namespace zorva::text {
namespace {

TEST(FormatFloat, ShortestForms) {
  struct Case { double v; const char* want; } cases[] = {
      {1200000.0, "1.2e+06"}, {1234567.0, "1.234567e+06"}, {999999.0, "999999"}, {0.5, "0.5"},
      {0.0001, "0.0001"},     {0.00001, "1e-05"},          {42.0, "42"},         {-3.25, "-3.25"},
      {0.0, "0"},             {100000.0, "100000"},        {1e21, "1e+21"},      {0.1, "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

TEST(RemoveNonASCII, DropsControlAndNonASCIIBytes) {
  EXPECT_EQ(RemoveNonASCII("a\tb\nc\xC3\xA4" "d~\x7F"), "abcd~");
  EXPECT_EQ(RemoveNonASCII(""), "");
}

TEST(Quote, EscapesLikeGo) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("\x01\xff"), "\"\\x01\\xff\"");
  EXPECT_EQ(Quote("\xC3\xA4"), "\"\xC3\xA4\"");
}

TEST(DurationString, CompactForms) {
  using namespace std::chrono;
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

}  // namespace
}  // namespace zorva::text
