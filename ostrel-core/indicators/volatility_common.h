#pragma once
// Helpers shared by the volatility files: annualisation and the log-return step.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/calendar_day.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/order_selection.h"
#include "ostrel-core/numeric/quantile.h"
#include "ostrel-core/numeric/shifted_moments.h"
#include "ostrel-core/numeric/true_range.h"
#include "ostrel-core/numeric/wilder_fma.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel::volatility {

using numeric::AtrCore;
using numeric::EmaCore;
using numeric::Resum;
using numeric::Ring;
using numeric::ShiftedVariance;
using numeric::SumStart;
using numeric::WilderFma;
using numeric::WindowSum;

// sqrt(periods per year), computed once per member.
inline double annualiser(std::size_t periods_per_year) {
  return std::sqrt(static_cast<double>(periods_per_year));
}
// A per-period variance as an annualised standard deviation in percent.
inline double annualised_percent(double root_ppy, double variance) {
  return root_ppy * std::sqrt(std::max(0.0, variance)) * 100.0;
}

// ln(close / previous close) with the previous close kept across steps; the first close only
// primes it. Every close becomes the previous close, also one whose return is not finite
// (Refused: the caller yields no value and leaves its windows alone).
class LogReturns {
 public:
  enum class Outcome { Refused, Primed, Return };
  Outcome next(double close, double& r) {
    const std::optional<double> prev = prev_;
    prev_ = close;
    if (!prev) return Outcome::Primed;
    r = std::log(close / *prev);
    return std::isfinite(r) ? Outcome::Return : Outcome::Refused;
  }

  template <class Io>
  void state_io(Io& io) {
    io(prev_);
  }

 private:
  std::optional<double> prev_;
};

}  // namespace ostrel::volatility
