// The shifted-sum moments window against a plain two-pass recomputation on random and
// adversarial series, plus the properties the shifted sums alone would not give: flat windows
// are exact, overflow stays visible as NaN, and a re-centred window forgets a spike exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ostrel-core/numeric/shifted_moments.h"

namespace ostrel::numeric {
namespace {

bool close_enough(double got, double want, double rel, double abs) {
  if (std::isnan(want)) return std::isnan(got);
  return std::fabs(got - want) <= abs + rel * std::fabs(want);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<double> series(const std::string& kind, std::size_t n) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double e = z(rng);
    if (kind == "random") v[i] = 100.0 + 5.0 * e;
    if (kind == "flat") v[i] = 42.5;
    if (kind == "huge_offset") v[i] = 1e12 + e;  // variance 1 on top of 1e12
    if (kind == "tiny") v[i] = 1e-300 * (1.0 + 0.1 * e);
    if (kind == "alternating") v[i] = (i % 2 ? -1e6 : 1e6) + e;
    if (kind == "level_shift") v[i] = (i < n / 2 ? 1e8 : -3.0) + e;  // shift leaves the window
  }
  return v;
}

double two_pass_mean(std::span<const double> w) {
  double s = 0;
  for (double x : w) s += x;
  return s / static_cast<double>(w.size());
}
double sum_sq_dev(std::span<const double> w) {
  const double m = two_pass_mean(w);
  double ss = 0;
  for (double x : w) ss += (x - m) * (x - m);
  return ss;
}

// Both re-centring rules give the window's statistics; they differ only in the last bits.
template <class Window>
void check_against_two_pass() {
  for (const char* kind : {"random", "flat", "huge_offset", "tiny", "alternating", "level_shift"}) {
    for (std::size_t n : {2u, 5u, 32u}) {
      const auto xs = series(kind, 300);
      Window v(n);
      for (std::size_t i = 0; i < xs.size(); ++i) {
        v.push(xs[i]);
        ASSERT_EQ(v.full(), i + 1 >= n);
        if (i + 1 < n) continue;
        std::span<const double> w(xs.data() + i + 1 - n, n);
        double scale = 1e-300, spread = 1e-300;
        for (double x : w) {
          scale = std::max(scale, std::fabs(x));
          spread = std::max(spread, std::fabs(x - v.shift()));
        }
        // The sums hold deviations from the shift, so their rounding is relative to how far the
        // window sits from it; after a jump in level that lasts until the next re-centring.
        const double floor = spread * spread * 1e-14 + (scale * 1e-15) * (scale * 1e-15) * 64;
        const double ss = sum_sq_dev(w);
        const double nd = static_cast<double>(n);
        ASSERT_TRUE(close_enough(v.sample_variance(), ss / (nd - 1), 1e-8, floor))
            << kind << " n=" << n << " at " << i;
        // The mean-deviation form rounds its own way: (S2 - n d^2) / (n - 1), fused.
        const double d = v.s1() / nd;
        ASSERT_TRUE(same_bits(v.sample_variance_from_mean_deviation(),
                              std::max(0.0, std::fma(nd, -(d * d), v.s2()) / (nd - 1))))
            << kind << " n=" << n << " at " << i;
        ASSERT_TRUE(
            close_enough(v.sample_variance_from_mean_deviation(), ss / (nd - 1), 1e-8, floor))
            << kind << " n=" << n << " at " << i;
        ASSERT_TRUE(close_enough(v.population_variance(), ss / nd, 1e-8, floor))
            << kind << " n=" << n << " at " << i;
        ASSERT_TRUE(close_enough(v.mean(), two_pass_mean(w), 1e-12, (scale + spread) * 1e-14))
            << kind;
        ASSERT_GE(v.sample_variance(), 0.0);
        ASSERT_GE(v.population_variance(), 0.0);
      }
    }
  }
}

TEST(ShiftedMoments, MatchesTwoPassRecomputation) {
  check_against_two_pass<ShiftedMoments>();
  check_against_two_pass<ShiftedVariance>();
}

TEST(ShiftedMoments, HigherMomentsMatchTwoPass) {
  const auto xs = series("random", 200);
  const std::size_t n = 9;
  ShiftedHigherMoments m(n);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    m.push(xs[i]);
    if (i + 1 < n) continue;
    std::span<const double> w(xs.data() + i + 1 - n, n);
    const double mu = two_pass_mean(w);
    double m3 = 0, m4 = 0;
    for (double x : w) {
      m3 += (x - mu) * (x - mu) * (x - mu);
      m4 += (x - mu) * (x - mu) * (x - mu) * (x - mu);
    }
    ASSERT_TRUE(close_enough(m.third_moment(), m3 / 9.0, 1e-6, 1e-6)) << i;
    ASSERT_TRUE(close_enough(m.fourth_moment(), m4 / 9.0, 1e-8, 1e-6)) << i;
  }
}

// After a huge value, the shifted sums keep rounding residue until the next re-centring; a
// window of equal values must still report that value and no spread at all.
TEST(ShiftedMoments, FlatWindowIsExactAfterASpike) {
  for (std::size_t n : {3u, 8u}) {
    ShiftedHigherMoments m(n);
    for (double x : {1.0, 1e17, 2.0, 0.3}) m.push(x);
    for (std::size_t i = 0; i < n; ++i) {
      m.push(0.1);
      if (!m.full()) continue;
      const bool flat = i + 1 >= n;
      EXPECT_EQ(m.constant(), flat) << n << " @" << i;
      if (!flat) continue;
      EXPECT_TRUE(same_bits(m.flat_exact_mean(), 0.1)) << n;
      EXPECT_TRUE(same_bits(m.flat_exact_population_variance(), 0.0)) << n;
      EXPECT_EQ(m.third_moment(), 0.0);
      EXPECT_EQ(m.fourth_moment(), 0.0);
    }
  }
  // -0.0 and 0.0 are the same value for flatness.
  ShiftedMoments z(2);
  z.push(0.0);
  z.push(-0.0);
  EXPECT_TRUE(z.constant());
}

// Sums beyond the double range make the variance NaN or infinite; it must not read as a flat
// window.
TEST(ShiftedMoments, OverflowStaysNaN) {
  ShiftedVariance m(3);
  m.push(1e300);
  m.push(-1e300);
  EXPECT_TRUE(std::isnan(m.population_variance()));
  EXPECT_FALSE(std::isfinite(m.sample_variance()));
  EXPECT_FALSE(m.constant());
}

// Every `period` pushes the sums are rebuilt about the window mean, so the state no longer
// depends on values that have left: the statistics equal those of a fresh window fed only the
// tail, bit for bit.
template <class Window>
void check_recentring_forgets() {
  const std::size_t n = 4;
  const double tail[] = {3.25, 7.5, -1.0, 2.0};
  Window spiked(n), fresh(n);
  for (double x : {5.0, 1e15, -2e15, 4.0}) spiked.push(x);
  for (double x : tail) {
    spiked.push(x);
    fresh.push(x);
  }
  // Both were re-centred on the push that completed `tail`.
  EXPECT_TRUE(same_bits(spiked.mean(), fresh.mean()));
  EXPECT_TRUE(same_bits(spiked.sample_variance(), fresh.sample_variance()));
  EXPECT_TRUE(same_bits(spiked.population_variance(), fresh.population_variance()));
}

TEST(ShiftedMoments, RecentringForgetsEvictedValues) {
  check_recentring_forgets<ShiftedMoments>();
  check_recentring_forgets<ShiftedVariance>();
}

}  // namespace
}  // namespace ostrel::numeric
