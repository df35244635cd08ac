// Candlestick recognisers: every pattern on a hand-made sequence that must fire and on a near miss
// one price tick away that must not, the shape measures and window shapes on small examples, the
// history's handling of rejected candles, and every construction error text.
//
// Prices are whole numbers with ranges of about 100, so thresholds such as 0.1·r and 0.05·r land
// on whole numbers and a one-tick move decides an inclusive or strict comparison.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ostrel-core/registry.h"

namespace ostrel {
namespace {

// One test candle as open, high, low and close, in that order, so {1040, 1100, 1000, 1050} has
// body 10, range 100 and shadows 50 above and 40 below; the rows below derive every threshold from
// these four numbers.
struct K {
  double o, h, l, c;
};

// A flat candle at a price (for the window shapes, which read closes only).
K flat(double p) { return {p, p, p, p}; }

// Builds the named recogniser through the registry, feeds the candles one step at a time, and
// returns one optional answer per candle, so answer i belongs to candle i. If the build fails, the
// EXPECT records the name and an empty vector comes back, which makes the callers' size checks
// fail instead of reading answers that do not exist.
std::vector<std::optional<double>> run(std::string_view name, const std::vector<K>& ks,
                                       std::vector<double> params = {}) {
  // The registry result holds either the built indicator or an error; ConstructionErrors reads the
  // error side, and here only success is usable.
  auto ev = Registry::instance().build(name, params);
  EXPECT_TRUE(ev.has_value()) << name;
  std::vector<std::optional<double>> out;
  if (!ev) return out;
  for (const K& k : ks) {
    // Only the four prices vary between steps; the first and last Candle fields are fixed at 0 and
    // 1.0 for every candle fed here.
    const Candle c{0, k.o, k.h, k.l, k.c, 1.0};
    // A fresh context per step holds a pointer to a candle that lives only for this loop pass, so
    // update must read it before the next iteration replaces it.
    StepContext ctx;
    ctx.candle = &c;
    // An empty answer means the recogniser has not seen enough valid candles yet or rejected this
    // candle; InvalidCandleNeverEntersTheHistory shows the second case.
    out.push_back((*ev)->update(ctx));
  }
  return out;
}

// One table row: a candle sequence exactly as long as the pattern needs, and the code expected on
// its last candle, where 1 is bullish, -1 bearish and 0 no pattern.
struct PatternCase {
  const char* id;  // what the row shows
  // Registry name of the recogniser under test; the same name may appear in several rows, once
  // firing and once missing by a tick.
  const char* name;
  std::vector<K> candles;
  double want;  // code answered on the last candle
};

// Runs every row and checks two things: silence on every candle before the last, and the exact
// code on the last. Each row's length therefore pins the warm-up length, so a recogniser that
// answered one candle early or late fails here even when its code is right.
void check_patterns(const std::vector<PatternCase>& cases) {
  for (const auto& c : cases) {
    const auto out = run(c.name, c.candles);
    // An ASSERT failure returns from check_patterns, so the rows after a failing one are not run;
    // the row id in the message names the first broken row.
    ASSERT_EQ(out.size(), c.candles.size()) << c.id;
    // A recogniser of k candles answers from its k-th candle on; every row is exactly k long.
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
      EXPECT_FALSE(out[i].has_value()) << c.id << ": value before warm-up at " << i;
    // Checked before the dereference below; a row whose last step is empty reports as missing
    // rather than as a wrong code.
    ASSERT_TRUE(out.back().has_value()) << c.id;
    // Exact double comparison is intended, because the codes are the whole numbers 1, 0 and -1.
    EXPECT_EQ(*out.back(), c.want) << c.id;
  }
}

// ------------------------------------------------------------------------ one candle

TEST(Candles, OneCandlePatternsFireAndNearMiss) {
  // Each near miss moves one price by one tick across an inclusive bound. Doji: body |1050 − 1040|
  // = 10 and range 100 give 0.1·r = 10, and the row fires; close 1051 makes the body 11 and it
  // does not. Long-legged: upper shadow 1100 − 1070 = 30 = 0.3·r, while close 1071 leaves 29.
  // Rickshaw: body centre (1055 + 1065) / 2 = 1060, which is 0.6 of the range above the low; open
  // 1056 moves it to 1060.5. A zero range gives 0 instead of a division by zero.
  check_patterns({
      {"doji body at a tenth of the range", "Doji", {{1040, 1100, 1000, 1050}}, 1},
      {"doji body one tick over a tenth", "Doji", {{1040, 1100, 1000, 1051}}, 0},
      {"doji needs a range", "Doji", {{1000, 1000, 1000, 1000}}, 0},
      {"long-legged: upper shadow at 0.3 r", "LongLeggedDoji", {{1061, 1100, 1000, 1070}}, 1},
      {"long-legged: upper shadow one tick short", "LongLeggedDoji", {{1061, 1100, 1000, 1071}}, 0},
      {"rickshaw: body centre at 0.6 of the range", "RickshawMan", {{1055, 1100, 1000, 1065}}, 1},
      {"rickshaw: body centre past 0.6", "RickshawMan", {{1056, 1100, 1000, 1065}}, 0},
      {"dragonfly: upper shadow at 0.1 r", "DragonflyDoji", {{1080, 1100, 1000, 1090}}, 1},
      {"dragonfly: upper shadow over 0.1 r", "DragonflyDoji", {{1080, 1101, 1000, 1090}}, 0},
      {"gravestone: lower shadow at 0.1 r", "GravestoneDoji", {{1010, 1100, 1000, 1020}}, -1},
      {"gravestone: lower shadow over 0.1 r", "GravestoneDoji", {{1011, 1100, 1000, 1020}}, 0},
      {"takuri: upper shadow at 0.05 r", "Takuri", {{1085, 1100, 1000, 1095}}, 1},
      {"takuri: upper shadow over 0.05 r", "Takuri", {{1085, 1101, 1000, 1095}}, 0},
      {"hammer: upper shadow equal to the body", "Hammer", {{1070, 1100, 1000, 1085}}, 1},
      {"hammer: upper shadow over the body", "Hammer", {{1070, 1101, 1000, 1085}}, 0},
      {"hammer needs a body", "Hammer", {{1085, 1100, 1000, 1085}}, 0},
      {"hanging man: the hammer shape, bearish code", "HangingMan", {{1070, 1100, 1000, 1085}}, -1},
      {"hanging man: upper shadow over the body", "HangingMan", {{1070, 1101, 1000, 1085}}, 0},
      {"inverted hammer: lower shadow equal to the body",
       "InvertedHammer",
       {{1015, 1100, 1000, 1030}},
       1},
      {"inverted hammer: lower shadow over the body",
       "InvertedHammer",
       {{1015, 1100, 999, 1030}},
       0},
      {"shooting star: inverted hammer shape", "ShootingStar", {{1015, 1100, 1000, 1030}}, -1},
      {"shooting star: lower shadow over the body", "ShootingStar", {{1015, 1100, 999, 1030}}, 0},
      {"high wave: both shadows at 0.4 r", "HighWave", {{1040, 1100, 1000, 1060}}, 1},
      {"high wave: lower shadow one tick short", "HighWave", {{1039, 1100, 1000, 1060}}, 0},
      {"spinning top: bearish, shadows twice the body",
       "SpinningTop",
       {{1060, 1100, 1000, 1040}},
       -1},
      {"spinning top: shadow below twice the body", "SpinningTop", {{1061, 1100, 1000, 1040}}, 0},
      {"marubozu: bullish, shadows at 0.05 r", "Marubozu", {{1005, 1100, 1000, 1095}}, 1},
      {"marubozu: bearish", "Marubozu", {{1095, 1100, 1000, 1005}}, -1},
      {"marubozu: upper shadow over 0.05 r", "Marubozu", {{1094, 1100, 1000, 1005}}, 0},
      {"closing marubozu: bearish, close at 0.05 r off the low",
       "ClosingMarubozu",
       {{1095, 1100, 1000, 1005}},
       -1},
      {"closing marubozu: close over 0.05 r off the low",
       "ClosingMarubozu",
       {{1095, 1100, 999, 1005}},
       0},
      {"closing marubozu: bullish with the close at the high",
       "ClosingMarubozu",
       {{1025, 1100, 1000, 1095}},
       1},
      {"opening marubozu: bullish, open at 0.05 r off the low",
       "OpeningMarubozu",
       {{1005, 1100, 1000, 1080}},
       1},
      {"opening marubozu: open over 0.05 r off the low",
       "OpeningMarubozu",
       {{1005, 1100, 999, 1080}},
       0},
      {"belt hold: bearish, body at half the range", "BeltHold", {{1095, 1100, 1000, 1045}}, -1},
      {"belt hold: body one tick under half", "BeltHold", {{1095, 1100, 1000, 1046}}, 0},
  });
}

// The shape measures answer a number on the first candle rather than a code. BodySizePct: body 10
// over range 100. CloseVsOpen: (1050 − 1000) / open 1000 = 0.05. ShadowRatio: upper shadow 50
// minus lower shadow 40, over range 100. A zero range or a zero open yields 0.0, never NaN or
// infinity.
TEST(Candles, ShapeMeasures) {
  struct Case {
    const char* name;
    K k;
    double want;
  };
  // Each expected value is written as the same division the measure makes, so the exact EXPECT_EQ
  // on doubles compares identical arithmetic.
  const Case cases[] = {
      {"BodySizePct", {1040, 1100, 1000, 1050}, 10.0 / 100.0},
      {"BodySizePct", {1050, 1050, 1050, 1050}, 0.0},  // zero range
      {"CloseVsOpen", {1000, 1100, 990, 1050}, 50.0 / 1000.0},
      {"CloseVsOpen", {0, 1, 0, 1}, 0.0},  // zero open
      {"ShadowRatio", {1040, 1100, 1000, 1050}, (50.0 - 40.0) / 100.0},
      {"ShadowRatio", {7, 7, 7, 7}, 0.0},
  };
  for (const auto& c : cases) {
    // A single candle is enough, because these measures have no warm-up.
    const auto out = run(c.name, {c.k});
    ASSERT_TRUE(out[0].has_value()) << c.name;
    EXPECT_EQ(*out[0], c.want) << c.name;
  }
}

// ------------------------------------------------------------------------ two candles

TEST(Candles, TwoCandlePatternsFireAndNearMiss) {
  // Full body with no shadows: body 1000..1100, range 100, used as the prior candle in several
  // rows.
  const K long_bear{1100, 1100, 1000, 1000};
  // Shadows of 10 on each side make the range 120 while the body stays at 100, so doji and shadow
  // tests on the second candle can differ from those on the first.
  const K wide_bear{1100, 1110, 990, 1000};   // body 1000..1100, range 120
  // Close 1010 leaves body 90 over range 100; the neck rows measure the second close against this
  // close of 1010 and this low of 1000.
  const K neck_bear{1100, 1100, 1000, 1010};  // body 90 of range 100, low 1000
  // Worked bounds: Engulfing needs a strictly larger body, so 21 over 20 fires and 20 over 20 does
  // not. Piercing uses the wide_bear midpoint (1000 + 1100) / 2 = 1050 strictly, so 1051 fires and
  // 1050 misses. MatchingLow uses the mean range (120 + 80) / 2 = 100, so closes 5 apart fire and
  // 6 apart miss. Thrusting needs a close under the neck body midpoint 1055, and returns 0 at
  // 1019, inside the in-neck tolerance. KickingByLength: equal bodies of 100 follow the older
  // bearish candle; 101 follows the newer one.
  check_patterns({
      {"doji star: doji body top under the bearish close",
       "DojiStar",
       {long_bear, {994, 1005, 905, 999}},
       1},
      {"doji star: doji body top at the bearish close",
       "DojiStar",
       {long_bear, {994, 1005, 905, 1000}},
       0},
      {"engulfing: bullish body one tick larger",
       "Engulfing",
       {{1050, 1060, 1020, 1030}, {1030, 1060, 1020, 1051}},
       1},
      {"engulfing: equal bodies do not engulf",
       "Engulfing",
       {{1050, 1060, 1020, 1030}, {1030, 1060, 1020, 1050}},
       0},
      {"engulfing: bearish", "Engulfing", {{1030, 1060, 1020, 1050}, {1050, 1060, 1020, 1029}}, -1},
      {"harami: bullish body inside the bearish one",
       "Harami",
       {wide_bear, {1010, 1110, 1000, 1100}},
       1},
      {"harami: close one tick above the previous open",
       "Harami",
       {wide_bear, {1010, 1110, 1000, 1101}},
       0},
      {"harami cross: doji opening at the body's bottom",
       "HaramiCross",
       {wide_bear, {1000, 1030, 970, 1003}},
       1},
      {"harami cross: doji opening under the body",
       "HaramiCross",
       {wide_bear, {999, 1030, 970, 1003}},
       0},
      {"homing pigeon: smaller bearish body inside",
       "HomingPigeon",
       {wide_bear, {1100, 1105, 995, 1001}},
       1},
      {"homing pigeon: equal body", "HomingPigeon", {wide_bear, {1100, 1105, 995, 1000}}, 0},
      {"in neck: close at the top of the tolerance",
       "InNeck",
       {neck_bear, {990, 1020, 985, 1019}},
       -1},
      {"in neck: close one tick above it", "InNeck", {neck_bear, {990, 1020, 985, 1020}}, 0},
      {"on neck: close 0.05 r off the previous low",
       "OnNeck",
       {neck_bear, {990, 1006, 985, 1005}},
       -1},
      {"on neck: close one tick further", "OnNeck", {neck_bear, {990, 1006, 985, 1006}}, 0},
      {"thrusting: close just under the body midpoint",
       "Thrusting",
       {neck_bear, {990, 1060, 985, 1054}},
       -1},
      {"thrusting: close at the body midpoint",
       "Thrusting",
       {neck_bear, {990, 1060, 985, 1055}},
       0},
      {"thrusting: close at the in-neck tolerance",
       "Thrusting",
       {neck_bear, {990, 1060, 985, 1019}},
       0},
      {"kicking: bullish marubozu gapping over a bearish one",
       "Kicking",
       {long_bear, {1101, 1201, 1101, 1201}},
       1},
      {"kicking: no gap", "Kicking", {long_bear, {1100, 1200, 1100, 1200}}, 0},
      {"kicking: bearish", "Kicking", {{1000, 1100, 1000, 1100}, {999, 999, 899, 899}}, -1},
      {"kicking by length: equal bodies follow the older candle",
       "KickingByLength",
       {long_bear, {1101, 1201, 1101, 1201}},
       -1},
      {"kicking by length: the longer current body decides",
       "KickingByLength",
       {long_bear, {1101, 1202, 1101, 1202}},
       1},
      {"kicking by length: no gap", "KickingByLength", {long_bear, {1100, 1200, 1100, 1200}}, 0},
      {"matching low: closes 0.05 of the mean range apart",
       "MatchingLow",
       {wide_bear, {1050, 1060, 980, 1005}},
       1},
      {"matching low: one tick further apart",
       "MatchingLow",
       {wide_bear, {1050, 1060, 980, 1006}},
       0},
      {"piercing: close just over the body midpoint",
       "PiercingDarkCloud",
       {wide_bear, {980, 1060, 975, 1051}},
       1},
      {"piercing: close at the body midpoint",
       "PiercingDarkCloud",
       {wide_bear, {980, 1060, 975, 1050}},
       0},
      {"dark cloud: close just under the body midpoint",
       "PiercingDarkCloud",
       {{1000, 1110, 990, 1100}, {1120, 1125, 1040, 1049}},
       -1},
      {"counterattack: closes at the tolerance",
       "Counterattack",
       {long_bear, {906, 1006, 906, 1005}},
       1},
      {"counterattack: closes one tick further apart",
       "Counterattack",
       {long_bear, {906, 1006, 906, 1006}},
       0},
      {"separating lines: bullish opening at the bearish open",
       "SeparatingLines",
       {neck_bear, {1095, 1200, 1095, 1190}},
       1},
      {"separating lines: open one tick beyond the tolerance",
       "SeparatingLines",
       {neck_bear, {1094, 1200, 1094, 1190}},
       0},
      {"separating lines: bearish",
       "SeparatingLines",
       {{1000, 1100, 1000, 1090}, {1000, 1000, 900, 910}},
       -1},
      {"tweezer: lows within 0.001",
       "Tweezer",
       {{1050, 1100, 1000, 1060}, {1050, 1080, 1001, 1070}},
       1},
      {"tweezer: lows one tick too far",
       "Tweezer",
       {{1050, 1100, 1000, 1060}, {1050, 1080, 1002, 1070}},
       0},
      {"tweezer: highs within 0.001",
       "Tweezer",
       {{1050, 1100, 1000, 1060}, {1050, 1101, 1020, 1070}},
       -1},
      {"tweezer: lows and highs both match, lows win",
       "Tweezer",
       {{1050, 1100, 1000, 1060}, {1050, 1100, 1000, 1070}},
       1},
  });
}

// ---------------------------------------------------------------------- three candles

TEST(Candles, ThreeCandlePatternsFireAndNearMiss) {
  // Full bearish candle, body and range both 100, used as the first candle of star, inside and
  // tower rows.
  const K long_bear{1100, 1100, 1000, 1000};
  // Mirror of long_bear: open at the low, close at the high.
  const K long_bull{1000, 1100, 1000, 1100};
  // Worked bounds: EveningDojiStar needs a close more than 0.3 of the first body (30) below its
  // top of 1100, so 1069 fires and 1070 misses; MorningDojiStar mirrors this at 1031 and 1030.
  // AbandonedBaby needs the third low strictly above the doji high of 980. TowerTop's middle body
  // of 9 on a range of 30 is exactly 0.3, so it still counts as small. StickSandwich's closes 1010
  // and 1020 are 10 apart, equal to 0.1 of the first range of 100. Hikkake's third high 1089 must
  // be strictly under the inside high of 1090.
  check_patterns({
      {"abandoned baby: gaps on both sides of a doji",
       "AbandonedBaby",
       {{1100, 1100, 1000, 1010}, {950, 980, 920, 950}, {990, 1050, 981, 1040}},
       1},
      {"abandoned baby: third low touches the doji high",
       "AbandonedBaby",
       {{1100, 1100, 1000, 1010}, {950, 980, 920, 950}, {990, 1050, 980, 1040}},
       0},
      {"advance block: shrinking bodies, growing upper shadows",
       "AdvanceBlock",
       {{1000, 1105, 995, 1100}, {1050, 1145, 1045, 1140}, {1100, 1185, 1095, 1180}},
       -1},
      {"advance block: last upper shadow one tick shorter",
       "AdvanceBlock",
       {{1000, 1105, 995, 1100}, {1050, 1145, 1045, 1140}, {1100, 1184, 1095, 1180}},
       0},
      {"downside gap three methods: close inside the first body",
       "DownsideGapThreeMethods",
       {{1100, 1100, 1040, 1050}, {1040, 1045, 990, 1000}, {1020, 1065, 1015, 1060}},
       -1},
      {"downside gap three methods: close at the first close",
       "DownsideGapThreeMethods",
       {{1100, 1100, 1040, 1050}, {1040, 1045, 990, 1000}, {1020, 1065, 1015, 1050}},
       0},
      {"evening doji star: close past 0.3 of the first body",
       "EveningDojiStar",
       {long_bull, {1110, 1125, 1105, 1112}, {1105, 1106, 1020, 1069}},
       -1},
      {"evening doji star: close at 0.3 of the first body",
       "EveningDojiStar",
       {long_bull, {1110, 1125, 1105, 1112}, {1105, 1106, 1020, 1070}},
       0},
      {"morning doji star: close past 0.3 of the first body",
       "MorningDojiStar",
       {long_bear, {990, 995, 975, 988}, {995, 1035, 992, 1031}},
       1},
      {"morning doji star: close at 0.3 of the first body",
       "MorningDojiStar",
       {long_bear, {990, 995, 975, 988}, {995, 1035, 992, 1030}},
       0},
      {"morning star: close over the first body's midpoint",
       "MorningEveningStar",
       {long_bear, {960, 980, 940, 970}, {980, 1060, 975, 1051}},
       1},
      {"morning star: close at the midpoint",
       "MorningEveningStar",
       {long_bear, {960, 980, 940, 970}, {980, 1060, 975, 1050}},
       0},
      {"side-by-side white: opens 0.1 r apart after a gap up",
       "GapSideBySideWhite",
       {{1000, 1010, 990, 1005}, {1020, 1055, 1015, 1040}, {1024, 1050, 1020, 1044}},
       1},
      {"side-by-side white: opens one tick further apart",
       "GapSideBySideWhite",
       {{1000, 1010, 990, 1005}, {1020, 1055, 1015, 1040}, {1025, 1050, 1020, 1045}},
       0},
      {"hikkake: inside bar broken downwards",
       "Hikkake",
       {{1050, 1100, 1000, 1060}, {1050, 1090, 1010, 1060}, {1050, 1089, 1005, 1060}},
       1},
      {"hikkake: third high equal to the inside high",
       "Hikkake",
       {{1050, 1100, 1000, 1060}, {1050, 1090, 1010, 1060}, {1050, 1090, 1005, 1060}},
       0},
      {"modified hikkake: close back over the inside low",
       "HikkakeModified",
       {{1050, 1100, 1000, 1060}, {1050, 1090, 1010, 1060}, {1050, 1089, 1005, 1011}},
       1},
      {"modified hikkake: close at the inside low",
       "HikkakeModified",
       {{1050, 1100, 1000, 1060}, {1050, 1090, 1010, 1060}, {1050, 1089, 1005, 1010}},
       0},
      {"identical three crows: each opens at the previous close",
       "IdenticalThreeCrows",
       {{1100, 1105, 1040, 1050}, {1051, 1055, 990, 1000}, {1001, 1002, 940, 950}},
       -1},
      {"identical three crows: third open one tick too far",
       "IdenticalThreeCrows",
       {{1100, 1105, 1040, 1050}, {1051, 1055, 990, 1000}, {1002, 1003, 940, 950}},
       0},
      {"stalled: small third body opening near the second close",
       "StalledPattern",
       {{1000, 1100, 1000, 1090}, {1050, 1150, 1050, 1140}, {1130, 1250, 1120, 1160}},
       -1},
      {"stalled: third open one tick lower",
       "StalledPattern",
       {{1000, 1100, 1000, 1090}, {1050, 1150, 1050, 1140}, {1129, 1250, 1120, 1160}},
       0},
      {"stick sandwich: closes 0.1 r1 apart",
       "StickSandwich",
       {{1100, 1100, 1000, 1010}, {1020, 1090, 1011, 1080}, {1090, 1095, 1015, 1020}},
       1},
      {"stick sandwich: closes one tick further apart",
       "StickSandwich",
       {{1100, 1100, 1000, 1010}, {1020, 1090, 1011, 1080}, {1090, 1095, 1015, 1021}},
       0},
      {"tasuki: close inside the gap",
       "TasukiGap",
       {{1000, 1050, 995, 1040}, {1060, 1110, 1055, 1100}, {1080, 1085, 1035, 1041}},
       1},
      {"tasuki: close at the gap's lower edge",
       "TasukiGap",
       {{1000, 1050, 995, 1040}, {1060, 1110, 1055, 1100}, {1080, 1085, 1035, 1040}},
       0},
      {"three inside up: close over the first open",
       "ThreeInside",
       {long_bear, {1010, 1060, 1005, 1050}, {1050, 1110, 1045, 1101}},
       1},
      {"three inside up: close at the first open",
       "ThreeInside",
       {long_bear, {1010, 1060, 1005, 1050}, {1050, 1110, 1045, 1100}},
       0},
      {"three outside up: close over the engulfing close",
       "ThreeOutside",
       {{1050, 1060, 1020, 1030}, {1030, 1060, 1025, 1055}, {1050, 1070, 1045, 1056}},
       1},
      {"three outside up: close at the engulfing close",
       "ThreeOutside",
       {{1050, 1060, 1020, 1030}, {1030, 1060, 1025, 1055}, {1050, 1070, 1045, 1055}},
       0},
      {"three soldiers: opens at the previous close are inside",
       "ThreeSoldiersOrCrows",
       {{1000, 1055, 995, 1050}, {1050, 1105, 1045, 1100}, {1100, 1155, 1095, 1150}},
       1},
      {"three soldiers: second open one tick over the first close",
       "ThreeSoldiersOrCrows",
       {{1000, 1055, 995, 1050}, {1051, 1105, 1045, 1100}, {1100, 1155, 1095, 1150}},
       0},
      {"three crows",
       "ThreeSoldiersOrCrows",
       {{1050, 1055, 995, 1000}, {1000, 1005, 945, 950}, {950, 955, 895, 900}},
       -1},
      {"three stars in the south: upper shadow within 0.001",
       "ThreeStarsInSouth",
       {{1100, 1100, 900, 1000}, {1050, 1060, 950, 1010}, {1040, 1041, 1020, 1020}},
       1},
      {"three stars in the south: upper shadow one tick longer",
       "ThreeStarsInSouth",
       {{1100, 1100, 900, 1000}, {1050, 1060, 950, 1010}, {1040, 1042, 1020, 1020}},
       0},
      {"tower top: middle body at 0.3 of its range is small",
       "TowerTopBottom",
       {long_bull, {1100, 1120, 1090, 1109}, long_bear},
       -1},
      {"tower top: middle body one tick too large",
       "TowerTopBottom",
       {long_bull, {1100, 1120, 1090, 1110}, long_bear},
       0},
      {"tristar: middle doji above",
       "Tristar",
       {{1000, 1010, 990, 1001}, {1020, 1030, 1010, 1021}, {1000, 1010, 990, 1001}},
       -1},
      {"tristar: middle body one tick too large for a doji",
       "Tristar",
       {{1000, 1010, 990, 1001}, {1020, 1030, 1010, 1023}, {1000, 1010, 990, 1001}},
       0},
      {"tristar: middle doji below",
       "Tristar",
       {{1000, 1010, 990, 1001}, {980, 990, 970, 981}, {1000, 1010, 990, 1001}},
       1},
      {"two crows: close inside the first body",
       "TwoCrows",
       {{1000, 1100, 1000, 1090}, {1120, 1125, 1095, 1100}, {1110, 1112, 1080, 1089}},
       -1},
      {"two crows: close at the first close",
       "TwoCrows",
       {{1000, 1100, 1000, 1090}, {1120, 1125, 1095, 1100}, {1110, 1112, 1080, 1090}},
       0},
      {"unique three river: small white under the second close",
       "UniqueThreeRiver",
       {long_bear, {1050, 1055, 990, 1010}, {995, 1010, 990, 1000}},
       1},
      {"unique three river: third high one tick over",
       "UniqueThreeRiver",
       {long_bear, {1050, 1055, 990, 1010}, {995, 1011, 990, 1000}},
       0},
      {"upside gap three methods: close inside the first body",
       "UpsideGapThreeMethods",
       {{1000, 1050, 995, 1040}, {1060, 1110, 1055, 1100}, {1080, 1085, 1030, 1039}},
       1},
      {"upside gap three methods: close at the first close",
       "UpsideGapThreeMethods",
       {{1000, 1050, 995, 1040}, {1060, 1110, 1055, 1100}, {1080, 1085, 1030, 1040}},
       0},
      {"upside gap two crows: third opens over the second",
       "UpsideGapTwoCrows",
       {{1000, 1100, 1000, 1090}, {1120, 1125, 1095, 1100}, {1125, 1130, 1090, 1095}},
       -1},
      {"upside gap two crows: third opens at the second's open",
       "UpsideGapTwoCrows",
       {{1000, 1100, 1000, 1090}, {1120, 1125, 1095, 1100}, {1120, 1130, 1090, 1095}},
       0},
  });
}

// ---------------------------------------------------------------- four and five candles

TEST(Candles, FourAndFiveCandlePatternsFireAndNearMiss) {
  // Same full candles as the three-candle test, reused here as the first candle of three-methods
  // and mat-hold rows.
  const K long_bear{1100, 1100, 1000, 1000};
  const K long_bull{1000, 1100, 1000, 1100};
  // Three rising white candles, each opening at the previous close: the soldiers that
  // ThreeLineStrike's fourth candle strikes through.
  const K soldier1{1000, 1055, 995, 1050}, soldier2{1050, 1105, 1045, 1100},
      soldier3{1100, 1155, 1095, 1150};
  // Four falling candles with descending opens 1100, 1080, 1060 and 1000, which set the ladder
  // that the fifth candle must break.
  const K ladder1{1100, 1105, 1040, 1050}, ladder2{1080, 1085, 1020, 1030},
      ladder3{1060, 1065, 1000, 1010}, ladder4{1000, 1020, 980, 990};
  // Worked bounds: ThreeLineStrike needs the strike to close strictly under the first open of
  // 1000. MatHold needs the final close strictly above the highest earlier high of 1130, and the
  // pullback lows must stay above half the first body, 1050, since a low of 1050 gives 0.
  // RisingThreeMethods rejects a middle high of 1101 over the first high of 1100. LadderBottom
  // needs the last open strictly above the fourth open of 1000.
  check_patterns({
      {"concealing baby swallow: last opens over the third high",
       "ConcealingBabySwallow",
       {long_bear, {1000, 1000, 900, 900}, {890, 910, 860, 870}, {920, 925, 850, 855}},
       1},
      {"concealing baby swallow: last opens at the third high",
       "ConcealingBabySwallow",
       {long_bear, {1000, 1000, 900, 900}, {890, 910, 860, 870}, {910, 925, 850, 855}},
       0},
      {"three line strike: bearish strike under the first open",
       "ThreeLineStrike",
       {soldier1, soldier2, soldier3, {1160, 1165, 990, 999}},
       1},
      {"three line strike: strike closes at the first open",
       "ThreeLineStrike",
       {soldier1, soldier2, soldier3, {1160, 1165, 990, 1000}},
       0},
      {"three line strike: bullish strike over three crows",
       "ThreeLineStrike",
       {{1050, 1055, 995, 1000},
        {1000, 1005, 945, 950},
        {950, 955, 895, 900},
        {890, 1060, 885, 1051}},
       -1},
      {"breakaway: close back inside the gap",
       "Breakaway",
       {{1100, 1100, 1040, 1050},
        {1040, 1045, 990, 1000},
        {1000, 1040, 980, 990},
        {990, 1035, 970, 975},
        {980, 1050, 975, 1049}},
       1},
      {"breakaway: close at the first close",
       "Breakaway",
       {{1100, 1100, 1040, 1050},
        {1040, 1045, 990, 1000},
        {1000, 1040, 980, 990},
        {990, 1035, 970, 975},
        {980, 1050, 975, 1050}},
       0},
      {"falling three methods: close under the first close",
       "FallingThreeMethods",
       {long_bear,
        {1020, 1050, 1010, 1040},
        {1040, 1060, 1030, 1050},
        {1050, 1080, 1040, 1070},
        {1060, 1070, 990, 999}},
       -1},
      {"falling three methods: close at the first close",
       "FallingThreeMethods",
       {long_bear,
        {1020, 1050, 1010, 1040},
        {1040, 1060, 1030, 1050},
        {1050, 1080, 1040, 1070},
        {1060, 1070, 990, 1000}},
       0},
      {"rising three methods: middle candles inside the first range",
       "RisingThreeMethods",
       {long_bull,
        {1080, 1090, 1050, 1060},
        {1060, 1070, 1040, 1050},
        {1050, 1060, 1030, 1040},
        {1040, 1110, 1035, 1101}},
       1},
      {"rising three methods: a middle high one tick over the first",
       "RisingThreeMethods",
       {long_bull,
        {1080, 1101, 1050, 1060},
        {1060, 1070, 1040, 1050},
        {1050, 1060, 1030, 1040},
        {1040, 1110, 1035, 1101}},
       0},
      {"ladder bottom: last opens over the fourth open",
       "LadderBottom",
       {ladder1, ladder2, ladder3, ladder4, {1001, 1050, 1000, 1040}},
       1},
      {"ladder bottom: last opens at the fourth open",
       "LadderBottom",
       {ladder1, ladder2, ladder3, ladder4, {1000, 1050, 1000, 1040}},
       0},
      {"mat hold: close over every earlier high",
       "MatHold",
       {long_bull,
        {1120, 1130, 1105, 1110},
        {1110, 1120, 1070, 1090},
        {1090, 1100, 1060, 1070},
        {1070, 1140, 1065, 1131}},
       1},
      {"mat hold: close at the highest earlier high",
       "MatHold",
       {long_bull,
        {1120, 1130, 1105, 1110},
        {1110, 1120, 1070, 1090},
        {1090, 1100, 1060, 1070},
        {1070, 1140, 1065, 1130}},
       0},
      {"mat hold: the pullback reaches half the first body",
       "MatHold",
       {long_bull,
        {1120, 1130, 1105, 1110},
        {1110, 1120, 1070, 1090},
        {1090, 1100, 1050, 1070},
        {1070, 1140, 1065, 1131}},
       0},
  });
}

// An invalid candle between the two of a pattern never enters the history: the next valid
// candle is compared with the last valid one, and nothing is answered for the invalid step.
TEST(Candles, InvalidCandleNeverEntersTheHistory) {
  // The middle candle has high 1010 below low 1020, which the recogniser rejects.
  const std::vector<K> ks = {{1050, 1060, 1020, 1030},
                             {1030, 1010, 1020, 1051},  // high below low
                             {1030, 1060, 1020, 1051}};
  // Without the middle candle, the third compares with the first: body 1030..1051 (21) strictly
  // engulfs 1030..1050 (20), so the answer is 1.
  const auto out = run("Engulfing", ks);
  ASSERT_EQ(out.size(), 3u);
  // Empty during warm-up, since Engulfing needs two valid candles.
  EXPECT_FALSE(out[0].has_value());
  // The rejected candle gets no answer at all, not a 0 code.
  EXPECT_FALSE(out[1].has_value());
  // The third step answers because the rejected candle did not use up a history slot; had it
  // entered, the third candle would be compared with a broken one.
  ASSERT_TRUE(out[2].has_value());
  EXPECT_EQ(*out[2], 1);
}

// ---------------------------------------------------------------- range-average lines

std::vector<K> five_ranges_of_100() { return std::vector<K>(5, K{1050, 1100, 1000, 1050}); }

// Five candles of range 100 set the mean range, then the candle under test comes sixth.
// check_patterns therefore also requires the range-average lines to stay silent for the first five
// steps.
std::vector<K> after_five(K k) {
  auto v = five_ranges_of_100();
  v.push_back(k);
  return v;
}

// The mean of the earlier ranges is 100 and both comparisons are strict: LongLine fires at range
// 101 but not at 100, and ShortLine fires at 99 but not at 100. A flat candle has range 0, under
// the mean, and its zero body is coded -1, as for a bearish candle.
TEST(Candles, RangeAverageLines) {
  check_patterns({
      {"long line: range over the mean, body at half", "LongLine",
       after_five({1000, 1101, 1000, 1060}), 1},
      {"long line: range equal to the mean", "LongLine", after_five({1000, 1100, 1000, 1060}), 0},
      {"short line: range under the mean, bearish", "ShortLine",
       after_five({1090, 1099, 1000, 1040}), -1},
      {"short line: range equal to the mean", "ShortLine", after_five({1090, 1100, 1000, 1040}), 0},
      {"short line: a flat candle counts as negative", "ShortLine", after_five(flat(1050)), -1},
  });
}

// ----------------------------------------------------------------------- window shapes

TEST(Candles, WindowShapes) {
  // These cases list closes only; each close becomes a flat candle, since the window shapes read
  // nothing else.
  struct Case {
    const char* id;
    const char* name;
    std::vector<double> closes;
    double want;
  };
  // With period 8, the rows accept the extreme at positions 2 to 5 and reject it at 1 and at 6.
  // The last close must be strictly past the first close. Only the first occurrence of a repeated
  // extreme counts: {5, 9, 8, 9, ...} has its first 9 at position 1, so it misses even though
  // another 9 sits at position 3.
  const Case cases[] = {
      {"top in the middle, close under the first", "DumplingTop", {5, 6, 8, 9, 8, 7, 6, 4}, -1},
      {"close equal to the first close", "DumplingTop", {5, 6, 8, 9, 8, 7, 6, 5}, 0},
      {"top too early (position 1 < q = 2)", "DumplingTop", {5, 9, 8, 7, 6, 6, 6, 4}, 0},
      {"top too late (position 6 = n - q)", "DumplingTop", {5, 6, 6, 6, 7, 8, 9, 4}, 0},
      {"first occurrence of a repeated top decides", "DumplingTop", {5, 9, 8, 9, 8, 7, 6, 4}, 0},
      {"bottom in the middle, close over the first", "FryPanBottom", {5, 4, 2, 1, 2, 3, 4, 6}, 1},
      {"close equal to the first close", "FryPanBottom", {5, 4, 2, 1, 2, 3, 4, 5}, 0},
  };
  for (const auto& c : cases) {
    std::vector<K> ks;
    for (double p : c.closes) ks.push_back(flat(p));
    // Period 8, so the window holds eight closes and the first answer comes on the eighth candle.
    const auto out = run(c.name, ks, {8});
    ASSERT_EQ(out.size(), 8u);
    // Seven silent steps confirm the window must be full before any answer.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_FALSE(out[i].has_value()) << c.id;
    ASSERT_TRUE(out[7].has_value()) << c.id;
    EXPECT_EQ(*out[7], c.want) << c.id;
  }
}

// Each rejected period must produce this exact text from display(): the indicator name, then
// "invalid period", then the rule. 1e-300 is positive but gets the same "needs period >= 5"
// message as 4. The too-large period gets its own message, and both shapes share it.
TEST(Candles, ConstructionErrors) {
  struct Case {
    const char* name;
    double period;
    const char* message;
  };
  const Case cases[] = {
      {"DumplingTop", 4,
       "invalid parameters for indicator DumplingTop: invalid period: dumpling top needs period "
       ">= 5"},
      {"DumplingTop", 1e-300,
       "invalid parameters for indicator DumplingTop: invalid period: dumpling top needs period "
       ">= 5"},
      {"DumplingTop", 16777217,
       "invalid parameters for indicator DumplingTop: invalid period: period exceeds the maximum "
       "supported window length (see MAX_PERIOD)"},
      {"FryPanBottom", 4,
       "invalid parameters for indicator FryPanBottom: invalid period: frying pan bottom needs "
       "period >= 5"},
      {"FryPanBottom", 16777217,
       "invalid parameters for indicator FryPanBottom: invalid period: period exceeds the "
       "maximum supported window length (see MAX_PERIOD)"},
  };
  for (const auto& c : cases) {
    // The period is passed as a one-element parameter array, the same single parameter
    // WindowShapes passes as {8}.
    const double p[] = {c.period};
    auto r = Registry::instance().build(c.name, p);
    // A rejected period must not yield an indicator; the message check below relies on the error
    // side being set.
    ASSERT_FALSE(r.has_value()) << c.name << " " << c.period;
    EXPECT_EQ(r.error().display(), c.message);
  }
  // Period 5 must build for both shapes. Together with the rejection of 4, this pins 5 as the
  // smallest accepted period.
  for (const char* name : {"DumplingTop", "FryPanBottom"}) {
    const double p[] = {5};
    EXPECT_TRUE(Registry::instance().build(name, p).has_value()) << name;
  }
}

}  // namespace
}  // namespace ostrel
