#pragma once
// Pieces the volume and money-flow files share: the candle's typical price and close location,
// the accumulation/distribution line, and the one finiteness rule for produced values.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "ostrel-core/evaluator.h"
#include "ostrel-core/numeric/min_max_keep.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel::volume {

using numeric::max_keep;
using numeric::min_keep;

// (H + L + C) / 3, summed left to right.
inline double typical_price(const Candle& c) { return (c.high + c.low + c.close) / 3.0; }

// Close location value ((C - L) - (H - C)) / (H - L), 0 on a candle without range. A select
// rather than a branch, so that a block of them runs several per instruction.
inline double clv(double high, double low, double close) {
  const double range = high - low;
  const double v = ((close - low) - (high - close)) / range;
  return range == 0.0 ? 0.0 : v;
}
inline double clv(const Candle& c) { return clv(c.high, c.low, c.close); }

// A value that overflowed or divided infinity by infinity is no value.
inline std::optional<double> finite_or_none(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Accumulation/distribution line: clv * V added on every candle, the first included.
class AdLine {
 public:
  std::optional<double> push(const Candle& c) { return push_add(contribution(c)); }

  // push with the candle's contribution already formed.
  [[gnu::always_inline]] std::optional<double> push_add(double add) {
    const double next = line_ + add;
    if (!std::isfinite(next)) return std::nullopt;
    line_ = next;
    return line_;
  }

  static double contribution(const Candle& c) { return clv(c) * c.volume; }
  // add[j] = the contribution of step j of a block (whatever it is on a refused step). The
  // contributions do not depend on the line, so they are formed for the whole block at once,
  // several per instruction, ahead of the line's own chain of additions.
  static void contributions(const CandleColumns& c, std::size_t n, double* add) {
    const double *high = c.high, *low = c.low, *close = c.close, *volume = c.volume;
    for (std::size_t j = 0; j < n; ++j) add[j] = clv(high[j], low[j], close[j]) * volume[j];
  }

  // push over a block: out[j] = the line after step j, NaN where push answers none.
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    constexpr double kMaxFinite = std::numeric_limits<double>::max();
    contributions(c, n, out);
    double line = line_;
    for (std::size_t j = 0; j < n; ++j) {
      const double next = line + out[j];
      const bool take = ok[j] && std::fabs(next) <= kMaxFinite;
      out[j] = take ? next : std::numeric_limits<double>::quiet_NaN();
      line = take ? next : line;
    }
    line_ = line;
  }

 private:
  double line_ = 0.0;
};

}  // namespace ostrel::volume
