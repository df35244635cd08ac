#pragma once
// Mean of the last `period` accepted values, with the running sum re-summed exactly every
// `period` updates: that bounds the drift of the incremental sum and removes the residue a huge
// value leaves once it has left the window.

#include <cmath>
#include <cstddef>
#include <optional>

#include "ostrel-core/numeric/window_sum.h"
#include "ostrel-core/param_checks.h"

namespace ostrel::numeric {

class RollingMean {
 public:
  [[nodiscard]] static Result<RollingMean, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return RollingMean(period);
  }

  std::optional<double> push(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    sum_.push(x);
    if (!sum_.full()) return std::nullopt;
    return sum_.sum() / static_cast<double>(sum_.period());
  }

  std::size_t period() const { return sum_.period(); }
  bool ready() const { return sum_.full(); }

 private:
  explicit RollingMean(std::size_t period) : sum_(period, Resum{period}, SumStart::PlusZero) {}
  WindowSum sum_;
};

}  // namespace ostrel::numeric
