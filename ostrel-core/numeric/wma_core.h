#pragma once
// Linearly weighted average of the last `period` values (weights 1..n, newest heaviest).
// Between re-summations the total and the weighted sum are only updated, so results depend on
// the exact update order below. Every `period` pushes (the first time when the window fills) both
// are recomputed from the window: a weighted sum re-adds the rounding residue of a huge value that
// left the window on every step, which would otherwise stay forever and grow.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/param_checks.h"

namespace ostrel::numeric {

class WmaCore {
 public:
  // Precondition: period >= 1 (use create() where the period is not yet checked).
  explicit WmaCore(std::size_t period)
      : buf_(period),
        period_(period),
        n_(static_cast<double>(period)),
        denominator_((n_ + 1.0) * n_ * 0.5) {}

  [[nodiscard]] static Result<WmaCore, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return WmaCore(period);
  }

  std::optional<double> push(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    if (buf_.full()) {
      double oldest = 0.0;
      buf_.push(x, &oldest);
      weighted_ = n_ * x + (weighted_ - total_);
      total_ = x + (total_ - oldest);
    } else {
      buf_.push(x);
      total_ = x + total_;
    }
    if (++pushes_ == period_) {
      pushes_ = 0;
      resum();
    }
    if (!buf_.full()) return std::nullopt;
    return weighted_ / denominator_;
  }

  std::size_t period() const { return period_; }
  bool ready() const { return buf_.full(); }

  // A full window seen by a block loop: the ring position, both sums and the cadence count live
  // in locals. push() is the push above once full, answering false where that answers nothing.
  struct Running {
    Ring<double>::Cursor buf;
    double n, denominator, total, weighted;
    std::size_t period, pushes;

    bool push(double x) {
      if (!std::isfinite(x)) return false;
      step(x);
      if (++pushes == period) {
        pushes = 0;
        exact_sums(buf, total, weighted);
      }
      return true;
    }
    // The incremental part of a push, without the cadence.
    void step(double x) {
      const double oldest = buf.exchange(x);
      weighted = n * x + (weighted - total);
      total = x + (total - oldest);
    }
    double value() const { return weighted / denominator; }
  };
  // Precondition: ready().
  Running running() {
    return {buf_.cursor(), n_, denominator_, total_, weighted_, period_, pushes_};
  }
  void resume(const Running& r) {
    buf_.resume(r.buf);
    total_ = r.total;
    weighted_ = r.weighted;
    pushes_ = r.pushes;
  }

  // out[j] = push(x[j]) for every accepted step, NaN for a refused one.
  // With every step of the rest of the block accepted and finite, the exact sums due inside it
  // over windows that lie in it are computed first, side by side (they depend on the values
  // only, not on the running sums), and the running loop takes them over when the cadence comes.
  void push_block(const double* x, const std::uint8_t* ok, std::size_t n, double* out) {
    std::size_t j = warm_up_block(*this, x, ok, n, out, [](const WmaCore& w) { return w.ready(); });
    if (j == n) return;
    if (!all_accepted(ok + j, n - j) || !all_finite(x + j, n - j)) {
      push_block_running(*this, x + j, ok + j, n - j, out + j);
      return;
    }
    Running r = running();
    for (; j < n; j += kRun) {
      const std::size_t m = std::min(n - j, kRun);
      const double* run = x + j;
      std::array<double, kRun> at_total, at_weighted;
      const std::size_t first = r.period - 1 - r.pushes;  // index of the first re-summation
      for (std::size_t i = first, k = 0; i < m; i += r.period, ++k)
        if (i + 1 >= r.period)
          exact_sums(ArrayWindow{run + i + 1 - r.period, r.period}, at_total[k], at_weighted[k]);
      for (std::size_t i = 0, k = 0; i < m; ++i) {
        r.step(run[i]);
        if (++r.pushes == r.period) {
          r.pushes = 0;
          if (i + 1 >= r.period) {
            r.total = at_total[k];
            r.weighted = at_weighted[k];
          } else {
            exact_sums(r.buf, r.total, r.weighted);
          }
          ++k;
        }
        out[j + i] = r.value();
      }
    }
    resume(r);
  }

  // The window's count and the denominator follow from the period.
  template <class Io>
  void state_io(Io& io) {
    io(buf_);
    io.same(period_);
    io(total_, weighted_);
    // Reaching the period re-sums and restarts the count.
    io.index(pushes_, period_);
  }

 private:
  static constexpr std::size_t kRun = 256;

  // Both sums from -0.0, oldest to newest, over a ring or its cursor.
  template <class Window>
  static void exact_sums(const Window& window, double& total, double& weighted) {
    double t = -0.0, w = -0.0, pos = 1.0;
    window.for_each([&](double v) {
      t = t + v;
      w = w + pos * v;
      pos += 1.0;
    });
    total = t;
    weighted = w;
  }
  void resum() { exact_sums(buf_, total_, weighted_); }

  Ring<double> buf_;
  std::size_t period_;
  double n_;
  double denominator_;
  double total_ = -0.0;
  double weighted_ = -0.0;
  std::size_t pushes_ = 0;
};

}  // namespace ostrel::numeric
