#pragma once
// Pieces the trailing-stop files share: the parameter checks, the two-value extras of a stop and
// its direction, and the NaN-aware minimum and maximum the stops ratchet with.

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel-core/evaluator.h"
#include "ostrel-core/numeric/min_max_keep.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel::stops {

using numeric::max_keep;
using numeric::min_keep;

// Multipliers, steps, bricks, percentages and ratchets must be finite and positive.
[[nodiscard]] inline Status<IndicatorError> check_multiplier(double m) {
  if (!std::isfinite(m) || !(m > 0.0)) return IndicatorError::zero_multiplier();
  return Ok{};
}

// The stop level and the position direction (+1 long, -1 short) as extras.
struct StopAndDirection {
  static constexpr std::array<std::string_view, 2> kExtraNames{"value", "direction"};
  std::array<double, 2> v{};
  double set(double stop, double direction) {
    v = {stop, direction};
    return stop;
  }
  template <class Io>
  void state_io(Io& io) {
    io(v);
  }
};

}  // namespace ostrel::stops
