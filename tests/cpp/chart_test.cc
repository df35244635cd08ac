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
       {V{100, 100, 100 + 22.0 / 12, 100 + 22.0 / 6, 105.5, 111, 100 - 22.0 / 12,
          100 - 22.0 / 6, 94.5, 89}}},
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

TEST(ChartSwings, TrackerDrivesSignalsAndLevels) {
  const V first{95, 96.18, 96.91, 97.5, 98.09, 98.93, 100};
  const V second{101, 99.584, 98.708, 98, 97.292, 96.284, 95};
  std::vector<Out> retr{kNone, kNone, kNone, V{95}, V{95}, V{101}, V{101}, V{101}, V{101}, V{101}};
  for (std::size_t i = 3; i < retr.size(); ++i) retr[i]->insert(retr[i]->end(), (i < 5 ? first : second).begin(), (i < 5 ? first : second).end());
  const Case cases[] = {
      {"double top: nothing before three pivots, -1 on the confirming candle, then 0",
       "DoubleTopBottom",
       {},
       swings(),
       {kNone, kNone, kNone, kNone, kNone, V{-1}, V{0}, V{0}, V{0}, V{0}}},
      {"retracement of the latest swing, repeated until the next pivot", "FibRetracement", {},
       swings(), retr},
      {"time zones count bars since the latest pivot along 1, 2, 3, 5, 8",
       "FibTimeZones",
       {},
       swings(),
       {kNone, kNone, V{1, 1, 1}, V{1, 1, 1}, V{1, 1, 1}, V{1, 1, 1}, V{1, 1, 1}, V{1, 1, 2},
        V{0, 0, 1}, V{1, 1, 3}}},
      {"flag: the 101 leg retraces more than half the 95 pole", "FlagPennant", {}, swings(),
       {kNone, kNone, kNone, kNone, kNone, V{0}, V{0}, V{0}, V{0}, V{0}}},
  };
  for (const auto& k : cases) check(k);
}

}  // namespace
}  // namespace ostrel
