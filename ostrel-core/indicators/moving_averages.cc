// Moving averages and smoothers: every member turns a price series into an average of it.
// All are of close kind except Evwma, Vwma and MidPrice (candle kind).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../numeric/cmo_core.h"
#include "../numeric/ema_core.h"
#include "../numeric/mama_core.h"
#include "../numeric/midpoint.h"
#include "../numeric/quantile.h"
#include "../numeric/ring.h"
#include "../numeric/rolling_mean.h"
#include "../numeric/vwma_core.h"
#include "../numeric/wilder_core.h"
#include "../numeric/window_sum.h"
#include "../numeric/wma_core.h"
#include "../numeric/zlema_core.h"
#include "families.h"

namespace ostrel {
namespace {

using numeric::CmoCore;
using numeric::EmaCore;
using numeric::MamaCore;
using numeric::Ring;
using numeric::RollingMean;
using numeric::VwmaCore;
using numeric::WilderCore;
using numeric::WmaCore;
using numeric::ZlemaCore;

// Accepts only the closed interval [0, 1]. NaN fails every comparison and infinities fall outside
// it, so a value that passes can serve as a blend weight with no further checks.
bool finite_in_unit(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

// ---------------------------------------------------------------------------------------------
// Single-core averages

class Sma {
 public:
  // The input kind matches push's parameter: close-kind members take a double, candle-kind members
  // take a Candle.
  static constexpr InputKind kInput = InputKind::Close;
  // Period validation is left to RollingMean::create, and its error is returned unchanged. A
  // successful mean is moved out of the result into the wrapper.
  static Result<Sma, IndicatorError> create(std::size_t n) {
    auto m = RollingMean::create(n);
    if (!m) return m.error();
    return Sma(std::move(m).value());
  }
  // Passes on whatever the rolling mean yields for this close, including an empty result while it
  // warms up.
  std::optional<double> push(double close) { return mean_.push(close); }
  std::size_t warmup_period() const { return mean_.period(); }

 private:
  explicit Sma(RollingMean m) : mean_(std::move(m)) {}
  RollingMean mean_;
};

// One core of type Core fed with the close; the average is the core's value.
template <class Core>
class SingleCore {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  // check_period runs before the core is built, so Core's constructor only ever receives a period
  // that passed the shared checks.
  static Result<SingleCore, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return SingleCore(n);
  }
  std::optional<double> push(double close) { return core_.push(close); }
  // The warm-up is the core's period, because the core is the whole indicator.
  std::size_t warmup_period() const { return core_.period(); }

 private:
  explicit SingleCore(std::size_t n) : core_(n) {}
  Core core_;
};

using Ema = SingleCore<EmaCore>;
using Wma = SingleCore<WmaCore>;
using Smma = SingleCore<WilderCore>;

class Zlema {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Zlema, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Zlema(n);
  }
  std::optional<double> push(double close) { return core_.push(close); }
  // The warm-up comes from the core's own warmup_period rather than its period, since the two need
  // not agree for this core.
  std::size_t warmup_period() const { return core_.warmup_period(); }

 private:
  explicit Zlema(std::size_t n) : core_(n) {}
  ZlemaCore core_;
};

// ---------------------------------------------------------------------------------------------
// Chained exponential averages

class Dema {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Dema, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Dema(n);
  }
  // The second EMA is fed only with outputs of the first, so it starts counting only once the
  // first has warmed up. If the first yields but the second does not, the first core has still
  // advanced and no value is returned.
  std::optional<double> push(double close) {
    auto e1 = e1_.push(close);
    if (!e1) return std::nullopt;
    auto e2 = e2_.push(*e1);
    if (!e2) return std::nullopt;
    // 2·e1 − e2, with the doubling written as e1 + e1.
    return (*e1 + *e1) - *e2;
  }
  // With period p = 20 this reports 39. The first EMA yields at step p, and the second needs p of
  // those outputs, the first of which arrives at step p.
  std::size_t warmup_period() const { return 2 * e1_.period() - 1; }

 private:
  explicit Dema(std::size_t n) : e1_(n), e2_(n) {}
  EmaCore e1_, e2_;
};

class Tema {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Tema, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Tema(n);
  }
  std::optional<double> push(double close) {
    auto e1 = e1_.push(close);
    if (!e1) return std::nullopt;
    auto e2 = e2_.push(*e1);
    if (!e2) return std::nullopt;
    auto e3 = e3_.push(*e2);
    if (!e3) return std::nullopt;
    // 3·e1 − 3·e2 + e3 over three chained EMAs. The warm-up below follows the same chaining: p =
    // 20 gives 3·20 − 2 = 58.
    return ((3.0 * *e1) - (3.0 * *e2)) + *e3;
  }
  std::size_t warmup_period() const { return 3 * e1_.period() - 2; }

 private:
  explicit Tema(std::size_t n) : e1_(n), e2_(n), e3_(n) {}
  EmaCore e1_, e2_, e3_;
};

class GeneralizedDema {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<GeneralizedDema, IndicatorError> create(std::size_t n, double v) {
    if (auto s = check_period(n); !s) return s.error();
    if (!finite_in_unit(v))
      return IndicatorError::invalid_period(
          "GD volume factor must be a finite value in [0.0, 1.0]");
    return GeneralizedDema(n, v);
  }
  std::optional<double> push(double close) {
    auto e1 = e1_.push(close);
    if (!e1) return std::nullopt;
    auto e2 = e2_.push(*e1);
    if (!e2) return std::nullopt;
    // The factor blends the two EMAs. v = 0 gives the plain first EMA, and v = 1 gives 2·e1 − e2,
    // the same value as Dema.
    return *e1 * (1.0 + v_) - *e2 * v_;
  }
  std::size_t warmup_period() const { return 2 * e1_.period() - 1; }

 private:
  GeneralizedDema(std::size_t n, double v) : e1_(n), e2_(n), v_(v) {}
  EmaCore e1_, e2_;
  double v_;
};

class T3 {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<T3, IndicatorError> create(std::size_t n, double v) {
    if (auto s = check_period(n); !s) return s.error();
    if (!finite_in_unit(v))
      return IndicatorError::invalid_period(
          "T3 volume factor must be a finite value in [0.0, 1.0]");
    return T3(n, v);
  }
  std::optional<double> push(double close) {
    std::optional<double> e = close;
    // Each core is pushed the previous core's output. A core that has not yet yielded stops the
    // loop, so later cores are not pushed in that step and the chain warms up stage by stage.
    for (std::size_t i = 0; i < 6; ++i) {
      e = cores_[i].push(*e);
      if (!e) return std::nullopt;
    }
    // Only reached when all six cores yielded in this step.
    const double e3 = cores_[2].value(), e4 = cores_[3].value(), e5 = cores_[4].value();
    const double e6 = cores_[5].value();
    // The four coefficients always sum to 1. For v = 0.7 they are −0.343, 2.499, −6.069 and 4.913.
    // For v = 0 only c4 = 1 remains, and the result is the third EMA.
    return ((c1_ * e6 + c2_ * e5) + c3_ * e4) + c4_ * e3;
  }
  // Six chained EMAs of period p warm up at 6p − 5, so the default p = 5 gives 25.
  std::size_t warmup_period() const { return 6 * cores_[0].period() - 5; }

 private:
  T3(std::size_t n, double v)
      : cores_{EmaCore(n), EmaCore(n), EmaCore(n), EmaCore(n), EmaCore(n), EmaCore(n)} {
    // The coefficients depend only on v, so they are computed once here instead of on every push.
    const double vsq = v * v, vcube = v * vsq;
    c1_ = -vcube;
    c2_ = vsq * 3.0 + vcube * 3.0;
    c3_ = (vsq * -6.0 - 3.0 * v) - vcube * 3.0;
    c4_ = ((3.0 * v + 1.0) + vcube) + vsq * 3.0;
  }
  std::array<EmaCore, 6> cores_;
  double c1_ = 0, c2_ = 0, c3_ = 0, c4_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Mean of means and hull-style averages

class Trima {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Trima, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    // Both derived periods lie in [1, n], so they pass the same checks.
    auto a = RollingMean::create(n - n / 2);
    // The two periods add up to n + 1, so the warm-up below equals n. For example, n = 20 gives 10
    // and 11, and n = 5 gives 3 and 3.
    auto b = RollingMean::create(n / 2 + 1);
    if (!a) return a.error();
    if (!b) return b.error();
    return Trima(std::move(a).value(), std::move(b).value());
  }
  std::optional<double> push(double close) {
    auto m = first_.push(close);
    // The second mean only sees outputs of the first; until the first yields, nothing is pushed to
    // the second.
    return m ? second_.push(*m) : std::nullopt;
  }
  std::size_t warmup_period() const { return first_.period() + second_.period() - 1; }

 private:
  Trima(RollingMean a, RollingMean b) : first_(std::move(a)), second_(std::move(b)) {}
  RollingMean first_, second_;
};

// Periods of the hull construction: half = max(floor(n/2), 1), root = max(round(sqrt n), 1)
// with halves rounded away from zero.
std::size_t hull_half(std::size_t n) { return std::max<std::size_t>(n / 2, 1); }
// For n = 20 the root period is round(4.47) = 4, and for n = 2 it is 1. The max keeps n = 1 from
// producing period 0, as hull_half does with its floor.
std::size_t hull_root(std::size_t n) {
  const double root = std::round(std::sqrt(static_cast<double>(n)));  // at most 4096
  return std::max<std::size_t>(static_cast<std::size_t>(root), 1);
}

class Hma {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Hma, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Hma(n);
  }
  std::optional<double> push(double close) {
    // Both windows are pushed on every close before the check. Returning after the first push
    // would let the half and full windows drift apart in what they have seen.
    auto a = half_.push(close);
    auto b = full_.push(close);
    if (!a || !b) return std::nullopt;
    // The root average is fed 2·half − full, so it only starts counting once both inner averages
    // yield.
    return root_.push(*a * 2.0 - *b);
  }
  // For n = 20 this is 20 + 4 − 1 = 23. The half window is never longer than n, so the full window
  // decides when the root starts.
  std::size_t warmup_period() const { return full_.period() + root_.period() - 1; }

 private:
  explicit Hma(std::size_t n) : half_(hull_half(n)), full_(n), root_(hull_root(n)) {}
  WmaCore half_, full_, root_;
};

class Ehma {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Ehma, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Ehma(n);
  }
  std::optional<double> push(double close) {
    auto a = half_.push(close);
    auto b = full_.push(close);
    if (!a || !b) return std::nullopt;
    // The same hull construction as Hma, built from EMAs, with the doubling written as a + a.
    return root_.push((*a + *a) - *b);
  }
  std::size_t warmup_period() const { return full_.period() + root_.period() - 1; }

 private:
  explicit Ehma(std::size_t n) : half_(hull_half(n)), full_(n), root_(hull_root(n)) {}
  EmaCore half_, full_, root_;
};

// ---------------------------------------------------------------------------------------------
// Fixed-weight window averages

// Weights of the window positions grow with the data: position i's weight is computed when the
// i-th value arrives, so a huge declared period costs nothing until the data fills it. Weights
// are never read before the window is full, so results equal those of a table built up front.
class Alma {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Alma, IndicatorError> create(std::size_t n, double offset, double sigma) {
    if (auto s = check_period(n); !s) return s.error();
    if (!finite_in_unit(offset))
      return IndicatorError::invalid_period("ALMA offset must be a finite value in [0, 1]");
    if (!(std::isfinite(sigma) && sigma > 0.0))
      return IndicatorError::invalid_period("ALMA sigma must be a finite positive value");
    return Alma(n, offset, sigma);
  }
  std::optional<double> push(double close) {
    if (!window_.full()) {
      // d is this position's distance from the peak m_. With the defaults n = 9, offset 0.85 and
      // sigma 6, m_ = 6.8 and s_ = 4.5, so position 7 (d = 0.2) weighs about 0.991 and position 0
      // (d = −6.8) about 3e-5.
      const double d = static_cast<double>(weights_.size()) - m_;
      const double w = std::exp((-d * d) / s_);
      weights_.push_back(w);
      weight_sum_ += w;
      window_.push(close);
      if (!window_.full()) return std::nullopt;
      // Normalization runs exactly once, when the window first fills. Later pushes take the other
      // branch, so weights_ already sums to 1 and the loop below needs no division.
      for (double& x : weights_) x = x / weight_sum_;
    } else {
      window_.push(close);
    }
    double sum = 0.0;
    std::size_t i = 0;
    // The i-th value visited by for_each is paired with weights_[i]. The ring's visiting order
    // therefore decides which end of the window gets the peak weight.
    window_.for_each([&](double x) { sum = weights_[i++] * x + sum; });
    return sum;
  }
  std::size_t warmup_period() const { return window_.capacity(); }

 private:
  Alma(std::size_t n, double offset, double sigma)
      : window_(n),
        m_(static_cast<double>(n - 1) * offset),
        s_(((static_cast<double>(n) / sigma) * 2.0) * (static_cast<double>(n) / sigma)) {}
  Ring<double> window_;
  std::vector<double> weights_;
  double m_;
  double s_;
  double weight_sum_ = -0.0;
};

class SineWeightedMa {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<SineWeightedMa, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return SineWeightedMa(n);
  }
  // Weights grow with the data for the same reason as Alma's.
  std::optional<double> push(double close) {
    if (!window_.full()) {
      // Weights follow sin((i + 1)·π / (n + 1)) for i = 0..n−1. They are all positive, symmetric,
      // and peak in the middle. For n = 3 they are 0.707, 1 and 0.707, summing to 2.414.
      const double w = std::sin(((static_cast<double>(weights_.size()) + 1.0) * 3.141592653589793) /
                                (static_cast<double>(window_.capacity()) + 1.0));
      weights_.push_back(w);
      weight_sum_ += w;
    }
    window_.push(close);
    if (!window_.full()) return std::nullopt;
    double sum = -0.0;
    std::size_t i = 0;
    window_.for_each([&](double x) { sum += x * weights_[i++]; });
    // Unlike Alma, the weights are never normalized, so every result is divided by their sum.
    return sum / weight_sum_;
  }
  std::size_t warmup_period() const { return window_.capacity(); }

 private:
  explicit SineWeightedMa(std::size_t n) : window_(n) {}
  Ring<double> window_;
  std::vector<double> weights_;
  double weight_sum_ = -0.0;
};

// ---------------------------------------------------------------------------------------------
// Adaptive averages

class Kama {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Kama, IndicatorError> create(std::size_t er, std::size_t fast, std::size_t slow) {
    if (er == 0 || fast == 0 || slow == 0) return IndicatorError::zero_period();
    if (fast >= slow)
      return IndicatorError::invalid_period("KAMA fast period must be strictly less than slow");
    // The two smoothing periods only enter a constant, but the efficiency-ratio window holds
    // er + 1 closes: refuse what no machine could hold with the engine's common window bound,
    // after the member's own checks so that every other input behaves as documented.
    if (er > MAX_PERIOD) return IndicatorError::period_too_large();
    return Kama(er, fast, slow);
  }
  std::optional<double> push(double close) {
    window_.push(close);
    if (!window_.full()) return std::nullopt;
    double volatility = -0.0;
    bool first = true;
    double last = 0.0;
    // volatility sums the absolute changes between adjacent values in visiting order, that is er
    // changes over er + 1 closes. change is the net move between the window's ends, so the ratio
    // normally stays in [0, 1].
    window_.for_each([&](double x) {
      if (!first) volatility += std::fabs(x - last);
      first = false;
      last = x;
    });
    const double oldest = window_.oldest();
    const double change = std::fabs(close - oldest);
    // A NaN volatility is "not equal to 0", so it divides like any other.
    const double ratio = volatility != 0.0 ? change / volatility : 0.0;
    // The ratio blends the two constants, and the blend is squared. With the defaults er = 10,
    // fast = 2 and slow = 30, a ratio of 1 gives 0.667² ≈ 0.444 and a ratio of 0 gives 0.0645² ≈
    // 0.0042.
    const double t = (fast_sc_ - slow_sc_) * ratio + slow_sc_;
    // The first output starts from the oldest close in the window, not from the current close.
    const double prev = has_prev_ ? prev_ : oldest;
    prev_ = (t * t) * (close - prev) + prev;
    has_prev_ = true;
    return prev_;
  }
  std::size_t warmup_period() const { return window_.capacity(); }

 private:
  Kama(std::size_t er, std::size_t fast, std::size_t slow)
      : window_(er + 1),
        fast_sc_(2.0 / (static_cast<double>(fast) + 1.0)),
        slow_sc_(2.0 / (static_cast<double>(slow) + 1.0)) {}
  Ring<double> window_;  // the last er + 1 closes
  double fast_sc_;
  double slow_sc_;
  double prev_ = 0.0;
  bool has_prev_ = false;
};

class Frama {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Frama, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    if (n == 1) return IndicatorError::invalid_period("FRAMA period must be at least 2");
    if (n % 2 != 0) return IndicatorError::invalid_period("FRAMA period must be even");
    return Frama(n);
  }
  std::optional<double> push(double close) {
    window_.push(close);
    if (!window_.full()) return std::nullopt;
    const std::size_t n = window_.capacity(), half = n / 2;
    // The window is split by index into two halves of n/2 values each. The loop tracks each half's
    // high and low, and the overall range is taken from both.
    double hi1 = window_[0], lo1 = hi1, hi2 = window_[half], lo2 = hi2;
    for (std::size_t i = 1; i < half; ++i) {
      const double a = window_[i], b = window_[half + i];
      hi1 = std::max(hi1, a);
      lo1 = std::min(lo1, a);
      hi2 = std::max(hi2, b);
      lo2 = std::min(lo2, b);
    }
    const double hi = std::max(hi1, hi2), lo = std::min(lo1, lo2);
    const double w = (hi - lo) / static_cast<double>(n);
    const double r1 = (hi1 - lo1) / static_cast<double>(half);
    const double r2 = (hi2 - lo2) / static_cast<double>(half);
    double alpha = 0.01;
    // A flat half or flat window would put a zero inside a logarithm. In that case alpha keeps the
    // slowest value, 0.01.
    if (w > 0.0 && r1 > 0.0 && r2 > 0.0) {
      const double dim = (std::log(r1 + r2) - std::log(w)) / 0.6931471805599453;
      // alpha = exp(−4.6·(dim − 1)). dim = 1 gives 1, and dim = 2 gives exp(−4.6) ≈ 0.01005. The
      // clamp bounds anything beyond these to [0.01, 1].
      alpha = std::clamp(std::exp((dim - 1.0) * -4.6), 0.01, 1.0);
    }
    // Seeding from the close itself makes the first output equal that close.
    const double prev = has_prev_ ? prev_ : close;
    prev_ = (1.0 - alpha) * prev + close * alpha;
    has_prev_ = true;
    return prev_;
  }
  std::size_t warmup_period() const { return window_.capacity(); }

 private:
  explicit Frama(std::size_t n) : window_(n) {}
  Ring<double> window_;
  double prev_ = 0.0;
  bool has_prev_ = false;
};

class Vidya {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Vidya, IndicatorError> create(std::size_t p, std::size_t c) {
    if (p == 0 || c == 0) return IndicatorError::zero_period();
    // The smoothing period only sets a constant; the momentum window is what is kept.
    if (c > MAX_PERIOD) return IndicatorError::period_too_large();
    return Vidya(p, c);
  }
  std::optional<double> push(double close) {
    auto cmo = cmo_.push(close);
    if (!cmo) return std::nullopt;
    // k scales the base constant by the CMO's magnitude. With p = 14, k0 = 2/15 ≈ 0.133, and a CMO
    // of ±50 gives k ≈ 0.067. A CMO of 0 freezes the average.
    const double k = (std::fabs(*cmo) / 100.0) * k0_;
    const double prev = has_prev_ ? prev_ : close;
    prev_ = (1.0 - k) * prev + close * k;
    has_prev_ = true;
    return prev_;
  }
  std::size_t warmup_period() const { return cmo_.warmup_period(); }

 private:
  Vidya(std::size_t p, std::size_t c) : cmo_(c), k0_(2.0 / (static_cast<double>(p) + 1.0)) {}
  CmoCore cmo_;
  double k0_;
  double prev_ = 0.0;
  bool has_prev_ = false;
};

class Jma {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Jma, IndicatorError> create(std::size_t n, double phase, std::uint32_t power) {
    if (auto s = check_period(n); !s) return s.error();
    if (!std::isfinite(phase))
      return IndicatorError::invalid_period("JMA phase must be a finite value");
    if (power < 1 || power > 4) return IndicatorError::invalid_period("JMA power must be in 1..=4");
    return Jma(n, phase, power);
  }
  std::optional<double> push(double x) {
    // The first value is returned as-is, which is why the warm-up is 1.
    if (!started_) {
      started_ = true;
      e0_ = x;
      jma_ = x;
      return jma_;
    }
    e0_ = e0_ * alpha_ + x * (1.0 - alpha_);
    det0_ = beta_ * det0_ + (1.0 - beta_) * (x - e0_);
    // det1 scales the gap between the phase-shifted estimate and the previous output by (1 −
    // alpha)², and damps its own previous value by alpha². The output then moves by det1.
    det1_ = (alpha_ * alpha_) * det1_ +
            ((det0_ * ratio_ + e0_) - jma_) * (1.0 - alpha_) * (1.0 - alpha_);
    jma_ = det1_ + jma_;
    return jma_;
  }
  std::size_t warmup_period() const { return 1; }

 private:
  Jma(std::size_t n, double phase, std::uint32_t power) {
    // For n = 14, b = 5.85 and beta ≈ 0.745; power 2 then gives alpha ≈ 0.555. For n = 1, b = 0
    // makes beta and alpha 0, and every output equals the input.
    const double b = (static_cast<double>(n) - 1.0) * 0.45;
    beta_ = b / (2.0 + b);
    // beta ** power by repeated squaring, in this exact grouping.
    if (power == 1) {
      alpha_ = beta_;
    } else if (power == 2) {
      alpha_ = beta_ * beta_;
    } else if (power == 3) {
      alpha_ = beta_ * (beta_ * beta_);
    } else {
      alpha_ = (beta_ * beta_) * (beta_ * beta_);
    }
    // Phase 0 gives 1.5. Phases of 100 or more cap at 2.5, and phases of −100 or less floor at
    // 0.5.
    ratio_ = std::min(std::max(phase / 100.0 + 1.5, 0.5), 2.5);
  }
  double beta_ = 0, alpha_ = 0, ratio_ = 0;
  double e0_ = 0, det0_ = 0, det1_ = 0, jma_ = 0;
  bool started_ = false;
};

Status<IndicatorError> check_mama_limits(double fast, double slow) {
  // The whole condition is negated, so a NaN limit fails it and is refused along with out-of-order
  // or out-of-range limits.
  if (!(std::isfinite(fast) && std::isfinite(slow) && 0.0 < slow && slow <= fast && fast <= 1.0))
    return IndicatorError::invalid_period(
        "fast_limit, slow_limit must satisfy 0 < slow_limit <= fast_limit <= 1");
  return Ok{};
}

class Mama {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 2> kExtraNames{"mama", "fama"};
  static Result<Mama, IndicatorError> create(double fast, double slow) {
    if (auto s = check_mama_limits(fast, slow); !s) return s.error();
    return Mama(fast, slow);
  }
  std::optional<double> push(double close) {
    auto v = core_.push(close);
    if (!v) return std::nullopt;
    // extras_ keeps the same order as kExtraNames, so both lines are available after every step
    // that yields.
    extras_ = {v->mama, v->fama};
    return v->mama;
  }
  std::size_t warmup_period() const { return MamaCore::kWarmup; }
  std::span<const double> extras() const { return extras_; }

 private:
  Mama(double fast, double slow) : core_(fast, slow) {}
  // Mama and Fama each own a separate core. Two registered instances fed the same closes compute
  // the same lines independently.
  MamaCore core_;
  std::array<double, 2> extras_{};  // mama, fama
};

class Fama {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Fama, IndicatorError> create(double fast, double slow) {
    if (auto s = check_mama_limits(fast, slow); !s) return s.error();
    return Fama(fast, slow);
  }
  std::optional<double> push(double close) {
    auto v = core_.push(close);
    if (!v) return std::nullopt;
    return v->fama;
  }
  std::size_t warmup_period() const { return MamaCore::kWarmup; }

 private:
  Fama(double fast, double slow) : core_(fast, slow) {}
  MamaCore core_;
};

class McGinleyDynamic {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<McGinleyDynamic, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return McGinleyDynamic(n);
  }
  std::optional<double> push(double close) {
    if (seeded_ < n_) {
      sum_ = close + sum_;
      // The first n closes are only summed. Their simple mean seeds md_ and is returned at step n.
      if (++seeded_ < n_) return std::nullopt;
      md_ = sum_ / static_cast<double>(n_);
      return md_;
    }
    // A non-positive close or average would break the ratio below. The value is then held
    // unchanged instead of updated.
    if (!(close <= 0.0 || md_ <= 0.0)) {
      const double r = (close / md_) * (close / md_);
      // The step shrinks with (close/md)⁴. With n = 14, md = 100 and close = 110, the divisor is
      // 1.4641·8.4 ≈ 12.3, so md moves to about 100.81.
      md_ = md_ + (close - md_) / ((r * r) * (static_cast<double>(n_) * 0.6));
    }
    return md_;
  }
  std::size_t warmup_period() const { return n_; }

 private:
  explicit McGinleyDynamic(std::size_t n) : n_(n) {}
  std::size_t n_;
  std::size_t seeded_ = 0;
  double sum_ = -0.0;
  double md_ = 0.0;
};

class HoltWinters {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<HoltWinters, IndicatorError> create(double alpha, double beta) {
    auto unit = [](double v) { return std::isfinite(v) && v > 0.0 && v <= 1.0; };
    if (!unit(alpha))
      return IndicatorError::invalid_period("HoltWinters alpha must be in (0.0, 1.0]");
    if (!unit(beta))
      return IndicatorError::invalid_period("HoltWinters beta must be in (0.0, 1.0]");
    return HoltWinters(alpha, beta);
  }
  std::optional<double> push(double x) {
    switch (seen_) {
      // The first value is only stored, because the trend needs two points. The second sets level
      // = x and trend = x − x0. For example, 10 then 12 gives level 12, trend 2 and output 14.
      case 0:
        x0_ = x;
        seen_ = 1;
        return std::nullopt;
      case 1:
        level_ = x;
        trend_ = x - x0_;
        seen_ = 2;
        break;
      default: {
        // Continuing the example with alpha 0.3, beta 0.1 and x = 13: the new level is 14·0.7 +
        // 13·0.3 = 13.7, the trend is 0.9·2 + 0.1·1.7 = 1.97, and the output is 15.67.
        const double new_level = (level_ + trend_) * (1.0 - alpha_) + x * alpha_;
        trend_ = (1.0 - beta_) * trend_ + (new_level - level_) * beta_;
        level_ = new_level;
      }
    }
    return trend_ + level_;
  }
  std::size_t warmup_period() const { return 2; }

 private:
  HoltWinters(double alpha, double beta) : alpha_(alpha), beta_(beta) {}
  double alpha_, beta_;
  double x0_ = 0, level_ = 0, trend_ = 0;
  int seen_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Window statistics as averages

class GeometricMa {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<GeometricMa, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return GeometricMa(n);
  }
  std::optional<double> push(double close) {
    // The logarithm needs a positive price; anything else is skipped like a non-finite close.
    if (!(close > 0.0)) return std::nullopt;
    logs_.push(std::log(close));
    if (!logs_.full()) return std::nullopt;
    // The exponential of the mean logarithm is the geometric mean: closes 1 and 4 with n = 2 give
    // 2. Skipped closes do not enter the window, so they do not count toward filling it.
    return std::exp(logs_.sum() / static_cast<double>(logs_.period()));
  }
  std::size_t warmup_period() const { return logs_.period(); }

 private:
  // Re-summed exactly every n updates to bound the drift of the running sum.
  explicit GeometricMa(std::size_t n) : logs_(n, numeric::Resum{n}, numeric::SumStart::PlusZero) {}
  numeric::WindowSum logs_;
};

class MedianMa {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<MedianMa, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return MedianMa(n);
  }
  std::optional<double> push(double close) {
    window_.push(close);
    if (!window_.full()) return std::nullopt;
    const std::size_t n = window_.size(), mid = n / 2;
    // Odd windows return the middle element, and even windows return the midpoint of the two
    // middle ones.
    if (n % 2 == 1) return at(mid);
    return numeric::midpoint(at(mid - 1), at(mid));
  }
  std::size_t warmup_period() const { return window_.capacity(); }

 private:
  explicit MedianMa(std::size_t n) : window_(n) {}

  // The i-th element of the window in IEEE total order. The sorted copy orders by <, which
  // leaves -0.0 and +0.0 in arrival order inside their run of zeros; total order puts every
  // -0.0 first, so a zero is placed by counting the negative zeros of that run.
  double at(std::size_t i) const {
    const auto sorted = window_.sorted();
    const double v = sorted[i];
    if (v != 0.0) return v;
    const auto [lo, hi] = std::equal_range(sorted.begin(), sorted.end(), 0.0);
    const auto negative_zeros =
        static_cast<std::size_t>(std::count_if(lo, hi, [](double z) { return std::signbit(z); }));
    // The subtraction gives i's position inside the run of zeros. For example, a run at sorted
    // indices 3..5 holding one −0.0 returns −0.0 at index 3 and +0.0 at 4 and 5.
    return i - static_cast<std::size_t>(lo - sorted.begin()) < negative_zeros ? -0.0 : 0.0;
  }

  numeric::SortedWindow window_;
};

class MidPoint {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<MidPoint, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return MidPoint(n);
  }
  std::optional<double> push(double close) {
    window_.push(close);
    if (!window_.full()) return std::nullopt;
    // Seeding from the oldest value, which for_each also visits, means the loop needs no
    // empty-window case.
    double hi = window_.oldest(), lo = hi;
    window_.for_each([&](double x) {
      hi = std::max(hi, x);
      lo = std::min(lo, x);
    });
    return numeric::midpoint(hi, lo);
  }
  std::size_t warmup_period() const { return window_.capacity(); }

 private:
  explicit MidPoint(std::size_t n) : window_(n) {}
  Ring<double> window_;
};

class MidPrice {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<MidPrice, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return MidPrice(n);
  }
  std::optional<double> push(const Candle& c) {
    // Only each candle's high and low are kept. The result is the midpoint of the highest high and
    // the lowest low in the window.
    window_.push({c.high, c.low});
    if (!window_.full()) return std::nullopt;
    double hi = window_.oldest().high, lo = window_.oldest().low;
    window_.for_each([&](const Range& r) {
      hi = std::max(hi, r.high);
      lo = std::min(lo, r.low);
    });
    return numeric::midpoint(hi, lo);
  }
  std::size_t warmup_period() const { return window_.capacity(); }

 private:
  struct Range {
    double high = 0.0;
    double low = 0.0;
  };
  explicit MidPrice(std::size_t n) : window_(n) {}
  Ring<Range> window_;
};

// ---------------------------------------------------------------------------------------------
// Volume-weighted averages

class Vwma {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Vwma, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Vwma(n);
  }
  // Both close and volume go to the core, which owns the window and the weighting.
  std::optional<double> push(const Candle& c) { return core_.push(c.close, c.volume); }
  std::size_t warmup_period() const { return core_.period(); }

 private:
  explicit Vwma(std::size_t n) : core_(n) {}
  VwmaCore core_;
};

class Evwma {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Evwma, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Evwma(n);
  }
  std::optional<double> push(const Candle& c) {
    // Only the volumes of the window are ever read back, so only they are kept.
    if (volumes_.full()) {
      double leaving = 0.0;
      volumes_.push(c.volume, &leaving);
      // total_ stays the sum of the window's volumes: the volume leaving the ring is subtracted
      // before the new one is added.
      total_ = total_ - leaving;
    } else {
      volumes_.push(c.volume);
    }
    total_ = c.volume + total_;
    if (!volumes_.full()) return std::nullopt;
    if (total_ > 0.0) {
      const double prev = has_prev_ ? prev_ : c.close;
      // The newest close takes its volume's share of the window total, and the previous average
      // takes the rest. With total 100, volume 20, close 50 and previous 40, the result is (1000 +
      // 80·40) / 100 = 42.
      prev_ = (c.close * c.volume + (total_ - c.volume) * prev) / total_;
    } else if (!has_prev_) {
      prev_ = c.close;
    }
    has_prev_ = true;
    return prev_;
  }
  std::size_t warmup_period() const { return volumes_.capacity(); }

 private:
  explicit Evwma(std::size_t n) : volumes_(n) {}
  Ring<double> volumes_;
  double total_ = 0.0;
  double prev_ = 0.0;
  bool has_prev_ = false;
};

}  // namespace

void register_moving_averages(FamilyTable& t) {
  // The numbers line up with each create's parameters in order. Kama's 10, 2 and 30 are er, fast
  // and slow, and pass fast < slow. Mama's 0.5 and 0.05 are fast and slow, and satisfy the limit
  // check.
  t.add<Sma>("Sma", {20});
  t.add<Ema>("Ema", {20});
  t.add<Wma>("Wma", {20});
  t.add<Dema>("Dema", {20});
  t.add<Tema>("Tema", {20});
  t.add<Trima>("Trima", {20});
  t.add<Smma>("Smma", {14});
  t.add<Hma>("Hma", {20});
  t.add<Ehma>("Ehma", {20});
  t.add<Alma>("Alma", {9, 0.85, 6});
  t.add<Kama>("Kama", {10, 2, 30});
  t.add<Frama>("Frama", {16});
  t.add<Vidya>("Vidya", {14, 9});
  t.add<Zlema>("Zlema", {20});
  t.add<T3>("T3", {5, 0.7});
  t.add<Jma>("Jma", {14, 0, 2});
  t.add<Mama>("Mama", {0.5, 0.05});
  t.add<Fama>("Fama", {0.5, 0.05});
  t.add<McGinleyDynamic>("McGinleyDynamic", {14});
  t.add<GeometricMa>("GeometricMa", {20});
  t.add<MedianMa>("MedianMa", {20});
  t.add<SineWeightedMa>("SineWeightedMa", {20});
  t.add<HoltWinters>("HoltWinters", {0.3, 0.1});
  t.add<GeneralizedDema>("GeneralizedDema", {10, 0.7});
  t.add<Evwma>("Evwma", {20});
  t.add<Vwma>("Vwma", {20});
  t.add<MidPoint>("MidPoint", {14});
  t.add<MidPrice>("MidPrice", {14});
}

}  // namespace ostrel
