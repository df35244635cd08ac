#pragma once
// ln(a / b) of two positive finite numbers. Numbers many orders of magnitude apart overflow the
// ratio or underflow it (to 0 or to a subnormal that has lost digits); their logarithms stay
// finite and exact, so those take the difference of the logarithms instead.

#include <cmath>
#include <limits>

namespace ostrel::numeric {

inline double log_ratio(double a, double b) {
  const double ratio = a / b;
  if (!(ratio >= std::numeric_limits<double>::min() && ratio <= std::numeric_limits<double>::max()))
    return std::log(a) - std::log(b);
  return std::log(ratio);
}

}  // namespace ostrel::numeric
