// Recursive cycle filters: smoothers, high-passes, roofing, band-pass and decyclers, the
// instantaneous trendline, the cybernetic cycle and the two normalised cycle oscillators. Each
// answers from its first close (seeded as its recurrence states) and costs O(1) per close.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/cycle_filters.h"

namespace ostrel {
namespace {

using numeric::Bandpass;
using numeric::OnePoleHighpass;
using numeric::Roofing;
using numeric::TwoPoleHighpass;
using numeric::TwoPoleSmoother;

// Passes each close through the two-pole smoother and answers from the first close on.
class SuperSmoother {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<SuperSmoother, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return SuperSmoother(period);
  }
  std::optional<double> push(double x) { return ss_.push(x); }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(ss_);
  }

 private:
  explicit SuperSmoother(std::size_t p) : ss_(p) {}
  TwoPoleSmoother ss_;
};

// Returns the two-pole high-pass output of each close.
class HighpassFilter {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<HighpassFilter, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return HighpassFilter(period);
  }
  std::optional<double> push(double x) { return hp_.push(x); }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(hp_);
  }

 private:
  explicit HighpassFilter(std::size_t p) : hp_(p) {}
  TwoPoleHighpass hp_;
};

// Runs the numeric::Roofing filter built from a low-pass length and a high-pass length.
class RoofingFilter {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<RoofingFilter, IndicatorError> create(std::size_t lp, std::size_t hp) {
    if (auto s = check_period(lp); !s) return s.error();
    // The high-pass length needs no storage and has no upper bound, but a zero length (a
    // parameter that truncates to 0) would divide by zero.
    if (auto s = check_nonzero({hp}); !s) return s.error();
    // The low-pass length must be strictly below the high-pass length: 10 and 48 pass, while 48
    // and 48 are rejected.
    if (lp >= hp)
      return IndicatorError::invalid_period("lp_period must be strictly less than hp_period");
    return RoofingFilter(lp, hp);
  }
  std::optional<double> push(double x) { return roof_.push(x); }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(roof_);
  }

 private:
  RoofingFilter(std::size_t lp, std::size_t hp) : roof_(lp, hp) {}
  Roofing roof_;
};

class BandpassFilter {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<BandpassFilter, IndicatorError> create(std::size_t period, double bandwidth) {
    if (auto s = check_period(period); !s) return s.error();
    // NaN fails the comparisons and is rejected, as are 0 and 1 themselves. The default 0.3
    // passes.
    if (!std::isfinite(bandwidth) || !(bandwidth > 0.0) || !(bandwidth < 1.0))
      return IndicatorError::invalid_parameter("bandpass bandwidth must be in (0, 1)");
    return BandpassFilter(period, bandwidth);
  }
  std::optional<double> push(double x) { return bp_.push(x); }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(bp_);
  }

 private:
  BandpassFilter(std::size_t p, double d) : bp_(p, d) {}
  Bandpass bp_;
};

class Decycler {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Decycler, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return Decycler(period);
  }
  // The close minus its two-pole high-pass part.
  std::optional<double> push(double x) { return x - hp_.push(x); }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(hp_);
  }

 private:
  explicit Decycler(std::size_t p) : hp_(p) {}
  TwoPoleHighpass hp_;
};

class DecyclerOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<DecyclerOscillator, IndicatorError> create(std::size_t fast, std::size_t slow) {
    // fast needs only a nonzero check, because it must stay below slow, which is period-checked.
    if (auto s = check_nonzero({fast}); !s) return s.error();
    if (auto s = check_period(slow); !s) return s.error();
    if (fast >= slow)
      return IndicatorError::invalid_period("fast period must be strictly less than slow period");
    return DecyclerOscillator(fast, slow);
  }
  std::optional<double> push(double x) {
    const double hf = fast_.push(x);
    const double hs = slow_.push(x);
    // This equals hs - hf: the gap between the two decycler outputs.
    return (x - hf) - (x - hs);
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(fast_, slow_);
  }

 private:
  DecyclerOscillator(std::size_t f, std::size_t s) : fast_(f), slow_(s) {}
  TwoPoleHighpass fast_, slow_;
};

// alpha = 2 / (P + 1) for the two members that take their smoothing factor from a length.
double alpha_of(std::size_t p) { return 2.0 / (static_cast<double>(p) + 1.0); }

// Runs a two-pole recurrence on closes, with coefficients taken from alpha = 2 / (P + 1).
class InstantaneousTrendline {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<InstantaneousTrendline, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    // P = 20 gives alpha = 2/21 ≈ 0.0952.
    return InstantaneousTrendline(alpha_of(period));
  }
  std::optional<double> push(double x) {
    ++seen_;
    double it = 0;
    // From the seventh close on, the full recurrence runs over the two previous closes and the two
    // previous trendline values. Before that, a 1-2-1 weighted average of closes seeds those
    // values.
    if (seen_ >= 7) {
      it = k0_ * x + k1_ * x1_ - k2_ * x2_ + k3_ * it1_ - k4_ * it2_;
    } else {
      // Earlier closes that do not exist yet stand in as the current one.
      const double a1 = seen_ >= 2 ? x1_ : x;
      const double a2 = seen_ >= 3 ? x2_ : x;
      // The first close returns x itself. The second returns (2x + 2·x1)/4, the mean of the two
      // closes.
      it = (x + 2.0 * a1 + a2) / 4.0;
    }
    // Shifting after computing leaves the previous one and two values in place for the next call.
    x2_ = x1_;
    x1_ = x;
    it2_ = it1_;
    it1_ = it;
    return it;
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    // The coefficients are fixed by the period and go through same(); the running values and the
    // close count go through the plain call.
    io.same(k0_);
    io.same(k1_);
    io.same(k2_);
    io.same(k3_);
    io.same(k4_);
    io(x1_, x2_, it1_, it2_, seen_);
  }

 private:
  // For alpha ≈ 0.0952: k0 ≈ 0.0930, k1 ≈ 0.00454, k2 ≈ 0.0884, k3 ≈ 1.8095 and k4 ≈ 0.8186.
  explicit InstantaneousTrendline(double a) {
    const double a2 = a * a;
    k0_ = a - a2 / 4.0;
    k1_ = 0.5 * a2;
    k2_ = a - 0.75 * a2;
    k3_ = 2.0 * (1.0 - a);
    k4_ = (1.0 - a) * (1.0 - a);
  }
  double k0_ = 0, k1_ = 0, k2_ = 0, k3_ = 0, k4_ = 0;
  double x1_ = 0, x2_ = 0, it1_ = 0, it2_ = 0;
  std::size_t seen_ = 0;
};

// Computes a cycle component as the second difference of a four-close smooth, fed back through
// two-pole terms built from alpha = 2 / (P + 1).
class CyberneticCycle {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<CyberneticCycle, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return CyberneticCycle(alpha_of(period));
  }
  std::optional<double> push(double x) {
    ++seen_;
    // The 1-2-2-1 smooth needs three earlier closes, so the first three closes pass through raw.
    const double smooth = seen_ >= 4 ? (x + 2.0 * x1_ + 2.0 * x2_ + x3_) / 6.0 : x;
    double cycle = 0;
    // Smooth and cycle values exist from the first close, so two earlier ones from the third.
    if (seen_ >= 3) {
      // This is the second difference of the smooth, scaled by (1 - alpha/2)², plus feedback from
      // the last two cycle values.
      cycle = k0_ * (smooth - 2.0 * s1_ + s2_) + k1_ * c1_ - k2_ * c2_;
    } else {
      const double a1 = seen_ >= 2 ? x1_ : x;
      // On the first close a1 = x, so the cycle is 0. On the second it is (2x - 2·x1)/4, half the
      // one-bar change.
      cycle = (x - 2.0 * a1 + x) / 4.0;  // the missing close two back stands in as x
    }
    x3_ = x2_;
    x2_ = x1_;
    x1_ = x;
    s2_ = s1_;
    s1_ = smooth;
    c2_ = c1_;
    c1_ = cycle;
    return cycle;
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io.same(k0_);
    io.same(k1_);
    io.same(k2_);
    io(x1_, x2_, x3_, s1_, s2_, c1_, c2_, seen_);
  }

 private:
  // For P = 20, half ≈ 0.9524, giving k0 ≈ 0.9070, k1 ≈ 1.8095 and k2 ≈ 0.8186.
  explicit CyberneticCycle(double a) {
    const double half = 1.0 - a / 2.0;
    k0_ = half * half;
    k1_ = 2.0 * (1.0 - a);
    k2_ = (1.0 - a) * (1.0 - a);
  }
  double k0_ = 0, k1_ = 0, k2_ = 0;
  double x1_ = 0, x2_ = 0, x3_ = 0, s1_ = 0, s2_ = 0, c1_ = 0, c2_ = 0;
  std::size_t seen_ = 0;
};

// Smooths half the two-bar change in close and divides it by a slowly decaying peak, which bounds
// the reading to [-1, 1].
class UniversalOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<UniversalOscillator, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return UniversalOscillator(period);
  }
  std::optional<double> push(double x) {
    // ready is read before the counter moves, so the third close is the first with a close two
    // back. seen_ stops at 2 to match the bound restored in state_io.
    const bool ready = seen_ >= 2;
    // The close two back is read here, before the shift below overwrites x2_.
    const double x2 = x2_;
    if (seen_ < 2) ++seen_;
    x2_ = x1_;
    x1_ = x;
    if (!ready) return std::nullopt;
    const double f = ss_.push((x - x2) / 2.0);
    // The peak decays by 0.991 per close unless the new |f| is larger. For example, a peak of 2
    // and |f| = 1 give 1.982.
    peak_ = std::max(std::fabs(f), 0.991 * peak_);
    // A zero peak reads 0 instead of dividing by zero.
    if (!(peak_ > 0)) return 0.0;
    return std::clamp(f / peak_, -1.0, 1.0);
  }
  std::size_t warmup_period() const { return 3; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(ss_, x1_, x2_, peak_);
    io.at_most(seen_, 2);
  }

 private:
  explicit UniversalOscillator(std::size_t p) : ss_(p) {}
  TwoPoleSmoother ss_;
  double x1_ = 0, x2_ = 0, peak_ = 0;
  int seen_ = 0;
};

// A one-pole high-pass on the close change feeds the two-pole smoother. The result is the mean of
// its last three outputs over their root-mean-square.
class EvenBetterSinewave {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<EvenBetterSinewave, IndicatorError> create(std::size_t hp, std::size_t ss) {
    // The high-pass length needs no storage and has no upper bound; zero would divide by zero.
    if (auto s = check_nonzero({hp}); !s) return s.error();
    if (auto s = check_period(ss); !s) return s.error();
    return EvenBetterSinewave(hp, ss);
  }
  std::optional<double> push(double x) {
    // The first close has no previous close, so it yields 0 and seeds x1_.
    const double hpv = started_ ? k_diff_ * (x - x1_) + alpha1_ * hpv1_ : 0.0;
    started_ = true;
    x1_ = x;
    hpv1_ = hpv;
    const double f = ss_.push(hpv);
    f2_ = f1_;
    f1_ = f0_;
    f0_ = f;
    // seen_ saturates at 3; the third close is the first with three filtered values.
    if (seen_ < 3) ++seen_;
    if (seen_ < 3) return std::nullopt;
    // The last three values 1, 1, 1 give 1/1 = 1, while 1, -1, 1 give (1/3)/1 ≈ 0.333.
    const double wave = (f0_ + f1_ + f2_) / 3.0;
    const double pwr = (f0_ * f0_ + f1_ * f1_ + f2_ * f2_) / 3.0;
    // Zero power, meaning all three values are 0, reads 0 instead of dividing by zero.
    if (!(pwr > 0)) return 0.0;
    return std::clamp(wave / std::sqrt(pwr), -1.0, 1.0);
  }
  std::size_t warmup_period() const { return 3; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(ss_);
    io.same(alpha1_);
    io.same(k_diff_);
    io(x1_, hpv1_, f0_, f1_, f2_, started_);
    io.at_most(seen_, 3);
  }

 private:
  EvenBetterSinewave(std::size_t hp, std::size_t ss) : ss_(ss) {
    // For hp = 40, w ≈ 0.157 gives alpha1 ≈ 0.854 and k_diff_ ≈ 0.927.
    const double w = numeric::kTwoPi / static_cast<double>(hp);
    alpha1_ = (1.0 - std::sin(w)) / std::cos(w);
    k_diff_ = 0.5 * (1.0 + alpha1_);
  }
  TwoPoleSmoother ss_;
  double alpha1_ = 0, k_diff_ = 0;
  double x1_ = 0, hpv1_ = 0, f0_ = 0, f1_ = 0, f2_ = 0;
  bool started_ = false;
  int seen_ = 0;
};

}  // namespace

void register_cycles_filters(FamilyTable& t) {
  t.add<SuperSmoother>("SuperSmoother", {10});
  t.add<HighpassFilter>("HighpassFilter", {48});
  t.add<RoofingFilter>("RoofingFilter", {10, 48});
  t.add<BandpassFilter>("BandpassFilter", {20, 0.3});
  t.add<Decycler>("Decycler", {60});
  t.add<DecyclerOscillator>("DecyclerOscillator", {30, 60});
  t.add<InstantaneousTrendline>("InstantaneousTrendline", {20});
  t.add<CyberneticCycle>("CyberneticCycle", {20});
  t.add<UniversalOscillator>("UniversalOscillator", {20});
  t.add<EvenBetterSinewave>("EvenBetterSinewave", {40, 10});
}

}  // namespace ostrel
