#pragma once
// Wilder's smoothed average in its fused form: seeded by the mean of the first n inputs (summed
// from -0.0 in arrival order), then avg = fma(avg, n - 1, x) * (1/n) with 1/n precomputed. It
// rounds differently from the divide-by-n form of the moving-average family, hence a type of its
// own.
//
// What a push does with a non-finite input or state is part of each user's definition: the
// refusing form changes nothing and reports it (so several averages fed from one step can stay
// in step), the keeping form takes the value as the formula gives it.

#include <cmath>
#include <cstddef>

namespace ostrel::numeric {

enum class NonFinite { Refuse, Keep };

template <NonFinite kPolicy>
class WilderFmaT {
 public:
  explicit WilderFmaT(std::size_t n)
      : n_(n), n_minus_1_(static_cast<double>(n) - 1.0), inv_n_(1.0 / static_cast<double>(n)) {}

  // Returns false (state unchanged) when the refusing form meets a non-finite x or state.
  bool push(double x) {
    constexpr bool refuse = kPolicy == NonFinite::Refuse;
    if (refuse && !std::isfinite(x)) return false;
    if (ready_) {
      const double v = advance(value_, n_minus_1_, inv_n_, x);
      if (refuse && !std::isfinite(v)) return false;
      value_ = v;
      return true;
    }
    const double s = x + sum_;
    if (refuse && !std::isfinite(s)) return false;
    sum_ = s;
    if (++seen_ == n_) {
      value_ = sum_ / static_cast<double>(n_);
      ready_ = true;
    }
    return true;
  }

  // The recurrence once seeded, for a block loop that keeps the average in a register (with
  // n_minus_1() and inv_n() in locals); the loop hands the average back with resume().
  static double advance(double value, double n_minus_1, double inv_n, double x) {
    return std::fma(value, n_minus_1, x) * inv_n;
  }
  double n_minus_1() const { return n_minus_1_; }
  double inv_n() const { return inv_n_; }
  // Precondition: ready().
  void resume(double value) { value_ = value; }

  bool ready() const { return ready_; }
  double value() const { return value_; }
  std::size_t period() const { return n_; }

  // The two factors follow from the period.
  template <class Io>
  void state_io(Io& io) {
    io.same(n_);
    io(sum_, seen_, ready_, value_);
  }

 private:
  std::size_t n_;
  double n_minus_1_, inv_n_;
  double sum_ = -0.0;
  std::size_t seen_ = 0;
  bool ready_ = false;
  double value_ = 0.0;
};

using WilderFma = WilderFmaT<NonFinite::Refuse>;

}  // namespace ostrel::numeric
