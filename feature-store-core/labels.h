#pragma once
// Supervised-learning targets: values computed from a symbol's later candles, as seen from one
// row's step. This is the only place in a build where a row may look ahead.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "feature-store-core/spec.h"
#include "ostrel-core/records.h"

namespace ostrel::store {

// Whether step i of a series of n steps has `horizon` steps after it.
bool horizon_fits(std::size_t n, std::size_t i, std::uint64_t horizon);

// The labels read a series through `candles.size()` and `candles[i]` (a Candle), so candle
// records and candles borrowed from a caller's columns take the same code.

// Return of the close `horizon` bars after step i: close[i+h] / close[i] - 1, or its natural
// logarithm. NaN when the horizon runs past the last candle or the entry close is zero.
template <class Candles>
double forward_return(const Candles& candles, std::size_t i, std::uint64_t horizon, bool log) {
  if (!horizon_fits(candles.size(), i, horizon)) return std::numeric_limits<double>::quiet_NaN();
  const double c0 = candles[i].close;
  if (c0 == 0.0) return std::numeric_limits<double>::quiet_NaN();  // either sign of zero
  const double q = candles[i + static_cast<std::size_t>(horizon)].close / c0;
  if (!log) return q - 1.0;
  // A non-positive ratio has no log return; a zero ratio would otherwise give -inf.
  if (!(q > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  return std::log(q);
}

// Which barrier the bars i+1 .. i+h touch first: -1 for the lower one (tested first, so a bar
// crossing both counts as -1), +1 for the upper one, 0 for neither. NaN when the horizon runs past
// the last candle.
template <class Candles>
double triple_barrier(const Candles& candles, std::size_t i, std::uint64_t horizon, double up,
                      double down) {
  if (!horizon_fits(candles.size(), i, horizon)) return std::numeric_limits<double>::quiet_NaN();
  const double e = candles[i].close;
  // Formed exactly as (up + 1) * e and (1 - down) * e: algebraically equal forms round
  // differently, which decides touches that land on the barrier. No sign rule: a negative `down`
  // puts the lower barrier above the entry.
  const double upper = (up + 1.0) * e;
  const double lower = (1.0 - down) * e;
  const std::size_t last = i + static_cast<std::size_t>(horizon);
  // The entry bar is not examined; each later bar is judged by its extremes, the lower barrier
  // first. Comparisons with NaN are false, so a NaN extreme or barrier never counts as a touch.
  for (std::size_t j = i + 1; j <= last; ++j) {
    if (lower >= candles[j].low) return -1.0;
    if (candles[j].high >= upper) return 1.0;
  }
  return 0.0;
}

// One label's value for the row at step i of the symbol whose whole series is `candles`. The
// look-ahead uses every later candle, whether or not its own row is kept in the table.
template <class Candles>
double label_value(const Candles& candles, std::size_t i, const Label& label) {
  switch (label.kind) {
    case Label::Kind::ForwardReturn:
      return forward_return(candles, i, label.horizon, label.log);
    case Label::Kind::TripleBarrier:
      return triple_barrier(candles, i, label.horizon, label.up, label.down);
  }
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace ostrel::store
