#pragma once
// Two doubles in one vector register, for two independent divisions issued as one instruction.
// Every lane is an exact IEEE operation, so the results are bit for bit those of the scalar
// forms; only the divider is used once instead of twice, which matters where divisions are what
// bounds a step.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace ostrel::numeric {

using Lanes2 = double __attribute__((vector_size(16)));

struct Quotients2 {
  double first, second;
};

// a / n and b / n.
inline Quotients2 divide_both(double a, double b, double n) {
  const Lanes2 q = Lanes2{a, b} / Lanes2{n, n};
  return {q[0], q[1]};
}

// A formula written once over `auto` values serves a double and a Lanes2 alike with the helpers
// below (a comparison gives a bool or a Mask2 accordingly), so that a block's independent steps
// run two at a time through the same code that computes one.
using Mask2 = std::int64_t __attribute__((vector_size(16)));

// x in every lane (a double stays itself).
template <class V>
V splat(double x) {
  if constexpr (std::is_same_v<V, double>) {
    return x;
  } else {
    return V{x, x};
  }
}

// m ? a : b, lane by lane for vectors (both sides are computed).
inline double pick(bool m, double a, double b) { return m ? a : b; }
inline Lanes2 pick(Mask2 m, Lanes2 a, Lanes2 b) { return m ? a : b; }

// |x| as std::fabs gives it, the sign of a zero and of a NaN included: the sign bit cleared.
inline double magnitude(double x) { return std::fabs(x); }
inline Lanes2 magnitude(Lanes2 x) {
  return std::bit_cast<Lanes2>(std::bit_cast<Mask2>(x) & std::numeric_limits<std::int64_t>::max());
}

// Whether x is finite (not infinite, not NaN).
template <class V>
auto finite(V x) {
  return magnitude(x) <= splat<V>(std::numeric_limits<double>::max());
}

}  // namespace ostrel::numeric
