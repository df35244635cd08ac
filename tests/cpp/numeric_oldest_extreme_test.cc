// The tracked window extreme answers what a scan from the oldest value with a strict comparison
// answers at every step: the same value and, among equal extremes, the oldest one's bits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "ostrel-core/numeric/oldest_extreme.h"

namespace ostrel::numeric {
namespace {

std::uint64_t bits(double x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Every step of xs through windows of n against the scan, for the maximum and the minimum.
void check(const std::vector<double>& xs, std::size_t n, const char* id) {
  OldestExtreme<true> hi;
  OldestExtreme<false> lo;
  std::deque<double> w;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    w.push_back(xs[i]);
    if (w.size() > n) w.pop_front();
    auto scan = [&](auto&& f) {
      for (double v : w) f(v);
    };
    hi.push(i, xs[i], n, scan);
    lo.push(i, xs[i], n, scan);
    double want_hi = w.front(), want_lo = w.front();
    for (double v : w) {
      want_hi = std::max(want_hi, v);
      want_lo = std::min(want_lo, v);
    }
    ASSERT_EQ(bits(hi.value()), bits(want_hi)) << id << " n=" << n << " step " << i;
    ASSERT_EQ(bits(lo.value()), bits(want_lo)) << id << " n=" << n << " step " << i;
  }
}

TEST(OldestExtreme, MatchesTheScanOnEveryStep) {
  std::vector<double> walk;
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int> d(-3, 3);  // small integers: many ties
  double x = 0;
  for (int i = 0; i < 400; ++i) walk.push_back(x += d(rng));
  struct Case {
    const char* id;
    std::vector<double> xs;
  };
  const Case cases[] = {
      {"rising", {1, 2, 3, 4, 5, 6, 7, 8}},   // the maximum is always the newest
      {"falling", {8, 7, 6, 5, 4, 3, 2, 1}},  // the maximum expires on every full step
      {"signed_zeros", {0.0, -0.0, 0.0, -0.0, -0.0, 0.0, 0.0, -0.0, 0.0}},
      {"ties_expire", {5, 1, 5, 1, 5, 1, 2, 2, 2, 9, 2}},
      {"walk", walk},
  };
  for (const auto& c : cases)
    for (std::size_t n : {1, 2, 3, 5, 17}) check(c.xs, n, c.id);
}

}  // namespace
}  // namespace ostrel::numeric
