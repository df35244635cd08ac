// Rolling moments and regression statistics of the close: spread, shape, z-scores, the fitted
// line and its derived values, and the trend correlation.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/statistics_common.h"
#include "ostrel-core/numeric/constant_window.h"
#include "ostrel-core/numeric/quantile.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_regression.h"
#include "ostrel-core/numeric/shifted_moments.h"

namespace ostrel {
namespace {

using namespace statistics;

// --------------------------------------------------------------------------------------------
// Moments

enum class Moment { Variance, StdDev, ZScore, CoefficientOfVariation, Skewness, Kurtosis };

template <Moment K>
class MomentStat {
  static constexpr bool kHigher = K == Moment::Skewness || K == Moment::Kurtosis;

 public:
  static constexpr InputKind kInput = InputKind::Close;

  [[nodiscard]] static Result<MomentStat, IndicatorError> create(std::size_t period) {
    if constexpr (K == Moment::Skewness) {
      if (auto s = at_least(period, 3, "skewness needs period >= 3"); !s) return s.error();
    } else if constexpr (K == Moment::Kurtosis) {
      if (auto s = at_least(period, 4, "kurtosis needs period >= 4"); !s) return s.error();
    }
    if (auto s = check_period(period); !s) return s.error();
    return MomentStat(period);
  }

  std::optional<double> push(double x) {
    m_.push(x);
    if (!m_.full()) return std::nullopt;
    return value(m_.sums(), x);
  }
  void push_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out) {
    m_.push_block(close, ok, n, out,
                  [](const numeric::MomentSums& m, double x) { return value(m, x); });
  }
  std::size_t warmup_period() const { return m_.period(); }

  // The standard deviation is the root of the variance of the same window: a build asking for
  // Variance as well derives it from Variance's values.
  static constexpr std::string_view kDerivedFrom = K == Moment::StdDev ? "Variance" : "";
  static double from_source(double variance) { return std::sqrt(variance); }

  template <class Io>
  void state_io(Io& io) {
    io(m_);
  }

 private:
  explicit MomentStat(std::size_t n) : m_(n) {}

  // The value of a full window whose newest close is x.
  static double value(const numeric::MomentSums& m, double x) {
    const double var = m.flat_exact_population_variance();
    if constexpr (K == Moment::Variance) {
      return var;
    } else if constexpr (K == Moment::StdDev) {
      return from_source(var);
    } else if constexpr (K == Moment::ZScore) {
      if (var == 0) return 0.0;
      return (x - m.flat_exact_mean()) / std::sqrt(var);
    } else if constexpr (K == Moment::CoefficientOfVariation) {
      const double mean = m.flat_exact_mean();
      if (mean == 0) return 0.0;
      return std::sqrt(var) / mean;
    } else if constexpr (K == Moment::Skewness) {
      if (var == 0) return 0.0;
      return m.third_moment() / std::pow(var, 1.5);
    } else {
      if (var == 0) return 0.0;
      return m.fourth_moment() / (var * var) - 3;
    }
  }
  numeric::ShiftedMomentsT<kHigher, numeric::Recentre::FlatExactMean> m_;
};

// Two passes over the window every step (exact mean first, then central powers): no running
// sums, so nothing drifts.
class JarqueBera {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<JarqueBera, IndicatorError> create(std::size_t period) {
    if (auto s = at_least(period, 4, "Jarque-Bera needs period >= 4"); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return JarqueBera(period);
  }
  std::optional<double> push(double x) {
    win_.push(x);
    if (!win_.full()) return std::nullopt;
    const double n = static_cast<double>(win_.size());
    const double mu = numeric::plain_mean(win_);
    double s2 = -0.0, s3 = -0.0, s4 = -0.0;
    win_.for_each([&](double v) {
      const double d = v - mu;
      s2 += d * d;
      s3 += d * d * d;
      s4 += d * d * d * d;
    });
    const double m2 = s2 / n, m3 = s3 / n, m4 = s4 / n;
    if (m2 == 0) return 0.0;
    const double skew = m3 / std::pow(m2, 1.5);
    const double kurt = m4 / (m2 * m2) - 3;
    return n / 6 * (skew * skew + kurt * kurt / 4);
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  explicit JarqueBera(std::size_t n) : win_(n) {}
  Ring<double> win_;
};

// --------------------------------------------------------------------------------------------
// Regression fits

enum class Fit { Line, Forecast, Slope, Intercept, Angle, RSquared, Cfo, TsfOscillator };

constexpr const char* fit_error(Fit k) {
  switch (k) {
    case Fit::Line:
    case Fit::Cfo:
      return "linear regression needs period >= 2";
    case Fit::Slope:
    case Fit::Angle:
      return "linear regression slope needs period >= 2";
    case Fit::Intercept:
      return "linear regression intercept needs period >= 2";
    case Fit::Forecast:
      return "time series forecast needs period >= 2";
    case Fit::TsfOscillator:
      return "TSF oscillator needs period >= 2";
    case Fit::RSquared:
      return "R² needs period >= 2";
  }
  return "";
}

template <Fit K>
class RegressionStat {
  // Members that are a function of the line alone (not of the sum of squares, nor of a value
  // carried from step to step).
  static constexpr bool kLineOnly = K == Fit::Line || K == Fit::Forecast || K == Fit::Slope ||
                                    K == Fit::Intercept || K == Fit::Angle;

 public:
  static constexpr InputKind kInput = InputKind::Close;

  [[nodiscard]] static Result<RegressionStat, IndicatorError> create(std::size_t period) {
    if (auto s = at_least(period, 2, fit_error(K)); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return RegressionStat(period);
  }

  std::optional<double> push(double x) {
    reg_.push(x);
    if (!reg_.full()) return std::nullopt;
    if constexpr (kLineOnly) {
      return line_value(reg_.line());
    } else if constexpr (K == Fit::RSquared) {
      if (reg_.constant()) return 1.0;  // no spread to explain
      const double n = static_cast<double>(reg_.period());
      const double b = reg_.slope();
      double ss = reg_.syy() - reg_.sy() * reg_.sy() / n;
      if (ss < 0) ss = 0;
      if (ss <= 0) return 1.0;
      const double r2 = b * b * (reg_.constants().d / n) / ss;
      return std::clamp(r2, 0.0, 1.0);
    } else {
      // A close of exactly 0 has no percentage: the last value stands, while the fit advances.
      if (x == 0) return last_;
      const numeric::WindowLine f = reg_.line();
      const double b = f.slope();
      const double line = K == Fit::Cfo ? f.intercept(b) + b * (f.n - 1) : f.intercept(b) + b * f.n;
      last_ = (x - line) * 100 / x;
      return last_;
    }
  }

  void push_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out)
    requires kLineOnly
  {
    if constexpr (K == Fit::Angle) {
      // The slopes first, then their angles: the library call, which may clobber every vector
      // register, stays out of the loop that carries the sums in registers. A NaN (no value, or
      // a slope of overflowed sums) is its own angle.
      reg_.push_block(close, ok, n, out,
                      [](const numeric::WindowLine& f, double) { return f.slope(); });
      for (std::size_t j = 0; j < n; ++j)
        if (!std::isnan(out[j])) out[j] = degrees(out[j]);
    } else {
      reg_.push_block(close, ok, n, out,
                      [](const numeric::WindowLine& f, double) { return line_value(f); });
    }
  }

  std::size_t warmup_period() const { return reg_.period(); }

  // The angle is a function of the slope alone: a build asking for LinRegSlope as well derives
  // it from the slope's values.
  static constexpr std::string_view kDerivedFrom = K == Fit::Angle ? "LinRegSlope" : "";
  static double from_source(double slope) { return degrees(slope); }

  template <class Io>
  void state_io(Io& io) {
    io(reg_, last_);
  }

 private:
  explicit RegressionStat(std::size_t n) : reg_(n) {}

  static double line_value(const numeric::WindowLine& f) {
    const double b = f.slope();
    if constexpr (K == Fit::Line) {
      return f.intercept(b) + b * (f.n - 1);
    } else if constexpr (K == Fit::Forecast) {
      return f.intercept(b) + b * f.n;
    } else if constexpr (K == Fit::Slope) {
      return b;
    } else if constexpr (K == Fit::Intercept) {
      return f.intercept(b);
    } else {
      return degrees(b);
    }
  }
  static double degrees(double slope) { return std::atan(slope) * 57.29577951308232; }

  // Only the fit's quality needs the sum of squares.
  std::conditional_t<K == Fit::RSquared, numeric::RollingRegression, numeric::RollingLine> reg_;
  std::optional<double> last_;
};

// Residual spread around the window's least-squares line, recomputed every step.
template <bool kStandardError>
class DetrendedSpread {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<DetrendedSpread, IndicatorError> create(std::size_t period) {
    if constexpr (kStandardError) {
      if (auto s = at_least(period, 3, "standard error needs period >= 3"); !s) return s.error();
    } else {
      if (auto s = at_least(period, 2, "detrended stddev needs period >= 2"); !s) return s.error();
    }
    if (auto s = check_period(period); !s) return s.error();
    return DetrendedSpread(period);
  }
  std::optional<double> push(double x) {
    win_.push(x);
    if (!win_.full()) return std::nullopt;
    const double n = static_cast<double>(win_.size());
    // Deviations from the oldest close keep the sums small for prices far from zero.
    const double f = win_.oldest();
    double su = -0.0;
    win_.for_each([&](double v) { su += v - f; });
    const double ubar = su / n;
    const double tbar = (n - 1) / 2;
    double sxy = -0.0, t = 0;
    win_.for_each([&](double v) {
      sxy += (v - f - ubar) * (t - tbar);
      t += 1;
    });
    const double beta = sxy / (c_.d / n);
    double ss = -0.0;
    t = 0;
    win_.for_each([&](double v) {
      const double r = v - f - ubar - beta * (t - tbar);
      ss += r * r;
      t += 1;
    });
    return std::sqrt(ss / (kStandardError ? n - 2 : n));
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);  // c_: fixed by the period
  }

 private:
  explicit DetrendedSpread(std::size_t n) : win_(n), c_(numeric::regression_constants(n)) {}
  Ring<double> win_;
  RegressionConstants c_;
};

// Pearson correlation of the window's closes with their positions.
class CorrelationTrend {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<CorrelationTrend, IndicatorError> create(std::size_t period) {
    if (auto s = at_least(period, 2, "CTI needs period >= 2"); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return CorrelationTrend(period);
  }
  std::optional<double> push(double x) {
    win_.push(x);
    if (!win_.full()) return std::nullopt;
    const double n = static_cast<double>(win_.size());
    const double mean = numeric::plain_mean(win_);
    double sl = -0.0, sll = -0.0, stl = -0.0, t = 0;
    win_.for_each([&](double v) {
      const double l = v - mean;
      sl += l;
      sll += l * l;
      stl += t * l;
      t += 1;
    });
    const double num = n * stl - c_.t1 * sl;
    const double spread = n * sll - sl * sl;
    const double den = spread * c_.d;
    // The spread is never negative in exact arithmetic; a negative one is rounding in a window
    // without spread, which has no trend either.
    if (den == 0 || spread < 0) return 0.0;
    // A product beyond the double range (prices near 1e150 over long windows) would turn the
    // correlation into 0; the two roots taken apart stay in range.
    const double root = std::isfinite(den) ? std::sqrt(den) : std::sqrt(spread) * std::sqrt(c_.d);
    return std::clamp(num / root, -1.0, 1.0);
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);  // c_: fixed by the period
  }

 private:
  explicit CorrelationTrend(std::size_t n) : win_(n), c_(numeric::regression_constants(n)) {}
  Ring<double> win_;
  RegressionConstants c_;
};

}  // namespace

void register_statistics_moments(FamilyTable& t) {
  using M = Moment;
  using F = Fit;
  t.add<MomentStat<M::StdDev>>("StdDev", {20});
  t.add<MomentStat<M::Variance>>("Variance", {20});
  t.add<MomentStat<M::ZScore>>("ZScore", {20});
  t.add<MomentStat<M::CoefficientOfVariation>>("CoefficientOfVariation", {20});
  t.add<MomentStat<M::Skewness>>("Skewness", {20});
  t.add<MomentStat<M::Kurtosis>>("Kurtosis", {20});
  t.add<JarqueBera>("JarqueBera", {20});
  t.add<DetrendedSpread<false>>("DetrendedStdDev", {20});
  t.add<DetrendedSpread<true>>("StandardError", {20});
  t.add<RegressionStat<F::RSquared>>("RSquared", {20});
  t.add<RegressionStat<F::Line>>("LinearRegression", {20});
  t.add<RegressionStat<F::Slope>>("LinRegSlope", {20});
  t.add<RegressionStat<F::Intercept>>("LinRegIntercept", {20});
  t.add<RegressionStat<F::Angle>>("LinRegAngle", {20});
  t.add<RegressionStat<F::Forecast>>("Tsf", {20});
  t.add<RegressionStat<F::TsfOscillator>>("TsfOscillator", {20});
  t.add<RegressionStat<F::Cfo>>("Cfo", {20});
  t.add<CorrelationTrend>("CorrelationTrendIndicator", {20});
}

}  // namespace ostrel
