// Volume and money-flow members and the trailing stops: hand-checked candle sequences (each row
// says what it shows), the stops' direction state machines driven through their flips, the
// registration facts against the catalogue, and every construction error text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel-core/numeric/wilder_incremental.h"
#include "ostrel-core/registry.h"

namespace ostrel {
namespace {

constexpr std::optional<double> kNone = std::nullopt;

// Arguments come in price order but the Candle aggregate takes the timestamp first, so they are
// reordered here. Volume defaults to 1 and the timestamp to 0, so most rows give only prices.
Candle bar(double o, double h, double l, double c, double v = 1, std::int64_t ts = 0) {
  return {ts, o, h, l, c, v};
}
// All four prices equal the close, so the candle has zero range. Any true range then comes only
// from the gap to the previous close, which is how the rows below reach their no-range branches.
Candle flat(double c, double v = 1, std::int64_t ts = 0) { return bar(c, c, c, c, v, ts); }

// One expected step: no value, or the main value followed by the extras that are checked.
using Row = std::optional<std::vector<double>>;
// An empty Row means the evaluator must return no value on that step, and its extras are then not
// looked at.
Row none() { return std::nullopt; }
// The first element is checked against the returned value and the rest against extras() in order.
Row is(std::vector<double> v) { return v; }

// candles and want must have the same length, which run_cases asserts. params go unchanged to
// Registry::build, and what only labels failures.
struct Case {
  const char* what;
  const char* name;
  std::vector<double> params;
  std::vector<Candle> candles;
  std::vector<Row> want;
};

// Each case builds a fresh evaluator, so no state leaks between cases even when they share a name.
// Candles are fed one per update call, and every step must match the expected Row in presence and
// in each listed output.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Failures inside the loop then name both the indicator and the row's description.
    SCOPED_TRACE(std::string(c.name) + ": " + c.what);
    auto r = Registry::instance().build(c.name, c.params);
    // A case whose parameters are refused stops the whole test here and prints the registry's
    // error text.
    ASSERT_TRUE(r.has_value()) << r.error().display();
    Evaluator& ev = **r;
    ASSERT_EQ(c.candles.size(), c.want.size());
    for (std::size_t i = 0; i < c.candles.size(); ++i) {
      // Each step gets a fresh StepContext with only the candle pointer set. The evaluators
      // exercised here must therefore work from the candle alone.
      StepContext ctx;
      ctx.candle = &c.candles[i];
      const std::optional<double> got = ev.update(ctx);
      const Row& want = c.want[i];
      // If the value is absent, the step is done. Extras are never compared on a step without a
      // value.
      ASSERT_EQ(got.has_value(), want.has_value()) << "step " << i;
      if (!got) continue;
      const auto extras = ev.extras();
      // A Row may list fewer outputs than the evaluator produces, and the surplus extras go
      // unchecked. It may not list more.
      ASSERT_GE(extras.size() + 1, want->size()) << "step " << i;
      for (std::size_t k = 0; k < want->size(); ++k) {
        // Output 0 is the returned value and output k is extras[k - 1].
        const double g = k == 0 ? *got : extras[k - 1];
        // The tolerance is relative with a floor. For an expected 1000 it allows about 1.001e-6,
        // and for an expected 0 it allows 1e-9.
        EXPECT_NEAR(g, (*want)[k], 1e-9 * (1 + std::fabs((*want)[k])))
            << "step " << i << " output " << k;
      }
    }
  }
}

// ------------------------------------------------------------------ volume and money flow

TEST(Volume, HandCheckedSequences) {
  // The close location value is ((11 - 8) - (12 - 11)) / (12 - 8) = 0.5, so with volume 100 this
  // candle adds 50 to Adl and IntradayIntensity. Its body over range, (11 - 10) / 4, gives
  // BalanceOfPower 0.25.
  const Candle up = bar(10, 12, 8, 11, 100);  // clv 0.5
  // Worked rows: Nvi starts at 1000, gains 10% on the volume drop to 50, and halves when the close
  // falls 12 to 6 on volume 40. Vwap weights typical prices 11 (volume 2) and 14 (volume 1) into
  // (22 + 14) / 3 = 12. With a 60 minute offset, timestamps -1 and 0 share a session, so the
  // zero-volume candle leaves 11 and the third gives (22 + 20) / 3 = 14. Mfi's mixed window holds
  // a positive flow of 12 and a negative flow of 11.
  run_cases({
      {"0 on the first candle, unchanged close keeps the line",
       "Obv",
       {},
       {flat(10, 100), flat(11, 200), flat(11, 300), flat(9, 50)},
       {is({0}), is({200}), is({200}), is({150})}},
      {"a candle without range adds nothing",
       "Adl",
       {},
       {up, flat(10, 500), bar(10, 12, 8, 8, 10)},
       {is({50}), is({50}), is({40})}},
      {"first candle only stores; true low/high against the previous close",
       "Wad",
       {},
       {flat(10), bar(10, 12, 9, 11), bar(11, 13, 8, 9), flat(9)},
       {none(), is({2}), is({-2}), is({-2})}},
      {"a zero previous close adds nothing",
       "VolumePriceTrend",
       {},
       {flat(10, 100), flat(11, 100), flat(0, 50), flat(5, 10)},
       {is({0}), is({10}), is({-40}), is({-40})}},
      {"moves only on falling volume",
       "Nvi",
       {},
       {flat(10, 100), flat(11, 50), flat(12, 80), flat(6, 40)},
       {is({1000}), is({1100}), is({1100}), is({550})}},
      {"moves only on rising volume",
       "Pvi",
       {},
       {flat(10, 100), flat(11, 50), flat(12, 80), flat(6, 40)},
       {is({1000}), is({1000}), is({1000 + 1000.0 / 11}), is({1000 + 1000.0 / 11})}},
      {"direction starts at 0 and holds inside the tick",
       "TradeVolumeIndex",
       {0.5},
       {flat(10), flat(10.2, 5), flat(11, 3), flat(10.9, 4), flat(10, 2)},
       {none(), is({0}), is({3}), is({7}), is({5})}},
      {"0 on a candle without range", "BalanceOfPower", {}, {up, flat(10)}, {is({0.25}), is({0})}},
      {"0 on a candle without range", "IntradayIntensity", {}, {up, flat(10)}, {is({50}), is({0})}},
      {"no value on zero volume, answers again afterwards",
       "MarketFacilitationIndex",
       {},
       {bar(10, 12, 8, 11, 2), bar(10, 12, 8, 11, 0), bar(10, 12, 8, 11, 2)},
       {is({2}), none(), is({2})}},
      {"nothing until volume has traded",
       "Vwap",
       {},
       {flat(50, 0), bar(12, 12, 9, 12, 2), bar(15, 15, 12, 15, 1)},
       {none(), is({11}), is({12})}},
      {"same as Vwap",
       "AnchoredVwap",
       {},
       {flat(50, 0), bar(12, 12, 9, 12, 2), bar(15, 15, 12, 15, 1)},
       {none(), is({11}), is({12})}},
      {"1 ms before 1970 is another day; zero volume answers the typical price",
       "SessionVwap",
       {0},
       {bar(12, 12, 9, 12, 2, -1), bar(15, 15, 12, 15, 0, 0), flat(20, 1, 1000)},
       {is({11}), is({14}), is({20})}},
      {"a +60 min offset puts both sides of midnight UTC on one day",
       "SessionVwap",
       {60},
       {bar(12, 12, 9, 12, 2, -1), bar(15, 15, 12, 15, 0, 0), flat(20, 1, 1000)},
       {is({11}), is({11}), is({14})}},
      {"nothing while the window traded no volume",
       "RollingVwap",
       {2},
       {bar(12, 12, 9, 12, 2), bar(15, 15, 12, 15, 1), flat(20, 0), flat(20, 0)},
       {none(), is({12}), is({14}), none()}},
      {"0 when the window traded no volume",
       "ChaikinMoneyFlow",
       {2},
       {up, flat(10, 100), bar(10, 12, 8, 8, 0), bar(10, 12, 8, 8, 0)},
       {none(), is({0.25}), is({0}), is({0})}},
      {"fast EMA minus slow EMA of the A/D line",
       "ChaikinOscillator",
       {1, 2},
       {up, flat(10, 500), bar(10, 12, 8, 8, 10)},
       {none(), is({0}), is({40 - (2.0 / 3 * 40 + 50.0 / 3)})}},
      {"up moves only, then a mixed window",
       "Mfi",
       {2},
       {flat(10), flat(11), flat(12), flat(11)},
       {none(), none(), is({100}), is({100 - 100 / (1 + 12.0 / 11)})}},
      {"a flat series answers 50",
       "Mfi",
       {2},
       {flat(10), flat(10), flat(10)},
       {none(), none(), is({50})}},
      {"true range against the previous close; incremental Wilder averages",
       "TwiggsMoneyFlow",
       {2},
       {flat(10), flat(12, 1), flat(11, 3), flat(11, 2)},
       {none(), none(), is({-0.5}), is({-0.25})}},
      {"first candle only stores",
       "ForceIndex",
       {1},
       {flat(10), flat(11, 5), flat(9, 2)},
       {none(), is({5}), is({-4})}},
      {"midpoint moves times range per volume; 0 on zero volume",
       "EaseOfMovement",
       {1},
       {bar(10, 12, 8, 10), bar(12, 14, 10, 12, 1e8), bar(12, 14, 10, 12, 0)},
       {none(), is({8}), is({0})}},
      {"window sum of volume times close change",
       "Tsv",
       {2},
       {flat(10), flat(11, 2), flat(13, 1), flat(12, 3)},
       {none(), none(), is({4}), is({-1})}},
      {"0 when the slow average is 0",
       "VolumeOscillator",
       {1, 2},
       {flat(1, 10), flat(1, 20), flat(1, 0), flat(1, 0)},
       {none(), is({500.0 / 15}), is({-100}), is({0})}},
      {"signed volume over volume; 0 without volume",
       "Vzo",
       {1},
       {flat(10), flat(11, 4), flat(9, 2), flat(9, 0)},
       {none(), is({100}), is({-100}), is({0})}},
      {"relative strength of volume changes",
       "VolumeRsi",
       {2},
       {flat(1, 10), flat(1, 20), flat(1, 15), flat(1, 15)},
       {none(), none(), is({200.0 / 3}), is({200.0 / 3})}},
      {"0 after a zero previous close",
       "DemandIndex",
       {1},
       {flat(10), bar(11, 12, 10, 11, 2), flat(0), flat(5)},
       {none(), is({0.1 * 2 * 1.2}), is({-1}), is({0})}},
      {"relative volume minus relative range",
       "BetterVolume",
       {2},
       {bar(10, 12, 8, 11, 10), bar(10, 11, 9, 10, 30), flat(5, 0), flat(5, 0)},
       {none(), is({1.5 - 2.0 / 3}), is({0 - 0 / 1.0}), is({0})}},
      {"body with volume over its average",
       "CandleVolume",
       {2},
       {bar(10, 12, 8, 11, 10), bar(11, 13, 9, 10, 30), flat(5, 0), flat(5, 0)},
       {none(), is({-1, -1, 1.5}), is({0, 0, 0}), is({0, 0, 0})}},
      {"height with volume over its average",
       "Equivolume",
       {2},
       {bar(10, 12, 8, 11, 10), bar(11, 13, 9, 10, 30)},
       {none(), is({4, 4, 1.5})}},
  });
}

// The first value appears only on candle 14, once the 13-value mean of the line is full. From then
// on, a line k - 1 against a mean k - 7 stays at 6.
TEST(Volume, AdOscillatorFirstValueOnFourteenthCandle) {
  // Closes rise by 1: the Williams line is k - 1 on candle k, its 13-value mean trails by 6.
  std::vector<Candle> candles;
  std::vector<Row> want;
  // candles and want are built in step so each candle has its expected Row at the same index.
  for (int k = 1; k <= 16; ++k) {
    candles.push_back(flat(10 + k));
    want.push_back(k < 14 ? none() : is({6}));
  }
  run_cases({{"rising closes", "AdOscillator", {}, candles, want}});
}

TEST(Volume, KlingerTrendAndCumulativeMeasure) {
  // x = H + L + C: 30, 33, 36, 33. The first change has no previous measure (base = previous
  // x); an unchanged trend extends the measure; a reversal restarts it from the previous x.
  const double vf2 = 1 * 2 * std::fabs(2 * (33.0 / 63 - 1)) * 100;
  // The unchanged up trend extends the cumulative measure from 63 to 99 by adding x = 36, and the
  // reversal on the fourth candle restarts it as 36 + 33 = 69.
  const double vf3 = 1 * 3 * std::fabs(2 * (36.0 / 99 - 1)) * 100;
  const double vf4 = -1 * 4 * std::fabs(2 * (33.0 / 69 - 1)) * 100;
  // The slow average with length 2 is seeded with the mean of its first two inputs, vf2 and vf3.
  // That is why the first value appears on the third candle.
  const double slow3 = (vf2 + vf3) / 2;
  // One EMA step with alpha 2 / (2 + 1). The fast length 1 makes the fast line equal vf itself, so
  // each expected value is vf minus the slow line.
  const double slow4 = std::fma(2.0 / 3, vf4, (1 - 2.0 / 3) * slow3);
  run_cases({{"trend up, up, down",
              "Kvo",
              {1, 2},
              {flat(10, 1), flat(11, 2), flat(12, 3), flat(11, 4)},
              {none(), none(), is({vf3 - slow3}), is({vf4 - slow4})}}});
}

TEST(Volume, IncrementalWilderSeedsWithTheMeanThenStepsByTheDifference) {
  numeric::WilderIncremental w(2);
  // push returns true when the value is accepted, even before the average is ready.
  EXPECT_TRUE(w.push(1));
  EXPECT_FALSE(w.ready());
  EXPECT_TRUE(w.push(-3));
  // The seed is the mean of the first two inputs, (1 + -3) / 2.
  EXPECT_EQ(w.value(), -1);
  EXPECT_TRUE(w.push(0));
  // Later inputs move the average by (x - avg) / n: -1 + (0 - -1) / 2 = -0.5.
  EXPECT_EQ(w.value(), -0.5);
  EXPECT_FALSE(w.push(std::nan("")));
  // The first push moves the average to about 5e307. Then -1.7e308 minus it exceeds the double
  // range, so the second push is refused. If the first push had been refused, && would skip the
  // second.
  EXPECT_FALSE(w.push(1e308) && w.push(-1.7e308));  // x - avg overflows: refused
  // A refused push leaves the stored average finite.
  EXPECT_TRUE(std::isfinite(w.value()));
}

// ------------------------------------------------------------------ trailing stops

// (open, high, low, close) chosen so that an ATR of period 1 is the true range 2, 2, 3.5, 2,
// 2.1, 3 and the closes rise, fall through the stops and recover.
std::vector<Candle> swing() {
  // With an ATR of period 1, the third candle's range is max(9 - 7, |9 - 10.5|, |7 - 10.5|) = 3.5,
  // where the gap to the previous close dominates.
  return {bar(10, 11, 9, 10), bar(10, 11, 9, 10.5), bar(8, 9, 7, 8),
          bar(8, 8, 6, 7.9),  bar(9, 10, 9, 9.5),   bar(12, 12.5, 11.5, 12.5)};
}

TEST(TrailingStops, ParabolicStopAndReverse) {
  const std::vector<Candle> c = {bar(10, 11, 9, 10.5), bar(11, 12, 10, 11.5), bar(9, 9.5, 8, 8.5),
                                 bar(8.5, 9, 7, 7.5), bar(12, 13, 11, 12.5)};
  // After reversing short at the extreme high 12, the stop moves by the start factor 0.02 toward
  // the new extreme low 8, giving 11.92. The next high of 13 crosses it and the stop resets to the
  // lowest low 7.
  const double sar4 = 12 + 0.02 * (8 - 12);
  // In the SarExt rows, the first parameter is the start value and the second the reverse offset.
  // The offset 0.1 lifts the new short stop from the extreme 12 to 12 × 1.1 = 13.2. A start of -20
  // begins short at 20 and steps toward the low 9: 20 + 0.02 × (9 - 20) = 19.78, reported with a
  // negative sign.
  run_cases({
      {"long from the first low, reverse to the extreme high, reverse back to the lowest low",
       "Psar",
       {0.02, 0.02, 0.2},
       c,
       {none(), is({9}), is({12}), is({sar4}), is({7})}},
      {"same path with the direction in the sign",
       "SarExt",
       {0, 0, 0.02, 0.02, 0.2, 0.02, 0.02, 0.2},
       c,
       {none(), is({9}), is({-12}), is({-sar4}), is({7})}},
      {"a negative start value begins short at its magnitude",
       "SarExt",
       {-20, 0, 0.02, 0.02, 0.2, 0.02, 0.02, 0.2},
       {c[0], c[1]},
       {none(), is({-(20 + 0.02 * (9 - 20))})}},
      {"the reverse offset moves the new stop away from the extreme",
       "SarExt",
       {0, 0.1, 0.02, 0.02, 0.2, 0.02, 0.02, 0.2},
       {c[0], c[1], c[2]},
       {none(), is({9}), is({-13.2})}},
  });
}

TEST(TrailingStops, AtrStopsThroughTheirFlips) {
  const auto c = swing();
  // AtrTrailingStop trace: closes minus ATR give 8 and 8.5. The close 8 breaks 8.5, so the stop
  // jumps above to 8 + 3.5 = 11.5 and then ratchets down to 7.9 + 2 = 9.9. The close 9.5 plus 2.1
  // would be 11.6, so 9.9 holds. The close 12.5 flips long at 12.5 - 3 = 9.5.
  run_cases({
      {"trails up, jumps above on a break, ratchets down, flips back",
       "AtrTrailingStop",
       {1, 1},
       c,
       {is({8}), is({8.5}), is({11.5}), is({9.9}), is({9.9}), is({9.5})}},
      {"ratchets by half an ATR, flips short then long",
       "AtrRatchet",
       {1, 1, 0.5},
       {c[0], c[1], c[2], c[3], c[4]},
       {is({8, 8, 1}), is({9, 9, 1}), is({11.5, 11.5, -1}), is({10.5, 10.5, -1}),
        is({7.4, 7.4, 1})}},
      {"extreme close minus ATR, flip on a close below, flip back above",
       "VoltyStop",
       {1, 1},
       c,
       {is({8}), is({8.5}), is({7}), is({9.9}), is({10}), is({9.5})}},
      {"frozen after the exit until the close clears stop + ATR",
       "YoyoExit",
       {1, 1},
       c,
       {is({8}), is({8.5}), is({8.5}), is({8.5}), is({8.5}), is({9.5})}},
      {"a close equal to the lower band keeps +1; below flips; above the upper flips back",
       "SuperTrend",
       {1, 1},
       {c[0], c[1], c[2], c[3], c[4]},
       {is({8, 8, 1}), is({8, 8, 1}), is({8, 8, 1}), is({9, 9, -1}), is({7.4, 7.4, 1})}},
      {"highest high minus, lowest low plus the ATR multiple",
       "ChandelierExit",
       {2, 1},
       {c[0], c[1], c[2]},
       {none(), is({9, 9, 11}), is({8.25, 8.25, 9.75})}},
      {"lowest first low stop and highest first high stop of the last q",
       "ChandeKrollStop",
       {1, 1, 2},
       {c[0], c[1], c[2]},
       {none(), is({11, 11, 9}), is({10.5, 10.5, 9})}},
  });
}

TEST(TrailingStops, DeviationPenetrationAndChannelStops) {
  const auto c = swing();
  const double dev3 = 3 + std::sqrt(2.0), dev4 = 3.5 + std::sqrt(0.5), dev5 = 5 + std::sqrt(8.0),
               dev6 = 9 + std::sqrt(8.0);
  // Nrtr trace at 10%: 100 gives 90 and 110 gives 99. The close 98 falls below 99, so the stop
  // flips short to 98 × 1.1 = 107.8 and follows the lower close to 99. The close 101 clears it and
  // flips long at 90.9. TimeBasedStop reports 1/4, 2/4, 3/4, 4/4 and then stays at 1.
  run_cases({
      {"long from the high minus the deviation, ratchets, flips short on a break and back",
       "KaseDevStop",
       {2, 1},
       {c[0], c[1], c[2], c[3], bar(4, 4, 1, 1), bar(9, 12, 9, 12)},
       {none(), none(), is({9 - dev3, 9 - dev3, 1}), is({9 - dev4, 9 - dev4, 1}),
        is({1 + dev5, 1 + dev5, -1}), is({12 - dev6, 12 - dev6, 1})}},
      {"average of the positive penetrations only; flips both ways",
       "ElderSafeZone",
       {2, 1},
       {bar(10, 11, 9, 10), bar(10, 12, 8, 11), bar(11, 13, 10, 12), bar(12, 12, 7, 7.5),
        bar(7.5, 14, 7.5, 14)},
       {none(), none(), is({9, 9, 1}), is({13, 13, -1}), is({4.5, 4.5, 1})}},
      {"first full SMAs only stored; previous SMAs decide",
       "HiLoActivator",
       {2},
       {bar(10, 11, 9, 10), bar(11, 12, 10, 11), bar(12, 13, 11, 12), bar(10, 12, 9, 10),
        bar(11, 12, 10, 11), bar(13, 14, 12, 13.5)},
       {none(), none(), is({9.5}), is({12.5}), is({12.5}), is({9.5})}},
      {"starts long when the MA is at or below the close; flips at the level",
       "ModifiedMaStop",
       {2},
       {flat(10), flat(12), flat(11), flat(8), flat(13)},
       {none(), is({11, 11, 1}), is({11, 11, 1}), is({9.5, 9.5, -1}), is({11.25, 11.25, 1})}},
      {"a fixed fraction behind the extreme close",
       "Nrtr",
       {10},
       {flat(100), flat(110), flat(98), flat(90), flat(101)},
       {is({90, 90, 1}), is({99, 99, 1}), is({107.8, 107.8, -1}), is({99, 99, -1}),
        is({90.9, 90.9, 1})}},
      {"lowest low and highest high including the current candle",
       "DonchianStop",
       {2},
       {bar(10, 11, 9, 10), bar(11, 12, 10, 11), bar(9, 10, 7, 8)},
       {none(), is({9, 9, 12}), is({7, 7, 12})}},
      {"k / n capped at 1",
       "TimeBasedStop",
       {4},
       {c[0], c[1], c[2], c[3], c[4]},
       {is({0.25}), is({0.5}), is({0.75}), is({1}), is({1})}},
  });
}

TEST(TrailingStops, PriceDistanceStopsOnTheClose) {
  // PercentageTrailingStop trace: the long stop follows 95 × 0.9 = 85.5 and 120 × 0.9 = 108. The
  // close 105 is below 108, so it flips short to 105 × 1.1 = 115.5. The close 130 is above that,
  // so it flips long again to 130 × 0.9 = 117.
  run_cases({
      {"starts short below the first close, so the second close turns long",
       "PercentageTrailingStop",
       {10},
       {flat(100), flat(95), flat(120), flat(105), flat(130)},
       {is({90}), is({85.5}), is({108}), is({115.5}), is({117})}},
      {"a second close at the first stop stays short",
       "PercentageTrailingStop",
       {10},
       {flat(100), flat(90)},
       {is({90}), is({90})}},
      {"whole steps below when long, above when short",
       "StepTrailingStop",
       {5},
       {flat(100), flat(103), flat(112), flat(104), flat(101)},
       {is({95}), is({95}), is({105}), is({110}), is({110})}},
      {"the anchor moves in whole bricks; a reversal re-anchors at the close",
       "RenkoTrailingStop",
       {2},
       {flat(100), flat(101), flat(103), flat(107.5), flat(104), flat(99)},
       {is({102}), is({102}), is({101}), is({105}), is({106}), is({102})}},
  });
}

// ------------------------------------------------------------------ registration and errors

TEST(VolumeAndStops, EveryNameOfBothFamiliesIsRegistered) {
  // Counts the catalogue rows of the two families, so a name added to or dropped from either
  // family changes the total checked below.
  std::size_t rows = 0;
  for (const NameInfo& row : kNameTable) {
    // Rows of other families are skipped; only volume and trailing-stop rows count.
    if (row.family != Family::volume && row.family != Family::trailing_stops) continue;
    ++rows;
    // Each counted name must also be buildable through the registry. The streamed name identifies
    // the one that is missing.
    EXPECT_TRUE(Registry::instance().available(row.name)) << row.name;
  }
  // This total has to change whenever the catalogue gains or loses a name in either family.
  EXPECT_EQ(rows, 49u);
}

TEST(VolumeAndStops, ConstructionErrors) {
  // A tiny positive length such as 1e-300 gets this zero message too, as the cases with 1e-300
  // show.
  const std::string zero = "period must be greater than zero";
  const std::string max =
      "invalid period: period exceeds the maximum supported window length (see MAX_PERIOD)";
  const std::string mult = "multiplier must be greater than zero";
  struct E {
    const char* name;
    std::vector<double> params;
    std::string message;
  };
  // Where a case breaks several rules at once, the expected text fixes which check runs first.
  // Reordering the validation in any evaluator will show up here.
  const std::vector<E> cases = {
      {"Mfi", {16777217}, max},
      {"RollingVwap", {1e-300}, zero},
      {"ChaikinOscillator", {10, 3}, "invalid period: Chaikin Oscillator needs fast < slow"},
      {"ChaikinOscillator", {3, 3}, "invalid period: Chaikin Oscillator needs fast < slow"},
      {"Kvo", {55, 34}, "invalid period: KVO needs fast < slow"},
      {"VolumeOscillator", {10, 5}, "invalid period: VolumeOscillator needs fast < slow"},
      // Zero first, then fast < slow, then the maximum of each length.
      {"Kvo", {16777217, 1e-300}, zero},
      {"VolumeOscillator",
       {16777218, 16777217},
       "invalid period: VolumeOscillator needs fast < slow"},
      {"ChaikinOscillator", {3, 16777217}, max},
      {"TradeVolumeIndex",
       {-0.5},
       "invalid parameter: trade volume index min_tick must be finite and non-negative"},
      {"Psar", {0, 0.02, 0.2}, mult},
      {"Psar", {0.03, 0.02, 0.02}, "invalid period: af_start must be <= af_max"},
      {"SarExt", {0, 0, 0.02, 0, 0.2, 0.02, 0.02, 0.2}, mult},
      {"SarExt",
       {0, 0, 0.3, 0.02, 0.2, 0.02, 0.02, 0.2},
       "invalid period: acceleration init must be <= max"},
      // The long triple is checked whole before the short one.
      {"SarExt",
       {0, 0, 0.3, 0.02, 0.2, 0.02, -1, 0.2},
       "invalid period: acceleration init must be <= max"},
      {"SarExt",
       {0, 0, 0.02, 0.02, 0.2, 0.3, 0.02, 0.2},
       "invalid period: acceleration init must be <= max"},
      {"SarExt", {0, 0, -5, 0.02, 0.2, 0.02, 0.02, 0}, mult},
      // Multipliers before lengths.
      {"AtrTrailingStop", {16777217, 0}, mult},
      {"AtrRatchet", {14, 3, -0.1}, mult},
      {"ChandelierExit", {16777217, 3}, max},
      {"ChandeKrollStop", {10, 1, 16777217}, max},
      {"ChandeKrollStop", {1e-300, -1, 9}, mult},
      {"SuperTrend", {1e-300, 3}, zero},
      {"VoltyStop", {10, 0}, mult},
      {"YoyoExit", {10, -2}, mult},
      {"ElderSafeZone", {16777217, 0}, mult},
      // Kase: the length-1 check, then the multiplier, then the maximum.
      {"KaseDevStop", {1, -1}, "invalid period: Kase DevStop period must be >= 2"},
      {"KaseDevStop", {16777217, -1}, mult},
      {"KaseDevStop", {16777217, 1}, max},
      {"Nrtr", {100}, "invalid parameter: NRTR percentage must be in (0, 100)"},
      {"Nrtr", {0}, "invalid parameter: NRTR percentage must be in (0, 100)"},
      {"PercentageTrailingStop", {0}, mult},
      {"StepTrailingStop", {-1}, mult},
      {"RenkoTrailingStop", {0}, mult},
      {"HiLoActivator", {16777217}, max},
      {"TimeBasedStop", {1e-300}, zero},
  };
  // Every case must be refused. Its displayed error must equal the fixed prefix, the indicator
  // name, a colon, and the rule's text.
  for (const auto& c : cases) {
    auto r = Registry::instance().build(c.name, c.params);
    ASSERT_FALSE(r.has_value()) << c.name;
    // For example, Psar with a zero start gives "invalid parameters for indicator Psar: multiplier
    // must be greater than zero".
    EXPECT_EQ(r.error().display(),
              "invalid parameters for indicator " + std::string(c.name) + ": " + c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace ostrel
