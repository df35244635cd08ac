#pragma once
// Small helpers shared by the momentum oscillator files.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/rsi_core.h"
#include "ostrel-core/numeric/wma_core.h"

namespace ostrel::momentum {

// Clamp that lets NaN through instead of pinning it to a bound.
inline double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

using numeric::BlockOnCopy;
using numeric::Ring;
using numeric::RollingMean;
using numeric::RsiCore;
using numeric::WmaCore;

// Up and down parts of a change.
struct UpDown {
  double up = 0, down = 0;
};
inline UpDown split(double m) { return {m > 0 ? m : 0.0, m < 0 ? -m : 0.0}; }

// Share of the up average in the total, 50 when there was no movement at all.
inline double strength(double up, double down) {
  if (up + down == 0) return 50.0;
  return up / (down + up) * 100.0;
}

}  // namespace ostrel::momentum
