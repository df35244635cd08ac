#pragma once
// Helpers shared by the microstructure files: trade signs and the mid a trade is measured
// against.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "ostrel-core/evaluator.h"
#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_comoments.h"
#include "ostrel-core/numeric/window_sum.h"
#include "ostrel-core/registry.h"

namespace ostrel::microstructure {

using numeric::midpoint;
using numeric::Resum;
using numeric::Ring;
using numeric::SumStart;
using numeric::WindowSum;

inline double sign(const TradePrint& t) { return t.side == Side::Buy ? 1.0 : -1.0; }

inline bool two_sided(const OrderBook& b) { return !b.bids.empty() && !b.asks.empty(); }

inline double book_mid(const OrderBook& b) { return midpoint(b.bids[0].price, b.asks[0].price); }

// The mid that trades are measured against: the book's when the step has a two-sided book, the
// close otherwise; unusable unless finite and positive.
inline std::optional<double> reference_mid(const StepContext& s) {
  double m;
  if (s.book != nullptr && two_sided(*s.book)) {
    m = book_mid(*s.book);
  } else if (s.candle != nullptr) {
    m = s.candle->close;
  } else {
    return std::nullopt;
  }
  if (!(std::isfinite(m) && m > 0)) return std::nullopt;
  return m;
}

// (b - a) / (b + a), 0 when there is nothing on either side.
inline double imbalance(double b, double a) { return b + a <= 0 ? 0.0 : (b - a) / (b + a); }

}  // namespace ostrel::microstructure
