#pragma once
// Helpers shared by the band and channel files.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/bollinger_core.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/least_squares_line.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/order_selection.h"
#include "ostrel-core/numeric/quantile.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/true_range.h"

namespace ostrel::bands {

using numeric::AtrCore;
using numeric::BollingerCore;
using numeric::EmaCore;
using numeric::LeastSquaresLine;
using numeric::Ring;
using numeric::RollingMean;

inline Status<IndicatorError> check_multiplier(double k) {
  if (!std::isfinite(k) || !(k > 0.0)) return IndicatorError::zero_multiplier();
  return Ok{};
}

// A RollingMean that cannot fail: the length has been checked by the caller.
inline RollingMean rolling_mean(std::size_t n) { return std::move(RollingMean::create(n)).value(); }

// Copies a full window into a reusable buffer, which reaches the window's size once.
inline void copy_window(const Ring<double>& win, std::vector<double>& out) {
  out.resize(win.size());
  std::size_t i = 0;
  win.for_each([&](double v) { out[i++] = v; });
}

// Interpolated quantile of a scratch copy (reordered).
inline double quantile_of(std::vector<double>& scratch, double q) {
  return numeric::quantiles_of<1>(scratch, {q})[0];
}

// Upper, middle and lower band with upper as the main value. Written in full by every step that
// answers a value, the only steps extras are read after, so it is no part of a member's state.
struct Bands3 {
  std::array<double, 3> v{};
  std::optional<double> set(double upper, double middle, double lower) {
    v = {upper, middle, lower};
    return upper;
  }
};

}  // namespace ostrel::bands
