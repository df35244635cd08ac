// The one midpoint: (a + b) * 0.5 wherever that cannot overflow, halves first otherwise.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ostrel-core/numeric/midpoint.h"

namespace ostrel::numeric {
namespace {

// Each pair is checked in both orders and must stay finite; both maxima halve first and return
// kMax, and kMax with 1.0 gives kMax·0.5 + 0.5.
TEST(Midpoint, DirectFormWithinTheLimitHalvesBeyondIt) {
  constexpr double kMax = std::numeric_limits<double>::max();
  struct Case {
    const char* id;
    double a, b, want;
  };
  const Case cases[] = {
      {"small", 1.0, 2.0, 1.5},
      {"signs", -3.0, 5.0, 1.0},
      {"at_limit", kMidpointDirectLimit, kMidpointDirectLimit, kMidpointDirectLimit},
      {"both_max", kMax, kMax, kMax},
      {"max_and_neg_max", kMax, -kMax, 0.0},
      {"one_huge", kMax, 1.0, kMax * 0.5 + 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(midpoint(c.a, c.b), c.want) << c.id;
    EXPECT_EQ(midpoint(c.b, c.a), c.want) << c.id;
    EXPECT_TRUE(std::isfinite(midpoint(c.a, c.b))) << c.id;
  }
  // Within the limit the value is exactly (a + b) * 0.5.
  std::mt19937_64 rng(3);
  // Draws stay within ±1e300, where the test requires the exact direct form.
  std::uniform_real_distribution<double> u(-1e300, 1e300);
  for (int i = 0; i < 1000; ++i) {
    const double a = u(rng), b = u(rng);
    ASSERT_EQ(midpoint(a, b), (a + b) * 0.5);
  }
}

// The array form must match the scalar element by element; the separate `signbit` check catches a
// -0.0 versus +0.0 mismatch that `EXPECT_EQ` treats as equal.
TEST(Midpoint, ArraysGiveTheScalarValues) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const std::vector<double> a = {1.0, -3.0, kMidpointDirectLimit, kMax, kMax, kMax, -0.0, 0.0, 2.5};
  const std::vector<double> b = {2.0,  5.0,  kMidpointDirectLimit, kMax, -kMax, 1.0, -0.0,
                                 -0.0, -kMax};
  std::vector<double> out(a.size());
  // Writes `a.size()` results into `out`, which is pre-sized to match.
  midpoints(a.data(), b.data(), a.size(), out.data());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double want = midpoint(a[i], b[i]);
    EXPECT_EQ(std::signbit(out[i]), std::signbit(want)) << i;
    EXPECT_EQ(out[i], want) << i;
  }
}

}  // namespace
}  // namespace ostrel::numeric
