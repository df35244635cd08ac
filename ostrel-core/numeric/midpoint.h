#pragma once
// Midpoint of two finite numbers that never overflows: (a + b) / 2 can reach infinity when both
// magnitudes are near the top of the double range, so those halve before adding.

#include <cmath>
#include <cstddef>

namespace ostrel::numeric {

// Largest magnitude for which a + b cannot overflow (half of the largest finite double).
inline constexpr double kMidpointDirectLimit = 8.988465674311579e307;

inline double midpoint(double a, double b) {
  const double aa = a < 0 ? -a : a;
  const double ab = b < 0 ? -b : b;
  if (aa <= kMidpointDirectLimit && ab <= kMidpointDirectLimit) return (a + b) * 0.5;
  return a * 0.5 + b * 0.5;
}

// midpoint() of n pairs: out[i] = midpoint(a[i], b[i]). Both forms are computed and one is
// selected by the same test, which gives the same values and lets the loop run on vectors.
inline void midpoints(const double* a, const double* b, std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[i], y = b[i];
    const double direct = (x + y) * 0.5, halves = x * 0.5 + y * 0.5;
    // Both tests are evaluated (no short circuit), so the loop has no branch.
    const bool small =
        (std::fabs(x) <= kMidpointDirectLimit) & (std::fabs(y) <= kMidpointDirectLimit);
    out[i] = small ? direct : halves;
  }
}

}  // namespace ostrel::numeric
