/*
 * Checks progress_percent() against a table of byte counts, including a total of zero and results
 * too large for 32 bits.
 */
#include <gtest/gtest.h>

#include <limits>

#include "updater/progress.hpp"

namespace {

TEST(Progress, TruncatedWholePercentages) {
  struct Case {
    uint64_t received, total;
    uint32_t percent;
  };
  // Fractions are cut off and not rounded: 199 of 200 is 99.5 percent and gives 99.
  const Case cases[] = {
      {1000, 4000, 25}, {2000, 4000, 50}, {3000, 4000, 75}, {4000, 4000, 100},
      {1, 3, 33},       {3, 3, 100},      {0, 4000, 0},     {1, 1'000'000, 0},
      {199, 200, 99},   {8000, 4000, 200},                    // more than announced: not capped at 100
      {0, 0, 0},                                              // not a number
      {1, 0, std::numeric_limits<uint32_t>::max()},           // infinite
      {std::numeric_limits<uint64_t>::max(), 1, std::numeric_limits<uint32_t>::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::progress_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
}

}  // namespace
