#pragma once
// Pieces shared by the pair members: the step transforms of the (close, reference) pair and the
// population correlation of two equally long sequences.

#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

#include "ostrel-core/numeric/lanes.h"
#include "ostrel-core/numeric/rolling_comoments.h"

namespace ostrel::pair {

// How a member reads the step's close x and reference y.
enum class Input {
  Level,      // (x, y) themselves
  Change,     // (x - x_prev, y - y_prev)
  LogReturn,  // (ln(x / x_prev), ln(y / y_prev)); steps with x or y not positive are ignored
};

struct Uv {
  double u, v;

  template <class Io>
  void state_io(Io& io) {
    io(u, v);
  }
};

// Turns accepted (x, y) steps into the member's input pairs. The first accepted step of a
// differencing input only stores the pair. A step that is ignored (non-positive values for log
// returns) leaves the stored previous pair alone.
template <Input K>
class PairInput {
 public:
  // Whether the step is ignored outright (no state change at all).
  static bool ignored(double x, double y) {
    if constexpr (K == Input::LogReturn) return !(x > 0 && y > 0);
    return false;
  }

  std::optional<Uv> push(double x, double y) {
    if constexpr (K == Input::Level) {
      return Uv{x, y};
    } else {
      if (!has_prev_) {
        px_ = x;
        py_ = y;
        has_prev_ = true;
        return std::nullopt;
      }
      Uv out;
      if constexpr (K == Input::Change) {
        out = {x - px_, y - py_};
      } else {
        out = {std::log(x / px_), std::log(y / py_)};
      }
      px_ = x;
      py_ = y;
      return out;
    }
  }

  // Accepted inputs before the first pair reaches the member's window.
  static constexpr std::size_t kLead = K == Input::Level ? 0 : 1;

  template <class Io>
  void state_io(Io& io) {
    io(px_, py_, has_prev_);
  }

 private:
  double px_ = 0, py_ = 0;
  bool has_prev_ = false;
};

// Statistics of a full co-moment window. A coordinate whose window is flat has exactly zero
// variance, zero covariance with the other, and its own value as mean, whatever rounding
// residue the shifted sums still carry from values that have left the window (otherwise a flat
// reference would give an arbitrary beta or correlation instead of the guarded 0).
template <class T>
struct CoStatsOf {
  T mean_u, mean_v, var_u, var_v, cov;
};
using CoStats = CoStatsOf<double>;
// For one window (T double) or the windows of two consecutive steps side by side (T Lanes2).
template <class T, class M>
[[gnu::always_inline]] inline CoStatsOf<T> co_stats(const numeric::CoSums<T, M>& sums,
                                                    double count) {
  using numeric::pick;
  const numeric::CoValues<T> s = numeric::co_values(sums, count);
  const M cu = sums.constant_u, cv = sums.constant_v;
  const T zero = numeric::splat<T>(0.0);
  return {pick(cu, sums.newest_u, s.mean_u), pick(cv, sums.newest_v, s.mean_v),
          pick(cu, zero, s.var_u), pick(cv, zero, s.var_v), pick(M(cu | cv), zero, s.cov)};
}
[[gnu::always_inline]] inline CoStats co_stats(const numeric::RollingCoMoments& m) {
  return co_stats(m.sums(), static_cast<double>(m.size()));
}

// Clamps a correlation to [-1, 1]; NaN stays NaN.
template <class T>
T clamp_unit(T r) {
  using numeric::pick;
  const T one = numeric::splat<T>(1.0), minus_one = numeric::splat<T>(-1.0);
  return pick(r > one, one, pick(r < minus_one, minus_one, r));
}

// Population correlation of a[0..n) and b[0..n) (n >= 1): means first (sums from -0.0 in order),
// then the centred cross and square sums; 0 when the variance product is exactly 0.
template <class A, class B>
double correlation(std::size_t n, A&& a, B&& b) {
  const double nd = static_cast<double>(n);
  double sa = -0.0, sb = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sa += a(i);
    sb += b(i);
  }
  const double ma = sa / nd, mb = sb / nd;
  double sab = -0.0, saa = -0.0, sbb = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double da = a(i) - ma, db = b(i) - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  const double prod = (saa / nd) * (sbb / nd);
  if (prod == 0) return 0.0;
  return clamp_unit((sab / nd) / std::sqrt(prod));
}

}  // namespace ostrel::pair
