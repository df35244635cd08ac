#pragma once
// Commodity channel index of a typical-price series: (tp - mean) / (0.015 * mean absolute
// deviation) over the last n values, 0 when the deviation is 0. The window sum is maintained
// incrementally and re-summed exactly every n updates; the deviation is rescanned every step.

#include <cmath>
#include <cstddef>
#include <optional>

#include "ostrel-core/numeric/window_sum.h"

namespace ostrel::numeric {

class CciCore {
 public:
  // Precondition: n >= 1.
  explicit CciCore(std::size_t n)
      : win_(n, Resum{n}, SumStart::MinusZero), n_(static_cast<double>(n)) {}

  std::optional<double> push(double tp) {
    win_.push(tp);
    if (!win_.full()) return std::nullopt;
    const double mean = win_.sum() / n_;
    double dev = -0.0;
    win_.window().for_each([&](double v) { dev += std::fabs(v - mean); });
    const double md = dev / n_;
    if (md == 0.0) return 0.0;
    return (tp - mean) / (md * 0.015);
  }

  std::size_t period() const { return win_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
    io.same(n_);
  }

 private:
  WindowSum win_;
  double n_;
};

}  // namespace ostrel::numeric
