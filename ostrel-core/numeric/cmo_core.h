#pragma once
// Chande momentum recurrence: ((ups - downs) * 100) / (ups + downs) over the last `period`
// close-to-close changes, from running sums of the up and down moves re-summed exactly every
// `period` changes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/up_down_sums.h"
#include "ostrel-core/param_checks.h"

namespace ostrel::numeric {

class CmoCore {
 public:
  // Precondition: period >= 1 (use create() where the period is not yet checked).
  explicit CmoCore(std::size_t period) : moves_(period), period_(period) {}

  [[nodiscard]] static Result<CmoCore, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return CmoCore(period);
  }

  std::optional<double> push(double x) {
    if (!has_prev_) {  // the first value only provides the reference for the first change
      prev_ = x;
      has_prev_ = true;
      return std::nullopt;
    }
    const double diff = x - prev_;
    prev_ = x;
    moves_.push(std::max(diff, 0.0), std::max(-diff, 0.0));
    if (!moves_.full()) return std::nullopt;
    return oscillator(moves_.up(), moves_.down());
  }

  // out[j] = push(x[j]) for every accepted step, NaN for a refused one; once the window is full
  // the previous value and both windows live in locals.
  void push_block(const double* x, const std::uint8_t* ok, std::size_t n, double* out) {
    const std::size_t j =
        warm_up_block(*this, x, ok, n, out, [](const CmoCore& c) { return c.moves_.full(); });
    if (j == n) return;
    UpDownSums::Running moves = moves_.running();
    double prev = prev_;
    if (all_accepted(ok + j, n - j)) {
      // Every step accepted: the up and down parts of the run's moves come first, from one pass
      // without branches (a branch on the sign of a move is a coin toss for the processor), and
      // the windows then take them in order.
      constexpr std::size_t kRun = BlockColumns::kMax;
      for (std::size_t c = j; c < n; c += kRun) {
        const std::size_t m = std::min(n - c, kRun);
        std::array<double, kRun> up, down;
        up[0] = std::max(x[c] - prev, 0.0);
        down[0] = std::max(-(x[c] - prev), 0.0);
        for (std::size_t i = 1; i < m; ++i) {
          const double diff = x[c + i] - x[c + i - 1];
          up[i] = std::max(diff, 0.0);
          down[i] = std::max(-diff, 0.0);
        }
        for (std::size_t i = 0; i < m; ++i) {
          moves.push(up[i], down[i]);
          out[c + i] = oscillator(moves.up.sum, moves.down.sum);
        }
        prev = x[c + m - 1];
      }
      moves_.resume(moves);
      prev_ = prev;
      return;
    }
    for (std::size_t i = j; i < n; ++i) {
      if (!ok[i]) {
        out[i] = kBlockNaN;
        continue;
      }
      const double diff = x[i] - prev;
      prev = x[i];
      moves.push(std::max(diff, 0.0), std::max(-diff, 0.0));
      out[i] = oscillator(moves.up.sum, moves.down.sum);
    }
    moves_.resume(moves);
    prev_ = prev;
  }

  std::size_t period() const { return period_; }
  // Accepted inputs up to and including the first value.
  std::size_t warmup_period() const { return period_ + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(moves_);
    io.same(period_);
    io(prev_, has_prev_);
  }

 private:
  static double oscillator(double su, double sd) {
    const double total = su + sd;
    return total != 0.0 ? ((su - sd) * 100.0) / total : 0.0;
  }

  UpDownSums moves_;
  std::size_t period_;
  double prev_ = 0.0;
  bool has_prev_ = false;
};

}  // namespace ostrel::numeric
