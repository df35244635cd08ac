#pragma once
// Minimum and maximum that treat a NaN operand as absent and keep the other one. Ties answer the
// first operand, so the sign of a zero never depends on which side happened to be compared.

#include <cmath>

namespace ostrel::numeric {

inline double min_keep(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

inline double max_keep(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}

}  // namespace ostrel::numeric
