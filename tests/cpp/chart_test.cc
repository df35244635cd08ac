// Chart patterns and level tools: floor pivots on hand-checked candles, the window members and
// the swing-driven members on small hand-made sequences, and every construction error text.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel-core/registry.h"
#include "test_support.h"

namespace ostrel {
namespace {

Candle bar(double o, double h, double l, double c) { return {0, o, h, l, c, 1}; }

using Out = std::optional<std::vector<double>>;
using V = std::vector<double>;
constexpr auto kNone = std::nullopt;

// Per candle: nothing, or the main value followed by the extras.
std::vector<Out> run(std::string_view name, const std::vector<double>& params,
                     const std::vector<Candle>& input) {
  auto r = Registry::instance().build(name, params);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().display());
  std::vector<Out> out;
  if (!r) return out;
  Evaluator& ev = **r;
  for (const auto& c : input) {
    StepContext ctx;
    ctx.candle = &c;
    const auto v = ev.update(ctx);
    if (!v) {
      out.emplace_back();
      continue;
    }
    V row{*v};
    for (double x : ev.extras()) row.push_back(x);
    out.emplace_back(row);
  }
  return out;
}

struct Case {
  const char* what;
  const char* name;
  std::vector<double> params;
  std::vector<Candle> input;
  std::vector<Out> want;  // main value then extras, compared to 1e-12
};

void check(const Case& c) {
  const auto got = run(c.name, c.params, c.input);
  ASSERT_EQ(got.size(), c.want.size()) << c.what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].has_value(), c.want[i].has_value()) << c.what << " @" << i;
    if (!got[i]) continue;
    ASSERT_EQ(got[i]->size(), c.want[i]->size()) << c.what << " @" << i;
    for (std::size_t j = 0; j < got[i]->size(); ++j)
      EXPECT_NEAR((*got[i])[j], (*c.want[i])[j], 1e-12) << c.what << " @" << i << " output " << j;
  }
}

TEST(ChartPivots, LevelsOfOneCandle) {
  const Candle c = bar(95, 110, 90, 100);
  const Case cases[] = {
      {"classic levels", "ClassicPivots", {}, {c}, {V{100, 100, 110, 120, 130, 90, 80, 70}}},
      {"fibonacci levels",
       "FibonacciPivots",
       {},
       {c},
       {V{100, 100, 107.64, 112.36, 120, 92.36, 87.64, 80}}},
      {"camarilla levels around the close",
       "Camarilla",
       {},
       {c},
       {V{100, 100, 100 + 22.0 / 12, 100 + 22.0 / 6, 105.5, 111, 100 - 22.0 / 12, 100 - 22.0 / 6,
          94.5, 89}}},
      {"woodie weights the close twice", "WoodiePivots", {}, {c}, {V{100, 100, 110, 120, 90, 80}}},
      {"demark: close above open doubles the high",
       "DemarkPivots",
       {},
       {c},
       {V{102.5, 102.5, 115, 95}}},
      {"demark: open above close doubles the low",
       "DemarkPivots",
       {},
       {bar(105, 110, 90, 100)},
       {V{97.5, 97.5, 105, 85}}},
      {"demark: open equal to close doubles the close",
       "DemarkPivots",
       {},
       {bar(100, 110, 90, 100)},
       {V{100, 100, 110, 90}}},
      {"central range ordered when the pivot sits below the midpoint",
       "CentralPivotRange",
       {},
       {bar(95, 110, 90, 93)},
       {V{97.666666666666667, 97.666666666666667, 100, 95.333333333333333}}},
  };
  for (const auto& k : cases) check(k);
}

// Swings with the 5% threshold: a low of 95.01 under a 100 high confirms nothing, 95 confirms the
// high (inclusive), 99.75 over the 95 low confirms it, 101 raises the next leg, and 90 confirms
// 101 as a third pivot; the flat tail moves nothing.
std::vector<Candle> swings() {
  std::vector<Candle> v = {bar(99.5, 100, 99, 99.5), bar(97, 99.5, 95.01, 97),
                           bar(97, 99, 95, 97),      bar(97, 99.75, 96, 97),
                           bar(100, 101, 99, 100),   bar(95, 100, 90, 95)};
  for (int i = 0; i < 4; ++i) v.push_back(bar(91.5, 92, 91, 91.5));
  return v;
}

// One flat candle per price: with swings over 5%, each candle confirms the previous extreme, so
// the pivots are the prices in order (the first a swing high) and the last awaits confirmation.
std::vector<Candle> points(std::initializer_list<double> ps) {
  std::vector<Candle> v;
  for (double p : ps) v.push_back(bar(p, p, p, p));
  return v;
}

TEST(ChartSwings, PatternRules) {
  const Case cases[] = {
      {"head and shoulders top confirmed by its right shoulder high",
       "HeadAndShoulders",
       {},
       points({100, 80, 120, 80, 100, 80}),
       {kNone, kNone, kNone, kNone, kNone, V{-1}}},
      {"a top shape whose last pivot is a swing low is no pattern",
       "HeadAndShoulders",
       {},
       points({140, 100, 130, 120, 130, 100, 130}),
       {kNone, kNone, kNone, kNone, kNone, V{0}, V{0}}},
      {"flat highs over rising lows: ascending triangle",
       "Triangle",
       {},
       points({100, 80, 100, 90, 100}),
       {kNone, kNone, kNone, kNone, V{1}}},
      {"lows rising faster than highs: rising wedge",
       "Wedge",
       {},
       points({100, 80, 110, 95, 110}),
       {kNone, kNone, kNone, kNone, V{-1}}},
      {"flat highs are no wedge",
       "Wedge",
       {},
       points({100, 80, 100, 90, 100}),
       {kNone, kNone, kNone, kNone, V{0}}},
  };
  for (const auto& k : cases) check(k);
}

TEST(ChartSwings, TrackerDrivesSignalsAndLevels) {
  const V first{95, 96.18, 96.91, 97.5, 98.09, 98.93, 100};
  const V second{101, 99.584, 98.708, 98, 97.292, 96.284, 95};
  std::vector<Out> retr{kNone, kNone, kNone, V{95}, V{95}, V{101}, V{101}, V{101}, V{101}, V{101}};
  for (std::size_t i = 3; i < retr.size(); ++i)
    retr[i]->insert(retr[i]->end(), (i < 5 ? first : second).begin(),
                    (i < 5 ? first : second).end());
  const Case cases[] = {
      {"double top: nothing before three pivots, -1 on the confirming candle, then 0",
       "DoubleTopBottom",
       {},
       swings(),
       {kNone, kNone, kNone, kNone, kNone, V{-1}, V{0}, V{0}, V{0}, V{0}}},
      {"retracement of the latest swing, repeated until the next pivot",
       "FibRetracement",
       {},
       swings(),
       retr},
      {"time zones count bars since the latest pivot along 1, 2, 3, 5, 8",
       "FibTimeZones",
       {},
       swings(),
       {kNone, kNone, V{1, 1, 1}, V{1, 1, 1}, V{1, 1, 1}, V{1, 1, 1}, V{1, 1, 1}, V{1, 1, 2},
        V{0, 0, 1}, V{1, 1, 3}}},
      {"flag: the 101 leg retraces more than half the 95 pole",
       "FlagPennant",
       {},
       swings(),
       {kNone, kNone, kNone, kNone, kNone, V{0}, V{0}, V{0}, V{0}, V{0}}},
  };
  for (const auto& k : cases) check(k);
}

Candle close_at(double c) { return bar(c, c + 1, c - 1, c); }

TEST(ChartWindows, HandMadeSequences) {
  const Case cases[] = {
      {"new price lines: three rising closes give -1, an unchanged close resets, three falling +1",
       "NewPriceLines",
       {3},
       {close_at(10), close_at(11), close_at(12), close_at(13), close_at(14), close_at(14),
        close_at(13), close_at(12), close_at(11)},
       {kNone, V{0}, V{0}, V{-1}, V{-1}, V{0}, V{0}, V{0}, V{1}}},
      {"murrey lines split the window range in eighths",
       "MurreyMathLines",
       {2},
       {bar(5, 10, 2, 5), bar(5, 8, 0, 5), bar(5, 6, 1, 5)},
       {kNone, V{10, 10, 8.75, 7.5, 6.25, 5, 3.75, 2.5, 1.25, 0}, V{8, 8, 7, 6, 5, 4, 3, 2, 1, 0}}},
      // Window 1 + 1 + 1: the centre of highs (9, 12, 10) becomes the pivot high 12; a close
      // equal to it gives 0, the next close above it after a close at it gives +1.
      {"pivot reversal: a close at the pivot high is no cross; the next one above it is",
       "PivotReversal",
       {1, 1},
       {bar(8, 9, 7, 8), bar(11, 12, 10, 11), bar(10, 10, 9, 10), bar(12, 12, 11, 12),
        bar(12, 13, 11.5, 12.5)},
       {kNone, kNone, V{0}, V{0}, V{1}}},
      // Lows 3 then 2 (the lower replaces the first), high 11 at bar 4 (the equal highs 12 at
      // bars 1 and 2 are no fractal), low 1 at bar 5: pivots (3, 2), (4, 11), (5, 1).
      {"pitchfork: equal highs are no fractal; median through the midpoint of the last two",
       "AndrewsPitchfork",
       {1},
       {bar(5, 10, 4, 5), bar(5, 12, 3, 5), bar(5, 12, 4, 5), bar(5, 10, 2, 5), bar(5, 11, 4, 5),
        bar(5, 9, 1, 5), bar(5, 10, 3, 5)},
       {kNone, kNone, kNone, kNone, kNone, kNone, V{10, 10, 10 + 19.0 / 3, 10 - 19.0 / 3}}},
  };
  for (const auto& k : cases) check(k);
}

TEST(ChartWindows, ConstructionErrors) {
  struct E {
    const char* name;
    std::vector<double> params;
    const char* message;
  };
  const char* kMax = "period exceeds the maximum supported window length (see MAX_PERIOD)";
  const E cases[] = {
      {"NewPriceLines", {1}, "new price lines count must be >= 2"},
      {"NewPriceLines", {16777217}, kMax},
      {"AndrewsPitchfork", {16777217}, kMax},
      {"MurreyMathLines", {16777217}, kMax},
      {"PivotReversal", {1, 16777217}, kMax},
  };
  for (const auto& e : cases) {
    auto r = Registry::instance().build(e.name, e.params);
    ASSERT_FALSE(r.has_value()) << e.name;
    EXPECT_NE(r.error().display().find(e.message), std::string::npos)
        << e.name << ": " << r.error().display();
  }
}

}  // namespace
}  // namespace ostrel
