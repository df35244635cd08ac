/*
 * Brings the numeric core types into the moving_averages namespace so the indicator files can name
 * them unqualified, and adds the range test those files use for their fractional parameters such
 * as volume factors and offsets.
 */
#pragma once
// Helpers shared by the moving-average files.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/cmo_core.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/mama_core.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/quantile.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/vwma_core.h"
#include "ostrel-core/numeric/wilder_core.h"
#include "ostrel-core/numeric/window_sum.h"
#include "ostrel-core/numeric/wma_core.h"
#include "ostrel-core/numeric/zlema_core.h"

namespace ostrel::moving_averages {

using numeric::BlockOnCopy;
using numeric::CmoCore;
using numeric::EmaCore;
using numeric::MamaCore;
using numeric::Ring;
using numeric::RollingMean;
using numeric::VwmaCore;
using numeric::WilderCore;
using numeric::WmaCore;
using numeric::ZlemaCore;

// Accepts exactly the closed interval [0, 1]: NaN and infinities fail isfinite, and the end points
// 0 and 1 pass.
inline bool finite_in_unit(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

}  // namespace ostrel::moving_averages
