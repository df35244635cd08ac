// Trend and direction members: the directional movement family against a batch recomputation
// written from the definition (bit for bit, invalid candles mixed in), compositions checked
// against the registry's own building blocks, hand-made sequences for the state machines, the
// numeric examples that pin down behaviour, and every construction error text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ostrel-core/registry.h"
#include "tests/cpp/test_support.h"

namespace ostrel {
namespace {

using testing::build;
using testing::build_error;

using Values = std::vector<std::optional<double>>;

using testing::Trace;

Trace run(const std::string& name, const std::vector<double>& params,
          const std::vector<Candle>& cs) {
  Trace out;
  auto ev = build(name, params);
  if (!ev) return out;
  for (const Candle& c : cs) {
    StepContext ctx;
    ctx.candle = &c;
    const auto v = ev->update(ctx);
    out.values.push_back(v);
    const auto x = ev->extras();
    out.extras.emplace_back(v ? std::vector<double>(x.begin(), x.end()) : std::vector<double>{});
  }
  return out;
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

Candle bar(double h, double l, double c) { return {0, c, h, l, c, 1.0}; }
Candle bar(double o, double h, double l, double c) { return {0, o, h, l, c, 1.0}; }

// The standard walk with an invalid candle (high below low) after every 13th; the second list
// holds only the valid ones, which is what the members must see.
struct Mixed {
  std::vector<Candle> all, valid;
};
Mixed mixed_walk(std::size_t n) {
  Mixed m;
  for (const auto& s : testing::random_walk(n, 9)) {
    m.all.push_back(s.candle);
    m.valid.push_back(s.candle);
    if (m.all.size() % 13 == 0) {
      Candle bad = s.candle;
      bad.low = bad.high + 1.0;
      m.all.push_back(bad);
    }
  }
  return m;
}

// Outputs on the valid candles only: a rejected step yields nothing and is dropped.
Trace on_valid(const Trace& t, const std::vector<Candle>& all) {
  Trace out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].low > all[i].high) {
      EXPECT_FALSE(t.values[i].has_value()) << "rejected step answered @" << i;
      continue;
    }
    out.values.push_back(t.values[i]);
    out.extras.push_back(t.extras[i]);
  }
  return out;
}

// ------------------------------------------------------------------- directional movement

// Whole arrays, written from the definition: +DM, -DM and TR from the second candle, Wilder
// totals seeded by the plain sum of the first n, DI, DX, ADX as ((n - 1) ADX + DX) / n seeded by
// the mean of n DX values, ADXR as the midpoint of ADX now and n - 1 values back.
struct DmReference {
  Values pdm, mdm, pdi, mdi, dx, adx, adxr;
};
DmReference dm_reference(const std::vector<Candle>& cs, std::size_t n) {
  const std::size_t len = cs.size();
  DmReference r{Values(len), Values(len), Values(len), Values(len),
                Values(len), Values(len), Values(len)};
  const double nd = static_cast<double>(n);
  double st = -0.0, sp = -0.0, sm = -0.0, adx_sum = -0.0, adx = 0;
  std::size_t seen = 0, dxs = 0;
  std::vector<double> adxs;
  for (std::size_t i = 1; i < len; ++i) {
    const Candle &c = cs[i], &p = cs[i - 1];
    const double up = c.high - p.high, down = p.low - c.low;
    const double plus = up > down && up > 0 ? up : 0.0;
    const double minus = down > up && down > 0 ? down : 0.0;
    const double tr =
        std::max({c.high - c.low, std::fabs(c.high - p.close), std::fabs(c.low - p.close)});
    if (seen < n) {
      st = st + tr;
      sp = sp + plus;
      sm = sm + minus;
      if (++seen < n) continue;
    } else {
      st = st - st / nd + tr;
      sp = sp - sp / nd + plus;
      sm = sm - sm / nd + minus;
    }
    const double pdi = st == 0 ? 0.0 : 100.0 * sp / st;
    const double mdi = st == 0 ? 0.0 : 100.0 * sm / st;
    const double dx = pdi + mdi == 0 ? 0.0 : 100.0 * std::fabs(pdi - mdi) / (pdi + mdi);
    r.pdm[i] = sp;
    r.mdm[i] = sm;
    r.pdi[i] = pdi;
    r.mdi[i] = mdi;
    r.dx[i] = dx;
    if (dxs < n) {
      adx_sum = adx_sum + dx;
      if (++dxs < n) continue;
      adx = adx_sum / nd;
    } else {
      adx = ((nd - 1.0) * adx + dx) / nd;
    }
    r.adx[i] = adx;
    adxs.push_back(adx);
    if (adxs.size() >= n) r.adxr[i] = (adx + adxs[adxs.size() - n]) * 0.5;
  }
  return r;
}

void expect_bits(const Values& got, const Values& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].has_value(), want[i].has_value()) << what << " @" << i;
    if (got[i]) {
      ASSERT_TRUE(same_bits(*got[i], *want[i]))
          << what << " @" << i << ": " << *got[i] << " vs " << *want[i];
    }
  }
}

TEST(Trend, DirectionalFamilyMatchesBatchRecomputationBitForBit) {
  const Mixed m = mixed_walk(400);
  for (std::size_t n : {1u, 3u, 14u}) {
    const auto ref = dm_reference(m.valid, n);
    const std::vector<double> p{static_cast<double>(n)};
    const std::string id = " n=" + std::to_string(n);
    expect_bits(on_valid(run("PlusDm", p, m.all), m.all).values, ref.pdm, "PlusDm" + id);
    expect_bits(on_valid(run("MinusDm", p, m.all), m.all).values, ref.mdm, "MinusDm" + id);
    expect_bits(on_valid(run("PlusDi", p, m.all), m.all).values, ref.pdi, "PlusDi" + id);
    expect_bits(on_valid(run("MinusDi", p, m.all), m.all).values, ref.mdi, "MinusDi" + id);
    expect_bits(on_valid(run("Dx", p, m.all), m.all).values, ref.dx, "Dx" + id);
    expect_bits(on_valid(run("Adxr", p, m.all), m.all).values, ref.adxr, "Adxr" + id);
    const Trace adx = on_valid(run("Adx", p, m.all), m.all);
    Values plus, minus, line;
    for (std::size_t i = 0; i < adx.values.size(); ++i) {
      const bool has = adx.values[i].has_value();
      plus.push_back(has ? std::optional(adx.extras[i][0]) : std::nullopt);
      minus.push_back(has ? std::optional(adx.extras[i][1]) : std::nullopt);
      line.push_back(has ? std::optional(adx.extras[i][2]) : std::nullopt);
      if (has) {
        ASSERT_TRUE(same_bits(*adx.values[i], adx.extras[i][0])) << "main is +DI";
      }
    }
    Values want_plus(ref.pdi.size()), want_minus(ref.mdi.size());
    for (std::size_t i = 0; i < ref.adx.size(); ++i)
      if (ref.adx[i]) {
        want_plus[i] = ref.pdi[i];
        want_minus[i] = ref.mdi[i];
      }
    expect_bits(plus, want_plus, "Adx plus_di" + id);
    expect_bits(minus, want_minus, "Adx minus_di" + id);
    expect_bits(line, ref.adx, "Adx adx" + id);
  }
}

TEST(Trend, AdxWarmsUpOnCandleTwoN) {
  const Mixed m = mixed_walk(20);
  const Trace t = run("Adx", {3}, m.valid);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(t.values[i]) << i;
  EXPECT_TRUE(t.values[5]);
}

// A valid candle whose range overflows the double range would leave the Wilder totals (and the
// average true ranges) infinite, then NaN for good; it is refused like an invalid candle.
// Aroon keeps the position of its extremes between steps and rescans only when one expires; on
// a walk of small integer steps (many equal highs and lows, extremes expiring often) every value
// must be the scan's: the newest of equal extremes, as a share of n.
TEST(Trend, AroonMatchesAScanOfTheWindow) {
  std::vector<Candle> cs;
  double x = 50;
  std::uint64_t r = 12345;
  for (int i = 0; i < 600; ++i) {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    x += static_cast<double>(static_cast<int>(r >> 61) - 3);  // -3..4
    const double h = x + static_cast<double>((r >> 40) & 1),
                 l = x - static_cast<double>((r >> 41) & 1);
    cs.push_back(bar(h, l, x));
  }
  for (std::size_t n : {1u, 2u, 5u, 25u}) {
    const Trace t = run("Aroon", {static_cast<double>(n)}, cs);
    for (std::size_t i = 0; i < cs.size(); ++i) {
      if (i < n) {
        ASSERT_FALSE(t.values[i]) << n << " @" << i;
        continue;
      }
      std::size_t hp = 0, lp = 0;
      for (std::size_t k = 0; k <= n; ++k) {
        const Candle& c = cs[i - n + k];
        if (c.high >= cs[i - n + hp].high) hp = k;
        if (c.low <= cs[i - n + lp].low) lp = k;
      }
      const double nd = static_cast<double>(n);
      ASSERT_TRUE(t.values[i]) << n << " @" << i;
      ASSERT_EQ(t.extras[i][0], 100.0 * static_cast<double>(hp) / nd) << n << " @" << i;
      ASSERT_EQ(t.extras[i][1], 100.0 * static_cast<double>(lp) / nd) << n << " @" << i;
    }
  }
}

TEST(Trend, CandleWithAnOverflowingRangeIsRefused) {
  const Mixed m = mixed_walk(120);
  std::vector<Candle> with = m.valid;
  const Candle huge{0, 100.0, 1.5e308, -1.5e308, 100.0, 1.0};
  with.insert(with.begin() + 60, huge);
  for (const char* name : {"PlusDm", "MinusDi", "Dx", "Adx", "Adxr", "TtmSqueeze", "Pgo"}) {
    const std::vector<double> params =
        std::string(name) == "TtmSqueeze" ? std::vector<double>{5, 2, 1.5} : std::vector<double>{5};
    const Trace a = run(name, params, with), b = run(name, params, m.valid);
    ASSERT_FALSE(a.values[60]) << name;
    for (std::size_t i = 0; i < b.values.size(); ++i) {
      const auto& x = a.values[i < 60 ? i : i + 1];
      ASSERT_EQ(x.has_value(), b.values[i].has_value()) << name << " @" << i;
      if (x) {
        ASSERT_TRUE(same_bits(*x, *b.values[i])) << name << " @" << i;
      }
    }
  }
}

// ------------------------------------------------------------------- compositions

// ElderImpulse is the sign agreement of an EMA's step and the MACD histogram's step; the two
// building blocks are the registry's own Ema and MacdIndicator.
TEST(Trend, ElderImpulseFollowsEmaAndMacdHistogram) {
  const Mixed m = mixed_walk(300);
  // Close kind: an invalid candle with a finite close is an ordinary step, so only valid ones.
  const Trace got = run("ElderImpulse", {13, 12, 26, 9}, m.valid);
  const Trace ema = run("Ema", {13}, m.valid);
  const Trace macd = run("MacdIndicator", {12, 26, 9}, m.valid);
  std::optional<double> pe, ph;
  bool seen_first = false;
  for (std::size_t i = 0; i < m.valid.size(); ++i) {
    if (!ema.values[i] || !macd.values[i]) {
      ASSERT_FALSE(got.values[i]) << i;
      continue;
    }
    const double e = *ema.values[i], h = macd.extras[i][2];
    if (!seen_first) {
      ASSERT_FALSE(got.values[i]) << "nothing on the first step with both inputs @" << i;
      seen_first = true;
    } else {
      const double want = e > *pe && h > *ph ? 1.0 : (e < *pe && h < *ph ? -1.0 : 0.0);
      ASSERT_EQ(got.values[i], want) << i;
    }
    pe = e;
    ph = h;
  }
}

// The squeeze flag compares the registry's Bollinger bands with SMA +- k ATR; the momentum is a
// least-squares fit, checked against a plain two-pass fit of the closes less the midline.
TEST(Trend, TtmSqueezeAgreesWithItsParts) {
  const Mixed m = mixed_walk(300);
  const std::size_t n = 20;
  const Trace got = on_valid(run("TtmSqueeze", {20, 2.0, 1.5}, m.all), m.all);
  const Trace bb = run("BollingerBands", {20, 2.0}, m.valid);
  const Trace sma = run("Sma", {20}, m.valid);
  const Trace atr = run("Atr", {20}, m.valid);
  int squeezes = 0;
  for (std::size_t i = 0; i < m.valid.size(); ++i) {
    ASSERT_EQ(got.values[i].has_value(), i + 1 >= n) << i;
    if (!got.values[i]) continue;
    const double width = 1.5 * *atr.values[i];
    const double want =
        bb.extras[i][0] <= *sma.values[i] + width && bb.extras[i][2] >= *sma.values[i] - width
            ? 1.0
            : 0.0;
    ASSERT_EQ(*got.values[i], want) << i;
    squeezes += want == 1.0;
    double hh = -1e300, ll = 1e300;
    for (std::size_t j = i + 1 - n; j <= i; ++j) {
      hh = std::max(hh, m.valid[j].high);
      ll = std::min(ll, m.valid[j].low);
    }
    const double mid = (*sma.values[i] + (hh + ll) / 2) / 2;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const double x = static_cast<double>(j), y = m.valid[i + 1 - n + j].close - mid;
      sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double nd = static_cast<double>(n);
    const double b = (nd * sxy - sx * sy) / (nd * sxx - sx * sx);
    const double want_mom = (sy - b * sx) / nd + b * (nd - 1);
    ASSERT_NEAR(got.extras[i][1], want_mom, 1e-9 * (1 + std::fabs(want_mom))) << i;
  }
  EXPECT_GT(squeezes, 0);  // the walk exercises both states
}

// Random walk index against the plain O(n^2) definition.
TEST(Trend, RwiMatchesDirectDefinition) {
  const Mixed m = mixed_walk(200);
  for (std::size_t n : {2u, 5u, 14u}) {
    const Trace got = on_valid(run("Rwi", {static_cast<double>(n)}, m.all), m.all);
    const auto& cs = m.valid;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      ASSERT_EQ(got.values[i].has_value(), i + 1 >= n) << i;
      if (!got.values[i]) continue;
      double hi = 0, lo = 0;
      for (std::size_t x = 2; x <= n; ++x) {
        double s = 0;
        for (std::size_t k = i + 2 - x; k <= i; ++k)
          s += std::max({cs[k].high - cs[k].low, std::fabs(cs[k].high - cs[k - 1].close),
                         std::fabs(cs[k].low - cs[k - 1].close)});
        const double d = std::sqrt(static_cast<double>(x)) * s / static_cast<double>(x - 1);
        if (d == 0) continue;
        hi = std::max(hi, (cs[i].high - cs[i + 1 - x].low) / d);
        lo = std::max(lo, (cs[i + 1 - x].high - cs[i].low) / d);
      }
      ASSERT_NEAR(*got.values[i], hi, 1e-12 * (1 + hi)) << "n=" << n << " @" << i;
      ASSERT_NEAR(got.extras[i][1], lo, 1e-12 * (1 + lo)) << "n=" << n << " @" << i;
    }
  }
}

// ------------------------------------------------------------------- hand-checked cases

struct Case {
  const char* id;
  const char* name;
  std::vector<double> params;
  std::vector<Candle> candles;
  Values want;  // main value per candle
};

TEST(Trend, HandCheckedSequences) {
  const auto flat = [](std::size_t k, double p) { return std::vector<Candle>(k, bar(p, p, p)); };
  const std::vector<Case> cases = {
      // Highs 5, 7, 7, 6 over n = 3: the last 7 (position 2 of 0..3) counts, up = 100 * 2 / 3.
      {"aroon_tie_counts_most_recent",
       "Aroon",
       {3},
       {bar(5, 1, 3), bar(7, 2, 3), bar(7, 2, 3), bar(6, 2, 3)},
       {std::nullopt, std::nullopt, std::nullopt, 100.0 * 2 / 3}},
      {"aroon_oscillator_up_minus_down",
       "AroonOscillator",
       {2},
       {bar(9, 3, 5), bar(6, 1, 5), bar(7, 2, 5)},
       {std::nullopt, std::nullopt, -50.0}},
      {"choppiness_flat_window_is_100",
       "ChoppinessIndex",
       {3},
       flat(4, 10),
       {std::nullopt, std::nullopt, 100.0, 100.0}},
      {"tsi_rising_is_1",
       "TrendStrengthIndex",
       {4},
       {bar(1, 1, 1), bar(2, 2, 2), bar(3, 3, 3), bar(4, 4, 4), bar(5, 5, 5)},
       {std::nullopt, std::nullopt, std::nullopt, 1.0, 1.0}},
      {"tsi_falling_is_minus_1",
       "TrendStrengthIndex",
       {3},
       {bar(9, 9, 9), bar(6, 6, 6), bar(3, 3, 3)},
       {std::nullopt, std::nullopt, -1.0}},
      {"tsi_constant_is_0",
       "TrendStrengthIndex",
       {3},
       flat(3, 7),
       {std::nullopt, std::nullopt, 0.0}},
      // Median prices 10 and 12 average 11: a close of 11 is not above it.
      {"ttm_trend_equality_is_minus_1",
       "TtmTrend",
       {2},
       {bar(11, 9, 10), bar(13, 11, 11), bar(13, 11, 12.5)},
       {std::nullopt, -1.0, 1.0}},
      {"vhf_range_over_path",
       "VerticalHorizontalFilter",
       {2},
       {bar(1, 1, 1), bar(3, 3, 3), bar(2, 2, 2), bar(2, 2, 2)},
       {std::nullopt, std::nullopt, 1.0 / 3.0, 0.0}},
      {"vhf_no_movement_is_0",
       "VerticalHorizontalFilter",
       {2},
       flat(4, 5),
       {std::nullopt, std::nullopt, 0.0, 0.0}},
      // |H - Lp| sums 4 + 2 = 6, true ranges 3 + 4 = 7 (the second against a close of 11).
      {"vortex_sums",
       "Vortex",
       {2},
       {bar(10, 8, 9), bar(12, 9, 11), bar(11, 7, 9)},
       {std::nullopt, std::nullopt, 6.0 / 7.0}},
      {"vortex_zero_range_is_0", "Vortex", {2}, flat(3, 4), {std::nullopt, std::nullopt, 0.0}},
      {"qstick_average_body",
       "Qstick",
       {2},
       {bar(1, 3, 1, 3), bar(3, 3, 2, 2)},
       {std::nullopt, 0.5}},
      // Alligator lengths 3, 2, 1 on median prices 2, 4, 6: jaw = mean of three.
      {"alligator_waits_for_longest",
       "Alligator",
       {3, 2, 1},
       {bar(3, 1, 2), bar(5, 3, 4), bar(7, 5, 6), bar(2, 2, 2)},
       {std::nullopt, std::nullopt, 4.0, (2.0 * 4.0 + 2.0) / 3.0}},
      {"gator_upper_is_jaw_teeth_gap",
       "GatorOscillator",
       {3, 2, 1},
       {bar(3, 1, 2), bar(5, 3, 4), bar(7, 5, 6)},
       {std::nullopt, std::nullopt, 0.5}},
      {"zigzag_threshold_example",
       "ZigZag",
       {0.1},
       {bar(100, 99, 100), bar(105, 100, 104), bar(101, 94.5, 95), bar(103, 95, 100)},
       {std::nullopt, std::nullopt, 105.0, std::nullopt}},
  };
  for (const Case& c : cases) {
    const Trace t = run(c.name, c.params, c.candles);
    ASSERT_EQ(t.values.size(), c.want.size()) << c.id;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      ASSERT_EQ(t.values[i].has_value(), c.want[i].has_value()) << c.id << " @" << i;
      if (c.want[i]) {
        EXPECT_DOUBLE_EQ(*t.values[i], *c.want[i]) << c.id << " @" << i;
      }
    }
  }
}

// ZigZag: each sequence drives the leg machine through its transitions; the expected list is
// (step, swing, direction) of every confirmation.
TEST(Trend, ZigZagLegTransitions) {
  struct Swing {
    std::size_t at;
    double price, direction;
  };
  struct Seq {
    const char* id;
    std::vector<Candle> candles;
    std::vector<Swing> want;
  };
  const std::vector<Seq> seqs = {
      {"up_leg_extends_then_confirms_high",
       {bar(100, 99, 100), bar(110, 100, 109), bar(109, 98.9, 99), bar(100, 95, 96)},
       {{2, 110, 1}}},
      {"low_exactly_at_threshold_confirms", {bar(100, 95, 100), bar(99, 90, 91)}, {{1, 100, 1}}},
      {"down_leg_extends_then_confirms_low",
       {bar(100, 99, 100), bar(99, 89, 90), bar(90, 80, 81), bar(87.9, 82, 87), bar(89, 85, 88)},
       {{1, 100, 1}, {4, 80, -1}}},
      {"up_again_after_low",
       {bar(100, 99, 100), bar(99, 89, 90), bar(99, 90, 98), bar(120, 100, 118),
        bar(119, 100, 101)},
       {{1, 100, 1}, {2, 89, -1}, {4, 120, 1}}},
      {"inside_moves_answer_nothing",
       {bar(100, 99, 100), bar(100, 95, 96), bar(99, 92, 93), bar(100, 91, 99)},
       {}},
  };
  for (const Seq& s : seqs) {
    const Trace t = run("ZigZag", {0.1}, s.candles);
    std::size_t k = 0;
    for (std::size_t i = 0; i < t.values.size(); ++i) {
      if (!t.values[i]) continue;
      ASSERT_LT(k, s.want.size()) << s.id << ": unexpected swing @" << i;
      EXPECT_EQ(i, s.want[k].at) << s.id;
      EXPECT_EQ(*t.values[i], s.want[k].price) << s.id;
      EXPECT_EQ(t.extras[i], (std::vector<double>{s.want[k].price, s.want[k].direction})) << s.id;
      ++k;
    }
    EXPECT_EQ(k, s.want.size()) << s.id;
  }
}

// ------------------------------------------------------------------- spike recovery

// Once a spike of 1e17 times the price has left every window, a windowed member answers what a
// fresh evaluator answers on the same tail: the running sums are re-summed on a cadence, so the
// rounding residue of subtracting the spike does not stay.
TEST(Trend, SpikeLeavesNoResidueOnceOutOfTheWindow) {
  struct W {
    const char* name;
    std::vector<double> params;
    std::size_t span;  // steps after which the spike is out of every window and re-summed
  };
  const std::vector<W> members = {
      {"Vortex", {5}, 12},
      {"ChoppinessIndex", {5}, 12},
      {"VerticalHorizontalFilter", {5}, 12},
      {"UltimateOscillator", {2, 3, 5}, 12},
      {"Rvi", {5}, 12},
      {"Cci", {5}, 12},
      {"StochasticCci", {4}, 16},
      {"Aroon", {5}, 12},
      {"Rwi", {5}, 12},
      {"TrendStrengthIndex", {5}, 12},
      {"WilliamsR", {5}, 12},
      {"Stochastic", {5, 3}, 16},
      {"Inertia", {4, 5}, 24},
      {"ProjectionOscillator", {5}, 12},
  };
  std::vector<Candle> cs;
  for (const auto& s : testing::random_walk(120, 3)) cs.push_back(s.candle);
  Candle& spike = cs[40];
  spike.high = spike.close = 1e17 * spike.close;
  for (const W& w : members) {
    const Trace all = run(w.name, w.params, cs);
    const std::size_t from = 41 + w.span;
    const std::vector<Candle> tail(cs.begin() + static_cast<std::ptrdiff_t>(41), cs.end());
    const Trace fresh = run(w.name, w.params, tail);
    for (std::size_t i = from; i < cs.size(); ++i) {
      const auto& a = all.values[i];
      const auto& b = fresh.values[i - 41];
      ASSERT_EQ(a.has_value(), b.has_value()) << w.name << " @" << i;
      if (a) {
        ASSERT_NEAR(*a, *b, 1e-9 * (1 + std::fabs(*b))) << w.name << " @" << i;
      }
    }
  }
}

// ------------------------------------------------------------------- construction errors

TEST(Trend, ConstructionErrors) {
  const std::string ip = "invalid parameters for indicator ";
  const std::string max =
      "invalid period: period exceeds the maximum supported window length "
      "(see MAX_PERIOD)";
  const std::string zero = "period must be greater than zero";
  struct E {
    const char* name;
    std::vector<double> params;
    std::string want;  // after "invalid parameters for indicator <name>: "
  };
  const std::vector<E> cases = {
      {"Adx", {16777217}, max},
      {"Adx", {1e-300}, zero},
      {"Adxr", {16777216}, ""},
      {"ChoppinessIndex", {1}, "invalid period: choppiness index needs period >= 2"},
      {"TrendStrengthIndex", {1}, "invalid period: period must be >= 2 for a regression"},
      {"Rwi", {1}, "invalid period: RWI requires period >= 2"},
      {"Rwi", {16777217}, max},
      {"TtmSqueeze",
       {1, 2, 1.5},
       "invalid period: TTM squeeze needs period >= 2 for the "
       "momentum regression"},
      {"TtmSqueeze",
       {1e-300, 2, 1.5},
       "invalid period: TTM squeeze needs period >= 2 for the "
       "momentum regression"},
      {"TtmSqueeze", {20, 0, 1.5}, "multiplier must be greater than zero"},
      {"TtmSqueeze", {20, 2, -1}, "multiplier must be greater than zero"},
      {"ElderImpulse",
       {13, 26, 12, 9},
       "invalid period: fast period must be strictly less "
       "than slow period"},
      {"ElderImpulse", {16777217, 26, 12, 9}, max},  // the EMA period is checked first
      {"ElderImpulse", {13, 12, 26, 1e-300}, zero},
      {"ZigZag", {0}, "invalid period: ZigZag threshold must be a finite fraction in (0, 1)"},
      {"ZigZag", {1}, "invalid period: ZigZag threshold must be a finite fraction in (0, 1)"},
      {"ZigZag", {-0.5}, "invalid period: ZigZag threshold must be a finite fraction in (0, 1)"},
      {"ZigZag", {0.999}, ""},
      // All three lengths for zero first, then the limit in order jaw, teeth, lips.
      {"Alligator", {16777217, 8, 1e-300}, zero},
      {"GatorOscillator", {13, 16777217, 5}, max},
  };
  for (const E& c : cases) {
    const std::string got = build_error(c.name, c.params);
    EXPECT_EQ(got, c.want.empty() ? "" : ip + c.name + ": " + c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
