#pragma once
// Pieces the volume and money-flow files share: the candle's typical price and close location,
// the accumulation/distribution line, and the one finiteness rule for produced values.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ostrel-core/evaluator.h"
#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/lanes.h"
#include "ostrel-core/numeric/min_max_keep.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel::volume {

using numeric::max_keep;
using numeric::min_keep;

// (H + L + C) / 3, summed left to right.
inline double typical_price(const Candle& c) { return (c.high + c.low + c.close) / 3.0; }

// Close location value ((C - L) - (H - C)) / (H - L), 0 on a candle without range; of a double
// or of two steps' Lanes2.
template <class V>
V clv(V high, V low, V close) {
  const V range = high - low;
  const V zero = numeric::splat<V>(0.0);
  return numeric::pick(range == zero, zero, ((close - low) - (high - close)) / range);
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
  std::optional<double> push(const Candle& c) {
    const double next = line_ + contribution(c);
    if (!std::isfinite(next)) return std::nullopt;
    line_ = next;
    return line_;
  }

  static double contribution(const Candle& c) { return clv(c) * c.volume; }
  // step(j, contribution of step j) for each step of a block in order (whatever the contribution
  // is on a refused step). The contributions do not depend on the line, so they are formed two
  // at a time ahead of the chain that adds them.
  template <class Step>
  [[gnu::always_inline]] static void feed_contributions(const CandleColumns& c, std::size_t n,
                                                        Step&& step) {
    const double *high = c.high, *low = c.low, *close = c.close, *volume = c.volume;
    numeric::feed_lanes(
        0, n, [&](auto at) { return clv(at(high), at(low), at(close)) * at(volume); }, step);
  }

  // push over a block: out[j] = the line after step j, NaN where push answers none. The refusal
  // is a branch, not a select: it is rare, and a select would lengthen the chain of additions.
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    double line = line_;
    feed_contributions(c, n, [&](std::size_t j, double add) {
      const double next = line + add;
      if (!ok[j] || !std::isfinite(next)) [[unlikely]] {
        out[j] = numeric::kBlockNaN;
        return;
      }
      line = next;
      out[j] = next;
    });
    line_ = line;
  }
  double line() const { return line_; }
  void resume(double line) { line_ = line; }

  template <class Io>
  void state_io(Io& io) {
    io(line_);
  }

 private:
  double line_ = 0.0;
};

}  // namespace ostrel::volume
