/*
 * Checks that WrappingAdd and WrappingSub give 32-bit two's-complement results that wrap on
 * overflow instead of being undefined, and that WrappingAdd works in a constant expression.
 */
#include "common/score.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorva::score {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(Score, WrappingSumsAreDefined) {
  struct Case {
    int32_t a, b, sum, difference;
  };
  // Worked examples: kMax + kMax is 2^32 - 2, which wraps to -2, and 0 - kMin is 2^31, which wraps
  // back to kMin.
  const Case cases[] = {
      {40, 60, 100, -20},
      {kMin, -1, kMax, kMin + 1},             // the IOC scores ;-2147483648 and ;-1
      {2147483600, 100, -2147483596, 2147483500},  // a high IOC score plus a hash match
      {kMax, kMax, -2, 0},
      {kMin, kMin, 0, 0},
      {0, kMin, kMin, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrappingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(WrappingSub(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
  // static_assert only compiles if WrappingAdd is constexpr.
  static_assert(WrappingAdd(kMax, 1) == kMin);
}

}  // namespace
}  // namespace zorva::score
