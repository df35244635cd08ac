// Sequential counting: the setup counter and the countdown state machine driven through their
// transitions by small hand-made candle sequences, the levels, the wave counter, the oscillators
// and the candle signals on hand-checked bars, and every construction error text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel-core/registry.h"
#include "test_support.h"

namespace ostrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Candle bar(double o, double h, double l, double c, double v = 1) { return {0, o, h, l, c, v}; }
// A bar at c one unit wide on each side.
Candle at(double c) { return bar(c, c + 1, c - 1, c); }
std::vector<Candle> at_each(std::initializer_list<double> cs) {
  std::vector<Candle> v;
  for (double c : cs) v.push_back(at(c));
  return v;
}

// Outputs of a member per candle: nothing, or the main value followed by the extras.
using Out = std::optional<std::vector<double>>;
using V = std::vector<double>;
constexpr auto kNone = std::nullopt;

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
  std::vector<Out> want;  // per candle: nothing, or the main value then the extras (bit-exact)
};

void check(const Case& c) {
  const auto got = run(c.name, c.params, c.input);
  ASSERT_EQ(got.size(), c.want.size()) << c.what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].has_value(), c.want[i].has_value()) << c.what << " @" << i;
    if (!got[i]) continue;
    ASSERT_EQ(got[i]->size(), c.want[i]->size()) << c.what << " @" << i;
    for (std::size_t j = 0; j < got[i]->size(); ++j)
      EXPECT_TRUE(testing::same_bits((*got[i])[j], (*c.want[i])[j]))
          << c.what << " @" << i << " output " << j << ": " << (*got[i])[j] << " vs "
          << (*c.want[i])[j];
  }
}

// Fourteen closes falling by one from 100, then one equal to the close four bars earlier.
std::vector<Candle> falling_then_equal() {
  std::vector<Candle> v;
  for (int i = 0; i < 14; ++i) v.push_back(at(100.0 - i));
  v.push_back(at(90));
  return v;
}

// The countdown family with setup lookback 1, setup length 2, countdown lookback 1, length 3
// (bars one unit wide): a buy setup completes at step 2 and counts its first countdown bar
// there; completing the buy setup again continues the count, which stops at 3; the buy setup is
// cancelled at step 7 without leaving the buy state; a completed sell setup at step 8 switches
// side and restarts the count; an equal close at step 9 clears the setup, not the state.
const std::vector<Candle> kFlip = at_each({10, 9, 7, 6.5, 5, 3, 1, 2, 4, 4});

// Countdown lookback 2, so the combo's own conditions can fail while the plain rule counts:
// step 4 closes above the previous close, step 5's low is above the previous low.
const std::vector<Candle> kCombo = {
    at(10), at(9), at(8), at(5), bar(4.5, 5.5, 2, 5.5), bar(4, 4.5, 3, 3), at(2)};

TEST(Sequential, SetupAndCountdownStateMachines) {
  std::vector<Out> td_setup(4, kNone);
  for (double k = 1; k <= 9; ++k) td_setup.push_back(V{k});
  td_setup.push_back(V{9});  // the count stays at the length
  td_setup.push_back(V{0});  // equal to the close four bars back
  const Case cases[] = {
      {"setup counts to its length, holds it, and an equal close clears it",
       "TdSetup",
       {4, 9},
       falling_then_equal(),
       td_setup},
      {"setup flips to a sell count and holds at the length",
       "TdSetup",
       {1, 3},
       at_each({5, 4, 3, 2, 3, 4, 5, 6, 6}),
       {kNone, V{1}, V{2}, V{3}, V{-1}, V{-2}, V{-3}, V{-3}, V{0}}},
      {"sequential: setup, countdown and side through completion, cap, flip and clear",
       "TdSequential",
       {1, 2, 1, 3},
       kFlip,
       {kNone, V{1, 1, 0, 0}, V{2, 2, 1, 1}, V{2, 2, 1, 1}, V{2, 2, 2, 1}, V{2, 2, 3, 1},
        V{2, 2, 3, 1}, V{-1, -1, 3, 1}, V{-2, -2, -1, -1}, V{0, 0, -1, -1}}},
      {"countdown value of the same sequence never exceeds its length",
       "TdCountdown",
       {1, 2, 1, 3},
       kFlip,
       {kNone, V{0}, V{1}, V{1}, V{2}, V{3}, V{3}, V{3}, V{-1}, V{-1}}},
      {"countdown recycles: each completed setup of the other side restarts the count",
       "TdCountdown",
       {1, 1, 1, 2},
       at_each({10, 9, 8, 7, 8, 9, 8}),
       {kNone, V{1}, V{2}, V{2}, V{-1}, V{-2}, V{1}}},
      {"plain countdown with lookback 2 counts every bar at or below the low two back",
       "TdCountdown",
       {1, 2, 2, 5},
       kCombo,
       {kNone, kNone, V{0}, V{1}, V{2}, V{3}, V{4}}},
      {"combo also needs a lower close and a low at or below the previous low",
       "TdCombo",
       {1, 2, 2, 5},
       kCombo,
       {kNone, kNone, V{0}, V{1}, V{1}, V{1}, V{2}}},
  };
  for (const auto& c : cases) check(c);

  // With the usual lengths the state is set where the buy count first reaches 9 (the 13th of
  // the falling closes), and that candle is already countdown bar 1.
  const auto got = run("TdSequential", {4, 9, 2, 13}, falling_then_equal());
  ASSERT_EQ(got.size(), 15u);
  ASSERT_TRUE(got[11] && got[12]);
  EXPECT_EQ(*got[11], (V{8, 8, 0, 0}));
  EXPECT_EQ(*got[12], (V{9, 9, 1, 1}));
  // An equal close clears the setup; 90 is above the low two bars back (87): no count.
  EXPECT_EQ(*got[14], (V{0, 0, 2, 1}));
}

TEST(Sequential, LevelsAndWaves) {
  // Zigzag of bars one unit high: every bar after the first two confirms the swing of the
  // previous one, alternating high and low.
  std::vector<Candle> zigzag;
  for (int i = 0; i < 11; ++i) zigzag.push_back(bar(i % 2, i % 2 + 1.0, i % 2, i % 2));
  const Case cases[] = {
      {"lines: resistance once a buy run reaches its length, raised within the run; support "
       "from a sell run; a level stays until its side completes again",
       "TdLines",
       {1, 2},
       {bar(10, 11, 9, 10), bar(9, 12, 8, 9), bar(8, 10, 7, 8), bar(7, 13, 6, 7), bar(8, 9, 5, 8),
        bar(9, 10, 6, 9), bar(9, 9.5, 8.5, 9), bar(8, 20, 7, 8), bar(7, 8, 6, 7)},
       {kNone, kNone, V{12, 12, kNaN}, V{13, 13, kNaN}, V{13, 13, kNaN}, V{13, 13, 5}, V{13, 13, 5},
        V{13, 13, 5}, V{20, 20, 5}}},
      {"risk: reference moves to a lower low, stays on an equal one; true range of the warm-up "
       "bar counts",
       "TdRiskLevel",
       {1, 2},
       {bar(10, 11, 9, 10), bar(9, 10, 8, 9), bar(8, 9, 7, 8), bar(7.5, 9.5, 7, 7.5),
        bar(7, 8, 4, 6), bar(7, 10, 6, 9), bar(10, 11, 9.5, 10)},
       {kNone, kNone, V{5, 5, kNaN}, V{5, 5, kNaN}, V{0, 0, kNaN}, V{0, 0, kNaN}, V{0, 0, 13}}},
      {"sell side first: buy level NaN",
       "TdRiskLevel",
       {1, 1},
       {bar(10, 11, 9, 10), bar(11, 12, 10, 11)},
       {kNone, V{kNaN, kNaN, 14}}},
      {"wave counts alternating swings 1 to 8, then 1",
       "TdDWave",
       {1},
       zigzag,
       {kNone, kNone, V{1}, V{2}, V{3}, V{4}, V{5}, V{6}, V{7}, V{8}, V{1}}},
      {"wave: a second high in a row keeps the number; the next low advances it",
       "TdDWave",
       {1},
       {bar(1, 5, 1, 1), bar(1, 6, 1, 1), bar(1, 5, 1, 1), bar(1, 7, 1, 1), bar(1, 5, 1, 1),
        bar(1, 5, 0, 1), bar(1, 5, 1, 1)},
       {kNone, kNone, V{1}, V{1}, V{1}, V{1}, V{2}}},
      {"wave: an outside bar is both a high and a low and counts nothing",
       "TdDWave",
       {1},
       {bar(4, 5, 4, 4), bar(4, 6, 3, 4), bar(4, 5, 4, 4)},
       {kNone, kNone, kNone}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Sequential, OscillatorsAndProjections) {
  const double big = 1.7e308, also_big = 1.5e308;
  const Case cases[] = {
      {"demarker: equal extensions give 0.5, then two up against one down",
       "TdDeMarker",
       {2},
       {bar(10, 10, 9, 10), bar(10, 11, 9, 10), bar(10, 11, 8, 10), bar(10, 13, 8, 10)},
       {kNone, kNone, V{0.5}, V{1.0 / 1.5}}},
      {"demarker of a range that never moves is 0.5",
       "TdDeMarker",
       {2},
       at_each({5, 5, 5, 5}),
       {kNone, kNone, V{0.5}, V{0.5}}},
      {"pressure: a flat bar adds volume but no pressure",
       "TdPressure",
       {2},
       {bar(10, 12, 8, 11, 100), bar(11, 11, 11, 11, 50)},
       {kNone, V{25.0 / 2 * 100 / 75}}},
      {"pressure with no volume is 0",
       "TdPressure",
       {2},
       {bar(10, 12, 8, 11, 0), bar(11, 12, 8, 9, 0)},
       {kNone, V{0}}},
      {"rei: overlapping bar counts its moves; a gap away counts only in the denominator",
       "TdRei",
       {1},
       {at(10), at(10), at(10), at(10), at(10), at(10), bar(11, 13, 10, 12), bar(30, 31, 29, 30)},
       {kNone, kNone, kNone, kNone, kNone, kNone, V{100}, V{0}}},
      {"rei of unmoving bars is 0",
       "TdRei",
       {1},
       at_each({3, 3, 3, 3, 3, 3, 3}),
       {kNone, kNone, kNone, kNone, kNone, kNone, V{0}}},
      {"range projection of a down, an up and a doji bar",
       "TdRangeProjection",
       {},
       {bar(10, 12, 8, 9), bar(9, 12, 8, 10), bar(10, 12, 8, 10)},
       {V{10.5, 10.5, 6.5}, V{13, 13, 9}, V{12, 12, 8}}},
      {"moving average of midpoints; the midpoint of two huge prices does not overflow",
       "TdMovingAverage",
       {1, 2},
       {bar(also_big, big, also_big, also_big), bar(1, 1, 1, 1)},
       {kNone, V{1, 1, (1 + (big * 0.5 + also_big * 0.5)) / 2}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Sequential, CandleSignals) {
  const Candle p = bar(10, 12, 8, 11);  // previous bar for the two-candle rules
  const Case cases[] = {
      {"open: opens below the previous low, trades back above it",
       "TdOpen",
       {},
       {p, bar(7, 9, 6, 8)},
       {kNone, V{1}}},
      {"open: opens above the previous high, trades back below it",
       "TdOpen",
       {},
       {p, bar(13, 14, 11, 12)},
       {kNone, V{-1}}},
      {"open: a gap that holds is no signal", "TdOpen", {}, {p, bar(7, 7.5, 6, 7)}, {kNone, V{0}}},
      {"clop: opens below both, closes above both",
       "TdClop",
       {},
       {p, bar(9, 12, 9, 11.5)},
       {kNone, V{1}}},
      {"clop: opens above both, closes below both",
       "TdClop",
       {},
       {p, bar(11.5, 12, 9, 9)},
       {kNone, V{-1}}},
      {"clopwin: open equal to close inside the previous body",
       "TdClopwin",
       {},
       {p, bar(10.5, 12, 9, 10.5)},
       {kNone, V{1}}},
      {"clopwin: bearish inside the body, bounds included",
       "TdClopwin",
       {},
       {p, bar(11, 12, 9, 10)},
       {kNone, V{-1}}},
      {"clopwin: a close outside the body",
       "TdClopwin",
       {},
       {p, bar(10.5, 12, 9, 11.5)},
       {kNone, V{0}}},
      {"camouflage: lower close but a white bar with a lower low",
       "TdCamouflage",
       {},
       {p, bar(9, 11, 7, 10)},
       {kNone, V{1}}},
      {"camouflage: higher close but a black bar with a higher high",
       "TdCamouflage",
       {},
       {bar(10, 12, 8, 9), bar(11, 13, 9, 10)},
       {kNone, V{-1}}},
      {"differential: smaller upper wick, lower close, larger lower wick",
       "TdDifferential",
       {},
       {bar(10, 12, 9, 10), bar(9, 9.5, 6, 9)},
       {kNone, V{1}}},
      {"differential: larger upper wick, higher close, smaller lower wick",
       "TdDifferential",
       {},
       {bar(10, 12, 8, 10), bar(11, 14, 10.5, 11)},
       {kNone, V{-1}}},
      {"propulsion: opens at or above the close, closes above the high",
       "TdPropulsion",
       {},
       {p, bar(11, 13, 11, 12.5)},
       {kNone, V{1}}},
      {"propulsion: closes below the low from an open at or below the close",
       "TdPropulsion",
       {},
       {p, bar(11, 11, 7, 7.5)},
       {kNone, V{-1}}},
      {"trap: break up out of an inside bar",
       "TdTrap",
       {},
       {bar(10, 14, 6, 10), bar(10, 12, 8, 10), bar(12, 13, 11, 12.5)},
       {kNone, kNone, V{1}}},
      {"trap: break down out of an inside bar",
       "TdTrap",
       {},
       {bar(10, 14, 6, 10), bar(10, 12, 8, 10), bar(8, 9, 7, 7.5)},
       {kNone, kNone, V{-1}}},
      {"trap: an outside previous bar is no signal",
       "TdTrap",
       {},
       {bar(10, 12, 8, 10), bar(10, 14, 6, 10), bar(14, 15, 14, 15)},
       {kNone, kNone, V{0}}},
      {"trap: an inside bar touching the high is not inside",
       "TdTrap",
       {},
       {bar(10, 14, 6, 10), bar(10, 14, 8, 10), bar(14, 15, 14, 15)},
       {kNone, kNone, V{0}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Sequential, ConstructionErrors) {
  const std::string zero = "period must be greater than zero";
  const std::string max =
      "invalid period: period exceeds the maximum supported window length (see MAX_PERIOD)";
  const std::string order =
      "invalid period: TD moving average ST1 period must be strictly less than ST2";
  const struct {
    const char* name;
    std::vector<double> params;
    std::string message;
  } cases[] = {
      {"TdSetup", {1e-300, 9}, zero},
      {"TdSetup", {16777217, 1e-300}, zero},  // every zero before any bound
      {"TdSetup", {16777217, 9}, max},
      {"TdSetup", {4, 16777217}, max},
      {"TdLines", {4, 1e-300}, zero},
      {"TdLines", {16777217, 9}, max},
      {"TdRiskLevel", {1e-300, 9}, zero},
      {"TdRiskLevel", {4, 16777217}, max},
      {"TdCountdown", {16777217, 9, 2, 1e-300}, zero},
      {"TdCountdown", {4, 9, 2, 16777217}, max},
      {"TdCombo", {4, 1e-300, 2, 13}, zero},
      {"TdCombo", {4, 9, 16777217, 13}, max},
      {"TdSequential", {4, 9, 1e-300, 13}, zero},
      {"TdSequential", {4, 16777217, 2, 13}, max},
      {"TdDWave", {1e-300}, zero},
      {"TdDWave", {16777217}, max},
      {"TdDeMarker", {1e-300}, zero},
      {"TdDeMarker", {16777217}, max},
      {"TdPressure", {1e-300}, zero},
      {"TdPressure", {16777217}, max},
      {"TdRei", {1e-300}, zero},
      {"TdRei", {16777217}, max},
      {"TdMovingAverage", {1e-300, 13}, zero},
      {"TdMovingAverage", {16777217, 1e-300}, zero},
      {"TdMovingAverage", {5, 5}, order},
      {"TdMovingAverage", {16777218, 16777217}, order},  // the order before the bounds
      {"TdMovingAverage", {5, 16777217}, max},
  };
  for (const auto& c : cases) {
    auto r = Registry::instance().build(c.name, c.params);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(),
              "invalid parameters for indicator " + std::string(c.name) + ": " + c.message)
        << c.name;
  }
  // The largest lengths are accepted.
  for (const char* name : {"TdDWave", "TdDeMarker", "TdPressure", "TdRei"})
    EXPECT_TRUE(Registry::instance().build(name, std::vector<double>{16777216}).has_value())
        << name;
  EXPECT_TRUE(Registry::instance()
                  .build("TdMovingAverage", std::vector<double>{16777215, 16777216})
                  .has_value());
}

}  // namespace
}  // namespace ostrel
