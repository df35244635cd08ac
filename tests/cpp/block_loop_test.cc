// Members' own block loops against their step-by-step updates, with the parameters, block shapes
// and inputs the contract's single example cannot reach: windows longer than a block, one-step
// windows, the stored-window limit of the adaptive average, refused steps in runs and alone,
// overflowing prices whose sums and averages turn infinite, candles that push itself refuses or
// treats specially (a range or move beyond the double range, a flat candle, a zero close), and
// ties of extremes among +0 and -0.

#include "ostrel-core/numeric/block_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "ostrel-core/evaluator.h"
#include "ostrel-core/numeric/lanes.h"
#include "ostrel-core/registry.h"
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
        const std::size_t at = testing::first_difference(testing::run_blocks(*blk, ctx, lengths),
                                                         testing::run_steps(*one, ctx));
        ASSERT_EQ(at, testing::kNoDifference)
            << c.name << " params[0] " << c.params[0] << " hostile " << hostile << " pattern "
            << pattern << " @" << at;
      }
    }
  }
}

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
  struct Refusal {
    const char* name;
    std::vector<double> params;
    bool refuses;  // the hostile candles make push answer nothing on some steps
  };
  const Refusal cases[] = {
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
      {"Aroon", {25}, false},
      {"Stochastic", {14, 3}, true},
      {"Stochastic", {1, 1}, true},
      {"WilliamsR", {14}, false},
      {"Cci", {20}, false},
      {"Mfi", {14}, true},
  };
  std::vector<testing::Step> steps = testing::random_walk(1200, 7);
  const std::vector<StepContext> ctx = hostile_contexts(steps);
  for (const Refusal& c : cases) {
    const std::string id = std::string(c.name) + " " + std::to_string(c.params.size());
    auto one = testing::build(c.name, c.params);
    auto blk = testing::build(c.name, c.params);
    ASSERT_TRUE(one && blk) << id;
    // Uneven blocks, the longest the build uses among them.
    const std::size_t lengths[] = {1, 256, 3, 200, 255, 64};
    std::vector<double> want;
    std::size_t refused = 0;  // steps past every warm-up for which push answers nothing
    for (std::size_t i = 0; i < ctx.size(); ++i) {
      const auto v = one->update(ctx[i]);
      want.push_back(value_or_nan(v));
      refused += i >= 100 && !v;
    }
    const std::size_t at = testing::first_difference(testing::run_blocks(*blk, ctx, lengths), want);
    ASSERT_EQ(at, testing::kNoDifference) << id << " @" << at;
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
  for (const char* name : {"WilliamsR", "AroonOscillator", "Aroon"})
    for (double p : {1.0, 2.0, 5.0, 14.0, 255.0, 300.0}) {
      auto one = testing::build(name, {p});
      auto blk = testing::build(name, {p});
      ASSERT_TRUE(one && blk) << name;
      const std::size_t lengths[] = {100, 256, 256};
      const std::size_t at = testing::first_difference(testing::run_blocks(*blk, ctx, lengths),
                                                       testing::run_steps(*one, ctx));
      ASSERT_EQ(at, testing::kNoDifference) << name << " " << p << " @" << at;
    }
}

// The two-step lane forms against their scalar forms, on the values where a lane form could
// differ: signed zeros, NaN, infinities, ties, and lengths that leave a last odd step.
TEST(BlockLoop, LaneFormsMatchScalarForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> x = {-0.0, 0.0, 3.0, -inf, kNaN, 3.0, -3.0, inf, 1e308, -1e-310, 2.0};
  for (std::size_t begin : {0u, 1u, 2u})
    for (std::size_t n = begin; n <= x.size(); ++n) {
      std::vector<double> mapped(n, 7.0), fed(n, 7.0);
      const auto f = [&](auto at) {
        const auto v = at(x.data()), w = at(x.data(), begin == 0 ? 0 : 1);
        using V = std::remove_const_t<decltype(v)>;
        return numeric::pick(v < w, numeric::magnitude(v), w * numeric::splat<V>(-0.5));
      };
      numeric::map_lanes(begin, n, mapped.data(), f);
      numeric::feed_lanes(begin, n, f, [&](std::size_t j, double y) { fed[j] = y; });
      for (std::size_t j = 0; j < n; ++j) {
        double want = 7.0;  // before begin: untouched
        if (j >= begin) {
          const double v = x[j], w = x[begin == 0 ? j : j - 1];
          want = v < w ? std::fabs(v) : w * -0.5;
        }
        ASSERT_TRUE(testing::same_bits(mapped[j], want)) << begin << " " << n << " @" << j;
        ASSERT_TRUE(testing::same_bits(fed[j], want)) << begin << " " << n << " @" << j;
      }
    }
  // Extremes of every prefix of a NaN-free run, the extreme in every position.
  const std::vector<double> y = {2.0, -1.0, 5.0, 0.0, -0.0, 5.0, -4.0, 1.0, -4.0};
  for (std::size_t n = 1; n <= y.size(); ++n) {
    EXPECT_EQ(numeric::largest(y.data(), n), *std::max_element(y.begin(), y.begin() + n)) << n;
    EXPECT_EQ(numeric::smallest(y.data(), n), *std::min_element(y.begin(), y.begin() + n)) << n;
  }
  EXPECT_FALSE(std::signbit(numeric::magnitude(numeric::Lanes2{-0.0, 1.0})[0]));
}

// Where a block loop puts extras: all NaN first, then those of the steps that have a value.
TEST(BlockLoop, ExtrasGoWhereTheAdapterPutsThem) {
  std::vector<double> ex(8, 7.0);
  const numeric::BlockExtras put{ex.data(), 2};
  put.fill(4);
  put.put(1, std::array<double, 3>{1.0, 2.0, 3.0});  // a third extra no build reads
  put.put(3, std::array<double, 1>{4.0});            // fewer extras than read: NaN for the rest
  const std::vector<double> want = {kNaN, kNaN, 1.0, 2.0, kNaN, kNaN, 4.0, kNaN};
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(testing::same_bits(ex[i], want[i])) << i;
}

// Block loops that publish extras, against step updates: values and every extra read, or only
// the first (the extras a build reads are a prefix), over the shapes and refusals above.
TEST(BlockLoops, PublishedExtrasMatchStepUpdates) {
  const Case cases[] = {
      {"BollingerBands", {1, 2}}, {"BollingerBands", {300, 2}}, {"MacdIndicator", {3, 5, 2}},
      {"MacdFix", {4}},           {"Qqe", {3, 2, 4.236}},       {"Aroon", {25}},
      {"Stochastic", {14, 3}},    {"Stochastic", {1, 1}},       {"Adx", {14}}};
  const std::size_t lengths[] = {1, 7, 256, 3, 100};
  for (const bool hostile : {false, true}) {
    auto steps = series(hostile);
    for (std::size_t i = 5; i < steps.size(); i += 13) refuse(steps[i]);
    std::vector<StepContext> ctx;
    for (const auto& s : steps) ctx.push_back(testing::full_context(s));
    BlockColumns columns;
    for (const Case& c : cases) {
      auto one = testing::build(c.name, c.params);
      ASSERT_TRUE(one) << c.name;
      const std::size_t all = Registry::instance().info(c.name)->extras.size();
      std::vector<testing::Output> want;
      for (const auto& x : ctx) want.push_back(testing::step(*one, x));
      for (const std::size_t nx : {all, std::size_t{1}}) {
        auto blk = testing::build(c.name, c.params);
        std::vector<double> values(ctx.size()), extras(ctx.size() * nx);
        for (std::size_t b = 0, k = 0; b < ctx.size(); ++k) {
          const std::size_t len = std::min(lengths[k % std::size(lengths)], ctx.size() - b);
          blk->update_block(columns.fill(std::span(ctx).subspan(b, len)), values.data() + b,
                            extras.data() + b * nx, nx);
          b += len;
        }
        for (std::size_t i = 0; i < ctx.size(); ++i) {
          ASSERT_TRUE(testing::same_bits(values[i], value_or_nan(want[i].value)))
              << c.name << " hostile " << hostile << " @" << i;
          for (std::size_t e = 0; e < nx; ++e)
            ASSERT_TRUE(
                testing::same_bits(extras[i * nx + e], want[i].value ? want[i].extras[e] : kNaN))
                << c.name << " extra " << e << " hostile " << hostile << " @" << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
