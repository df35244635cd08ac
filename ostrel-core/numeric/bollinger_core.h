#pragma once
// Mean and population standard deviation (divisor n) of the last n closes, from shifted running
// sums, with bands k standard deviations either side of the mean.

#include <cmath>
#include <cstddef>
#include <optional>

#include "ostrel-core/numeric/shifted_moments.h"

namespace ostrel::numeric {

struct BollingerValues {
  double upper = 0, middle = 0, lower = 0, stddev = 0;
};

class BollingerCore {
 public:
  BollingerCore(std::size_t n, double k) : var_(n), k_(k) {}

  std::optional<BollingerValues> push(double x) {
    var_.push(x);
    if (!var_.full()) return std::nullopt;
    const double mean = var_.mean();
    // Once the squared deviations overflow the variance is NaN, which stays missing rather than
    // reading as a flat window with every band on the mean.
    const double sd = std::sqrt(var_.population_variance());
    return BollingerValues{mean + k_ * sd, mean, mean - k_ * sd, sd};
  }

  std::size_t period() const { return var_.period(); }

 private:
  ShiftedVariance var_;
  double k_;
};

}  // namespace ostrel::numeric
