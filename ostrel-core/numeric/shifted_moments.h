#pragma once
// Mean and variance (and optionally the third and fourth central moments) of the newest `period`
// values, from power sums of deviations against a shift K, so that a series far from zero
// (prices around 1e6) does not lose its spread to cancellation in S2 - S1^2/n.
//
// K starts as the first value ever pushed. A push into a full window subtracts the evicted
// value's terms before adding the new one's. Every `period` pushes K moves to the window mean and
// the sums are recomputed from the window, which both re-centres them and bounds their drift.
// Which mean K moves to is part of each member's definition, since the sums that follow are
// formed against it: the plain mean (sum from -0.0 over n), or that mean made exact for a window
// of equal values.
//
// Two sets of accessors: the formula forms (mean, population and sample variance) exactly as the
// sums give them, and the flat-window forms, which know that a window of equal values has that
// value as its mean and no spread at all, whatever residue the shifted sums still hold. Rounding
// below zero is floored at 0; a NaN (sums beyond the double range, inf - inf) stays NaN, since
// flooring it would report a window of huge swings as flat.

#include <cmath>
#include <cstddef>

#include "ostrel-core/numeric/constant_window.h"
#include "ostrel-core/numeric/ring.h"

namespace ostrel::numeric {

enum class Recentre { PlainMean, FlatExactMean };

template <bool kHigher, Recentre kRecentre>
class ShiftedMomentsT {
 public:
  explicit ShiftedMomentsT(std::size_t period) : win_(period) {}

  void push(double x) {
    if (win_.full()) sub(win_.oldest() - k_);
    win_.push(x);
    run_.push(x);
    if (!anchored_) {
      k_ = x;
      anchored_ = true;
    }
    add(x - k_);
    if (++pushes_ == win_.capacity()) recentre();
  }

  bool full() const { return win_.full(); }
  std::size_t size() const { return win_.size(); }
  std::size_t period() const { return win_.capacity(); }
  const Ring<double>& window() const { return win_; }
  double shift() const { return k_; }
  double s1() const { return s1_; }
  double s2() const { return s2_; }

  // The newest `period` values are all equal.
  bool constant() const { return run_.covers(win_.capacity()); }

  // Formula forms, over the values held (at least one; the sample variance needs two).
  // Mean: the shift plus the mean deviation.
  double mean() const { return k_ + s1_ / count(); }
  // S2/n - (S1/n)^2.
  double population_variance() const {
    const double d = s1_ / count();
    return floor_at_zero(s2_ / count() - d * d);
  }
  // (S2 - S1^2/n)/(n - 1) with the numerator as one fused multiply-add.
  double sample_variance() const {
    const double n = count();
    return floor_at_zero(std::fma(-s1_, s1_ / n, s2_) / (n - 1.0));
  }

  // (S2 - n d^2)/(n - 1) with d = S1/n and the numerator as one fused multiply-add of n, -d^2
  // and S2. The same quantity as sample_variance(), rounded differently, so a definition that
  // states this form gets exactly it.
  double sample_variance_from_mean_deviation() const {
    const double n = count(), d = s1_ / n;
    return floor_at_zero(std::fma(n, -(d * d), s2_) / (n - 1.0));
  }

  // Flat-window forms, for a full window.
  double flat_exact_mean() const { return constant() ? win_.newest() : mean(); }
  double flat_exact_population_variance() const { return constant() ? 0.0 : population_variance(); }
  double third_moment() const
    requires kHigher
  {
    if (constant()) return 0.0;
    const double n = count(), d = s1_ / n;
    return s3_ / n - 3 * d * s2_ / n + 2 * d * d * d;
  }
  double fourth_moment() const
    requires kHigher
  {
    if (constant()) return 0.0;
    const double n = count(), d = s1_ / n;
    return s4_ / n - 4 * d * s3_ / n + 6 * d * d * s2_ / n - 3 * d * d * d * d;
  }

 private:
  double count() const { return static_cast<double>(win_.size()); }
  // Rounding can leave a slightly negative difference; -0.0 becomes 0.0 as well.
  static double floor_at_zero(double v) { return v > 0.0 || std::isnan(v) ? v : 0.0; }

  void add(double e) {
    const double e2 = e * e;
    s1_ += e;
    s2_ += e2;
    if constexpr (kHigher) {
      s3_ += e2 * e;
      s4_ += e2 * e2;
    }
  }
  void sub(double e) {
    const double e2 = e * e;
    s1_ -= e;
    s2_ -= e2;
    if constexpr (kHigher) {
      s3_ -= e2 * e;
      s4_ -= e2 * e2;
    }
  }

  void recentre() {
    if constexpr (kRecentre == Recentre::FlatExactMean) {
      k_ = plain_mean(win_);
    } else {
      double s = -0.0;
      win_.for_each([&](double v) { s += v; });
      k_ = s / count();
    }
    s1_ = s2_ = s3_ = s4_ = -0.0;
    win_.for_each([&](double v) { add(v - k_); });
    pushes_ = 0;
  }

  Ring<double> win_;
  EqualRun run_;
  double k_ = 0.0;
  bool anchored_ = false;
  double s1_ = -0.0, s2_ = -0.0, s3_ = -0.0, s4_ = -0.0;
  std::size_t pushes_ = 0;
};

// Mean and variance, re-centred on the plain window mean.
using ShiftedVariance = ShiftedMomentsT<false, Recentre::PlainMean>;
// Mean and variance, re-centred on the flat-exact window mean.
using ShiftedMoments = ShiftedMomentsT<false, Recentre::FlatExactMean>;
// Also the third and fourth central moments.
using ShiftedHigherMoments = ShiftedMomentsT<true, Recentre::FlatExactMean>;

}  // namespace ostrel::numeric
