#pragma once
// Pieces the volume and money-flow files share: the candle's typical price and close location,
// the accumulation/distribution line, and the one finiteness rule for produced values.

#include <cmath>
#include <optional>

#include "ostrel-core/evaluator.h"
#include "ostrel-core/numeric/min_max_keep.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel::volume {

using numeric::max_keep;
using numeric::min_keep;

// (H + L + C) / 3, summed left to right.
inline double typical_price(const Candle& c) { return (c.high + c.low + c.close) / 3.0; }

// Close location value ((C - L) - (H - C)) / (H - L), 0 on a candle without range.
inline double clv(const Candle& c) {
  const double range = c.high - c.low;
  if (range == 0.0) return 0.0;
  return ((c.close - c.low) - (c.high - c.close)) / range;
}

// A value that overflowed or divided infinity by infinity is no value.
inline std::optional<double> finite_or_none(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Accumulation/distribution line: clv * V added on every candle, the first included.
class AdLine {
 public:
  std::optional<double> push(const Candle& c) {
    const double next = line_ + clv(c) * c.volume;
    if (!std::isfinite(next)) return std::nullopt;
    line_ = next;
    return line_;
  }

 private:
  double line_ = 0.0;
};

}  // namespace ostrel::volume
