// Spreads between the close and the reference and their diagnostics: z-score of the log spread,
// Bollinger bands, AR(1) coefficient, Ornstein-Uhlenbeck half-life, variogram Hurst exponent,
// variance ratio, and the relative-strength ratio with its average and RSI.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/pair_common.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_comoments.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/rsi_core.h"
#include "ostrel-core/numeric/shifted_moments.h"

namespace ostrel {
namespace {

using numeric::Ring;

// Copies a ring into a reused buffer, oldest first.
void linearize(const Ring<double>& r, std::vector<double>& out) {
  // The buffer is resized to the ring's current size, so it holds exactly the stored values; every
  // caller here runs it only after the ring is full, when that size is the window length.
  out.resize(r.size());
  std::size_t i = 0;
  r.for_each([&](double v) { out[i++] = v; });
}

// Regresses log close on log reference over the beta window to get a hedge ratio, forms the log
// spread lx - beta * ly, and returns that spread's z-score against the newest z_period spreads.
class PairSpreadZScore {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  [[nodiscard]] static Result<PairSpreadZScore, IndicatorError> create(std::size_t beta_period,
                                                                       std::size_t z_period) {
    if (auto s = check_at_least(beta_period, 2, "pair spread z-score needs beta_period >= 2"); !s)
      return s.error();
    if (auto s = check_period(beta_period); !s) return s.error();
    if (auto s = check_at_least(z_period, 2, "pair spread z-score needs z_period >= 2"); !s)
      return s.error();
    if (auto s = check_period(z_period); !s) return s.error();
    return PairSpreadZScore(beta_period, z_period);
  }
  std::optional<double> push(double ref, double close) {
    // The negated test also rejects NaN inputs; a rejected step returns before any push, so it
    // leaves both windows untouched and does not count toward warmup.
    if (!(close > 0 && ref > 0)) return std::nullopt;
    const double lx = std::log(close), ly = std::log(ref);
    co_.push(lx, ly);
    if (!co_.full()) return std::nullopt;
    const pair::CoStats st = pair::co_stats(co_);
    // Least-squares slope of log close on log reference; a flat reference window (zero variance)
    // gives beta 0, so the spread falls back to the plain log close.
    const double beta = st.var_v == 0 ? 0.0 : st.cov / st.var_v;
    const double spread = lx - beta * ly;
    // Spreads enter the z window only once the beta window is full, and each uses the beta of its
    // own step, so the z window mixes spreads formed with different hedge ratios.
    z_.push(spread);
    if (!z_.full()) return std::nullopt;
    const double var = z_.flat_exact_population_variance();
    // A window of identical spreads has no deviation to scale, so the score is 0 rather than a
    // division by zero.
    if (var == 0) return 0.0;
    return (spread - z_.flat_exact_mean()) / std::sqrt(var);
  }
  // The first spread arrives on accepted push nb, and the z window needs nz spreads in all; with
  // nb = 20 and nz = 20 the first value comes on push 20 + 20 - 1 = 39.
  std::size_t warmup_period() const { return nb_ + z_.period() - 1; }

  template <class Io>
  void state_io(Io& io) {
    io(co_, z_);
    io.same(nb_);
  }

 private:
  PairSpreadZScore(std::size_t nb, std::size_t nz) : co_(nb), z_(nz), nb_(nb) {}
  numeric::RollingCoMoments co_;
  numeric::ShiftedMoments z_;
  std::size_t nb_;
};

class SpreadBollingerBands {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  static constexpr std::array<std::string_view, 4> kExtraNames{"middle", "upper", "lower",
                                                               "percent_b"};
  [[nodiscard]] static Result<SpreadBollingerBands, IndicatorError> create(std::size_t period,
                                                                           double num_std) {
    if (auto s = check_at_least(period, 2, "spread bollinger bands needs period >= 2"); !s)
      return s.error();
    if (auto s = check_period(period); !s) return s.error();
    // The negated form also refuses NaN; infinity is refused explicitly by isfinite.
    if (!(std::isfinite(num_std) && num_std > 0))
      return IndicatorError::invalid_parameter("spread bollinger bands needs num_std > 0");
    return SpreadBollingerBands(period, num_std);
  }
  std::optional<double> push(double ref, double close) {
    // The spread is the raw price difference, with no hedge ratio, and the returned value is the
    // middle band.
    const double s = close - ref;
    m_.push(s);
    if (!m_.full()) return std::nullopt;
    const double middle = m_.flat_exact_mean();
    const double band = k_ * std::sqrt(m_.flat_exact_population_variance());
    const double upper = middle + band, lower = middle - band;
    // With band > 0, (s - lower) / (upper - lower) places s across the bands: middle 1, band 2 and
    // s = 2 give (2 - (-1)) / (3 - (-1)) = 0.75; a flat window, band 0, gives 0.5.
    const double pb = band == 0 ? 0.5 : (s - lower) / (upper - lower);
    extras_ = {middle, upper, lower, pb};
    return middle;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return m_.period(); }

  // extras_ is written on every step that answers a value, the only steps it is read after.
  template <class Io>
  void state_io(Io& io) {
    io(m_);
  }

 private:
  SpreadBollingerBands(std::size_t n, double k) : m_(n), k_(k) {}
  numeric::ShiftedMoments m_;
  double k_;
  std::array<double, 4> extras_{};
};

// Spread diagnostics recomputed from the window of the newest N spreads every step.
enum class Diag { Ar1, OuHalfLife, Hurst };

// The minimum periods keep every formula defined: AR(1) and the half-life need at least 2 lagged
// pairs (period - 1), and Hurst needs period / 4 >= 2 lags for its fit.
template <Diag K>
class SpreadDiagnostic {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  [[nodiscard]] static Result<SpreadDiagnostic, IndicatorError> create(std::size_t period) {
    if constexpr (K == Diag::Ar1) {
      if (auto s = check_at_least(period, 3, "AR(1) spread coefficient needs period >= 3"); !s)
        return s.error();
    } else if constexpr (K == Diag::OuHalfLife) {
      if (auto s = check_at_least(period, 3, "OU half-life needs period >= 3"); !s)
        return s.error();
    } else {
      if (auto s = check_at_least(period, 8, "spread Hurst needs period >= 8"); !s)
        return s.error();
    }
    if (auto s = check_period(period); !s) return s.error();
    return SpreadDiagnostic(period);
  }

  std::optional<double> push(double ref, double close) {
    win_.push(close - ref);
    if (!win_.full()) return std::nullopt;
    linearize(win_, s_);
    if constexpr (K == Diag::Hurst) {
      return hurst();
    } else {
      // Lagged member a_i = s[i-1] against b_i = s[i] (AR(1)) or the change s[i] - s[i-1].
      const std::size_t m = s_.size() - 1;
      const double md = static_cast<double>(m);
      auto a = [&](std::size_t i) { return s_[i]; };
      auto b = [&](std::size_t i) {
        if constexpr (K == Diag::Ar1) {
          return s_[i + 1];
        } else {
          return s_[i + 1] - s_[i];
        }
      };
      double sa = -0.0, sb = -0.0;
      for (std::size_t i = 0; i < m; ++i) {
        sa += a(i);
        sb += b(i);
      }
      // Both means are over the m = n - 1 pairs, not the n window values.
      const double ma = sa / md, mb = sb / md;
      double sab = -0.0, saa = -0.0;
      for (std::size_t i = 0; i < m; ++i) {
        const double da = a(i) - ma;
        sab += da * (b(i) - mb);
        saa += da * da;
      }
      const double var = saa / md;
      // The negated test also catches NaN; a constant lagged series has no slope to fit, so 0 is
      // returned.
      if (!(var > 0)) return 0.0;
      // Population covariance over variance, the least-squares slope of b on a; for the half-life
      // b is the change, so the slope measures pull back toward the mean.
      const double coef = (sab / md) / var;
      if constexpr (K == Diag::Ar1) {
        return coef;
      } else {
        // Only a negative slope means reversion: coef = -0.1 gives ln 2 / 0.1 ≈ 6.93 steps; a zero
        // or positive slope gives 0.
        return coef < 0 ? -std::log(2.0) / coef : 0.0;
      }
    }
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  explicit SpreadDiagnostic(std::size_t n) : win_(n) {}

  // Slope of ln msd(tau) on ln tau over the lags with a positive mean squared difference.
  double hurst() {
    // Lags run from 1 to n / 4, e.g. n = 32 gives tau 1..8; each lag's mean squared difference
    // divides by its n - tau available differences.
    const std::size_t n = s_.size(), max_tau = n / 4;
    lx_.clear();
    ly_.clear();
    for (std::size_t tau = 1; tau <= max_tau; ++tau) {
      double sum = -0.0;
      for (std::size_t i = 0; i + tau < n; ++i) {
        const double d = s_[i + tau] - s_[i];
        sum += d * d;
      }
      const double msd = sum / static_cast<double>(n - tau);
      if (msd > 0) {
        lx_.push_back(std::log(static_cast<double>(tau)));
        ly_.push_back(std::log(msd));
      }
    }
    // Lags with zero msd are dropped, so fewer than two usable points leave no slope and 0.5 is
    // returned.
    if (lx_.size() < 2) return 0.5;
    const double np = static_cast<double>(lx_.size());
    double sx = -0.0, sy = -0.0;
    for (std::size_t i = 0; i < lx_.size(); ++i) {
      sx += lx_[i];
      sy += ly_[i];
    }
    const double mx = sx / np, my = sy / np;
    double sxy = -0.0, sxx = -0.0;
    for (std::size_t i = 0; i < lx_.size(); ++i) {
      sxy += (lx_[i] - mx) * (ly_[i] - my);
      sxx += (lx_[i] - mx) * (lx_[i] - mx);
    }
    // The mean squared difference scales as tau^(2H), so H is half the log-log slope; sxx is
    // positive because the kept taus are distinct. H is clamped to [0, 1].
    const double h = (sxy / sxx) / 2;
    return h > 1 ? 1.0 : (h < 0 ? 0.0 : h);
  }

  Ring<double> win_;
  std::vector<double> s_, lx_, ly_;  // scratch, rebuilt from the window on every step
};

class VarianceRatio {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  [[nodiscard]] static Result<VarianceRatio, IndicatorError> create(std::size_t period,
                                                                    std::size_t q) {
    if (auto s = check_at_least(q, 2, "variance ratio needs q >= 2"); !s) return s.error();
    if (auto s = check_period(q); !s) return s.error();
    // q <= MAX_PERIOD here, so q + 2 cannot overflow.
    if (period < q + 2)
      return IndicatorError::invalid_period("variance ratio needs period >= q + 2");
    if (auto s = check_period(period); !s) return s.error();
    return VarianceRatio(period, q);
  }
  std::optional<double> push(double ref, double close) {
    win_.push(close - ref);
    if (!win_.full()) return std::nullopt;
    linearize(win_, s_);
    const std::size_t m = s_.size() - 1;
    d_.resize(m);
    for (std::size_t i = 0; i < m; ++i) d_[i] = s_[i + 1] - s_[i];
    const double md = static_cast<double>(m);
    double sum = -0.0;
    for (double v : d_) sum += v;
    const double mu = sum / md;
    double ss = -0.0;
    for (double v : d_) ss += (v - mu) * (v - mu);
    const double var1 = ss / md;
    // Constant one-step changes leave no variance to compare, and 1.0 is returned.
    if (var1 <= 0) return 1.0;
    const double qd = static_cast<double>(q_);
    // Overlapping runs of q consecutive changes: period 30 and q 4 give m = 29 and 26 runs.
    const std::size_t runs = m - q_ + 1;
    double acc = -0.0;
    for (std::size_t st = 0; st < runs; ++st) {
      double run = -0.0;
      for (std::size_t j = 0; j < q_; ++j) run += d_[st + j];
      const double dev = run - qd * mu;
      acc += dev * dev;
    }
    // The mean squared deviation of the q-step sums from q * mu, divided by q times the one-step
    // variance.
    return (acc / static_cast<double>(runs)) / (qd * var1);
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
    io.same(q_);
  }

 private:
  VarianceRatio(std::size_t n, std::size_t q) : win_(n), q_(q) {}
  Ring<double> win_;
  std::size_t q_;
  std::vector<double> s_, d_;  // scratch, rebuilt from the window on every step
};

class RelativeStrengthAB {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  static constexpr std::array<std::string_view, 3> kExtraNames{"ratio", "ratio_ma", "ratio_rsi"};
  [[nodiscard]] static Result<RelativeStrengthAB, IndicatorError> create(std::size_t period,
                                                                         std::size_t rsi_period) {
    auto ma = numeric::RollingMean::create(period);
    if (!ma) return ma.error();
    auto rsi = numeric::RsiCore::create(rsi_period);
    if (!rsi) return rsi.error();
    return RelativeStrengthAB(std::move(ma).value(), std::move(rsi).value());
  }
  std::optional<double> push(double ref, double close) {
    // A zero reference has no ratio and the step is skipped before either average sees it.
    if (ref == 0) return std::nullopt;
    const double r = close / ref;
    // A ratio that overflows is skipped by both the average and the RSI, as a non-finite close
    // would be: the step then changes nothing.
    if (!std::isfinite(r)) return std::nullopt;
    const std::optional<double> avg = ma_.push(r);
    const std::optional<double> rsi = rsi_.push(r);
    // Both consumers are fed on every accepted step, so they stay in step; a value is answered
    // only once both are ready.
    if (!avg || !rsi) return std::nullopt;
    extras_ = {r, *avg, *rsi};
    return r;
  }
  std::span<const double> extras() const { return extras_; }
  // The first value needs both the average and the RSI ready, so the longer warmup of the two
  // applies.
  std::size_t warmup_period() const { return std::max(rsi_.warmup_period(), ma_.period()); }
  Memory memory() const { return Memory::unbounded(); }

  // extras_ is written on every step that answers a value, the only steps it is read after.
  template <class Io>
  void state_io(Io& io) {
    io(ma_, rsi_);
  }

 private:
  RelativeStrengthAB(numeric::RollingMean ma, numeric::RsiCore rsi)
      : ma_(std::move(ma)), rsi_(rsi) {}
  numeric::RollingMean ma_;
  numeric::RsiCore rsi_;
  std::array<double, 3> extras_{};
};

}  // namespace

void register_pair_spread(FamilyTable& t) {
  // Each list gives the defaults in the order of that create's parameters; SpreadHurst gets 32 so
  // that 32 / 4 = 8 lags enter its fit.
  t.add<PairSpreadZScore>("PairSpreadZScore", {20, 20});
  t.add<SpreadBollingerBands>("SpreadBollingerBands", {20, 2});
  t.add<SpreadDiagnostic<Diag::Ar1>>("SpreadAr1Coefficient", {20});
  t.add<SpreadDiagnostic<Diag::OuHalfLife>>("OuHalfLife", {20});
  t.add<SpreadDiagnostic<Diag::Hurst>>("SpreadHurst", {32});
  t.add<VarianceRatio>("VarianceRatio", {30, 4});
  t.add<RelativeStrengthAB>("RelativeStrengthAB", {20, 14});
}

}  // namespace ostrel
