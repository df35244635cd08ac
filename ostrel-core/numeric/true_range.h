#pragma once
// True range of a candle against the previous close, and the average true range built on it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/lanes.h"
#include "ostrel-core/numeric/wilder_fma.h"
#include "ostrel-core/records.h"

namespace ostrel::numeric {

// max(high - low, |high - p|, |low - p|), the first of equal candidates kept; of a double or of
// two steps' Lanes2.
template <class V>
V true_range(V high, V low, V prev_close) {
  V m = high - low;
  const V up = magnitude(high - prev_close), down = magnitude(low - prev_close);
  m = pick(m < up, up, m);
  m = pick(m < down, down, m);
  return m;
}

// The same of a candle; without a previous close, high - low.
inline double true_range(const Candle& c, std::optional<double> prev_close) {
  if (!prev_close) return c.high - c.low;
  return true_range(c.high, c.low, *prev_close);
}

// tr[j] = the true range of step j of a block whose steps are all accepted, so that the
// previous close of step j > 0 is close[j - 1]; prev is that of step 0.
inline void true_ranges(const CandleColumns& c, std::optional<double> prev, std::size_t n,
                        double* tr) {
  if (n == 0) return;
  const double *high = c.high, *low = c.low, *close = c.close;
  tr[0] = true_range(c[0], prev);
  map_lanes(1, n, tr, [&](auto at) { return true_range(at(high), at(low), at(close, 1)); });
}

// True range (high - low on the first candle) fed to a fused Wilder average. The previous close
// moves on every accepted candle, including those before the average is warm.
class AtrCore {
 public:
  explicit AtrCore(std::size_t n) : avg_(n) {}

  // False when the candle is refused (a true range or average that is not finite); nothing
  // changes then, the previous close included.
  bool push(const Candle& c) {
    const double tr = true_range(c, prev_close_);
    if (!avg_.push(tr)) return false;
    prev_close_ = c.close;
    return true;
  }

  // push over a block: out[j] = emit(j, average) for a step after which the average is warm,
  // NaN for any other. Once warm, a run of accepted steps keeps the average in a register and
  // forms its true ranges (which do not depend on the average) two at a time ahead of the
  // average's chain. Every true range lies within the run's range of prices (a close lies
  // within its candle) and the average is a weighted mean, so where that range is safely
  // finite the average runs without a test a step; otherwise a step the average refuses ends
  // the run there and the rest goes step by step. Inline it where the loop is built with fused
  // multiply-add.
  template <class Emit>
  [[gnu::always_inline]] void push_block(const CandleColumns& c, const std::uint8_t* ok,
                                         std::size_t n, double* out, Emit&& emit) {
    std::size_t j = 0;
    for (; j < n && !avg_.ready(); ++j)
      out[j] = ok[j] && push(c[j]) && avg_.ready() ? emit(j, avg_.value()) : kBlockNaN;
    if (j < n && all_accepted(ok + j, n - j)) {
      const double *high = c.high, *low = c.low, *close = c.close;
      const double pc = *prev_close_;
      const double range =
          std::max(pc, largest(high + j, n - j)) - std::min(pc, smallest(low + j, n - j));
      if (avg_.value() + range <= kNoOverflowBound) {
        const double n1 = avg_.n_minus_1(), inv = avg_.inv_n();
        double v = avg_.value();
        const auto step = [&](std::size_t i, double tr) __attribute__((always_inline)) {
          v = WilderFma::advance(v, n1, inv, tr);
          out[i] = emit(i, v);
        };
        step(j, true_range(high[j], low[j], pc));
        feed_lanes(
            j + 1, n, [&](auto at) { return true_range(at(high), at(low), at(close, 1)); }, step);
        avg_.resume(v);
        prev_close_ = close[n - 1];
        return;
      }
    }
    if (j < n && all_accepted(ok + j, n - j)) {
      const double n1 = avg_.n_minus_1(), inv = avg_.inv_n();
      double v = avg_.value();
      std::size_t stop = n;  // the first step refused, n for none
      const auto step = [&](std::size_t i, double tr) __attribute__((always_inline)) {
        if (i >= stop) return;
        const double next = WilderFma::advance(v, n1, inv, tr);
        if (!std::isfinite(tr) || !std::isfinite(next)) [[unlikely]] {
          stop = i;
          return;
        }
        v = next;
        out[i] = emit(i, v);
      };
      step(j, true_range(c[j], prev_close_));
      const double *high = c.high, *low = c.low, *close = c.close;
      feed_lanes(
          j + 1, n, [&](auto at) { return true_range(at(high), at(low), at(close, 1)); }, step);
      avg_.resume(v);
      if (stop > j) prev_close_ = close[stop - 1];
      j = stop;
    }
    for (; j < n; ++j) out[j] = ok[j] && push(c[j]) ? emit(j, avg_.value()) : kBlockNaN;
  }

  bool ready() const { return avg_.ready(); }
  double value() const { return avg_.value(); }
  std::size_t period() const { return avg_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(prev_close_, avg_);
    // A warm average has seen candles, and its block loop reads the previous close.
    if constexpr (Io::kReading) {
      if (avg_.ready() && !prev_close_) io.fail();
    }
  }

 private:
  std::optional<double> prev_close_;
  WilderFma avg_;
};

}  // namespace ostrel::numeric
