#pragma once
// Wilder relative strength of a series: the share of average gains in the average absolute
// change, on a 0..100 scale. Shared by every oscillator that smooths gains and losses this way.
//
// Gains and losses each go through the fused Wilder average (seeded by their plain mean, which
// accumulating as the values arrive gives without storing them).

#include <cmath>
#include <cstddef>
#include <optional>

#include "ostrel-core/numeric/wilder_fma.h"
#include "ostrel-core/param_checks.h"

namespace ostrel::numeric {

class RsiCore {
 public:
  [[nodiscard]] static Result<RsiCore, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return RsiCore(period);
  }

  // x must be finite; callers skip non-finite values before they get here.
  std::optional<double> push(double x) {
    if (!has_prev_) {
      prev_ = x;
      has_prev_ = true;
      return std::nullopt;
    }
    const double diff = x - prev_;
    prev_ = x;
    gain_.push(diff > 0 ? diff : 0.0);
    loss_.push(diff < -diff ? -diff : 0.0);
    if (!gain_.ready()) return std::nullopt;
    return value();
  }

  bool ready() const { return gain_.ready(); }
  std::size_t period() const { return gain_.period(); }
  // Accepted inputs up to and including the first value.
  std::size_t warmup_period() const { return gain_.period() + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(prev_, has_prev_, gain_, loss_);
  }

 private:
  explicit RsiCore(std::size_t period) : gain_(period), loss_(period) {}

  double value() const {
    const double total = loss_.value() + gain_.value();
    if (total == 0) return 50.0;
    return (gain_.value() * 100.0) / total;
  }

  double prev_ = 0.0;
  bool has_prev_ = false;
  // An overflowing change is taken as the formula gives it, like every other change.
  WilderFmaT<NonFinite::Keep> gain_, loss_;
};

}  // namespace ostrel::numeric
