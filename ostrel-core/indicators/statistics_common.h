#pragma once
// Helpers shared by the rolling-statistics files.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/constant_window.h"
#include "ostrel-core/numeric/quantile.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_regression.h"
#include "ostrel-core/numeric/shifted_moments.h"

namespace ostrel::statistics {

using numeric::RegressionConstants;
using numeric::Ring;

[[nodiscard]] inline Status<IndicatorError> at_least(std::size_t n, std::size_t min,
                                                     const char* text) {
  if (n < min) return IndicatorError::invalid_period(text);
  return Ok{};
}

// Copies a ring into a contiguous buffer (oldest first) that is reused between steps.
inline void linearize(const Ring<double>& r, std::vector<double>& out) {
  out.resize(r.size());
  std::size_t i = 0;
  r.for_each([&](double v) { out[i++] = v; });
}

}  // namespace ostrel::statistics
