// Block loops of the averages and momentum members against their step-by-step updates, with the
// parameters and block shapes the contract's single example cannot reach: windows longer than a
// block, one-step windows, the stored-window limit of the adaptive average, refused steps in runs
// and alone, and overflowing prices whose sums and averages turn infinite.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "ostrel-core/evaluator.h"
#include "tests/cpp/test_support.h"

namespace ostrel {
namespace {

struct Case {
  const char* name;
  std::vector<double> params;
};

// Per case, every series and refusal pattern below, through blocks of uneven lengths.
const Case kCases[] = {
    {"Sma", {1}},           {"Sma", {50}},          {"Sma", {300}},
    {"Wma", {1}},           {"Wma", {60}},          {"Trima", {1}},
    {"Trima", {2}},         {"Trima", {45}},        {"Mom", {1}},
    {"Mom", {100}},         {"Roc", {300}},         {"Rocr", {7}},
    {"Kama", {1, 2, 30}},   {"Kama", {3, 2, 30}},   {"Kama", {255, 2, 30}},
    {"Kama", {256, 2, 30}}, {"Kama", {400, 2, 30}}, {"MidPoint", {1}},
    {"MidPoint", {60}},     {"MidPoint", {70}},     {"MidPrice", {1}},
    {"MidPrice", {60}},     {"MidPrice", {70}},     {"Cmo", {1}},
    {"Cmo", {60}},          {"Ema", {3}},           {"Tema", {5}},
    {"T3", {3, 0.7}},       {"Rsi", {2}},           {"MacdIndicator", {3, 5, 2}},
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Closes (and candles around them) of a walk; `hostile` adds prices near the top of the double
// range, zeros and sign changes, so running sums overflow and then recover.
std::vector<testing::Step> series(bool hostile) {
  auto steps = testing::random_walk(1500, 7);
  if (!hostile) return steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Candle& c = steps[i].candle;
    double close = c.close;
    if (i % 97 == 40) close = 1.7e308;
    if (i % 97 == 41) close = -1.7e308;
    if (i % 89 == 3) close = 0.0;
    if (i % 83 == 7) close = -0.0;
    if (i % 211 == 100) close = -close;
    c.close = close;
    c.open = close;
    c.high = close;
    c.low = close;
  }
  return steps;
}

void refuse(testing::Step& s) { s.candle.close = kNaN; }

TEST(BlockLoops, MatchStepUpdatesOverAwkwardShapes) {
  const std::size_t lengths[] = {1, 7, 256, 3, 100, 256, 256, 2};
  for (const bool hostile : {false, true}) {
    for (int pattern = 0; pattern < 3; ++pattern) {
      auto steps = series(hostile);
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (pattern == 1 && i % 13 == 5) refuse(steps[i]);
        if (pattern == 2 && i >= 600 && i < 620) refuse(steps[i]);
      }
      std::vector<StepContext> ctx;
      for (const auto& s : steps) ctx.push_back(testing::full_context(s));
      for (const Case& c : kCases) {
        auto one = testing::build(c.name, c.params);
        auto blk = testing::build(c.name, c.params);
        ASSERT_TRUE(one && blk);
        std::vector<double> values(ctx.size());
        BlockColumns columns;
        for (std::size_t b = 0, k = 0; b < ctx.size(); ++k) {
          const std::size_t len = std::min(lengths[k % std::size(lengths)], ctx.size() - b);
          blk->update_block(columns.fill(std::span(ctx).subspan(b, len)), values.data() + b,
                            nullptr, 0);
          b += len;
        }
        for (std::size_t i = 0; i < ctx.size(); ++i) {
          const auto want = one->update(ctx[i]);
          ASSERT_TRUE(testing::same_bits(values[i], want ? *want : kNaN))
              << c.name << " " << testing::build_error(c.name, c.params) << " params[0] "
              << c.params[0] << " hostile " << hostile << " pattern " << pattern << " @" << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
