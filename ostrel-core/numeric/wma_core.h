#pragma once
// Linearly weighted average of the last `period` values (weights 1..n, newest heaviest).
// Between re-summations the total and the weighted sum are only updated, so results depend on
// the exact update order below. Every `period` pushes (the first time when the window fills) both
// are recomputed from the window: a weighted sum re-adds the rounding residue of a huge value that
// left the window on every step, which would otherwise stay forever and grow.

#include <cmath>
#include <cstddef>
#include <optional>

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

 private:
  // Both sums from -0.0, oldest to newest.
  void resum() {
    double t = -0.0, w = -0.0, pos = 1.0;
    buf_.for_each([&](double v) {
      t = t + v;
      w = w + pos * v;
      pos += 1.0;
    });
    total_ = t;
    weighted_ = w;
  }

  Ring<double> buf_;
  std::size_t period_;
  double n_;
  double denominator_;
  double total_ = -0.0;
  double weighted_ = -0.0;
  std::size_t pushes_ = 0;
};

}  // namespace ostrel::numeric
