// Range oscillators: members checked against the registry's own building blocks where they are
// compositions (bit for bit), against plain recomputations where they are not, on the standard
// walk with invalid candles mixed in; hand-checked edge cases; every construction error text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// Builds the named member and feeds it each candle in turn. It records every answer, plus a copy
// of the extras for the steps that answered. If the build fails the trace stays empty, so the
// later size assertions fail instead of stepping a missing evaluator.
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
    // A silent step stores an empty vector, which keeps extras[i] aligned index for index with
    // values[i]. That lets extra() and on_valid() use one index for both.
    out.extras.emplace_back(v ? std::vector<double>(x.begin(), x.end()) : std::vector<double>{});
  }
  return out;
}

// A close-kind member fed a series (as flat candles), each present value once.
Values run_series(const std::string& name, const std::vector<double>& params, const Values& xs) {
  // Absent inputs are passed through as absent without calling update. The member therefore only
  // counts present values toward its window, as it would when chained after a member that is still
  // warming up.
  Values out;
  auto ev = build(name, params);
  for (const auto& x : xs) {
    if (!x) {
      out.push_back(std::nullopt);
      continue;
    }
    // Open, high, low and close all equal x, so whichever price the member reads it sees x; the
    // last field is 1.0.
    const Candle c{0, *x, *x, *x, *x, 1.0};
    StepContext ctx;
    ctx.candle = &c;
    out.push_back(ev->update(ctx));
  }
  return out;
}

// Exact bit comparison, so 0.0 and -0.0 count as different while any two NaNs count as equal. This
// is what makes the composition checks bit for bit rather than within rounding.
bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

Candle bar(double h, double l, double c) { return {0, c, h, l, c, 1.0}; }
// The four-argument form sets the open explicitly; the three-argument form above opens at the
// close.
Candle bar(double o, double h, double l, double c) { return {0, o, h, l, c, 1.0}; }

struct Mixed {
  std::vector<Candle> all, valid;
};
// After each walk candle that brings all's size to a multiple of 11, an invalid copy is inserted.
// For example, the 11th candle makes the size 11, so index 11 becomes a bad candle; the next one
// follows ten valid candles later, at index 22. valid keeps only the walk candles.
Mixed mixed_walk(std::size_t n) {
  Mixed m;
  for (const auto& s : testing::random_walk(n, 5)) {
    m.all.push_back(s.candle);
    m.valid.push_back(s.candle);
    if (m.all.size() % 11 == 0) {
      Candle bad = s.candle;
      bad.close = bad.high * 2;  // close above the high
      m.all.push_back(bad);
    }
  }
  return m;
}

// Drops the steps whose candle closes above its high, and requires each of them to have produced
// no answer. The result lines up index for index with Mixed::valid, as if the bad candles had
// never been sent.
Trace on_valid(const Trace& t, const std::vector<Candle>& all) {
  Trace out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].close > all[i].high) {
      EXPECT_FALSE(t.values[i].has_value()) << "rejected step answered @" << i;
      continue;
    }
    out.values.push_back(t.values[i]);
    out.extras.push_back(t.extras[i]);
  }
  return out;
}

// Checks the lengths, then presence at each index, then bit identity. ASSERT stops at the first
// mismatch, so only the first bad index is reported.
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

// Index k is read only on answered steps, because silent steps hold an empty extras vector.
Values extra(const Trace& t, std::size_t k) {
  Values v;
  for (std::size_t i = 0; i < t.values.size(); ++i)
    v.push_back(t.values[i] ? std::optional(t.extras[i][k]) : std::nullopt);
  return v;
}

// Highest high and lowest low of the k candles ending at i (scanned).
std::pair<double, double> extremes(const std::vector<Candle>& cs, std::size_t i, std::size_t k) {
  double hh = -std::numeric_limits<double>::infinity();
  double ll = std::numeric_limits<double>::infinity();
  // The window starts at i + 1 - k, so callers need k >= 1 and i + 1 >= k or the unsigned index
  // wraps. For example, i = 4 and k = 3 scans indices 2, 3 and 4.
  for (std::size_t j = i + 1 - k; j <= i; ++j) {
    hh = std::max(hh, cs[j].high);
    ll = std::min(ll, cs[j].low);
  }
  return {hh, ll};
}

// ------------------------------------------------------------------------ compositions

// %K from the amortised extreme queues equals %K from a scan of the window; %D is the registry's
// Sma of %K. A trending stretch makes the queues evict from the front.
TEST(RangeOscillators, StochasticMatchesScannedWindow) {
  Mixed m = mixed_walk(400);
  for (std::size_t i = 150; i < 200; ++i) {  // a rally: every bar a new high
    // Highs rise by one per bar over indices 150 to 199, so the window maximum keeps moving to the
    // newest bar.
    m.valid[i].high = 200.0 + static_cast<double>(i);
    m.valid[i].close = m.valid[i].high;
  }
  for (std::size_t k : {1u, 5u, 14u, 40u}) {
    const Trace got = run("Stochastic", {static_cast<double>(k), 3}, m.valid);
    Values pk(m.valid.size()), pr(m.valid.size());
    // %K exists from index k - 1. It is multiplied by 100 before dividing, in the same order as
    // the member, so the bits agree.
    for (std::size_t i = k - 1; i < m.valid.size(); ++i) {
      const auto [hh, ll] = extremes(m.valid, i, k);
      pk[i] = hh == ll ? 50.0 : ((m.valid[i].close - ll) * 100.0) / (hh - ll);
    }
    const Values d = run_series("Sma", {3}, pk);
    Values want_k(pk.size());
    // Stochastic answers only once %D exists. For k = 14, pk starts at index 13 and the Sma of 3
    // present values starts at index 15, so the expected %K is masked by d.
    for (std::size_t i = 0; i < pk.size(); ++i)
      if (d[i]) want_k[i] = pk[i];
    expect_bits(got.values, want_k, "Stochastic %K k=" + std::to_string(k));
    expect_bits(extra(got, 1), d, "Stochastic %D k=" + std::to_string(k));
  }
}

// Inertia is the registry's LinearRegression of the Rvi values; AcceleratorOscillator the
// oscillator less the registry's Sma of it; the histogram the oscillator less its lagged value.
TEST(RangeOscillators, CompositionsMatchTheirBuildingBlocks) {
  const Mixed m = mixed_walk(300);
  // Rvi and Inertia both see the invalid candles, then both are filtered. The absent warm-up
  // entries in rvi are skipped by run_series, just as Inertia skips them internally.
  const Values rvi = on_valid(run("Rvi", {10}, m.all), m.all).values;
  expect_bits(on_valid(run("Inertia", {10, 14}, m.all), m.all).values,
              run_series("LinearRegression", {14}, rvi), "Inertia");

  const Values ao = on_valid(run("AwesomeOscillator", {5, 34}, m.all), m.all).values;
  const Values ao_mean = run_series("Sma", {5}, ao);
  Values accel(ao.size()), hist(ao.size());
  std::vector<double> seen;
  for (std::size_t i = 0; i < ao.size(); ++i) {
    // Where the mean exists, ao exists too, because run_series leaves absent inputs absent.
    if (ao_mean[i]) accel[i] = *ao[i] - *ao_mean[i];
    if (ao[i]) {
      seen.push_back(*ao[i]);
      // seen counts only present oscillator values, so the lag of 2 is measured in answers, not
      // candles. For present values a0, a1, a2, the histogram's first value is a2 - a0.
      if (seen.size() > 2) hist[i] = *ao[i] - seen[seen.size() - 3];
    }
  }
  expect_bits(on_valid(run("AcceleratorOscillator", {5, 34, 5}, m.all), m.all).values, accel,
              "AcceleratorOscillator");
  expect_bits(on_valid(run("AwesomeOscillatorHistogram", {5, 34, 2}, m.all), m.all).values, hist,
              "AwesomeOscillatorHistogram");
  // The oscillator itself: fast minus slow Sma of the median price.
  Values mids;
  for (const Candle& c : m.valid) mids.push_back((c.high + c.low) * 0.5);
  const Values f = run_series("Sma", {5}, mids), s = run_series("Sma", {34}, mids);
  Values want(mids.size());
  for (std::size_t i = 0; i < mids.size(); ++i)
    if (s[i]) want[i] = *f[i] - *s[i];
  expect_bits(ao, want, "AwesomeOscillator");
}

// Plain recomputations of the window members (no running sums), within rounding.
TEST(RangeOscillators, WindowMembersMatchDirectDefinitions) {
  const Mixed m = mixed_walk(300);
  const auto& cs = m.valid;
  const std::size_t n = 14;
  const Trace wr = on_valid(run("WilliamsR", {14}, m.all), m.all);
  const Trace cci = on_valid(run("Cci", {14}, m.all), m.all);
  const Trace uo = on_valid(run("UltimateOscillator", {7, 14, 28}, m.all), m.all);
  std::vector<double> tps;
  for (const Candle& c : cs) tps.push_back(((c.high + c.low) + c.close) / 3.0);
  for (std::size_t i = 0; i < cs.size(); ++i) {
    // WilliamsR answers from index n - 1. The Ultimate Oscillator starts one bar later than its 28
    // window, since its earliest window needs the close before it (cs[j - 1]).
    ASSERT_EQ(wr.values[i].has_value(), i + 1 >= n) << i;
    ASSERT_EQ(uo.values[i].has_value(), i >= 28) << i;
    if (i + 1 >= n) {
      const auto [hh, ll] = extremes(cs, i, n);
      // The expected value is written in the member's operation order, so an exact bit match is
      // required.
      ASSERT_TRUE(same_bits(*wr.values[i], ((hh - cs[i].close) * -100.0) / (hh - ll))) << i;
      double mean = 0, md = 0;
      // The mean and mean deviation are plain sums without running updates. The tolerance is
      // relative because the member's running sums can differ in the last bits.
      for (std::size_t j = i + 1 - n; j <= i; ++j) mean += tps[j] / n;
      for (std::size_t j = i + 1 - n; j <= i; ++j) md += std::fabs(tps[j] - mean) / n;
      // 0.015 is the standard CCI scaling constant.
      const double want = (tps[i] - mean) / (0.015 * md);
      ASSERT_NEAR(*cci.values[i], want, 1e-9 * (1 + std::fabs(want))) << i;
    }
    if (i >= 28) {
      double r[3];
      const std::size_t periods[3] = {7, 14, 28};
      for (int p = 0; p < 3; ++p) {
        double bp = 0, tr = 0;
        for (std::size_t j = i + 1 - periods[p]; j <= i; ++j) {
          const double pc = cs[j - 1].close;
          // Buying pressure is the close minus the lower of the low and the previous close; the
          // true range spans the higher of the high and previous close down to the same floor.
          bp += cs[j].close - std::min(cs[j].low, pc);
          tr += std::max(cs[j].high, pc) - std::min(cs[j].low, pc);
        }
        r[p] = bp / tr;
      }
      // The 7, 14 and 28 ratios are weighted 4, 2 and 1, then scaled by 100 / 7.
      const double want = (4 * r[0] + 2 * r[1] + r[2]) * 100 / 7;
      ASSERT_NEAR(*uo.values[i], want, 1e-9) << i;
    }
  }
}

// ------------------------------------------------------------------------ hand-checked

struct Case {
  const char* id;
  const char* name;
  std::vector<double> params;
  std::vector<Candle> candles;
  Values want;
};

TEST(RangeOscillators, HandCheckedSequences) {
  // k identical candles at price p, giving a zero range on every bar.
  const auto flat = [](std::size_t k, double p) { return std::vector<Candle>(k, bar(p, p, p)); };
  const std::vector<Case> cases = {
      {"stochastic_zero_range_is_50",
       "Stochastic",
       {2, 2},
       flat(4, 3),
       {std::nullopt, std::nullopt, 50.0, 50.0}},
      {"williams_r_close_at_low",
       "WilliamsR",
       {2},
       {bar(10, 5, 9), bar(9, 5, 5)},
       {std::nullopt, -100.0}},
      {"williams_r_zero_range", "WilliamsR", {1}, flat(1, 3), {-50.0}},
      {"cci_constant_is_0", "Cci", {3}, flat(5, 8), {std::nullopt, std::nullopt, 0.0, 0.0, 0.0}},
      {"adaptive_cci_constant_is_0",
       "AdaptiveCci",
       {3},
       flat(4, 8),
       {std::nullopt, std::nullopt, 0.0, 0.0}},
      {"ultimate_zero_ranges_is_50",
       "UltimateOscillator",
       {1, 2, 3},
       flat(6, 2),
       {std::nullopt, std::nullopt, std::nullopt, 50.0, 50.0, 50.0}},
      // Buying pressure 1 of range 2 on both later candles: every ratio 0.5.
      {"ultimate_weights",
       "UltimateOscillator",
       {1, 1, 2},
       {bar(5, 3, 4), bar(5, 3, 4), bar(5, 3, 4)},
       {std::nullopt, std::nullopt, 50.0}},
      {"rvi_needs_a_range",
       "Rvi",
       {2},
       {bar(2, 2, 2), bar(2, 2, 2), bar(1, 3, 1, 3)},
       {std::nullopt, std::nullopt, 1.0}},
      {"projection_oscillator_flat_is_50",
       "ProjectionOscillator",
       {2},
       flat(3, 4),
       {std::nullopt, 50.0, 50.0}},
      {"stochastic_cci_flat_is_50",
       "StochasticCci",
       {2},
       flat(4, 4),
       {std::nullopt, std::nullopt, 50.0, 50.0}},
  };
  for (const Case& c : cases) {
    const Trace t = run(c.name, c.params, c.candles);
    ASSERT_EQ(t.values.size(), c.want.size()) << c.id;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      ASSERT_EQ(t.values[i].has_value(), c.want[i].has_value()) << c.id << " @" << i;
      if (c.want[i]) {
        // EXPECT_DOUBLE_EQ allows a few ULPs, unlike the bit checks used for compositions.
        EXPECT_DOUBLE_EQ(*t.values[i], *c.want[i]) << c.id << " @" << i;
      }
    }
  }
  // Close at the high of the range: a zero, negative in sign.
  const Trace hi = run("WilliamsR", {2}, {bar(10, 5, 9), bar(10, 6, 10)});
  ASSERT_TRUE(hi.values[1]);
  // EXPECT_EQ treats -0.0 as equal to 0.0, so the sign is checked separately with signbit.
  EXPECT_EQ(*hi.values[1], 0.0);
  EXPECT_TRUE(std::signbit(*hi.values[1]));
}

// While the smoothed range is zero Smi repeats its previous answer (nothing before the first).
TEST(RangeOscillators, SmiRepeatsWhileTheSmoothedRangeIsZero) {
  std::vector<Candle> cs;
  // Each bar has a range of 4 and closes 1 below its high, so no smoothed range is zero.
  for (int i = 0; i < 6; ++i) cs.push_back(bar(12 + i, 8 + i, 11 + i));
  const Trace ranged = run("Smi", {2, 2, 2}, cs);
  ASSERT_TRUE(ranged.values[3]);  // k + b + c - 2 = 4th input
  const Trace flat = run("Smi", {1, 1, 1}, {bar(5, 5, 5), bar(6, 6, 6)});
  EXPECT_FALSE(flat.values[0]);  // a zero range with no earlier answer: nothing
  EXPECT_FALSE(flat.values[1]);
  // A range window of 1 sees a zero range on a flat bar: the answer of the ranged bar stands.
  const Trace mixed = run("Smi", {1, 1, 1}, {bar(6, 4, 6), bar(5, 5, 5), bar(7, 7, 7)});
  ASSERT_TRUE(mixed.values[0] && mixed.values[1] && mixed.values[2]);
  EXPECT_EQ(*mixed.values[0], 100.0);
  EXPECT_EQ(*mixed.values[1], 100.0);
  EXPECT_EQ(*mixed.values[2], 100.0);
}

// ------------------------------------------------------------------------ construction errors

TEST(RangeOscillators, ConstructionErrors) {
  // Every error text is this prefix, then the member name, a colon and a space, then the specific
  // message.
  const std::string ip = "invalid parameters for indicator ";
  const std::string max =
      "invalid period: period exceeds the maximum supported window length "
      "(see MAX_PERIOD)";
  const std::string zero = "period must be greater than zero";
  struct E {
    const char* name;
    std::vector<double> params;
    std::string want;
  };
  // Pairs with two bad parameters pin which error a member reports first. Stochastic and Smi
  // report the zero period, while KasePermissionStochastic reports the oversize one. A tiny
  // positive period such as 1e-300 is expected to be refused as zero.
  const std::vector<E> cases = {
      {"AwesomeOscillator",
       {5, 5},
       "invalid period: AO fast period must be strictly less than slow"},
      {"AwesomeOscillator", {1e-300, 3}, zero},
      {"AwesomeOscillator", {5, 16777217}, max},
      {"AwesomeOscillatorHistogram",
       {34, 5, 1},
       "invalid period: AwesomeOscillatorHistogram fast must be strictly less than slow"},
      {"AwesomeOscillatorHistogram", {34, 5, 1e-300}, zero},
      {"AcceleratorOscillator",
       {34, 5, 5},
       "invalid period: AO fast period must be strictly less than slow"},
      {"AcceleratorOscillator", {5, 34, 16777217}, max},
      {"AdaptiveCci", {1}, "invalid period: adaptive CCI needs period >= 2"},
      {"AdaptiveCci", {16777217}, max},
      {"Inertia", {10, 1}, "invalid period: linear regression needs period >= 2"},
      {"Inertia", {16777217, 1}, max},  // the vigor window's limit comes first
      {"Inertia", {10, 16777217}, max},
      {"ProjectionOscillator", {1}, "invalid period: projection bands need period >= 2"},
      {"Stochastic", {16777217, 1e-300}, zero},
      {"Stochastic", {14, 16777217}, max},
      {"Smi", {10, 16777217, 1e-300}, zero},
      {"KasePermissionStochastic", {16777217, 1e-300}, max},
      {"WaveTrend", {10, 21, 16777217}, max},
      {"UltimateOscillator", {7, 14, 1e-300}, zero},
      {"Cci", {16777216}, ""},
  };
  for (const E& c : cases) {
    const std::string got = build_error(c.name, c.params);
    // An empty expected text means the build must succeed, with build_error returning an empty
    // string.
    EXPECT_EQ(got, c.want.empty() ? "" : ip + c.name + ": " + c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
