#pragma once
// Mean and population standard deviation (divisor n) of the last n closes, from shifted running
// sums, with bands k standard deviations either side of the mean.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ostrel-core/numeric/shifted_moments.h"

namespace ostrel::numeric {

struct BollingerValues {
  double upper = 0, middle = 0, lower = 0, stddev = 0;
  template <class Io>
  void state_io(Io& io) {
    io(upper, middle, lower, stddev);
  }
};

class BollingerCore {
 public:
  BollingerCore(std::size_t n, double k) : var_(n), k_(k) {}

  std::optional<BollingerValues> push(double x) {
    var_.push(x);
    if (!var_.full()) return std::nullopt;
    return bands(var_.sums());
  }

  // The block form of push (see ShiftedMomentsT::push_block): out[j] = value(bands, x[j]).
  template <class Value>
  [[gnu::always_inline]] void push_block(const double* x, const std::uint8_t* ok, std::size_t n,
                                         double* out, Value&& value) {
    var_.push_block(x, ok, n, out,
                    [&](const MomentSums& m, double xj) { return value(bands(m), xj); });
  }

  // The same with what is written left to the caller: at(j, bands, x[j]) for every step with a
  // value, none(j) for the others.
  template <class At, class None>
  [[gnu::always_inline]] void push_block_each(const double* x, const std::uint8_t* ok,
                                              std::size_t n, At&& at, None&& none) {
    var_.push_block_each(
        x, ok, n, [&](std::size_t j, const MomentSums& m, double xj) { at(j, bands(m), xj); },
        none);
  }

  std::size_t period() const { return var_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(var_);
    io.same(k_);
  }

 private:
  BollingerValues bands(const MomentSums& m) const {
    const MomentSums::MeanVariance mv = m.mean_and_population_variance();
    const double mean = mv.mean;
    // Once the squared deviations overflow the variance is NaN, which stays missing rather than
    // reading as a flat window with every band on the mean.
    const double sd = std::sqrt(mv.variance);
    return BollingerValues{mean + k_ * sd, mean, mean - k_ * sd, sd};
  }

  ShiftedVariance var_;
  double k_;
};

}  // namespace ostrel::numeric
