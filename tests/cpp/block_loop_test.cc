// Members that run their own block loop answer, on candles that push itself refuses or treats
// specially (a range or move that overflows the double range, a flat candle, a zero close), what
// push answers step by step, and leave the same state for the blocks after. The contract test
// covers the steps the adapter refuses; these are the ones the member refuses itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel-core/evaluator.h"
#include "test_support.h"

namespace ostrel {
namespace {

// A walk with hostile candles spliced in, far enough apart that the member is warm again
// between them, and a run of them that crosses a block boundary.
std::vector<StepContext> hostile_contexts(std::vector<testing::Step>& steps) {
  const auto huge = [](testing::Step& s, double sign) {
    s.candle.high = 1.5e308;
    s.candle.low = -1.5e308;
    s.candle.open = sign * 1e308;
    s.candle.close = sign * 1.4e308;
    s.candle.volume = 1e308;
  };
  const auto flat = [](testing::Step& s, double price) {
    s.candle.open = s.candle.high = s.candle.low = s.candle.close = price;
  };
  for (std::size_t i = 60; i + 3 < steps.size(); i += 97) {
    huge(steps[i], 1.0);
    flat(steps[i + 1], steps[i + 1].candle.close);
    huge(steps[i + 2], -1.0);
  }
  for (std::size_t i = 500; i < 520; ++i) flat(steps[i], 0.0);  // zero closes, zero ranges
  for (std::size_t i = 700; i < 740; ++i) huge(steps[i], i % 2 ? 1.0 : -1.0);
  std::vector<StepContext> ctx;
  for (const auto& s : steps) ctx.push_back(testing::full_context(s));
  return ctx;
}

TEST(BlockLoop, MemberRefusalsMatchPushStepByStep) {
  struct Case {
    const char* name;
    std::vector<double> params;
    bool refuses;  // the hostile candles make push answer nothing on some steps
  };
  const Case cases[] = {
      {"TrueRange", {}, true},
      {"Atr", {14}, true},
      {"Atr", {1}, true},
      {"Natr", {14}, true},
      {"PlusDm", {14}, true},
      {"MinusDm", {14}, true},
      {"PlusDi", {14}, true},
      {"MinusDi", {14}, true},
      {"Dx", {2}, true},
      {"Dx", {14}, true},
      {"Adx", {1}, true},
      {"Adx", {14}, true},
      {"Adxr", {14}, true},
      {"Obv", {}, false},
      {"Adl", {}, true},
      {"ChaikinOscillator", {3, 10}, true},
      {"BalanceOfPower", {}, false},
      {"TypicalPrice", {}, false},
      {"MedianPrice", {}, false},
      {"AvgPrice", {}, false},
      {"WeightedClose", {}, false},
      {"UltimateOscillator", {7, 14, 28}, false},
      {"UltimateOscillator", {3, 1, 2}, false},
      {"AroonOscillator", {25}, false},
      {"WilliamsR", {14}, false},
      {"Cci", {20}, false},
      {"Mfi", {14}, true},
  };
  std::vector<testing::Step> steps = testing::random_walk(1200, 7);
  const std::vector<StepContext> ctx = hostile_contexts(steps);
  for (const Case& c : cases) {
    const std::string id = std::string(c.name) + " " + std::to_string(c.params.size());
    auto one = testing::build(c.name, c.params);
    auto blk = testing::build(c.name, c.params);
    ASSERT_TRUE(one && blk) << id;
    std::vector<double> values(ctx.size());
    BlockColumns columns;
    // Uneven blocks, the longest the build uses among them.
    std::size_t at = 0;
    for (std::size_t len : {1u, 256u, 3u, 200u, 255u, 64u, 256u, 256u}) {
      len = std::min(len, ctx.size() - at);
      blk->update_block(columns.fill(std::span(ctx).subspan(at, len)), values.data() + at, nullptr,
                        0);
      at += len;
    }
    ASSERT_EQ(at, ctx.size());
    std::size_t refused = 0;
    for (std::size_t i = 0; i < ctx.size(); ++i) {
      const auto want = one->update(ctx[i]);
      refused += i >= 100 && !want;  // past every warm-up
      ASSERT_TRUE(testing::same_bits(values[i], want ? *want : std::nan(""))) << id << " @" << i;
    }
    EXPECT_EQ(refused > 0, c.refuses) << id << " refused " << refused;
  }
}

// Window members whose block loop finds its extremes differently from push: on prices of a few
// levels around zero (equal extremes everywhere, +0 and -0 among them), for windows shorter and
// longer than a block, with a refused step now and then (the block then takes the slow path).
TEST(BlockLoop, WindowExtremesMatchPushOnTies) {
  std::vector<testing::Step> steps = testing::random_walk(1500, 11);
  std::uint64_t r = 99;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    const double levels[] = {-0.0, 0.0, 1.0, -1.0, 2.0};
    Candle& c = steps[i].candle;
    c.high = levels[(r >> 33) % 5];
    c.low = std::min(c.high, levels[(r >> 45) % 5]);
    c.open = c.close = (r >> 20) & 1 ? c.high : c.low;
    if (i % 301 == 300) c.low = c.high + 1.0;  // invalid: the adapter refuses it
  }
  std::vector<StepContext> ctx;
  for (const auto& st : steps) ctx.push_back(testing::full_context(st));
  for (const char* name : {"WilliamsR", "AroonOscillator"})
    for (double p : {1.0, 2.0, 5.0, 14.0, 255.0, 300.0}) {
      auto one = testing::build(name, {p});
      auto blk = testing::build(name, {p});
      ASSERT_TRUE(one && blk) << name;
      std::vector<double> values(ctx.size());
      BlockColumns columns;
      for (std::size_t at = 0, len = 0; at < ctx.size(); at += len) {
        len = std::min<std::size_t>(at % 3 ? 256 : 100, ctx.size() - at);
        blk->update_block(columns.fill(std::span(ctx).subspan(at, len)), values.data() + at,
                          nullptr, 0);
      }
      for (std::size_t i = 0; i < ctx.size(); ++i) {
        const auto want = one->update(ctx[i]);
        ASSERT_TRUE(testing::same_bits(values[i], want ? *want : std::nan("")))
            << name << " " << p << " @" << i;
      }
    }
}

}  // namespace
}  // namespace ostrel
