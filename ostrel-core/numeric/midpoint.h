#pragma once
// Midpoint of two finite numbers that never overflows: (a + b) / 2 can reach infinity when both
// magnitudes are near the top of the double range, so those halve before adding.

#include <cstddef>
#include <cstring>

namespace ostrel::numeric {

// Largest magnitude for which a + b cannot overflow (half of the largest finite double).
inline constexpr double kMidpointDirectLimit = 8.988465674311579e307;

inline double midpoint(double a, double b) {
  const double aa = a < 0 ? -a : a;
  const double ab = b < 0 ? -b : b;
  if (aa <= kMidpointDirectLimit && ab <= kMidpointDirectLimit) return (a + b) * 0.5;
  return a * 0.5 + b * 0.5;
}

// midpoint() of n pairs: out[i] = midpoint(a[i], b[i]). A few pairs at a time compute both forms
// and select one by the same test, which gives the same values without a branch.
inline void midpoints(const double* a, const double* b, std::size_t n, double* out) {
  constexpr std::size_t kLanes = 4;
  using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    const Lanes ax = x < 0 ? -x : x;
    const Lanes ay = y < 0 ? -y : y;
    const Lanes direct = (x + y) * 0.5, halves = x * 0.5 + y * 0.5;
    const auto small = (ax <= kMidpointDirectLimit) & (ay <= kMidpointDirectLimit);
    const Lanes r = small ? direct : halves;
    std::memcpy(out + i, &r, sizeof r);
  }
  for (; i < n; ++i) out[i] = midpoint(a[i], b[i]);
}

}  // namespace ostrel::numeric
