#pragma once
// Recursive filter sections of the cycle indicators: the two-pole smoother, the one- and two-pole
// high-passes, the roofing filter (one-pole high-pass into the smoother) and the band-pass. Each
// keeps only its last inputs and outputs, so none allocates, and each takes a step for every
// finite input: seeding is part of the recurrence, not a warm-up with no value.
//
// Coefficients are computed once at construction, in the same operations a per-step evaluation
// would use, so the outputs are those of the written recurrences to the bit.

#include <cmath>
#include <cstddef>

#include "ostrel-core/numeric/midpoint.h"

namespace ostrel::numeric {

inline constexpr double kTwoPi = 6.283185307179586;

// A length as a double the compiler cannot see through. With a literal length (the fixed
// roofing inside some members) it would otherwise evaluate exp, sin and cos at build time,
// correctly rounded, which in a few arguments differs in the last place from the run-time
// library the coefficients are defined by.
inline double run_time_length(std::size_t n) {
  volatile double v = static_cast<double>(n);
  return v;
}

// f = c1 * mid(u, u1) + c2 * f1 + c3 * f2 from the third input on; the first two outputs are
// their inputs. The midpoint of the input pair cannot overflow.
class TwoPoleSmoother {
 public:
  explicit TwoPoleSmoother(std::size_t length) {
    const double a = 4.442882938158366 / run_time_length(length);  // sqrt(2) * pi / length
    const double e = std::exp(-a);
    c2_ = 2.0 * e * std::cos(a);
    c3_ = -(e * e);
    c1_ = 1.0 - c2_ - c3_;
  }

  double push(double u) {
    const double f = seen_ >= 2 ? c1_ * midpoint(u, u1_) + c2_ * f1_ + c3_ * f2_ : u;
    if (seen_ < 2) ++seen_;
    u1_ = u;
    f2_ = f1_;
    f1_ = f;
    return f;
  }

  // The coefficients follow from the length.
  template <class Io>
  void state_io(Io& io) {
    io(u1_, f1_, f2_, seen_);
  }

 private:
  double c1_ = 0, c2_ = 0, c3_ = 0;
  double u1_ = 0, f1_ = 0, f2_ = 0;
  int seen_ = 0;
};

// alpha = (cos w + sin w - 1) / cos w, shared by both high-pass forms.
inline double highpass_alpha(double w) { return (std::cos(w) + std::sin(w) - 1.0) / std::cos(w); }

// h = (1 - alpha/2) * (u - u1) + (1 - alpha) * h1 with w = 2 pi / length; 0 on the first input.
class OnePoleHighpass {
 public:
  explicit OnePoleHighpass(std::size_t length) {
    const double alpha = highpass_alpha(kTwoPi / run_time_length(length));
    k_diff_ = 1.0 - alpha / 2.0;
    k_prev_ = 1.0 - alpha;
  }

  double push(double u) {
    const double h = started_ ? k_diff_ * (u - u1_) + k_prev_ * h1_ : 0.0;
    started_ = true;
    u1_ = u;
    h1_ = h;
    return h;
  }

  // The coefficients follow from the length.
  template <class Io>
  void state_io(Io& io) {
    io(u1_, h1_, started_);
  }

 private:
  double k_diff_ = 0, k_prev_ = 0;
  double u1_ = 0, h1_ = 0;
  bool started_ = false;
};

// h = (1 - alpha/2)^2 * (u - 2 u1 + u2) + 2 (1 - alpha) h1 - (1 - alpha)^2 h2 with
// w = 0.707 * 2 pi / length, once two earlier inputs exist; 0 before (still shifted into h2).
class TwoPoleHighpass {
 public:
  explicit TwoPoleHighpass(std::size_t length) {
    const double alpha = highpass_alpha(4.442212012175967 / run_time_length(length));
    const double half = 1.0 - alpha / 2.0;
    const double one = 1.0 - alpha;
    k_diff_ = half * half;
    k_h1_ = 2.0 * one;
    k_h2_ = one * one;
  }

  double push(double u) {
    const double h = seen_ >= 2 ? k_diff_ * (u - 2.0 * u1_ + u2_) + k_h1_ * h1_ - k_h2_ * h2_ : 0.0;
    if (seen_ < 2) ++seen_;
    u2_ = u1_;
    u1_ = u;
    h2_ = h1_;
    h1_ = h;
    return h;
  }

  // The coefficients follow from the length.
  template <class Io>
  void state_io(Io& io) {
    io(u1_, u2_, h1_, h2_, seen_);
  }

 private:
  double k_diff_ = 0, k_h1_ = 0, k_h2_ = 0;
  double u1_ = 0, u2_ = 0, h1_ = 0, h2_ = 0;
  int seen_ = 0;
};

// One-pole high-pass of length hp followed by the two-pole smoother of length lp.
class Roofing {
 public:
  Roofing(std::size_t lp, std::size_t hp) : hp_(hp), ss_(lp) {}
  double push(double u) { return ss_.push(hp_.push(u)); }

  template <class Io>
  void state_io(Io& io) {
    io(hp_, ss_);
  }

 private:
  OnePoleHighpass hp_;
  TwoPoleSmoother ss_;
};

// bp = 0.5 (1 - alpha) (x - x2) + beta (1 + alpha) bp1 - alpha bp2 once two earlier inputs
// exist, else 0; beta = cos(2 pi / P), gamma = 1 / cos(4 pi delta / P),
// alpha = gamma - sqrt(gamma^2 - 1).
class Bandpass {
 public:
  Bandpass(std::size_t period, double delta) {
    const double p = run_time_length(period);
    const double beta = std::cos(kTwoPi / p);
    const double gamma = 1.0 / std::cos(12.566370614359172 * delta / p);
    alpha_ = gamma - std::sqrt(gamma * gamma - 1.0);
    k_diff_ = 0.5 * (1.0 - alpha_);
    k_bp1_ = beta * (1.0 + alpha_);
  }

  double push(double x) {
    const double bp = seen_ >= 2 ? k_diff_ * (x - x2_) + k_bp1_ * bp1_ - alpha_ * bp2_ : 0.0;
    if (seen_ < 2) ++seen_;
    x2_ = x1_;
    x1_ = x;
    bp2_ = bp1_;
    bp1_ = bp;
    return bp;
  }

  // The coefficients follow from the length.
  template <class Io>
  void state_io(Io& io) {
    io(x1_, x2_, bp1_, bp2_, seen_);
  }

 private:
  double alpha_ = 0, k_diff_ = 0, k_bp1_ = 0;
  double x1_ = 0, x2_ = 0, bp1_ = 0, bp2_ = 0;
  int seen_ = 0;
};

}  // namespace ostrel::numeric
