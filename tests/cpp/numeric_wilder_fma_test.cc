// The fused Wilder average against a plain recomputation of its definition, the two ways it can
// meet a non-finite value, and the relative-strength core built on it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ostrel-core/numeric/rsi_core.h"
#include "ostrel-core/numeric/wilder_fma.h"

namespace ostrel::numeric {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The definition written out: mean of the first n from -0.0, then fma(avg, n - 1, x) / n as a
// product with the reciprocal.
std::vector<double> plain_wilder(const std::vector<double>& xs, std::size_t n) {
  std::vector<double> out;
  double s = -0.0, avg = 0.0;
  const double nd = static_cast<double>(n);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i < n) {
      s += xs[i];
      if (i + 1 == n) avg = s / nd;
    } else {
      avg = std::fma(avg, nd - 1.0, xs[i]) * (1.0 / nd);
    }
    out.push_back(i + 1 >= n ? avg : std::nan(""));
  }
  return out;
}

TEST(WilderFma, MatchesTheDefinitionBitForBit) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> z(0.0, 1.0);
  for (std::size_t n : {1u, 2u, 14u}) {
    std::vector<double> xs(100);
    for (double& x : xs) x = 1e6 + 1e3 * z(rng);
    const auto want = plain_wilder(xs, n);
    WilderFma a(n);
    WilderFmaT<NonFinite::Keep> b(n);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      ASSERT_TRUE(a.push(xs[i]));
      ASSERT_TRUE(b.push(xs[i]));
      ASSERT_EQ(a.ready(), i + 1 >= n);
      if (!a.ready()) continue;
      ASSERT_TRUE(same_bits(a.value(), want[i])) << n << " @" << i;
      ASSERT_TRUE(same_bits(b.value(), want[i])) << n << " @" << i;
    }
  }
}

TEST(WilderFma, RefusingFormIgnoresNonFiniteKeepingFormTakesIt) {
  WilderFma refuse(2);
  WilderFmaT<NonFinite::Keep> keep(2);
  for (double x : {1.0, 3.0}) {
    refuse.push(x);
    keep.push(x);
  }
  EXPECT_FALSE(refuse.push(kInf));
  EXPECT_EQ(refuse.value(), 2.0);
  constexpr double kMax = std::numeric_limits<double>::max();
  EXPECT_TRUE(refuse.push(kMax));
  const double before = refuse.value();
  EXPECT_FALSE(refuse.push(kMax));  // the state would overflow
  EXPECT_EQ(refuse.value(), before);
  EXPECT_TRUE(keep.push(kInf));
  EXPECT_EQ(keep.value(), kInf);
}

TEST(RsiCore, MatchesGainAndLossAveragesOfTheChanges) {
  std::mt19937_64 rng(9);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> xs(80);
  double p = 100;
  for (double& x : xs) x = p += z(rng);
  const std::size_t n = 5;
  std::vector<double> gains, losses;
  for (std::size_t i = 1; i < xs.size(); ++i) {
    const double d = xs[i] - xs[i - 1];
    gains.push_back(d > 0 ? d : 0.0);
    losses.push_back(d < 0 ? -d : 0.0);
  }
  const auto g = plain_wilder(gains, n), l = plain_wilder(losses, n);
  auto core = RsiCore::create(n);
  ASSERT_TRUE(core);
  EXPECT_EQ(core->warmup_period(), n + 1);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const auto v = core->push(xs[i]);
    ASSERT_EQ(v.has_value(), i >= n) << i;
    if (!v) continue;
    const double total = l[i - 1] + g[i - 1];
    ASSERT_TRUE(same_bits(*v, total == 0 ? 50.0 : g[i - 1] * 100.0 / total)) << i;
  }
  // A flat series has no change at all: 50 by definition.
  auto flat = RsiCore::create(3);
  std::optional<double> last;
  for (int i = 0; i < 6; ++i) last = flat->push(7.0);
  EXPECT_EQ(last, 50.0);
}

}  // namespace
}  // namespace ostrel::numeric
