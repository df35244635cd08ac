// Reward-to-variability ratios of a return series (each close is one period's return): Sharpe,
// M-squared, information ratio against a benchmark, Sortino, upside potential, Treynor and
// Jensen's alpha.

#include <cmath>
#include <cstddef>
#include <optional>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/pair_common.h"
#include "ostrel-core/numeric/rolling_comoments.h"
#include "ostrel-core/numeric/shifted_moments.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel {
namespace {

using numeric::Resum;
using numeric::RollingCoMoments;
using numeric::ShiftedMoments;
using numeric::SumStart;
using numeric::WindowSum;

// Sample variance of the window in the form the ratios are defined with; a flat window has none,
// whatever residue the shifted sums hold.
double sample_variance(const ShiftedMoments& m) {
  // Callers test the result for exactly 0 and then return 0.0, so checking constant() first keeps
  // a flat window from dividing a tiny residue into a huge ratio.
  return m.constant() ? 0.0 : m.sample_variance_from_mean_deviation();
}

// Mean excess return over the risk-free rate per unit of the window's sample standard deviation.
// For example, window {0.01, 0.03} with rf 0 has mean 0.02 and sample variance (0.0001 + 0.0001) /
// 1 = 0.0002, so the ratio is 0.02 / 0.01414 ≈ 1.414.
class SharpeRatio {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<SharpeRatio, IndicatorError> create(std::size_t period,
                                                                  double risk_free) {
    if (auto s = check_at_least(period, 2, "sharpe ratio needs period >= 2"); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return SharpeRatio(period, risk_free);
  }
  std::optional<double> push(double r) {
    m_.push(r);
    // Nothing is reported until N returns have been pushed; after that, every push reports on the
    // newest N.
    if (!m_.full()) return std::nullopt;
    const double var = sample_variance(m_);
    // A flat window has no spread, so it reports 0.0 instead of dividing by zero.
    if (var == 0) return 0.0;
    return (m_.flat_exact_mean() - rf_) / std::sqrt(var);
  }
  std::size_t warmup_period() const { return m_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(m_);
  }

 private:
  SharpeRatio(std::size_t n, double rf) : m_(n), rf_(rf) {}
  ShiftedMoments m_;
  double rf_;
};

// The Sharpe ratio rescaled to the benchmark's volatility and shifted back by the risk-free rate.
// The Sharpe example of 1.414 with benchmark_stddev 0.01 and rf 0 gives 0.01414.
class M2Measure {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<M2Measure, IndicatorError> create(std::size_t period,
                                                                double risk_free,
                                                                double benchmark_stddev) {
    if (auto s = check_at_least(period, 2, "m2 measure needs period >= 2"); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    // NaN and infinities fail isfinite. Rejecting a negative stddev keeps the result on the same
    // side of rf as the mean excess return.
    if (!std::isfinite(risk_free) || !std::isfinite(benchmark_stddev) || benchmark_stddev < 0)
      return IndicatorError::invalid_parameter(
          "risk_free must be finite and benchmark_stddev finite and non-negative");
    return M2Measure(period, risk_free, benchmark_stddev);
  }
  std::optional<double> push(double r) {
    m_.push(r);
    if (!m_.full()) return std::nullopt;
    const double var = sample_variance(m_);
    if (var == 0) return 0.0;
    return (m_.flat_exact_mean() - rf_) / std::sqrt(var) * bench_sd_ + rf_;
  }
  std::size_t warmup_period() const { return m_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(m_);
  }

 private:
  M2Measure(std::size_t n, double rf, double sd) : m_(n), rf_(rf), bench_sd_(sd) {}
  ShiftedMoments m_;
  double rf_, bench_sd_;
};

// Mean active return (close - reference) over its sample standard deviation.
class InformationRatio {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  [[nodiscard]] static Result<InformationRatio, IndicatorError> create(std::size_t period) {
    if (auto s = check_at_least(period, 2, "information ratio needs period >= 2"); !s)
      return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return InformationRatio(period);
  }
  std::optional<double> push(double ref, double close) {
    // The reference comes first in the pair, so the active return is close minus ref. A positive
    // mean means the close beat the reference.
    m_.push(close - ref);
    if (!m_.full()) return std::nullopt;
    const double var = sample_variance(m_);
    if (var == 0) return 0.0;
    return m_.flat_exact_mean() / std::sqrt(var);
  }
  std::size_t warmup_period() const { return m_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(m_);
  }

 private:
  explicit InformationRatio(std::size_t n) : m_(n) {}
  ShiftedMoments m_;
};

// Mean excess over the minimum acceptable return, per unit of downside deviation. The mean comes
// from the rolling sum; the downside deviation rescans the window.
class SortinoRatio {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<SortinoRatio, IndicatorError> create(std::size_t period, double mar) {
    if (auto s = check_at_least(period, 2, "sortino ratio needs period >= 2"); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return SortinoRatio(period, mar);
  }
  // Every one of the N values enters the divisor of the downside deviation, not just the ones
  // below mar. Values equal to mar add nothing because the test is strict. For example, window
  // {0.02, -0.01} with mar 0 gives dd = 0.0001 / 2 = 0.00005. The mean is 0.005, so the ratio is
  // 0.005 / 0.00707 ≈ 0.707.
  std::optional<double> push(double r) {
    sum_.push(r);
    if (!sum_.full()) return std::nullopt;
    const double n = static_cast<double>(sum_.period());
    double dd = -0.0;
    sum_.window().for_each([&](double v) {
      if (v < mar_) dd += (v - mar_) * (v - mar_);
    });
    dd = dd / n;
    // With no value below mar the downside is zero, and 0.0 is returned even when the mean excess
    // is positive.
    if (dd == 0) return 0.0;
    return (sum_.sum() / n - mar_) / std::sqrt(dd);
  }
  std::size_t warmup_period() const { return sum_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(sum_);
  }

 private:
  SortinoRatio(std::size_t n, double mar) : sum_(n, Resum{n}, SumStart::MinusZero), mar_(mar) {}
  WindowSum sum_;
  double mar_;
};

// Upside and downside tallies relative to the minimum acceptable return. Each tally is a
// windowed sum of per-value contributions, re-summed exactly every N pushes so that a spike's
// rounding residue leaves with the spike; a window without any value below (above) the minimum
// has a downside (upside) tally of exactly 0.
class UpsidePotentialRatio {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<UpsidePotentialRatio, IndicatorError> create(std::size_t period,
                                                                           double mar) {
    if (auto s = check_at_least(period, 2, "upside potential ratio needs period >= 2"); !s)
      return s.error();
    if (auto s = check_period(period); !s) return s.error();
    if (!std::isfinite(mar)) return IndicatorError::invalid_parameter("mar must be finite");
    return UpsidePotentialRatio(period, mar);
  }
  // All four sums take one value on every push, so they fill together and only up_ needs checking.
  // For example, window {0.03, -0.01, 0.01} with mar 0 gives upside 0.04 / 3 ≈ 0.01333 and d =
  // 0.0001 / 3. The ratio is 0.01333 / 0.005774 ≈ 2.309.
  std::optional<double> push(double r) {
    const double ex = r - mar_;
    const double down = ex < 0 ? ex : 0.0;
    up_.push(ex > 0 ? ex : 0.0);
    down_.push(down * down);
    ups_.push(ex > 0 ? 1.0 : 0.0);
    downs_.push(ex < 0 ? 1.0 : 0.0);
    if (!up_.full()) return std::nullopt;
    const double n = static_cast<double>(up_.period());
    // The counts sum only 0s and 1s, so they are exact. A zero count forces the matching tally to
    // 0 whatever rounding remains in it.
    const double d = (downs_.sum() > 0 ? down_.sum() : 0.0) / n;
    // Written as !(d > 0) so that a NaN d also returns 0.0.
    if (!(d > 0)) return 0.0;
    return ((ups_.sum() > 0 ? up_.sum() : 0.0) / n) / std::sqrt(d);
  }
  std::size_t warmup_period() const { return up_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(up_, down_, ups_, downs_);
  }

 private:
  UpsidePotentialRatio(std::size_t n, double mar)
      : up_(n, Resum{n}, SumStart::MinusZero),
        down_(n, Resum{n}, SumStart::MinusZero),
        ups_(n, Resum{n}, SumStart::MinusZero),
        downs_(n, Resum{n}, SumStart::MinusZero),
        mar_(mar) {}
  WindowSum up_, down_, ups_, downs_;  // contributions and their counts
  double mar_;
};

// Treynor ratio and Jensen's alpha from the co-moments of the return (u) and the benchmark (v).
template <bool kAlpha>
class BenchmarkRatio {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  [[nodiscard]] static Result<BenchmarkRatio, IndicatorError> create(std::size_t period,
                                                                     double risk_free) {
    const char* text = kAlpha ? "alpha needs period >= 2" : "treynor ratio needs period >= 2";
    if (auto s = check_at_least(period, 2, text); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return BenchmarkRatio(period, risk_free);
  }
  std::optional<double> push(double ref, double close) {
    // The close is pushed as u and the reference as v, so beta measures the return's sensitivity
    // to the benchmark.
    m_.push(close, ref);
    if (!m_.full()) return std::nullopt;
    const pair::CoStats st = pair::co_stats(m_);
    if constexpr (kAlpha) {
      // With no benchmark variance there is no beta, and alpha falls back to the plain excess
      // mean.
      if (st.var_v <= 0) return st.mean_u - rf_;
      // For example, mean_u 0.02, mean_v 0.01, rf 0, cov 0.0002 and var_v 0.0001 give beta 2.
      // Alpha is then 0.02 - 2 × 0.01 = 0.
      const double beta = st.cov / st.var_v;
      return st.mean_u - (rf_ + beta * (st.mean_v - rf_));
    } else {
      if (st.var_v <= 0) return 0.0;
      const double beta = st.cov / st.var_v;
      // A zero beta returns 0.0 rather than dividing by zero.
      if (beta == 0) return 0.0;
      return (st.mean_u - rf_) / beta;
    }
  }
  std::size_t warmup_period() const { return n_; }

  template <class Io>
  void state_io(Io& io) {
    io(m_);
    io.same(n_);
  }

 private:
  BenchmarkRatio(std::size_t n, double rf) : m_(n), n_(n), rf_(rf) {}
  RollingCoMoments m_;
  std::size_t n_;
  double rf_;
};

}  // namespace

// Each braced list gives default arguments in the order of that indicator's create parameters. For
// example, M2Measure gets period 20, risk_free 0 and benchmark_stddev 0.01.
void register_risk_reward(FamilyTable& t) {
  t.add<SharpeRatio>("SharpeRatio", {20, 0});
  t.add<M2Measure>("M2Measure", {20, 0, 0.01});
  t.add<InformationRatio>("InformationRatio", {20});
  t.add<SortinoRatio>("SortinoRatio", {20, 0});
  t.add<UpsidePotentialRatio>("UpsidePotentialRatio", {20, 0});
  t.add<BenchmarkRatio<false>>("TreynorRatio", {20, 0});
  t.add<BenchmarkRatio<true>>("Alpha", {20, 0});
}

}  // namespace ostrel
