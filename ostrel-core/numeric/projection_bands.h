#pragma once
// Projection bands: each high (low) of the window carried forward along the window's
// least-squares slope of highs (lows) to the newest bar; upper is the largest projected high,
// lower the smallest projected low, middle their overflow-safe midpoint. Rescans the window.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "ostrel-core/numeric/least_squares_line.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/param_checks.h"

namespace ostrel::numeric {

class ProjectionBandsCore {
 public:
  // Precondition: n >= 2 (use create() where the period is not yet checked).
  explicit ProjectionBandsCore(std::size_t n) : highs_(n), lows_(n), line_(n) {}

  // Zero, then the two-point minimum of a slope, then the window limit.
  [[nodiscard]] static Result<ProjectionBandsCore, IndicatorError> create(std::size_t n) {
    if (n == 0) return IndicatorError::zero_period();
    if (n == 1) return IndicatorError::invalid_period("projection bands need period >= 2");
    if (n > MAX_PERIOD) return IndicatorError::period_too_large();
    return ProjectionBandsCore(n);
  }

  // {upper, middle, lower} once the window is full.
  std::optional<std::array<double, 3>> push(double high, double low) {
    highs_.push(high);
    lows_.push(low);
    if (!highs_.full()) return std::nullopt;
    const double bh = line_.fit(highs_).slope, bl = line_.fit(lows_).slope;
    const std::size_t n = highs_.size();
    double up = 0, lo = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double ahead = static_cast<double>(n - 1 - i);
      const double ph = highs_[i] + bh * ahead, pl = lows_[i] + bl * ahead;
      up = i == 0 ? ph : std::max(up, ph);
      lo = i == 0 ? pl : std::min(lo, pl);
    }
    return std::array<double, 3>{up, midpoint(up, lo), lo};
  }

  std::size_t period() const { return highs_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(highs_, lows_, line_);
    // A push reads both windows over the length of the highs.
    if constexpr (Io::kReading) {
      if (lows_.size() != highs_.size()) io.fail();
    }
  }

 private:
  Ring<double> highs_, lows_;
  LeastSquaresLine line_;
};

}  // namespace ostrel::numeric
