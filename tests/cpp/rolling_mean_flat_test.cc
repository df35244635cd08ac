// A window of equal values has exactly that value as its rolling mean, step by step and through
// the block loop: members that compare the mean with the newest value read no move there.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel-core/numeric/rolling_mean.h"
#include "tests/cpp/test_support.h"

namespace ostrel {
namespace {

using testing::build;
using testing::run_blocks;
using testing::run_steps;

// Closes whose running sum leaves the flat window's mean an ulp off 0.00010603.
const std::vector<double> kCloses = {0.00010465, 0.00010603, 0.00010603,
                                     0.00010603, 0.00010603, 0.00010603};

std::vector<StepContext> contexts(std::vector<Candle>& candles) {
  std::vector<StepContext> ctx;
  for (const Candle& c : candles) {
    StepContext s{};
    s.candle = &c;
    ctx.push_back(s);
  }
  return ctx;
}

TEST(RollingMeanFlat, EqualValuesGiveThatValue) {
  for (std::size_t period : {2u, 3u, 5u}) {
    auto m = numeric::RollingMean::create(period);
    ASSERT_TRUE(m);
    std::optional<double> last;
    for (double x : kCloses) last = m->push(x);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, 0.00010603) << "period " << period;
  }
}

TEST(RollingMeanFlat, DeviationMembersReadNoMoveInAFlatWindow) {
  std::vector<Candle> candles;
  std::int64_t ts = 0;
  for (double c : kCloses) candles.push_back(Candle{ts++, c, c, c, c, 1.0});
  const auto ctx = contexts(candles);
  struct Want {
    const char* name;
    std::vector<double> params;
    double last;
  };
  // Tii counts positive deviations from the mean: none in a flat window, so it reads 50 (half
  // of nothing); TtmTrend calls a close at its mean no up-trend.
  for (const Want& w : {Want{"Tii", {2, 3}, 50.0}, Want{"TtmTrend", {2}, -1.0}}) {
    SCOPED_TRACE(w.name);
    auto one = build(w.name, w.params);
    auto block = build(w.name, w.params);
    ASSERT_TRUE(one && block);
    const auto steps = run_steps(*one, ctx);
    const std::vector<std::size_t> lengths = {2, 4};
    const auto blocks = run_blocks(*block, ctx, lengths);
    EXPECT_EQ(steps.back(), w.last);
    EXPECT_EQ(testing::first_difference(steps, blocks), testing::kNoDifference);
  }
}

}  // namespace
}  // namespace ostrel
