// The window sum against a plain recomputation, and its re-summation cadence: a named cadence
// makes the sum exact (oldest to newest from -0.0) on schedule, "never" keeps the incremental
// residue, and the starting value decides the sign of an all-zero prefix.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ostrel-core/numeric/window_sum.h"

namespace ostrel::numeric {
namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

double plain_sum(const std::vector<double>& xs, std::size_t end, std::size_t n) {
  double s = -0.0;
  for (std::size_t j = end >= n ? end - n : 0; j < end; ++j) s += xs[j];
  return s;
}

std::vector<double> series(const std::string& kind, std::size_t n) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double e = z(rng);
    if (kind == "random") v[i] = 100.0 + e;
    if (kind == "alternating") v[i] = (i % 2 ? -1e6 : 1e6) + e;
    if (kind == "tiny") v[i] = 1e-300 * (1.0 + 0.1 * e);
    if (kind == "spike") v[i] = (i == 20 ? 1e17 : 1.0 + 0.01 * e);
  }
  return v;
}

TEST(WindowSum, MatchesPlainSumAndIsExactOnItsCadence) {
  for (const char* kind : {"random", "alternating", "tiny", "spike"}) {
    for (std::size_t n : {1u, 2u, 7u}) {
      for (std::size_t every : {n, 16 * n}) {
        const auto xs = series(kind, 200);
        WindowSum s(n, Resum{every}, SumStart::PlusZero);
        for (std::size_t i = 0; i < xs.size(); ++i) {
          s.push(xs[i]);
          ASSERT_EQ(s.full(), i + 1 >= n);
          ASSERT_EQ(s.size(), std::min(i + 1, n));
          const double want = plain_sum(xs, i + 1, n);
          if ((i + 1) % every == 0) {
            ASSERT_TRUE(same_bits(s.sum(), want)) << kind << " n=" << n << " @" << i;
          } else if (std::string(kind) != "spike") {
            const double mag = 2e6 * static_cast<double>(n) + std::fabs(want);
            ASSERT_LE(std::fabs(s.sum() - want), mag * 1e-14) << kind << " n=" << n << " @" << i;
          }
        }
      }
    }
  }
}

// A value of 1e17 leaves a rounding residue in an incremental sum. With a cadence the residue is
// gone at the next re-summation; without one it stays.
TEST(WindowSum, CadenceDecidesWhetherASpikeLeavesResidue) {
  const std::size_t n = 4;
  WindowSum resummed(n, Resum{n}, SumStart::MinusZero);
  WindowSum never(n, Resum::never(), SumStart::MinusZero);
  const double xs[] = {1.5, 1e17, 0.25, 0.5, 0.75, 1.25, 2.5, 3.5};
  for (double x : xs) {
    resummed.push(x);
    never.push(x);
  }
  const double want = ((-0.0 + 0.75) + 1.25 + 2.5) + 3.5;
  EXPECT_TRUE(same_bits(resummed.sum(), want));
  EXPECT_NE(never.sum(), want);
}

TEST(WindowSum, StartingValueDecidesTheSignOfAnAllZeroPrefix) {
  WindowSum plus(3, Resum{3}, SumStart::PlusZero), minus(3, Resum::never(), SumStart::MinusZero);
  plus.push(-0.0);
  minus.push(-0.0);
  EXPECT_TRUE(same_bits(plus.sum(), 0.0));
  EXPECT_TRUE(same_bits(minus.sum(), -0.0));
}

}  // namespace
}  // namespace ostrel::numeric
