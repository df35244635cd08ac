// Windowed cycle oscillators: centre of gravity, Fisher and inverse Fisher, reflex and
// trend-flex, the adaptive Laguerre filter, the roofed stochastic, the autocorrelation
// periodogram and the empirical-mode decomposition. The windowed members answer from their first
// full window and rescan it per close; the windows grow with the data up to their length.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/checked.h"
#include "ostrel-core/numeric/cycle_filters.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/quantile.h"
#include "ostrel-core/numeric/ring.h"

namespace ostrel {
namespace {

using numeric::Bandpass;
using numeric::Ring;
using numeric::Roofing;
using numeric::SortedWindow;
using numeric::TwoPoleSmoother;

constexpr double kEps = 2.220446049250313e-16;

struct MinMax {
  double lo;
  double hi;
};

// Smallest and largest value of a non-empty window.
MinMax min_max(const Ring<double>& w) {
  MinMax m{w.oldest(), w.oldest()};
  w.for_each([&](double v) {
    if (v < m.lo) m.lo = v;
    if (v > m.hi) m.hi = v;
  });
  return m;
}

class CenterOfGravity {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<CenterOfGravity, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return CenterOfGravity(period);
  }
  std::optional<double> push(double x) {
    win_.push(x);
    if (!win_.full()) return std::nullopt;
    // Oldest first: the oldest close weighs P, the newest 1.
    double num = -0.0, den = -0.0;
    double w = static_cast<double>(win_.capacity());
    win_.for_each([&](double v) {
      num += w * v;
      den += v;
      w -= 1.0;
    });
    if (std::fabs(den) <= kEps) return 0.0;
    return (static_cast<double>(win_.capacity()) + 1.0) / 2.0 - num / den;
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  explicit CenterOfGravity(std::size_t p) : win_(p) {}
  Ring<double> win_;
};

class FisherTransform {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<FisherTransform, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return FisherTransform(period);
  }
  std::optional<double> push(double x) {
    win_.push(x);
    if (!win_.full()) return std::nullopt;
    const MinMax m = min_max(win_);
    const double v = m.hi > m.lo ? std::fma((x - m.lo) / (m.hi - m.lo), 2.0, -1.0) : 0.0;
    // The smoothed value is kept unclamped; only the transform's argument is clamped.
    value_ = std::fma(0.33, v, 0.67 * value_);
    const double c = std::clamp(value_, -0.999, 0.999);
    return 0.5 * std::log((1.0 + c) / (1.0 - c));
  }
  std::size_t warmup_period() const { return win_.capacity(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_, value_);
  }

 private:
  explicit FisherTransform(std::size_t p) : win_(p) {}
  Ring<double> win_;
  double value_ = 0;
};

class InverseFisherTransform {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<InverseFisherTransform, IndicatorError> create(double scale) {
    if (!std::isfinite(scale) || !(scale > 0.0))
      return IndicatorError::invalid_period("scale must be a positive finite number");
    return InverseFisherTransform(scale);
  }
  std::optional<double> push(double x) { return std::tanh(x * scale_); }
  std::size_t warmup_period() const { return 1; }

  template <class Io>
  void state_io(Io& io) {
    io.same(scale_);
  }

 private:
  explicit InverseFisherTransform(double s) : scale_(s) {}
  double scale_;
};

// Reflex and trend-flex: a two-pole smoother of the close, the last P + 1 smoothed values, and a
// normalisation by the running mean square of the oscillator.
template <bool kReflex>
class FlexOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<FlexOscillator, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return FlexOscillator(period);
  }
  std::optional<double> push(double x) {
    const double f = ss_.push(x);
    hist_.push(f);
    if (!hist_.full()) return std::nullopt;
    const std::size_t p = hist_.capacity() - 1;
    const double dp = static_cast<double>(p);
    const double f_p = hist_.oldest();
    double sum = -0.0;
    // i = 1 .. P, nearest lag first; f_i sits i places before the newest.
    for (std::size_t i = 1; i <= p; ++i) {
      const double fi = hist_[p - i];
      if constexpr (kReflex) {
        sum += f + static_cast<double>(i) * (f_p - f) / dp - fi;
      } else {
        sum += f - fi;
      }
    }
    sum = (1.0 / dp) * sum;
    ms_ = 0.04 * (sum * sum) + 0.96 * ms_;
    if (!(ms_ > 0)) return 0.0;
    return sum / std::sqrt(ms_);
  }
  std::size_t warmup_period() const { return hist_.capacity(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(ss_, hist_, ms_);
  }

 private:
  explicit FlexOscillator(std::size_t p) : ss_(p), hist_(p + 1) {}
  TwoPoleSmoother ss_;
  Ring<double> hist_;
  double ms_ = 0;
};
using Reflex = FlexOscillator<true>;
using Trendflex = FlexOscillator<false>;

class AdaptiveLaguerreFilter {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<AdaptiveLaguerreFilter, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return AdaptiveLaguerreFilter(period);
  }
  std::optional<double> push(double x) {
    const double d = started_ ? std::fabs(x - x1_) : 0.0;
    started_ = true;
    x1_ = x;
    diffs_.push(d);
    const double g = gamma();
    const double l0 = (1.0 - g) * x + g * l0_;
    const double l1 = -g * l0 + l0_ + g * l1_;
    const double l2 = -g * l1 + l1_ + g * l2_;
    const double l3 = -g * l2 + l2_ + g * l3_;
    l0_ = l0;
    l1_ = l1;
    l2_ = l2;
    l3_ = l3;
    if (!diffs_.full()) return std::nullopt;
    return (l0 + 2.0 * l1 + 2.0 * l2 + l3) / 6.0;
  }
  std::size_t warmup_period() const { return diffs_.capacity(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(diffs_, x1_, started_, l0_, l1_, l2_, l3_);
  }

 private:
  explicit AdaptiveLaguerreFilter(std::size_t p) : diffs_(p) {}

  // Median of the window's differences rescaled to [0, 1]. The rescaling is monotone, so the
  // middle of the sorted differences, rescaled, is the middle of the rescaled window.
  double gamma() const {
    const auto s = diffs_.sorted();
    const double lo = s.front(), range = s.back() - lo;
    if (range <= 0) return 0.0;
    const std::size_t n = s.size();
    if (n % 2 == 1) return (s[n / 2] - lo) / range;
    return numeric::midpoint((s[n / 2 - 1] - lo) / range, (s[n / 2] - lo) / range);
  }

  SortedWindow diffs_;
  double x1_ = 0;
  bool started_ = false;
  double l0_ = 0, l1_ = 0, l2_ = 0, l3_ = 0;
};

class EhlersStochastic {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<EhlersStochastic, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return EhlersStochastic(period);
  }
  std::optional<double> push(double x) {
    const double f = roof_.push(x);
    win_.push(f);
    if (!win_.full()) return std::nullopt;
    const MinMax m = min_max(win_);
    const double r = m.hi > m.lo ? 2.0 * (f - m.lo) / (m.hi - m.lo) - 1.0 : 0.0;
    const double v = has_r_ ? numeric::midpoint(r, r1_) : r;
    has_r_ = true;
    r1_ = r;
    return v;
  }
  std::size_t warmup_period() const { return win_.capacity(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(roof_, win_, r1_, has_r_);
  }

 private:
  explicit EhlersStochastic(std::size_t p) : roof_(10, 48), win_(p) {}
  Roofing roof_;
  Ring<double> win_;
  double r1_ = 0;
  bool has_r_ = false;
};

// The periodogram costs O(Lmax^2) per close; its longest cycle is held to this length so that a
// parameter cannot make a single close take minutes (1024 keeps a close near a millisecond).
constexpr std::size_t kMaxPeriodogramLength = 1024;

class AutocorrelationPeriodogram {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<AutocorrelationPeriodogram, IndicatorError> create(std::size_t lmin,
                                                                   std::size_t lmax) {
    if (lmin < 4 || lmin >= lmax)
      return IndicatorError::invalid_period(
          "autocorrelation periodogram needs AvgLength < min_period < max_period");
    if (lmax <= 10)
      return IndicatorError::invalid_period("lp_period must be strictly less than hp_period");
    if (lmax > kMaxPeriodogramLength)
      return IndicatorError::invalid_period("autocorrelation periodogram needs max_period <= 1024");
    return AutocorrelationPeriodogram(lmin, lmax);
  }

  std::optional<double> push(double x) {
    hist_.push(roof_.push(x));
    if (!hist_.full()) return std::nullopt;
    if (power_.empty()) build_tables();
    const std::size_t span = lmax_ - 2;  // lags 3 .. Lmax
    for (std::size_t n = 3; n <= lmax_; ++n) corr_[n - 3] = correlation(n);
    maxpwr_ = 0.995 * maxpwr_;
    for (std::size_t k = 0; k < power_.size(); ++k) {
      const double* cs = cos_.data() + k * span;
      const double* sn = sin_.data() + k * span;
      double c = -0.0, s = -0.0;
      for (std::size_t j = 0; j < span; ++j) {
        c += corr_[j] * cs[j];
        s += corr_[j] * sn[j];
      }
      power_[k] = 0.2 * (c * c + s * s) + 0.8 * power_[k];
      maxpwr_ = std::max(maxpwr_, power_[k]);
    }
    const double lo = static_cast<double>(lmin_), hi = static_cast<double>(lmax_);
    if (!(maxpwr_ > 0)) return lo;
    double num = -0.0, den = -0.0;
    bool any = false;
    for (std::size_t k = 0; k < power_.size(); ++k) {
      const double ratio = power_[k] / maxpwr_;
      if (!(ratio >= 0.5)) continue;
      num += static_cast<double>(lmin_ + k) * ratio;
      den += ratio;
      any = true;
    }
    if (!any) return lo;
    return std::clamp(num / den, lo, hi);
  }
  std::size_t warmup_period() const { return lmax_ + 3; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io.same(lmin_);
    io.same(lmax_);
    io(roof_, hist_);
    // The power spectrum starts with the first full window, together with the tables, which
    // follow from the parameters and are rebuilt rather than stored; corr_ is refilled on every
    // step.
    bool started = !power_.empty();
    io(started);
    if constexpr (Io::kReading) {
      if (!started) {
        power_.clear();
      } else if (power_.empty()) {
        build_tables();
      }
    }
    if (started) io.fixed(power_);
    io(maxpwr_);
  }

 private:
  AutocorrelationPeriodogram(std::size_t lmin, std::size_t lmax)
      : lmin_(lmin), lmax_(lmax), roof_(10, lmax), hist_(lmax + 3) {}

  // f_k: k places before the newest filtered value.
  double back(std::size_t k) const { return hist_[hist_.size() - 1 - k]; }

  // Pearson correlation of the three newest values with the three that lie `lag` earlier, sums
  // oldest first; 0 when either side has no spread.
  double correlation(std::size_t lag) const {
    double sx = -0.0, sy = -0.0, sxx = -0.0, syy = -0.0, sxy = -0.0;
    for (std::size_t j = 3; j-- > 0;) {
      const double a = back(j), b = back(lag + j);
      sx += a;
      sy += b;
      sxx += a * a;
      syy += b * b;
      sxy += a * b;
    }
    const double den = (3.0 * sxx - sx * sx) * (3.0 * syy - sy * sy);
    if (!(den > 0)) return 0.0;
    return (3.0 * sxy - sx * sy) / std::sqrt(den);
  }

  // The cosines and sines of every (period, lag) pair are the same on every close: computed
  // once, when the first full window arrives, so the memory follows the data.
  void build_tables() {
    const std::size_t span = lmax_ - 2;
    const std::size_t periods = lmax_ - lmin_ + 1;
    power_.assign(periods, 0.0);
    corr_.assign(span, 0.0);
    cos_.resize(periods * span);
    sin_.resize(periods * span);
    for (std::size_t k = 0; k < periods; ++k) {
      const double p = static_cast<double>(lmin_ + k);
      for (std::size_t j = 0; j < span; ++j) {
        const double w = numeric::kTwoPi * static_cast<double>(j + 3) / p;
        cos_[k * span + j] = std::cos(w);
        sin_[k * span + j] = std::sin(w);
      }
    }
  }

  std::size_t lmin_, lmax_;
  Roofing roof_;
  Ring<double> hist_;
  std::vector<double> corr_, power_, cos_, sin_;
  double maxpwr_ = 0;
};

class EmpiricalModeDecomposition {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<EmpiricalModeDecomposition, IndicatorError> create(std::size_t period,
                                                                   double fraction) {
    if (auto s = check_period(period); !s) return s.error();
    if (!std::isfinite(fraction) || !(fraction > 0.0) || fraction > 1.0)
      return IndicatorError::invalid_period("fraction must be in (0, 1]");
    // Nearest integer with halves away from zero; fraction <= 1 keeps it within the period.
    const std::size_t m = std::max<std::size_t>(
        numeric::clamp_to_size(std::round(fraction * static_cast<double>(period))), 1);
    return EmpiricalModeDecomposition(period, m);
  }
  std::optional<double> push(double x) {
    const double bp = bp_.push(x);
    win_.push(bp);
    if (!win_.full()) return std::nullopt;
    const MinMax m = min_max(win_);
    const double peak = peak_.push(m.hi);
    const double valley = valley_.push(m.lo);
    const double mean = numeric::midpoint(peak, valley);
    return out_.push(bp - mean);
  }
  std::size_t warmup_period() const { return win_.capacity(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(bp_, win_, peak_, valley_, out_);
  }

 private:
  static std::size_t smoother_length(std::size_t p) { return p < 3 ? 2 : p; }
  EmpiricalModeDecomposition(std::size_t p, std::size_t m)
      : bp_(p, 0.125),
        win_(m),
        peak_(smoother_length(p)),
        valley_(smoother_length(p)),
        out_(smoother_length(p)) {}
  Bandpass bp_;
  Ring<double> win_;
  TwoPoleSmoother peak_, valley_, out_;
};

}  // namespace

void register_cycles_oscillators(FamilyTable& t) {
  t.add<CenterOfGravity>("CenterOfGravity", {10});
  t.add<FisherTransform>("FisherTransform", {10});
  t.add<InverseFisherTransform>("InverseFisherTransform", {0.01});
  t.add<Reflex>("Reflex", {20});
  t.add<Trendflex>("Trendflex", {20});
  t.add<AdaptiveLaguerreFilter>("AdaptiveLaguerreFilter", {13});
  t.add<EhlersStochastic>("EhlersStochastic", {20});
  t.add<AutocorrelationPeriodogram>("AutocorrelationPeriodogram", {8, 48});
  t.add<EmpiricalModeDecomposition>("EmpiricalModeDecomposition", {20, 0.5});
}

}  // namespace ostrel
