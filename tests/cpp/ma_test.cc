// Moving averages: the smoothing cores against plain recomputations, the numeric examples that
// pin down evaluation order, and every construction error text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ostrel-core/numeric/cmo_core.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/mama_core.h"
#include "ostrel-core/numeric/vwma_core.h"
#include "ostrel-core/numeric/wilder_core.h"
#include "ostrel-core/numeric/wma_core.h"
#include "ostrel-core/numeric/zlema_core.h"
#include "ostrel-core/registry.h"

namespace ostrel {
namespace {

// Tests the moving-average cores and the registry members built from them. Each core gets values
// one at a time through push and is checked against a plain recomputation over the accepted
// history, either exactly or with close_to. Every registered member is built by name through
// Registry::instance().build and replayed one candle per StepContext by run or run_candles. Its
// outputs are then checked against traced small examples, against reference lambdas over the
// finite closes, and against the exact error text that each invalid parameter set produces.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Series that stress the cores: random walk, flat runs, huge and tiny magnitudes, alternating
// signs, with non-finite gaps the cores must skip without counting.
std::vector<std::pair<const char*, std::vector<double>>> adversarial_series() {
  // A fixed seed keeps every series the same on each run, so exact-equality checks are repeatable.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<double> walk, flat, huge, tiny, alt, gaps;
  double p = 100;
  for (int i = 0; i < 400; ++i) {
    p += step(rng);
    walk.push_back(p);
    // The flat series holds 150 fives, then 150 values of -3.25, then 100 fives, so windows see
    // constant runs and sign changes.
    flat.push_back(i < 150 ? 5.0 : (i < 300 ? -3.25 : 5.0));
    huge.push_back((1 + 0.1 * step(rng)) * 1e300);
    tiny.push_back((1 + 0.1 * step(rng)) * 1e-300);
    alt.push_back((i % 2 ? -1.0 : 1.0) * (1 + i % 7));
    // NaN is tested first, so an index matching both rules (none below 400 does, but the order
    // decides) would be NaN. For example, i=3 gives NaN, i=5 gives +inf, and i=14 gives NaN. Every
    // other entry is the same walk value p as the walk series.
    gaps.push_back(i % 11 == 3 ? kNaN : (i % 13 == 5 ? kInf : p));
  }
  // Each name is streamed into failure messages so a failing series can be identified.
  return {{"walk", walk}, {"flat", flat},       {"huge", huge},
          {"tiny", tiny}, {"alternating", alt}, {"nan gaps", gaps}};
}

// Keeps the finite values in their original order, which gives the history the cores actually
// accept once they skip NaN and infinities.
std::vector<double> finite_only(const std::vector<double>& xs) {
  std::vector<double> out;
  for (double x : xs)
    if (std::isfinite(x)) out.push_back(x);
  return out;
}

// Exact equality is checked first so equal infinities and exact zeros pass. After that, either the
// relative bound (with |want| floored at 1e-300) or an absolute bound of rel*1e-12 for results
// near zero is enough. For example, want=0, got=1e-22 and rel=1e-9 pass because 1e-22 <= 1e-21. A
// NaN result never passes.
bool close_to(double got, double want, double rel) {
  if (got == want) return true;
  return std::fabs(got - want) <= rel * std::max(std::fabs(want), 1e-300) ||
         std::fabs(got - want) <= rel * 1e-12;
}

TEST(MaCores, EmaMatchesSeededRecurrence) {
  for (const auto& [id, xs] : adversarial_series()) {
    for (std::size_t n : {1u, 2u, 3u, 10u, 50u}) {
      numeric::EmaCore core(n);
      const std::vector<double> acc = finite_only(xs);
      // alpha is 2/(n+1), for example 0.5 for n=3 and 1 for n=1.
      const double alpha = 2.0 / (static_cast<double>(n) + 1.0);
      std::size_t k = 0;  // accepted so far
      double want = 0;
      for (double x : xs) {
        auto got = core.push(x);
        // A non-finite input produces no output and does not advance k, so the warmup counts only
        // accepted values.
        if (!std::isfinite(x)) {
          EXPECT_FALSE(got) << id;
          continue;
        }
        ++k;
        if (k < n) {
          EXPECT_FALSE(got) << id << " n=" << n << " k=" << k;
          continue;
        }
        if (k == n) {
          // The sum starts from -0.0, which is the additive identity, so a window of negative
          // zeros keeps its sign.
          double s = -0.0;
          for (std::size_t i = 0; i < n; ++i) s += acc[i];
          want = s / static_cast<double>(n);
        } else {
          // The check is exact, which pins down the step as fma(alpha, x, (1-alpha)*prev). An
          // algebraically equal form can round differently and would fail.
          want = std::fma(alpha, x, (1.0 - alpha) * want);
        }
        ASSERT_TRUE(got) << id << " n=" << n << " k=" << k;
        EXPECT_EQ(*got, want) << id << " n=" << n << " k=" << k;
      }
    }
  }
}

TEST(MaCores, WmaMatchesFullRecomputation) {
  for (const auto& [id, xs] : adversarial_series()) {
    for (std::size_t n : {1u, 2u, 3u, 10u, 50u}) {
      numeric::WmaCore core(n);
      std::vector<double> acc;
      for (double x : xs) {
        auto got = core.push(x);
        if (!std::isfinite(x)) {
          EXPECT_FALSE(got) << id;
          continue;
        }
        acc.push_back(x);
        if (acc.size() < n) {
          EXPECT_FALSE(got);
          continue;
        }
        // Weights run 1..n from oldest to newest, so d is n(n+1)/2, for example 6 for n=3.
        double w = 0, d = 0;
        for (std::size_t i = 0; i < n; ++i) {
          // acc.size()-n+i indexes the i-th of the last n accepted values.
          w += static_cast<double>(i + 1) * acc[acc.size() - n + i];
          d += static_cast<double>(i + 1);
        }
        ASSERT_TRUE(got);
        if (acc.size() == n) {
          EXPECT_EQ(*got, w / d) << id << " n=" << n;  // first window is summed exactly
        } else {
          // The weighted sum is only ever updated, so it drifts a little from a fresh sum.
          EXPECT_TRUE(close_to(*got, w / d, 1e-9))
              << id << " n=" << n << " got " << *got << " want " << w / d;
        }
      }
    }
  }
}

TEST(MaCores, WilderMatchesRecurrence) {
  for (const auto& [id, xs] : adversarial_series()) {
    const std::vector<double> acc = finite_only(xs);
    for (std::size_t n : {1u, 2u, 14u}) {
      numeric::WilderCore core(n);
      double want = 0, s = -0.0;
      // k is a zero-based index into the accepted values, so the first output comes at k+1 == n.
      for (std::size_t k = 0; k < acc.size(); ++k) {
        auto got = core.push(acc[k]);
        if (k + 1 < n) {
          s += acc[k];
          EXPECT_FALSE(got);
          continue;
        }
        if (k + 1 == n) {
          s += acc[k];
          want = s / static_cast<double>(n);
        } else {
          // The Wilder step is (x + (n-1)*prev)/n. For n=2 with inputs 1, 3, 6, the seed is
          // (1+3)/2 = 2 and the next value is (6+2)/2 = 4.
          want = (acc[k] + (static_cast<double>(n) - 1.0) * want) / static_cast<double>(n);
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want) << id << " n=" << n;
      }
    }
  }
}

TEST(MaCores, SmallExamples) {
  numeric::EmaCore ema(3);
  std::vector<std::optional<double>> e;
  // The NaN is skipped. The value 3 completes the seed (1+2+3)/3 = 2, and 4 then gives fma(0.5, 4,
  // 0.5*2) = 3.
  for (double x : {1.0, 2.0, kNaN, 3.0, 4.0}) e.push_back(ema.push(x));
  EXPECT_EQ(
      e, (std::vector<std::optional<double>>{std::nullopt, std::nullopt, std::nullopt, 2.0, 3.0}));
  numeric::WmaCore wma(3);
  EXPECT_FALSE(wma.push(1));
  EXPECT_FALSE(wma.push(2));
  // 1*1 + 2*2 + 3*3 = 14 over weight 6, and the next window gives 1*2 + 2*3 + 3*4 = 20.
  EXPECT_EQ(wma.push(3), 14.0 / 6.0);
  EXPECT_EQ(wma.push(4), 20.0 / 6.0);
  numeric::WilderCore w(2);
  EXPECT_FALSE(w.push(1));
  EXPECT_EQ(w.push(3), 2.0);
  EXPECT_EQ(w.push(6), 4.0);
  // A period of zero is rejected by create for each of the three cores.
  for (auto r : {numeric::EmaCore::create(0).has_value(), numeric::WmaCore::create(0).has_value(),
                 numeric::WilderCore::create(0).has_value()})
    EXPECT_FALSE(r);
  // The upper bound is inclusive, so MAX_PERIOD + 1 is the first rejected period.
  EXPECT_FALSE(numeric::WmaCore::create(MAX_PERIOD + 1).has_value());
}

// The incremental cores against a fresh computation over the accepted history.
TEST(MaCores, CmoZlemaVwmaMatchPlainRecomputation) {
  for (const auto& [id, xs] : adversarial_series()) {
    const std::vector<double> acc = finite_only(xs);
    for (std::size_t n : {1u, 2u, 5u, 14u}) {
      numeric::CmoCore cmo(n);
      numeric::ZlemaCore zl(n);
      numeric::EmaCore zl_ema(n);
      numeric::VwmaCore vw(n);
      // Integer division gives a lag of 0 for n=1 and n=2, 2 for n=5, and 6 for n=14.
      const std::size_t lag = (n - 1) / 2;
      for (std::size_t k = 0; k < acc.size(); ++k) {
        const double x = acc[k];
        // Cmo: sums of the last n ups and downs.
        auto c = cmo.push(x);
        // Cmo needs n differences, so it needs n+1 values, and the first output comes at
        // zero-based k == n.
        if (k < n) {
          EXPECT_FALSE(c) << id;
        } else {
          double su = 0, sd = 0;
          // Since k >= n here, j starts at 1 or later, so acc[j-1] stays in range.
          for (std::size_t j = k + 1 - n; j <= k; ++j) {
            const double d = acc[j] - acc[j - 1];
            su += std::max(d, 0.0);
            sd += std::max(-d, 0.0);
          }
          // A window with no movement yields 0 instead of dividing by zero. A window of only rises
          // yields 100.
          const double want = su + sd != 0 ? (su - sd) * 100 / (su + sd) : 0.0;
          ASSERT_TRUE(c);
          EXPECT_TRUE(close_to(*c, want, 1e-7))
              << id << " n=" << n << " k=" << k << " " << *c << " vs " << want;
        }
        // Zlema: the EMA of 2 * x - x[lag back], exactly.
        auto z = zl.push(x);
        std::optional<double> zw;
        // The reference EMA is fed only once a value lag steps back exists. Its input is formed
        // with fma, and the check at the end is exact, so ZlemaCore must form the same input.
        if (k >= lag) zw = zl_ema.push(std::fma(2.0, x, -acc[k - lag]));
        // Both must start reporting on the same step, which also checks the warmup length.
        EXPECT_EQ(z.has_value(), zw.has_value()) << id;
        if (z && zw) {
          EXPECT_EQ(*z, *zw) << id << " n=" << n;
        }
        // Vwma: volumes cycle through 0 so both branches run; the close doubles as a scale.
        const double vol = static_cast<double>((k * 7) % 5);
        auto v = vw.push(x, vol);
        if (k + 1 < n) {
          EXPECT_FALSE(v);
        } else {
          double pv = 0, sv = 0, sc = 0;
          for (std::size_t j = k + 1 - n; j <= k; ++j) {
            const double vj = static_cast<double>((j * 7) % 5);
            pv += acc[j] * vj;
            sv += vj;
            sc += acc[j];
          }
          // A window whose total volume is zero falls back to the plain mean of the closes.
          const double want = sv > 0 ? pv / sv : sc / static_cast<double>(n);
          ASSERT_TRUE(v);
          EXPECT_TRUE(close_to(*v, want, 1e-7)) << id << " n=" << n << " k=" << k;
        }
      }
    }
  }
  // For period 20 the lag is (20-1)/2 = 9, and the warmup adds the lag to the period.
  EXPECT_EQ(numeric::ZlemaCore(20).warmup_period(), 9u + 20u);
}

TEST(MaCores, MamaFirstValueAtInput33AndStaysBetweenPrices) {
  // The fast limit is 0.5 and the slow limit is 0.05, the same parameters the registry tests use.
  numeric::MamaCore core(0.5, 0.05);
  std::mt19937_64 rng(3);
  std::normal_distribution<double> step(0.0, 1.0);
  double p = 50, lo = p, hi = p;
  for (std::size_t k = 1; k <= 300; ++k) {
    p += step(rng);
    lo = std::min(lo, p);
    hi = std::max(hi, p);
    auto v = core.push(p);
    // k is one-based, so the first 32 prices only warm up the core.
    ASSERT_EQ(v.has_value(), k >= 33) << k;
    // Both lines are convex mixes of past prices, so they never leave the price range.
    if (v) {
      EXPECT_TRUE(v->mama >= lo && v->mama <= hi && v->fama >= lo && v->fama <= hi) << k;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Members through the registry

using Out = std::vector<std::optional<double>>;
// Short name for an empty slot in the expected output vectors.
constexpr std::nullopt_t kNone = std::nullopt;

// Replays candles through a registered member; close-kind members only read the close.
Out run_candles(std::string_view name, std::vector<double> params, const std::vector<Candle>& cs,
                std::vector<std::vector<double>>* extras = nullptr) {
  auto ev = Registry::instance().build(name, params);
  // On a build failure the message carries the error's display text, and an empty output is
  // returned so later size checks also fail.
  EXPECT_TRUE(ev.has_value()) << name << ": " << (ev ? "" : ev.error().display());
  Out out;
  if (!ev) return out;
  for (const Candle& c : cs) {
    // A fresh context is used per candle with only the candle pointer set. It points into cs,
    // which outlives each update call.
    StepContext ctx;
    ctx.candle = &c;
    out.push_back((*ev)->update(ctx));
    // Extras are recorded only on steps that produced a value, so extras[j] belongs to the j-th
    // produced value, not the j-th candle.
    if (extras && out.back()) {
      auto e = (*ev)->extras();
      extras->emplace_back(e.begin(), e.end());
    }
  }
  return out;
}

Out run(std::string_view name, std::vector<double> params, const std::vector<double>& closes) {
  std::vector<Candle> cs;
  // Every price field is set to the close and the volume is 1, so close-only members see the
  // series unchanged.
  for (double c : closes) cs.push_back({0, c, c, c, c, 1});
  return run_candles(name, std::move(params), cs);
}

TEST(MovingAverages, NumericExamples) {
  // big + bigger is 2.5e308, which exceeds the largest double, so the median and midpoint must
  // halve before adding to reach 1.25e308.
  const double big = 1e308, bigger = 1.5e308;
  struct Case {
    const char* id;
    const char* name;
    std::vector<double> params;
    std::vector<double> closes;
    Out want;
  } cases[] = {
      {"ema seeds with the mean then fma step", "Ema", {3}, {1, 2, 3, 4}, {kNone, kNone, 2.0, 3.0}},
      {"dema of period 1 is the close", "Dema", {1}, {5, -2, 7}, {5.0, -2.0, 7.0}},
      {"wma weights newest heaviest", "Wma", {3}, {1, 2, 3}, {kNone, kNone, 14.0 / 6.0}},
      {"hma of period 1 uses half 1 and root 1", "Hma", {1}, {3, 8}, {3.0, 8.0}},
      {"trima 4 is a mean of means 2 and 3",
       "Trima",
       {4},
       {1, 2, 3, 4, 5},
       {kNone, kNone, kNone, 2.5, 3.5}},
      {"smma seeds with the mean", "Smma", {2}, {1, 3, 6}, {kNone, 2.0, 4.0}},
      {"kama on a flat series stays put",
       "Kama",
       {3, 2, 30},
       {7, 7, 7, 7, 7, 7},
       {kNone, kNone, kNone, 7.0, 7.0, 7.0}},
      {"geometric skips zero and negative closes",
       "GeometricMa",
       {2},
       {1, 0, -3, 1, 1},
       {kNone, kNone, kNone, 1.0, 1.0}},
      {"median of two huge values does not overflow",
       "MedianMa",
       {2},
       {big, bigger},
       {kNone, 1.25e308}},
      {"median of odd window", "MedianMa", {3}, {5, -1, 2, 9}, {kNone, kNone, 2.0, 2.0}},
      {"median orders -0 before +0",
       "MedianMa",
       {3},
       {0.0, -0.0, 0.0, -0.0, -0.0},
       {kNone, kNone, 0.0, -0.0, -0.0}},
      {"midpoint of huge extremes",
       "MidPoint",
       {2},
       {-big, bigger, big},
       {kNone, -big * 0.5 + bigger * 0.5, 1.25e308}},
      {"jma returns the first close", "Jma", {14, 0, 2}, {42.5}, {42.5}},
      {"holt-winters level and trend from the second close",
       "HoltWinters",
       {0.5, 0.5},
       {1, 3, 5},
       {kNone, 5.0, 7.0}},
      {"mcginley keeps its value on a zero close",
       "McGinleyDynamic",
       {2},
       {2, 4, 0, 0},
       {kNone, 3.0, 3.0, 3.0}},
      {"vidya on a rising series uses |cmo| = 100",
       "Vidya",
       {3, 2},
       {1, 2, 3, 4},
       {kNone, kNone, 3.0, 3.5}},
      {"zlema waits for its lag then seeds",
       "Zlema",
       {3},
       {1, 2, 4, 8},
       {kNone, kNone, kNone, (3.0 + 6.0 + 12.0) / 3.0}},
      {"gd with factor 1 is dema", "GeneralizedDema", {1, 1}, {4, 6}, {4.0, 6.0}},
  };
  // Equal values with the same sign, so a wrong signed zero also fails.
  auto same = [](const Out& a, const Out& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].has_value() != b[i].has_value()) return false;
      if (a[i] && (*a[i] != *b[i] || std::signbit(*a[i]) != std::signbit(*b[i]))) return false;
    }
    return true;
  };
  // Traced examples for the cases: zlema 3 has lag 1, so its inputs are 2*2-1 = 3, 2*4-2 = 6 and
  // 2*8-4 = 12, seeded with their mean at the fourth close. The geometric case drops 0 and -3, so
  // its window of two is first filled at the fourth close.
  for (const auto& c : cases) {
    const Out got = run(c.name, c.params, c.closes);
    EXPECT_TRUE(same(got, c.want)) << c.id << ": " << ::testing::PrintToString(got);
  }
}

TEST(MovingAverages, CandleMembers) {
  // The arguments map to Candle{0, close, high, low, close, volume}, so the field after the
  // leading 0 also gets the close.
  auto candle = [](double low, double high, double close, double volume) {
    return Candle{0, close, high, low, close, volume};
  };
  const std::vector<Candle> no_volume = {candle(1, 3, 2, 0), candle(3, 5, 4, 0),
                                         candle(5, 9, 9, 0)};
  // With zero volume Vwma is a plain mean: (2+4)/2 = 3 and (4+9)/2 = 6.5.
  EXPECT_EQ(run_candles("Vwma", {2}, no_volume), (Out{kNone, 3.0, 6.5})) << "plain mean";
  EXPECT_EQ(run_candles("Evwma", {2}, no_volume), (Out{kNone, 4.0, 4.0}))
      << "no volume: close first, then the previous value";
  // (highest high + lowest low)/2 over two candles gives (5+1)/2 = 3, then (9+3)/2 = 6.
  EXPECT_EQ(run_candles("MidPrice", {2}, no_volume), (Out{kNone, 3.0, 6.0}));
  const std::vector<Candle> traded = {candle(1, 3, 2, 1), candle(3, 5, 4, 3), candle(5, 9, 9, 1)};
  // (2*1 + 4*3)/4 = 14/4, then (4*3 + 9*1)/4 = 21/4.
  EXPECT_EQ(run_candles("Vwma", {2}, traded), (Out{kNone, 14.0 / 4.0, 21.0 / 4.0}));
  // First: (4*3 + (4-3)*4) / 4 = 4; then (9*1 + (4-1)*4) / 4 = 21/4.
  EXPECT_EQ(run_candles("Evwma", {2}, traded), (Out{kNone, 4.0, 21.0 / 4.0}));
  // The running sums lose the small closes next to 1e17 and are exactly re-summed every n
  // updates: the drift shows for two steps, then the true mean returns.
  std::vector<Candle> drift = {candle(1e17, 1e17, 1e17, 0)};
  for (int i = 0; i < 5; ++i) drift.push_back(candle(1, 1, 1, 0));
  // The ulp of 1e17 is 16, so adding closes of 1 leaves the running sum unchanged. The third
  // output is therefore 1e17/3.
  EXPECT_EQ(run_candles("Vwma", {3}, drift), (Out{kNone, kNone, 1e17 / 3, 1.0 / 3, 1.0 / 3, 1.0}));
}

// Mama's extras hold the mama and fama lines, and a separately built Fama member must report the
// same fama values.
TEST(MovingAverages, MamaAndFamaShareOneCore) {
  std::vector<double> closes;
  for (int i = 0; i < 80; ++i) closes.push_back(100 + 10 * std::sin(i * 0.3) + 0.1 * i);
  std::vector<Candle> cs;
  for (double c : closes) cs.push_back({0, c, c, c, c, 1});
  std::vector<std::vector<double>> extras;
  Out mama = run_candles("Mama", {0.5, 0.05}, cs, &extras);
  Out fama = run("Fama", {0.5, 0.05}, closes);
  for (std::size_t i = 0; i < closes.size(); ++i) {
    // A zero-based index of 32 is the same first output as input 33 in the core test.
    ASSERT_EQ(mama[i].has_value(), i >= 32) << i;
    ASSERT_EQ(fama[i].has_value(), i >= 32) << i;
    if (!mama[i]) continue;
    // Extras are kept only for valued steps, so the value at candle 32 pairs with extras[0].
    const auto& e = extras[i - 32];
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], *mama[i]);
    EXPECT_EQ(e[1], *fama[i]);
  }
}

// Window members against a fresh computation over the accepted closes, on a walk with
// non-finite gaps (skipped by the engine) and non-positive stretches.
TEST(MovingAverages, WindowMembersMatchPlainRecomputation) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> closes;
  double p = 3;
  for (int i = 0; i < 500; ++i) {
    p += z(rng);
    // NaN appears where i%17==4 and -inf where i%23==9. The first 10 of every 50 closes are 7.0, a
    // flat run that zeroes volatility and ranges. The walk starts at 3, so it also reaches
    // non-positive stretches.
    closes.push_back(i % 17 == 4 ? kNaN : (i % 23 == 9 ? -kInf : (i % 50 < 10 ? 7.0 : p)));
  }
  using Ref = std::function<std::optional<double>(const std::vector<double>& hist)>;
  // Copies the last n entries. Each caller checks h.size() >= n first.
  auto last = [](const std::vector<double>& h, std::size_t n) {
    return std::vector<double>(h.end() - static_cast<std::ptrdiff_t>(n), h.end());
  };
  // The reference WMA weights 1..size from oldest to newest.
  auto wma = [&](const std::vector<double>& w) {
    double s = 0, d = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      s += (static_cast<double>(i) + 1.0) * w[i];
      d += static_cast<double>(i) + 1.0;
    }
    return s / d;
  };
  struct Case {
    const char* name;
    std::vector<double> params;
    Ref ref;
  } cases[] = {
      {"Alma",
       {9, 0.85, 6},
       [&](const auto& h) -> std::optional<double> {
         if (h.size() < 9) return kNone;
         auto w = last(h, 9);
         // The centre m is offset*(n-1) = 6.8, and s = 2*(n/sigma)^2 = 2*1.5^2 = 4.5.
         const double m = 8 * 0.85, s = (9.0 / 6) * 2 * (9.0 / 6);
         double num = 0, den = 0;
         for (int i = 0; i < 9; ++i) {
           const double wi = std::exp(-(i - m) * (i - m) / s);
           num += wi * w[i];
           den += wi;
         }
         return num / den;
       }},
      {"SineWeightedMa",
       {6},
       [&](const auto& h) -> std::optional<double> {
         if (h.size() < 6) return kNone;
         auto w = last(h, 6);
         double num = 0, den = 0;
         for (int i = 0; i < 6; ++i) {
           // The weights are sin(k*pi/7) for k = 1..6, where 7 is n+1, so none is zero.
           const double wi = std::sin((i + 1) * M_PI / 7);
           num += wi * w[i];
           den += wi;
         }
         return num / den;
       }},
      {"MedianMa",
       {4},
       [&](const auto& h) -> std::optional<double> {
         if (h.size() < 4) return kNone;
         auto w = last(h, 4);
         std::sort(w.begin(), w.end());
         // An even window of 4 takes the mean of the two middle sorted values.
         return (w[1] + w[2]) / 2;
       }},
      {"MidPoint",
       {5},
       [&](const auto& h) -> std::optional<double> {
         if (h.size() < 5) return kNone;
         auto w = last(h, 5);
         return (*std::max_element(w.begin(), w.end()) + *std::min_element(w.begin(), w.end())) / 2;
       }},
      {"Hma",
       {9},
       [&](const auto& h) -> std::optional<double> {
         // Hma 9 uses WMAs of 4 and 9, followed by a final WMA over 3 raw values. The first value
         // therefore needs 9 + 3 - 1 = 11 accepted closes.
         if (h.size() < 9 + 3 - 1) return kNone;
         std::vector<double> raw;
         // The three raw values come from histories ending at size-2, size-1 and size, each equal
         // to 2*wma(last 4) - wma(last 9).
         for (std::size_t end = h.size() - 2; end <= h.size(); ++end) {
           std::vector<double> upto(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(end));
           raw.push_back(2 * wma(last(upto, 4)) - wma(last(upto, 9)));
         }
         return wma(raw);
       }},
      {"Kama",
       {4, 2, 30},
       [&](const auto& h) -> std::optional<double> {
         if (h.size() < 5) return kNone;
         // The fast and slow constants are 2/(2+1) and 2/(30+1).
         const double fast = 2.0 / 3, slow = 2.0 / 31;
         // The reference starts at the first close and runs the recurrence over the whole history,
         // so the value depends on all earlier closes.
         double out = h[0];
         for (std::size_t k = 4; k < h.size(); ++k) {
           double vol = 0;
           for (std::size_t j = k - 3; j <= k; ++j) vol += std::fabs(h[j] - h[j - 1]);
           // With zero volatility, for example inside a flat run of 7s, the efficiency ratio is 0
           // and the smoothing falls back to the slow constant.
           const double er = vol != 0 ? std::fabs(h[k] - h[k - 4]) / vol : 0.0;
           const double sc = (fast - slow) * er + slow;
           out = out + sc * sc * (h[k] - out);
         }
         return out;
       }},
      {"Frama",
       {4},
       [&](const auto& h) -> std::optional<double> {
         if (h.size() < 4) return kNone;
         // The reference is seeded with the fourth close, so the first output equals that close
         // for any alpha.
         double out = h[3];
         for (std::size_t k = 3; k < h.size(); ++k) {
           auto span = [&](std::size_t a, std::size_t b) {
             auto [lo, hi] = std::minmax_element(h.begin() + static_cast<std::ptrdiff_t>(a),
                                                 h.begin() + static_cast<std::ptrdiff_t>(b));
             return *hi - *lo;
           };
           // n1 is the range of the older pair h[k-3..k-2] over 2, n2 the range of the newer pair
           // h[k-1..k] over 2, and n3 the range of all four over 4.
           const double n1 = span(k - 3, k - 1) / 2, n2 = span(k - 1, k + 1) / 2,
                        n3 = span(k - 3, k + 1) / 4;
           // If any range is zero, the log is skipped and alpha stays at its floor of 0.01.
           double a = 0.01;
           if (n1 > 0 && n2 > 0 && n3 > 0)
             a = std::clamp(std::exp(-4.6 * (std::log2(n1 + n2) - std::log2(n3) - 1)), 0.01, 1.0);
           out = a * h[k] + (1 - a) * out;
         }
         return out;
       }},
      {"GeometricMa",
       {5},
       [&](const auto& h) -> std::optional<double> {
         // Only positive closes count. A value appears only when the current close is positive and
         // at least five positives have been accepted.
         std::vector<double> pos;
         for (double x : h)
           if (x > 0) pos.push_back(x);
         if (pos.size() < 5 || !(h.back() > 0)) return kNone;
         double prod = 1;
         for (double x : last(pos, 5)) prod *= x;
         // The fifth root of the product of the last five positive closes.
         return std::pow(prod, 0.2);
       }},
  };
  for (const auto& c : cases) {
    Out got = run(c.name, c.params, closes);
    std::vector<double> hist;
    for (std::size_t i = 0; i < closes.size(); ++i) {
      // The engine skips non-finite closes, giving no output and leaving them out of the history.
      if (!std::isfinite(closes[i])) {
        EXPECT_FALSE(got[i]) << c.name << " @" << i;
        continue;
      }
      hist.push_back(closes[i]);
      // The reference recomputes from scratch on the growing history at every step.
      auto want = c.ref(hist);
      ASSERT_EQ(got[i].has_value(), want.has_value()) << c.name << " @" << i;
      if (want) {
        EXPECT_TRUE(close_to(*got[i], *want, 1e-9))
            << c.name << " @" << i << ": " << *got[i] << " vs " << *want;
      }
    }
  }
}

TEST(MovingAverages, ConstructionErrors) {
  const std::string big = "period exceeds the maximum supported window length (see MAX_PERIOD)";
  // 16777216 is 2^24. The cases show it is accepted as a period and one more is rejected.
  const double max = 16777216, over = 16777217;
  struct Case {
    const char* name;
    std::vector<double> params;
    std::string want;  // empty: builds
  } cases[] = {
      {"Sma", {max}, ""},
      {"Sma", {over}, "invalid period: " + big},
      {"Ema", {1e-300}, "period must be greater than zero"},
      {"Alma", {9, 1.5, 6}, "invalid period: ALMA offset must be a finite value in [0, 1]"},
      {"Alma", {1e-300, 1.5, 6}, "period must be greater than zero"},
      {"Alma", {9, 0.85, 0}, "invalid period: ALMA sigma must be a finite positive value"},
      {"Alma", {9, 1, 1e-9}, ""},
      {"T3", {5, 1.01}, "invalid period: T3 volume factor must be a finite value in [0.0, 1.0]"},
      {"T3", {over, 2}, "invalid period: " + big},
      {"GeneralizedDema",
       {5, -0.1},
       "invalid period: GD volume factor must be a finite value in [0.0, 1.0]"},
      {"Frama", {1}, "invalid period: FRAMA period must be at least 2"},
      {"Frama", {3}, "invalid period: FRAMA period must be even"},
      {"Frama", {over}, "invalid period: " + big},
      {"Jma", {14, 1e300, 1}, ""},
      {"Jma", {14, 0, 0}, "invalid period: JMA power must be in 1..=4"},
      {"Jma", {14, 0, 5}, "invalid period: JMA power must be in 1..=4"},
      {"Kama", {10, 30, 2}, "invalid period: KAMA fast period must be strictly less than slow"},
      {"Kama", {10, 5, 5}, "invalid period: KAMA fast period must be strictly less than slow"},
      {"Kama", {10, 1e-300, 2}, "period must be greater than zero"},
      {"Kama", {10, 2, 1e300}, ""},
      {"Kama", {max, 2, 30}, ""},
      {"Kama", {1e300, 2, 30}, "invalid period: " + big},
      {"Vidya", {1e300, 9}, ""},
      {"Vidya", {14, over}, "invalid period: " + big},
      {"Vidya", {1e-300, 9}, "period must be greater than zero"},
      {"Mama",
       {0.5, 0.6},
       "invalid period: fast_limit, slow_limit must satisfy 0 < slow_limit <= fast_limit <= 1"},
      {"Fama",
       {1.5, 0.05},
       "invalid period: fast_limit, slow_limit must satisfy 0 < slow_limit <= fast_limit <= 1"},
      {"Fama",
       {0.5, 0},
       "invalid period: fast_limit, slow_limit must satisfy 0 < slow_limit <= fast_limit <= 1"},
      {"Mama", {1, 1}, ""},
      {"HoltWinters", {0, 0.5}, "invalid period: HoltWinters alpha must be in (0.0, 1.0]"},
      {"HoltWinters", {1, 1.5}, "invalid period: HoltWinters beta must be in (0.0, 1.0]"},
      {"HoltWinters", {1, 1}, ""},
  };
  // On success got is empty. On failure the expected text is the shared prefix with the indicator
  // name, followed by the case's specific message.
  for (const auto& c : cases) {
    auto r = Registry::instance().build(c.name, c.params);
    const std::string got = r ? "" : r.error().display();
    const std::string prefix = "invalid parameters for indicator " + std::string(c.name) + ": ";
    const std::string want = c.want.empty() ? "" : prefix + c.want;
    EXPECT_EQ(got, want) << c.name << " " << ::testing::PrintToString(c.params);
  }
}

}  // namespace
}  // namespace ostrel
