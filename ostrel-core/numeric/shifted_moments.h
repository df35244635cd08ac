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
#include <cstdint>
#include <limits>

#include "ostrel-core/numeric/constant_window.h"
#include "ostrel-core/numeric/lanes.h"
#include "ostrel-core/numeric/ring.h"

namespace ostrel::numeric {

enum class Recentre { PlainMean, FlatExactMean };

// A snapshot of the shifted sums with what the statistics read of the window: the values of a
// member are computed from it, whether the sums live in the core or in a block loop's registers.
struct MomentSums {
  double n;       // values held
  double k;       // shift
  double s1, s2;  // sums of the first and second powers of the deviations from k
  double s3, s4;  // third and fourth (zero where not kept)
  double newest;  // the newest value
  bool constant;  // the newest `period` values are all equal

  // Formula forms, over the values held (at least one; the sample variance needs two).
  // Mean: the shift plus the mean deviation.
  double mean() const { return k + s1 / n; }
  // S2/n - (S1/n)^2.
  double population_variance() const { return mean_and_population_variance().variance; }
  // Both at once, the two divisions by n as one.
  struct MeanVariance {
    double mean, variance;
  };
  MeanVariance mean_and_population_variance() const {
    const Quotients2 q = divide_both(s1, s2, n);
    return {k + q.first, floor_at_zero(q.second - q.first * q.first)};
  }
  // (S2 - S1^2/n)/(n - 1) with the numerator as one fused multiply-add.
  double sample_variance() const { return floor_at_zero(std::fma(-s1, s1 / n, s2) / (n - 1.0)); }
  // (S2 - n d^2)/(n - 1) with d = S1/n and the numerator as one fused multiply-add of n, -d^2
  // and S2. The same quantity as sample_variance(), rounded differently, so a definition that
  // states this form gets exactly it.
  double sample_variance_from_mean_deviation() const {
    const double d = s1 / n;
    return floor_at_zero(std::fma(n, -(d * d), s2) / (n - 1.0));
  }

  // Flat-window forms, for a full window.
  double flat_exact_mean() const { return constant ? newest : mean(); }
  double flat_exact_population_variance() const { return constant ? 0.0 : population_variance(); }
  double third_moment() const {
    if (constant) return 0.0;
    const double d = s1 / n;
    return s3 / n - 3 * d * s2 / n + 2 * d * d * d;
  }
  double fourth_moment() const {
    if (constant) return 0.0;
    const double d = s1 / n;
    return s4 / n - 4 * d * s3 / n + 6 * d * d * s2 / n - 3 * d * d * d * d;
  }

  // Rounding can leave a slightly negative difference; -0.0 becomes 0.0 as well.
  static double floor_at_zero(double v) { return v > 0.0 || std::isnan(v) ? v : 0.0; }
};

template <bool kHigher, Recentre kRecentre>
class ShiftedMomentsT {
 public:
  explicit ShiftedMomentsT(std::size_t period) : win_(period) {}

  void push(double x) {
    if (!win_.full()) {
      fill(x);
      return;
    }
    sub(win_.exchange(x) - k_);
    take(x);
  }

  // Pushes the accepted values of a block (ok[j] != 0) and writes value(sums, x[j]) for every
  // step whose push leaves the window full, NaN for the others; refused steps change nothing.
  // The same pushes and values as push() step by step, with the sums, the ring position and the
  // run of equal values kept in locals between steps. Always inlined into the member's block
  // loop, however large the calling unit has grown, since that is where it earns its keep.
  template <class Value>
  [[gnu::always_inline]] void push_block(const double* x, const std::uint8_t* ok, std::size_t n,
                                         double* out, Value&& value) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    push_block_each(
        x, ok, n, [&](std::size_t j, const MomentSums& m, double xj) { out[j] = value(m, xj); },
        [&](std::size_t j) { out[j] = kNaN; });
  }

  // The same pushes with what is written left to the caller: at(j, sums, x[j]) for every step
  // whose push leaves the window full, none(j) for every other step, in the order of the steps.
  template <class At, class None>
  [[gnu::always_inline]] void push_block_each(const double* x, const std::uint8_t* ok,
                                              std::size_t n, At&& at, None&& none) {
    std::size_t j = 0;
    for (; j < n && !win_.full(); ++j) {
      if (ok[j]) push(x[j]);
      if (ok[j] && win_.full())
        at(j, sums(), x[j]);
      else
        none(j);
    }
    if (j == n) return;
    // Once the window is full the ring position and the push count agree (both restart together
    // when the window first fills, and advance together), so the re-centring falls exactly where
    // the ring wraps to its first slot.
    const std::size_t cap = win_.capacity();
    auto ring = win_.cursor();
    std::size_t h = ring.head;
    EqualRun run = run_;
    MomentSums m = sums();
    for (; j < n; ++j) {
      if (!ok[j]) {
        none(j);
        continue;
      }
      const double xj = x[j];
      sub(m, ring.data[h] - m.k);
      ring.data[h] = xj;
      run.push(xj);
      add(m, xj - m.k);
      if (++h == cap) {
        h = 0;
        ring.head = 0;
        win_.resume(ring);
        run_ = run;
        store(m);
        recentre();
        m = sums();
      }
      m.newest = xj;
      m.constant = run.covers(cap);
      at(j, m, xj);
    }
    ring.head = h;
    win_.resume(ring);
    run_ = run;
    store(m);
    pushes_ = h;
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

  // The sums as they stand, with at least one value held. Always inlined: a call inside a block
  // loop would make the compiler keep the loop's sums in memory rather than in registers.
  [[gnu::always_inline]] MomentSums sums() const {
    return {count(), k_, s1_, s2_, s3_, s4_, win_.empty() ? 0.0 : win_.newest(), constant()};
  }

  // Formula forms, over the values held (at least one; the sample variance needs two).
  double mean() const { return sums().mean(); }
  double population_variance() const { return sums().population_variance(); }
  double sample_variance() const { return sums().sample_variance(); }
  double sample_variance_from_mean_deviation() const {
    return sums().sample_variance_from_mean_deviation();
  }

  // Flat-window forms, for a full window.
  double flat_exact_mean() const { return sums().flat_exact_mean(); }
  double flat_exact_population_variance() const { return sums().flat_exact_population_variance(); }
  double third_moment() const
    requires kHigher
  {
    return sums().third_moment();
  }
  double fourth_moment() const
    requires kHigher
  {
    return sums().fourth_moment();
  }

  template <class Io>
  void state_io(Io& io) {
    io(win_, run_, k_, anchored_, s1_, s2_, s3_, s4_);
    // Reaching the period re-centres and restarts the count.
    io.index(pushes_, win_.capacity());
  }

 private:
  double count() const { return static_cast<double>(win_.size()); }

  // Adds (subtracts) the powers of one deviation e to (from) the sums.
  static void add(double& s1, double& s2, double& s3, double& s4, double e) {
    const double e2 = e * e;
    s1 += e;
    s2 += e2;
    if constexpr (kHigher) {
      s3 += e2 * e;
      s4 += e2 * e2;
    }
  }
  static void sub(double& s1, double& s2, double& s3, double& s4, double e) {
    const double e2 = e * e;
    s1 -= e;
    s2 -= e2;
    if constexpr (kHigher) {
      s3 -= e2 * e;
      s4 -= e2 * e2;
    }
  }
  static void add(MomentSums& m, double e) { add(m.s1, m.s2, m.s3, m.s4, e); }
  static void sub(MomentSums& m, double e) { sub(m.s1, m.s2, m.s3, m.s4, e); }
  void add(double e) { add(s1_, s2_, s3_, s4_, e); }
  void sub(double e) { sub(s1_, s2_, s3_, s4_, e); }
  // A push into a window still filling: only the first `period` pushes, kept out of line so
  // that push itself stays small.
  [[gnu::noinline]] void fill(double x) {
    win_.push(x);
    if (!anchored_) {
      k_ = x;
      anchored_ = true;
    }
    take(x);
  }
  // Adds the newest value (already in the ring) to the sums and counts the push.
  void take(double x) {
    run_.push(x);
    add(x - k_);
    if (++pushes_ == win_.capacity()) recentre();
  }

  [[gnu::always_inline]] void store(const MomentSums& m) {
    s1_ = m.s1;
    s2_ = m.s2;
    s3_ = m.s3;
    s4_ = m.s4;
  }

  // Once every `period` pushes, out of line.
  [[gnu::noinline]] void recentre() {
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
