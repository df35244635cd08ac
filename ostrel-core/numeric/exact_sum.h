#pragma once
// The exact sum of a window, recomputed from its values: from -0.0, oldest to newest. Members that
// re-add their window on every step use it instead of a running sum, so no rounding residue of a
// value that has left the window can remain.

#include "ring.h"

namespace ostrel::numeric {

inline double exact_sum(const Ring<double>& window) {
  double s = -0.0;
  window.for_each([&](double v) { s += v; });
  return s;
}

}  // namespace ostrel::numeric
