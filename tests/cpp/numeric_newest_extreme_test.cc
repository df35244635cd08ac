// The kept extreme and its position are those of a scan of the last k values that keeps the
// newest of equal extremes, on every step, whether it took over, stayed or was rescanned.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ostrel-core/numeric/newest_extreme.h"
#include "tests/cpp/test_support.h"

namespace ostrel::numeric {
namespace {

std::uint64_t bits(double x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

template <bool kMax>
void check(const std::vector<double>& xs, std::size_t k, const char* id) {
  NewestExtreme<kMax> q;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    q.push(i, xs[i], k, [&](std::uint64_t p) { return xs[p]; });
    const std::size_t first = i + 1 > k ? i + 1 - k : 0;
    std::size_t at = first;
    for (std::size_t j = first; j <= i; ++j)
      if (kMax ? xs[j] >= xs[at] : xs[j] <= xs[at]) at = j;
    ASSERT_EQ(q.pos(), at) << id << " k=" << k << " step " << i << " max " << kMax;
    ASSERT_EQ(bits(q.value()), bits(xs[at])) << id << " k=" << k << " step " << i;
  }
}

TEST(NewestExtreme, MatchesTheScanOnEveryStep) {
  const std::vector<double> walk = testing::tie_walk(600, 5, 2);
  struct Case {
    const char* id;
    std::vector<double> xs;
  };
  const Case cases[] = {
      {"rising", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},   // the new value takes over
      {"falling", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},  // the maximum expires every step
      {"flat", std::vector<double>(40, 3.0)},                // equal values: the newest wins
      {"signed_zeros", {0.0, -0.0, 0.0, -0.0, -0.0, 0.0, 0.0, -0.0, 0.0}},
      {"walk", walk},
  };
  for (const Case& c : cases)
    for (std::size_t k : {1u, 2u, 3u, 8u, 9u, 16u, 25u, 100u}) {
      check<true>(c.xs, k, c.id);
      check<false>(c.xs, k, c.id);
    }
}

}  // namespace
}  // namespace ostrel::numeric
