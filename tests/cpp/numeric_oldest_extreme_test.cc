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
#include "tests/cpp/test_support.h"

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
  const std::vector<double> walk = testing::tie_walk(400, 3, 3);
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

// The extremes of many windows at once, and the state restored from a scan, against the tracked
// extreme stepped along the same values: ties and signed zeros included, tile remainders too.
TEST(OldestExtreme, WindowsAtOnceAndRescanMatchTheTrackedExtreme) {
  std::vector<double> xs;
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> d(-2, 2);
  for (int i = 0; i < 300; ++i) {
    const int v = d(rng);
    xs.push_back(v == 0 ? (i % 2 ? -0.0 : 0.0) : static_cast<double>(v));
  }
  for (std::size_t n : {1, 2, 14, 40}) {
    for (std::size_t m :
         {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{33}, 300 - n + 1}) {
      std::vector<double> hi(m), lo(m);
      OldestExtreme<true>::of_windows(xs.data(), n, m, hi.data());
      OldestExtreme<false>::of_windows(xs.data(), n, m, lo.data());
      OldestExtreme<true> th;
      OldestExtreme<false> tl;
      auto scan_to = [&](std::size_t end) {  // the window ending at end
        return [&xs, n, end](auto&& f) {
          for (std::size_t k = end + 1 - std::min(n, end + 1); k <= end; ++k) f(xs[k]);
        };
      };
      for (std::size_t i = 0; i + 1 < n + m; ++i) {
        th.push(i, xs[i], n, scan_to(i));
        tl.push(i, xs[i], n, scan_to(i));
        if (i + 1 < n) continue;
        ASSERT_EQ(bits(hi[i + 1 - n]), bits(th.value())) << "n=" << n << " m=" << m << " @" << i;
        ASSERT_EQ(bits(lo[i + 1 - n]), bits(tl.value())) << "n=" << n << " m=" << m << " @" << i;
        // A fresh extreme restored from the window carries on exactly as the tracked one.
        OldestExtreme<true> rh;
        rh.rescan(i + 1 - n, scan_to(i));
        const std::size_t next = i + 1;
        if (next < xs.size()) {
          rh.push(next, xs[next], n, scan_to(next));
          OldestExtreme<true> copy = th;
          copy.push(next, xs[next], n, scan_to(next));
          ASSERT_EQ(bits(rh.value()), bits(copy.value())) << "rescan n=" << n << " @" << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::numeric
