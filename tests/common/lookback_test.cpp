/*
 * Checks that CutOff steps back the given number of whole days from a time point, and returns the
 * zero time point when the days are not positive or would reach or pass it.
 */
#include "common/lookback.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorva::lookback {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

TEST(LookbackCutOff, ClampsToTheZeroTime) {
  // 20000 days after the zero time point, so 19999 days leaves one day and 20000 lands exactly on
  // zero.
  const system_clock::time_point now = system_clock::time_point{} + hours(24 * 20000);  // 2024-10-04
  struct Case {
    int64_t days;
    system_clock::time_point want;
  };
  const Case cases[] = {
      {0, {}},
      {-5, {}},
      {1, now - hours(24)},
      {19999, system_clock::time_point{} + hours(24)},
      {20000, {}},
      {106752, {}},  // beyond what a nanosecond clock holds
      {std::numeric_limits<int32_t>::max(), {}},
      {std::numeric_limits<int64_t>::max(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CutOff(now, c.days), c.want) << c.days;
  EXPECT_EQ(CutOff(system_clock::time_point{}, 3), system_clock::time_point{});
}

}  // namespace
}  // namespace zorva::lookback
