// Statistical tests and filters on the (close, reference) pair: Engle-Granger cointegration with
// an augmented Dickey-Fuller statistic, a Granger-causality F statistic and a Kalman-filter
// hedge ratio.

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/pair_common.h"
#include "ostrel-core/numeric/checked.h"
#include "ostrel-core/numeric/normal_equations.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_comoments.h"

namespace ostrel {
namespace {

using numeric::NormalEquations;
using numeric::Ring;
using pair::Uv;

// Engle-Granger: hedge ratio from the window's co-moments, then an ADF regression without
// constant on the residual spread.
class Cointegration {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  static constexpr std::array<std::string_view, 3> kExtraNames{"hedge_ratio", "spread", "adf_stat"};

  [[nodiscard]] static Result<Cointegration, IndicatorError> create(std::size_t period,
                                                                    std::size_t adf_lags) {
    const auto twice = numeric::checked_mul(2, adf_lags);
    const auto need = twice ? numeric::checked_add(*twice, 4) : std::nullopt;
    if (!need || period < *need)
      return IndicatorError::invalid_period("cointegration needs period >= 2*adf_lags + 4");
    // A lag count that truncated to zero (a tiny positive parameter) is refused as a length.
    if (adf_lags == 0) return IndicatorError::zero_period();
    if (auto s = check_period(period); !s) return s.error();
    return Cointegration(period, adf_lags);
  }

  std::optional<double> push(double ref, double close) {
    m_.push(close, ref);
    win_.push({close, ref});
    if (!m_.full()) return std::nullopt;
    const pair::CoStats st = pair::co_stats(m_);
    const double beta = st.var_v == 0 ? 0.0 : st.cov / st.var_v;
    const double alpha = st.mean_u - beta * st.mean_v;
    const std::size_t n = win_.size();
    e_.resize(n);
    for (std::size_t i = 0; i < n; ++i) e_[i] = win_[i].u - (beta * win_[i].v + alpha);
    extras_ = {beta, e_[n - 1], adf()};
    return beta;
  }

  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return win_.capacity(); }

  // The regression (ne_ and the vectors after it) is rebuilt from the window on every step that
  // reads it, and extras_ is written on every step that answers a value.
  template <class Io>
  void state_io(Io& io) {
    io(m_, win_);
    io.same(p_);
  }

 private:
  Cointegration(std::size_t n, std::size_t p) : m_(n), win_(n), p_(p) {}

  // Regressors of row t: (e[t-1], de[t-1], ..., de[t-p]) with de[i] = e[i] - e[i-1].
  void row(std::size_t t) {
    x_[0] = e_[t - 1];
    for (std::size_t j = 1; j <= p_; ++j) x_[j] = e_[t - j] - e_[t - j - 1];
  }

  double adf() {
    const std::size_t n = e_.size(), k = p_ + 1;
    x_.resize(k);
    b_.resize(k);
    z_.resize(k);
    unit_.assign(k, 0.0);
    unit_[0] = 1.0;
    ne_.reset(k);
    for (std::size_t t = p_ + 1; t < n; ++t) {
      row(t);
      ne_.add_row(x_, e_[t] - e_[t - 1]);
    }
    if (!ne_.solve(b_)) return 0.0;
    double ssr = -0.0;
    for (std::size_t t = p_ + 1; t < n; ++t) {
      row(t);
      const double r = (e_[t] - e_[t - 1]) - numeric::dot(x_, b_);
      ssr += r * r;
    }
    const double rows = static_cast<double>(n - k);
    const double s2 = ssr / (rows - static_cast<double>(k));
    if (!ne_.solve_with(unit_, z_)) return 0.0;
    const double v = s2 * z_[0];
    return v > 0 ? b_[0] / std::sqrt(v) : 0.0;
  }

  numeric::RollingCoMoments m_;
  Ring<Uv> win_;  // (close, reference), oldest first
  std::size_t p_;
  NormalEquations ne_;
  std::vector<double> e_, x_, b_, z_, unit_;
  std::array<double, 3> extras_{};
};

// F test of whether lagged reference values improve a regression of the close on its own lags.
class GrangerCausality {
 public:
  static constexpr InputKind kInput = InputKind::Pair;

  [[nodiscard]] static Result<GrangerCausality, IndicatorError> create(std::size_t period,
                                                                       std::size_t lag) {
    if (auto s = check_at_least(lag, 1, "granger causality needs lag >= 1"); !s) return s.error();
    if (auto s = check_period(lag); !s) return s.error();
    // lag <= MAX_PERIOD here, so 3 * lag + 2 cannot overflow.
    if (period < 3 * lag + 2)
      return IndicatorError::invalid_period("granger causality needs period >= 3*lag + 2");
    if (auto s = check_period(period); !s) return s.error();
    return GrangerCausality(period, lag);
  }

  std::optional<double> push(double ref, double close) {
    win_.push({close, ref});
    if (!win_.full()) return std::nullopt;
    double ssr_r = 0, ssr_u = 0;
    if (!fit(false, ssr_r) || !fit(true, ssr_u)) return 0.0;
    const double l = static_cast<double>(lag_);
    const double rows = static_cast<double>(win_.size() - lag_);
    const double f = ((ssr_r - ssr_u) / l) / (ssr_u / (rows - 2 * l - 1));
    return f > 0 ? f : 0.0;  // also maps NaN to 0
  }

  std::size_t warmup_period() const { return win_.capacity(); }

  // The regression (ne_, x_, b_) is rebuilt from the window on every step that reads it.
  template <class Io>
  void state_io(Io& io) {
    io(win_);
    io.same(lag_);
  }

 private:
  GrangerCausality(std::size_t n, std::size_t lag) : win_(n), lag_(lag) {}

  // Regressors of row t: 1, x[t-1..t-L], and with `full` also y[t-1..t-L].
  void row(std::size_t t, bool full) {
    x_[0] = 1.0;
    for (std::size_t j = 1; j <= lag_; ++j) x_[j] = win_[t - j].u;
    if (full)
      for (std::size_t j = 1; j <= lag_; ++j) x_[lag_ + j] = win_[t - j].v;
  }

  // Least squares over rows t = L..N-1; false when singular, else the residual sum of squares.
  bool fit(bool full, double& ssr) {
    const std::size_t k = full ? 2 * lag_ + 1 : lag_ + 1;
    const std::size_t n = win_.size();
    x_.resize(k);
    b_.resize(k);
    ne_.reset(k);
    for (std::size_t t = lag_; t < n; ++t) {
      row(t, full);
      ne_.add_row(std::span<const double>(x_.data(), k), win_[t].u);
    }
    if (!ne_.solve(std::span<double>(b_.data(), k))) return false;
    double s = -0.0;
    for (std::size_t t = lag_; t < n; ++t) {
      row(t, full);
      const double r = win_[t].u - numeric::dot(std::span<const double>(x_.data(), k),
                                                std::span<const double>(b_.data(), k));
      s += r * r;
    }
    ssr = s;
    return true;
  }

  Ring<Uv> win_;  // (close, reference), oldest first
  std::size_t lag_;
  NormalEquations ne_;
  std::vector<double> x_, b_;
};

// Time-varying hedge ratio and intercept of close = beta * reference + alpha, tracked by a
// Kalman filter with a random-walk state.
class KalmanHedgeRatio {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  static constexpr std::array<std::string_view, 3> kExtraNames{"hedge_ratio", "intercept",
                                                               "spread"};

  [[nodiscard]] static Result<KalmanHedgeRatio, IndicatorError> create(double delta,
                                                                       double observation_var) {
    if (!(std::isfinite(delta) && delta > 0 && delta < 1))
      return IndicatorError::invalid_parameter("kalman hedge ratio needs delta in (0, 1)");
    if (!(std::isfinite(observation_var) && observation_var > 0))
      return IndicatorError::invalid_parameter("kalman hedge ratio needs observation_var > 0");
    return KalmanHedgeRatio(delta / (1 - delta), observation_var);
  }

  std::optional<double> push(double y, double x) {
    if (started_) {
      p00_ += q_;
      p11_ += q_;
    }
    started_ = true;
    const double e = x - (beta_ * y + alpha_);
    // P h and h'P (P stays symmetric in exact arithmetic, but both products are formed).
    const double ph0 = p00_ * y + p01_, ph1 = p10_ * y + p11_;
    const double hp0 = y * p00_ + p10_, hp1 = y * p01_ + p11_;
    const double s = (y * ph0 + ph1) + r_;
    const double k0 = ph0 / s, k1 = ph1 / s;
    beta_ = beta_ + k0 * e;
    alpha_ = alpha_ + k1 * e;
    p00_ = p00_ - k0 * hp0;
    p01_ = p01_ - k0 * hp1;
    p10_ = p10_ - k1 * hp0;
    p11_ = p11_ - k1 * hp1;
    extras_ = {beta_, alpha_, e};
    return beta_;
  }

  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  // extras_ is written on every step, all of which answer a value.
  template <class Io>
  void state_io(Io& io) {
    io(started_, beta_, alpha_, p00_, p01_, p10_, p11_);
  }

 private:
  KalmanHedgeRatio(double q, double r) : q_(q), r_(r) {}
  double q_, r_;
  bool started_ = false;
  double beta_ = 0, alpha_ = 0;
  double p00_ = 0, p01_ = 0, p10_ = 0, p11_ = 0;
  std::array<double, 3> extras_{};
};

}  // namespace

void register_pair_tests(FamilyTable& t) {
  t.add<Cointegration>("Cointegration", {60, 1});
  t.add<GrangerCausality>("GrangerCausality", {60, 2});
  t.add<KalmanHedgeRatio>("KalmanHedgeRatio", {1e-4, 1e-3});
}

}  // namespace ostrel
