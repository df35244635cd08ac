#pragma once
// Small helpers shared by the momentum oscillator files.

namespace ostrel::momentum {

// Clamp that lets NaN through instead of pinning it to a bound.
inline double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace ostrel::momentum
