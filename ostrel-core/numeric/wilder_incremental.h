#pragma once
// Wilder's smoothed average in its incremental form: seeded by the plain mean of the first n
// inputs (summed from -0.0 in arrival order), then avg = avg + (x - avg) / n. It rounds
// differently from both the divide form (WilderCore) and the fused form (WilderFma), hence a
// type of its own.
//
// A push whose input or resulting state is not finite is refused and changes nothing.

#include <cmath>
#include <cstddef>

namespace ostrel::numeric {

class WilderIncremental {
 public:
  // Precondition: n >= 1.
  explicit WilderIncremental(std::size_t n) : n_(n), nd_(static_cast<double>(n)) {}

  // Returns false (state unchanged) when x or the new state would not be finite.
  bool push(double x) {
    if (!std::isfinite(x)) return false;
    if (ready_) {
      const double v = value_ + (x - value_) / nd_;
      if (!std::isfinite(v)) return false;
      value_ = v;
      return true;
    }
    const double s = x + sum_;
    if (!std::isfinite(s)) return false;
    sum_ = s;
    if (++seen_ == n_) {
      value_ = sum_ / nd_;
      ready_ = true;
    }
    return true;
  }

  bool ready() const { return ready_; }
  double value() const { return value_; }
  std::size_t period() const { return n_; }

  // The divisor follows from the period.
  template <class Io>
  void state_io(Io& io) {
    io.same(n_);
    io(sum_, seen_, ready_, value_);
  }

 private:
  std::size_t n_;
  double nd_;
  double sum_ = -0.0;
  std::size_t seen_ = 0;
  bool ready_ = false;
  double value_ = 0.0;
};

}  // namespace ostrel::numeric
