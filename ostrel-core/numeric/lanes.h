#pragma once
// Two doubles in one vector register, for two independent divisions issued as one instruction.
// Every lane is an exact IEEE operation, so the results are bit for bit those of the scalar
// forms; only the divider is used once instead of twice, which matters where divisions are what
// bounds a step.
//
// The same arithmetic can also be written once for one step (double) and for two independent
// steps side by side (Lanes2), so that a block loop issues the divisions and square roots of
// consecutive steps together: the helpers below take either.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::numeric {

using Lanes2 = double __attribute__((vector_size(16)));

template <class T>
struct QuotientsOf {
  T first, second;
};
using Quotients2 = QuotientsOf<double>;

// a / n and b / n.
inline Quotients2 divide_both(double a, double b, double n) {
  const Lanes2 q = Lanes2{a, b} / Lanes2{n, n};
  return {q[0], q[1]};
}

// What comparing two Lanes2 gives: all bits set in a lane where the comparison holds.
using Mask2 = decltype(Lanes2{} < Lanes2{});

// c ? a : b, per lane for Lanes2 (both sides are evaluated).
inline double pick(bool c, double a, double b) { return c ? a : b; }
inline Lanes2 pick(Mask2 c, Lanes2 a, Lanes2 b) { return c ? a : b; }

// The number x as a T (every lane x).
template <class T>
T splat(double x) {
  if constexpr (sizeof(T) == sizeof(double)) {
    return x;
  } else {
    return T{x, x};
  }
}

// The correctly rounded square root, lane by lane.
inline double square_root(double x) { return std::sqrt(x); }
inline Lanes2 square_root(Lanes2 x) {
#if defined(__SSE2__)
  return Lanes2(_mm_sqrt_pd(x));
#else
  return Lanes2{std::sqrt(x[0]), std::sqrt(x[1])};
#endif
}

// a / n and b / n: for one step the two lanes of one instruction, for two steps two
// instructions.
inline Quotients2 divide_pair(double a, double b, double n) { return divide_both(a, b, n); }
inline QuotientsOf<Lanes2> divide_pair(Lanes2 a, Lanes2 b, double n) { return {a / n, b / n}; }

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
