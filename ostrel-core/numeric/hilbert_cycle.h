#pragma once
// Dominant-cycle estimate by a Hilbert transform of the detrended price, with the detrender's
// lagged taps on the raw closes (only the newest tap is smoothed). Its rounding and taps differ
// from the adaptive-average core, hence a core of its own. Also the DC phase: the phase of the
// smoothed price over one measured cycle.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "ostrel-core/numeric/cycle_filters.h"

namespace ostrel::numeric {

// The newest N values, newest at index 0; unfilled slots read 0.
template <std::size_t N>
class RecentValues {
 public:
  void push(double x) {
    head_ = head_ == 0 ? N - 1 : head_ - 1;
    v_[head_] = x;
    if (size_ < N) ++size_;
  }
  double operator[](std::size_t i) const {
    std::size_t j = head_ + i;
    if (j >= N) j -= N;
    return v_[j];
  }
  std::size_t size() const { return size_; }
  bool full() const { return size_ == N; }

  template <class Io>
  void state_io(Io& io) {
    io(v_);
    io.index(head_, N);
    io.at_most(size_, N);
  }

 private:
  std::array<double, N> v_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class HilbertCycleCore {
 public:
  static constexpr double kEps = 2.220446049250313e-16;

  // Hilbert transform taps over a 7-deep history, newest first.
  static double transform(const RecentValues<7>& s) {
    return 0.0962 * s[0] + 0.5769 * s[2] - 0.5769 * s[4] - 0.0962 * s[6];
  }

  void push(double x) {
    ++count_;
    closes_.push(x);
    if (!closes_.full()) return;
    const double adj = 0.075 * std::clamp(period_, 6.0, 50.0) + 0.54;
    smooth_ = (4.0 * x + 3.0 * closes_[1] + 2.0 * closes_[2] + closes_[3]) / 10.0;
    detrender_.push(
        (0.0962 * smooth_ + 0.5769 * closes_[2] - 0.5769 * closes_[4] - 0.0962 * closes_[6]) * adj);
    if (detrender_.full()) {
      q1_ = transform(detrender_) * adj;
      i1_ = detrender_[3];
      q1s_.push(q1_);
      i1s_.push(i1_);
    }
    if (q1s_.full() && i1s_.full()) {
      const double ji = transform(i1s_) * adj;
      const double jq = transform(q1s_) * adj;
      const double i2 = 0.2 * (i1_ - jq) + 0.8 * i2_;
      const double q2 = 0.2 * (q1_ + ji) + 0.8 * q2_;
      re_ = 0.2 * (i2 * i2_ + q2 * q2_) + 0.8 * re_;
      im_ = 0.2 * (i2 * q2_ - q2 * i2_) + 0.8 * im_;
      i2_ = i2;
      q2_ = q2;
      phasor_ = true;
    }
    // The period update runs on every close once seven are held; before the phasor exists Re and
    // Im are still 0, so it only walks the period up towards the 6-bar floor.
    double p = period_;
    if (std::fabs(re_) > kEps && std::fabs(im_) > kEps) p = kTwoPi / std::atan2(im_, re_);
    p = std::min(p, 1.5 * period_);
    p = std::max(p, 0.67 * period_);
    p = std::max(p, 6.0);
    p = std::min(p, 50.0);
    period_ = 0.2 * p + 0.8 * period_;
    smooth_period_ = 0.33 * period_ + 0.67 * smooth_period_;
  }

  // Accepted closes so far.
  std::size_t count() const { return count_; }
  // Whether the newest close ran the core (seven closes held): smooth() is then current.
  bool running() const { return closes_.full(); }
  // Whether the in-phase and quadrature histories are full: i1() and q1() are then current.
  bool phasor() const { return phasor_; }
  double smooth() const { return smooth_; }
  double i1() const { return i1_; }
  double q1() const { return q1_; }
  double period() const { return period_; }
  double smooth_period() const { return smooth_period_; }

  template <class Io>
  void state_io(Io& io) {
    io(count_, closes_, detrender_, q1s_, i1s_, smooth_, q1_, i1_, i2_, q2_, re_, im_, period_,
       smooth_period_, phasor_);
  }

 private:
  std::size_t count_ = 0;
  RecentValues<7> closes_, detrender_, q1s_, i1s_;
  double smooth_ = 0, q1_ = 0, i1_ = 0;
  double i2_ = 0, q2_ = 0, re_ = 0, im_ = 0;
  double period_ = 0, smooth_period_ = 0;
  bool phasor_ = false;
};

// Phase of the smoothed price over the measured cycle, in degrees, from the newest Smooth values.
class DcPhase {
 public:
  static constexpr std::size_t kDepth = 50;

  // Records the core's newest Smooth value; call once per close the core runs.
  void push_smooth(double s) { smooth_.push(s); }

  // floor(SmoothPeriod + 0.5), limited to the held history and at least 1.
  std::size_t dc_period(double smooth_period) const {
    const double r = std::floor(smooth_period + 0.5);
    const double held = static_cast<double>(smooth_.size());
    // Clamped as a double first, so a NaN or a huge period never reaches the conversion.
    const double c = r >= 1.0 ? (r <= held ? r : held) : 1.0;
    return static_cast<std::size_t>(c);
  }

  double phase(double smooth_period) const {
    const std::size_t n = dc_period(smooth_period);
    const Angles& a = angles()[n - 1];
    double re = -0.0, im = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
      re += smooth_[i] * a.sin[i];
      im += smooth_[i] * a.cos[i];
    }
    double ph = 0;
    if (std::fabs(im) > 0.001) {
      ph = std::atan(re / im) * kRadToDeg + 90.0;
    } else {
      ph = re < 0 ? 0.0 : 180.0;
    }
    ph += 360.0 / smooth_period;
    if (im < 0) ph += 180.0;
    if (ph > 315.0) ph -= 360.0;
    return ph;
  }

  // Mean of the newest n Smooth values, summed oldest first.
  double mean(std::size_t n) const {
    double s = -0.0;
    for (std::size_t i = n; i-- > 0;) s += smooth_[i];
    return s / static_cast<double>(n);
  }

  static constexpr double kRadToDeg = 57.29577951308232;  // 180 / pi

  template <class Io>
  void state_io(Io& io) {
    io(smooth_);
  }

 private:
  // sin and cos of 2 pi i / n for every cycle length n = 1 .. 50 and i < n: the same values the
  // sums would compute on every close, computed once for the process.
  struct Angles {
    std::array<double, kDepth> sin{}, cos{};
  };
  static const std::array<Angles, kDepth>& angles() {
    static const std::array<Angles, kDepth> table = [] {
      // Read through a volatile so that the compiler cannot evaluate the table at build time:
      // its correctly rounded constants differ in the last place from the run-time library's
      // sin and cos in a few entries, and the values must be those of the run-time functions.
      volatile double two_pi_at_run_time = kTwoPi;
      const double two_pi = two_pi_at_run_time;
      std::array<Angles, kDepth> t{};
      for (std::size_t n = 1; n <= kDepth; ++n)
        for (std::size_t i = 0; i < n; ++i) {
          const double w = two_pi * static_cast<double>(i) / static_cast<double>(n);
          t[n - 1].sin[i] = std::sin(w);
          t[n - 1].cos[i] = std::cos(w);
        }
      return t;
    }();
    return table;
  }

  RecentValues<kDepth> smooth_;
};

}  // namespace ostrel::numeric
