// Return-based volatility estimators: historical, realised, bipower and jump measures, EWMA and
// GARCH, volatility of volatility and RVI, the range-based (Parkinson, Garman-Klass,
// Rogers-Satchell, Yang-Zhang) estimators and the volatility cone.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/volatility_common.h"
#include "ostrel-core/numeric/calendar_day.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/order_selection.h"
#include "ostrel-core/numeric/quantile.h"
#include "ostrel-core/numeric/shifted_moments.h"
#include "ostrel-core/numeric/true_range.h"
#include "ostrel-core/numeric/wilder_fma.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel {
namespace {

using namespace volatility;

// ---------------------------------------------------------------- log-return estimators

class HistoricalVolatility {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  // Checks run in a fixed order: a zero n or ppy first, then n == 1, because one return has no
  // sample variance, then the upper limit, which is applied to n only.
  static Result<HistoricalVolatility, IndicatorError> create(std::size_t n, std::size_t ppy) {
    if (auto s = check_nonzero({n, ppy}); !s) return s.error();
    if (n == 1) return IndicatorError::invalid_period("historical volatility period must be >= 2");
    if (auto s = check_max({n}); !s) return s.error();
    return HistoricalVolatility(n, ppy);
  }
  // Each close first passes the log-return stage, and a close that only primes it or is refused
  // leaves the variance window untouched. Once n returns fill the window, their sample variance
  // goes with the stored factor to annualised_percent.
  std::optional<double> push(double close) {
    double r = 0;
    if (returns_.next(close, r) != LogReturns::Outcome::Return) return std::nullopt;
    var_.push(r);
    if (!var_.full()) return std::nullopt;
    return annualised_percent(root_ppy_, var_.sample_variance());
  }
  // n returns need n + 1 closes, so with n = 20 the first value arrives on close 21.
  std::size_t warmup_period() const { return n_ + 1; }

  template <class Io>
  void state_io(Io& io) {
    io.same(root_ppy_);
    io(returns_, var_);
  }

 private:
  // The annualising factor is derived from ppy once, here, and not recomputed per push.
  HistoricalVolatility(std::size_t n, std::size_t ppy)
      : var_(n), n_(n), root_ppy_(annualiser(ppy)) {}
  LogReturns returns_;
  ShiftedVariance var_;
  std::size_t n_;
  double root_ppy_;
};

class RealizedVolatility {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  // Only check_period applies, with no separate test for n == 1, so a window of a single squared
  // return is accepted.
  static Result<RealizedVolatility, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return RealizedVolatility(n);
  }
  std::optional<double> push(double close) {
    double r = 0;
    const auto o = returns_.next(close, r);
    if (o != LogReturns::Outcome::Return) return std::nullopt;
    // A return whose square overflows is kept out of the window, and that step yields no value.
    const double sq = r * r;
    if (!std::isfinite(sq)) return std::nullopt;
    squares_.push(sq);
    if (!squares_.full()) return std::nullopt;
    // The result is the root of the summed squares, neither divided by n nor annualised. The clamp
    // keeps a sum that rounding leaves just below zero from reaching sqrt.
    return std::sqrt(std::max(0.0, squares_.sum()));
  }
  // One close primes the returns, so the first value comes one close after the window length.
  std::size_t warmup_period() const { return squares_.period() + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(returns_, squares_);
  }

 private:
  explicit RealizedVolatility(std::size_t n) : squares_(n, Resum{n}, SumStart::PlusZero) {}
  LogReturns returns_;
  WindowSum squares_;
};

// Sum of |r_i * r_(i-1)| over the adjacent pairs of the window, kept incrementally and
// recomputed exactly every n pushes.
class BipowerVariation {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<BipowerVariation, IndicatorError> create(std::size_t n) {
    if (auto s = check_nonzero({n}); !s) return s.error();
    if (n == 1) return IndicatorError::invalid_period("bipower variation period must be >= 2");
    if (auto s = check_max({n}); !s) return s.error();
    return BipowerVariation(n);
  }
  // Each return adds the absolute product with the return before it. Once the window is full, the
  // product of its two oldest returns is removed at the same time.
  std::optional<double> push(double close) {
    double r = 0;
    const auto o = returns_.next(close, r);
    if (o != LogReturns::Outcome::Return) return std::nullopt;
    // The first return has no partner, so it only enters the window and the sum stays as it was.
    if (win_.empty()) {
      win_.push(r);
    } else {
      const double add = std::fabs(r * win_.newest());
      if (win_.full()) {
        // This pair has to be read before the push, because the push evicts win_[0]. For example,
        // with n = 3 holding r1, r2, r3 the sum is |r2 r1| + |r3 r2|, and pushing r4 removes |r1
        // r2| and adds |r4 r3|.
        const double sub = std::fabs(win_[0] * win_[1]);
        win_.push(r);
        sum_ = add + (sum_ - sub);
      } else {
        win_.push(r);
        sum_ = add + sum_;
      }
    }
    // The counter counts accepted returns, not closes. Every capacity-th return, the sum is
    // rebuilt from the window's adjacent pairs, which drops any residue the add-and-subtract steps
    // left behind.
    if (++pushes_ == win_.capacity()) {
      // -0.0 is the exact additive identity: adding any term, even -0.0, leaves the term
      // unchanged.
      double s = -0.0;
      for (std::size_t i = 1; i < win_.size(); ++i) s += std::fabs(win_[i] * win_[i - 1]);
      sum_ = s;
      pushes_ = 0;
    }
    if (!win_.full()) return std::nullopt;
    // The result is scaled by pi/2 and is neither annualised nor divided by n; the clamp stops a
    // slightly negative residue from producing a negative output.
    return kHalfPi * std::max(0.0, sum_);
  }
  // The window holds n returns, and n returns need n + 1 closes.
  std::size_t warmup_period() const { return win_.capacity() + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(returns_, win_, sum_);
    // Counts up to the window length, where the sum is recomputed and it starts again.
    io.index(pushes_, win_.capacity());
  }

 private:
  // pi / 2.
  static constexpr double kHalfPi = 1.5707963267948966;
  explicit BipowerVariation(std::size_t n) : win_(n) {}
  LogReturns returns_;
  Ring<double> win_;
  double sum_ = -0.0;
  std::size_t pushes_ = 0;
};

// The current return against the mean and spread of the previous n returns.
class JumpIndicator {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<JumpIndicator, IndicatorError> create(std::size_t n, double threshold) {
    // One test refuses both 0 and 1, since a sample variance needs at least two returns.
    if (n < 2) return IndicatorError::invalid_period("jump indicator needs period >= 2");
    if (auto s = check_max({n}); !s) return s.error();
    if (!std::isfinite(threshold) || !(threshold > 0.0))
      return IndicatorError::invalid_parameter(
          "jump indicator threshold must be finite and positive");
    return JumpIndicator(n, threshold);
  }
  // The current return is judged against a window that does not yet contain it, and only
  // afterwards joins that window.
  std::optional<double> push(double close) {
    double r = 0;
    const auto o = returns_.next(close, r);
    if (o != LogReturns::Outcome::Return) return std::nullopt;
    std::optional<double> out;
    // Until n earlier returns are held, out stays empty, but the return is still pushed below.
    if (var_.full()) {
      // Rounding residue in the running sums can leave a tiny positive variance over a window
      // of identical returns, which would turn any small move after a flat run into a jump.
      const double v = var_.constant() ? 0.0 : var_.sample_variance();
      if (v == 0.0) {
        out = 0.0;
      } else {
        const double s = std::sqrt(v);
        const double d = r - var_.mean();
        // The output is only 1, -1 or 0. For example, with threshold 3, mean 0 and stdev 0.01, a
        // return of 0.04 gives 1, -0.035 gives -1 and 0.02 gives 0.
        out = d > threshold_ * s ? 1.0 : d < -threshold_ * s ? -1.0 : 0.0;
      }
    }
    // The push comes after the test, so each return is compared only with returns before it.
    var_.push(r);
    return out;
  }
  // One close primes the returns, n returns fill the window, and the next return is the first one
  // judged: with n = 20 that is close 22.
  std::size_t warmup_period() const { return n_ + 2; }

  template <class Io>
  void state_io(Io& io) {
    io.same(threshold_);
    io(returns_, var_);
  }

 private:
  JumpIndicator(std::size_t n, double threshold) : var_(n), n_(n), threshold_(threshold) {}
  LogReturns returns_;
  ShiftedVariance var_;
  std::size_t n_;
  double threshold_;
};

class EwmaVolatility {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<EwmaVolatility, IndicatorError> create(double lambda) {
    // isfinite is tested first, so a NaN lambda never reaches the range tests.
    if (!std::isfinite(lambda) || !(lambda > 0.0) || !(lambda < 1.0))
      return IndicatorError::invalid_parameter(
          "EWMA volatility lambda must be in the open interval (0, 1)");
    return EwmaVolatility(lambda);
  }
  std::optional<double> push(double close) {
    double r = 0;
    const auto o = returns_.next(close, r);
    if (o != LogReturns::Outcome::Return) return std::nullopt;
    const double sq = r * r;
    // The first accepted return seeds the variance with its own square; after that, v = (1 -
    // lambda) r^2 + lambda v_prev. For example, with lambda = 0.94, v_prev = 0.0001 and r = 0.02:
    // 0.06 * 0.0004 + 0.94 * 0.0001 = 0.000118, which gives an output of about 0.01086.
    const double v = started_ ? (1.0 - lambda_) * sq + lambda_ * v_ : sq;
    // A non-finite update leaves both v_ and started_ unchanged, so if nothing has been accepted
    // yet, the next return still seeds.
    if (!std::isfinite(v)) return std::nullopt;
    v_ = v;
    started_ = true;
    // The output is a per-period standard deviation and is not annualised.
    return std::sqrt(std::max(0.0, v_));
  }
  // The first close only primes the returns, and the second gives the first return and the first
  // value.
  std::size_t warmup_period() const { return 2; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io.same(lambda_);
    io(returns_, started_, v_);
  }

 private:
  explicit EwmaVolatility(double lambda) : lambda_(lambda) {}
  LogReturns returns_;
  double lambda_;
  bool started_ = false;
  double v_ = 0.0;
};

// GARCH(1,1): the current return enters only the next step's variance.
class Garch11 {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Garch11, IndicatorError> create(double omega, double alpha, double beta) {
    if (!std::isfinite(omega) || !std::isfinite(alpha) || !std::isfinite(beta))
      return IndicatorError::invalid_parameter("GARCH(1,1) parameters must be finite");
    if (!(omega > 0.0)) return IndicatorError::invalid_parameter("GARCH(1,1) omega must be > 0");
    if (alpha < 0.0 || beta < 0.0)
      return IndicatorError::invalid_parameter("GARCH(1,1) alpha and beta must be >= 0");
    // This test also keeps the denominator of h0_ positive.
    if (!(alpha + beta < 1.0))
      return IndicatorError::invalid_parameter(
          "GARCH(1,1) requires alpha + beta < 1 (covariance stationarity)");
    return Garch11(omega, alpha, beta);
  }
  std::optional<double> push(double close) {
    double r = 0;
    const auto o = returns_.next(close, r);
    if (o != LogReturns::Outcome::Return) return std::nullopt;
    const double sq = r * r;
    // The first return is answered with h0_. Later steps use omega_ + alpha_ * r2_prev_ + beta_ *
    // h_prev_, all taken from the previous accepted step.
    const double h = started_ ? omega_ + alpha_ * r2_prev_ + beta_ * h_prev_ : h0_;
    // If either value is non-finite, every state field stays as it was, so the recursion continues
    // from the last accepted step.
    if (!std::isfinite(sq) || !std::isfinite(h)) return std::nullopt;
    started_ = true;
    h_prev_ = h;
    r2_prev_ = sq;
    // h is always positive: h0_ is positive, and each step adds non-negative terms to omega_ > 0,
    // so no clamp is needed.
    return std::sqrt(h);
  }
  std::size_t warmup_period() const { return 2; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io.same(omega_);
    io.same(alpha_);
    io.same(beta_);
    io(returns_, started_, h_prev_, r2_prev_);
  }

 private:
  Garch11(double omega, double alpha, double beta)
      : omega_(omega), alpha_(alpha), beta_(beta), h0_(omega / (1.0 - alpha - beta)) {}
  LogReturns returns_;
  double omega_, alpha_, beta_, h0_;
  bool started_ = false;
  double h_prev_ = 0.0, r2_prev_ = 0.0;
};

class VolatilityOfVolatility {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<VolatilityOfVolatility, IndicatorError> create(std::size_t vol, std::size_t vov) {
    if (auto s = check_nonzero({vol, vov}); !s) return s.error();
    if (vol == 1 || vov == 1)
      return IndicatorError::invalid_period("vol-of-vol windows must both be >= 2");
    if (auto s = check_max({vol, vov}); !s) return s.error();
    return VolatilityOfVolatility(vol, vov);
  }
  // This works in two stages: the sample stdev of the last vol returns, then the sample stdev of
  // the last vov of those stdevs.
  std::optional<double> push(double close) {
    double r = 0;
    const auto o = returns_.next(close, r);
    if (o != LogReturns::Outcome::Return) return std::nullopt;
    returns_var_.push(r);
    if (!returns_var_.full()) return std::nullopt;
    vols_var_.push(std::sqrt(returns_var_.sample_variance()));
    if (!vols_var_.full()) return std::nullopt;
    return std::sqrt(vols_var_.sample_variance());
  }
  // The count is one priming close, plus vol returns for the first stdev, plus vov - 1 more
  // stdevs, giving vol + vov; the defaults 20 and 20 give a first value on close 40.
  std::size_t warmup_period() const { return vol_ + vov_; }

  template <class Io>
  void state_io(Io& io) {
    io(returns_, returns_var_, vols_var_);
  }

 private:
  VolatilityOfVolatility(std::size_t vol, std::size_t vov)
      : returns_var_(vol), vols_var_(vov), vol_(vol), vov_(vov) {}
  LogReturns returns_;
  ShiftedVariance returns_var_, vols_var_;
  std::size_t vol_, vov_;
};

// Relative volatility index: the window's population stdev credited to up or down closes.
class RviVolatility {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<RviVolatility, IndicatorError> create(std::size_t n) {
    if (auto s = check_nonzero({n}); !s) return s.error();
    if (n == 1) return IndicatorError::invalid_period("RVI period must be >= 2");
    if (auto s = check_max({n}); !s) return s.error();
    return RviVolatility(n);
  }
  // The variance window holds the closes themselves, not returns, and takes every close, the first
  // one included.
  std::optional<double> push(double close) {
    closes_.push(close);
    const std::optional<double> prev = prev_;
    // prev_ is advanced before any early return, so the next close always has a direction to
    // compare against.
    prev_ = close;
    if (!closes_.full() || !prev) return std::nullopt;
    // Squared deviations overflow only for closes beyond about 1e154. The clamp would turn the
    // resulting NaN variance into a stdev of 0, and an infinite stdev would be refused by one
    // average but not by the other, putting them out of step for good: no value instead, and
    // the averages wait until the periodic recomputation has a finite window again.
    if (!std::isfinite(closes_.s2())) return std::nullopt;
    const double sd = std::sqrt(closes_.population_variance());
    // An unchanged close gives 0 to both averages, and a close that moves up or down gives the
    // window stdev to one side only.
    const double up_x = close > *prev ? sd : 0.0;
    const double down_x = close < *prev ? sd : 0.0;
    // Both averages see the same finite inputs bounded by the stdev, so they accept together.
    up_.push(up_x);
    down_.push(down_x);
    if (!up_.ready()) return std::nullopt;
    const double total = up_.value() + down_.value();
    // When both averages are zero, for example over flat closes, the output is the neutral 50.
    if (total == 0.0) return 50.0;
    // For example, with up 0.6 and down 0.2 the output is 100 * 0.6 / 0.8 = 75.
    return 100.0 * up_.value() / total;
  }
  // The first stdev arrives on close n, and by this count the averages are ready n - 1 closes
  // later; n = 10 gives close 19.
  std::size_t warmup_period() const { return 2 * n_ - 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(closes_, prev_, up_, down_);
  }

 private:
  explicit RviVolatility(std::size_t n) : closes_(n), up_(n), down_(n), n_(n) {}
  ShiftedVariance closes_;
  std::optional<double> prev_;
  WilderFma up_, down_;
  std::size_t n_;
};

// ---------------------------------------------------------------- range-based estimators

// ln(H/L)^2 scaled by 1/(4 ln 2), written as the literal the estimator is defined with.
struct ParkinsonTerm {
  static double term(const Candle& c) {
    // A non-positive or non-finite price makes this term non-finite, and RangeVolatility then
    // skips the candle.
    const double hl = std::log(c.high / c.low);
    return hl * hl;
  }
  static double variance(double sum, double n) { return sum * 0.3606737602222412 / n; }
};

struct GarmanKlassTerm {
  static double term(const Candle& c) {
    const double hl = std::log(c.high / c.low);
    const double co = std::log(c.close / c.open);
    return 0.5 * (hl * hl) - 0.3862943611198906 * (co * co);  // 2 ln 2 - 1
  }
  static double variance(double sum, double n) { return sum / n; }
};

// Returns ln(H/C) ln(H/O) + ln(L/C) ln(L/O), with the first product and the sum rounded once by
// fma. Both Rogers-Satchell and Yang-Zhang use this term.
double rogers_satchell_term(const Candle& c) {
  return std::fma(std::log(c.high / c.close), std::log(c.high / c.open),
                  std::log(c.low / c.close) * std::log(c.low / c.open));
}

struct RogersSatchellTerm {
  static double term(const Candle& c) { return rogers_satchell_term(c); }
  static double variance(double sum, double n) { return sum / n; }
};

// Estimator supplies the per-candle term and the scaling of the window sum into a variance; the
// class keeps the window of terms and annualises the result.
template <class Estimator>
class RangeVolatility {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<RangeVolatility, IndicatorError> create(std::size_t n, std::size_t ppy) {
    if (auto s = check_nonzero({n, ppy}); !s) return s.error();
    if (auto s = check_max({n}); !s) return s.error();
    return RangeVolatility(n, ppy);
  }
  std::optional<double> push(const Candle& c) {
    const double t = Estimator::term(c);
    // A non-finite term is kept out of the window, so the window only ever holds finite terms.
    if (!std::isfinite(t)) return std::nullopt;
    terms_.push(t);
    if (!terms_.full()) return std::nullopt;
    return annualised_percent(root_ppy_, Estimator::variance(terms_.sum(), n_));
  }
  // No previous candle is needed, so the first value comes on candle n.
  std::size_t warmup_period() const { return terms_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io.same(root_ppy_);
    io(terms_);
  }

 private:
  RangeVolatility(std::size_t n, std::size_t ppy)
      : terms_(n, Resum{n}, SumStart::PlusZero),
        n_(static_cast<double>(n)),
        root_ppy_(annualiser(ppy)) {}
  WindowSum terms_;
  double n_, root_ppy_;
};

class YangZhangVolatility {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<YangZhangVolatility, IndicatorError> create(std::size_t n, std::size_t ppy) {
    if (auto s = check_nonzero({n, ppy}); !s) return s.error();
    if (n == 1) return IndicatorError::invalid_period("Yang-Zhang period must be >= 2");
    if (auto s = check_max({n}); !s) return s.error();
    return YangZhangVolatility(n, ppy);
  }
  std::optional<double> push(const Candle& c) {
    // The first candle only supplies the previous close.
    if (!prev_) {
      prev_ = c.close;
      return std::nullopt;
    }
    const double o = std::log(c.open / *prev_);
    const double oc = std::log(c.close / c.open);
    const double rs = rogers_satchell_term(c);
    // prev_ moves on to this candle even when its terms are refused below.
    prev_ = c.close;
    if (!std::isfinite(o) || !std::isfinite(oc) || !std::isfinite(rs)) return std::nullopt;
    // All three windows are pushed together or not at all, so they fill at the same time, and
    // testing rs_ alone is enough.
    overnight_.push(o);
    open_close_.push(oc);
    rs_.push(rs);
    if (!rs_.full()) return std::nullopt;
    const double vo = overnight_.sample_variance();
    const double vc = open_close_.sample_variance();
    const double vrs = std::max(0.0, rs_.sum() / n_);
    // The variance is the overnight variance plus k times the open-to-close variance plus (1 - k)
    // times the mean Rogers-Satchell term.
    return annualised_percent(root_ppy_, vo + k_ * vc + (1.0 - k_) * vrs);
  }
  // The count is n candles of terms plus the one candle that only primes prev_.
  std::size_t warmup_period() const { return rs_.period() + 1; }

  template <class Io>
  void state_io(Io& io) {
    io.same(root_ppy_);
    io(prev_, overnight_, open_close_, rs_);
  }

 private:
  YangZhangVolatility(std::size_t n, std::size_t ppy)
      : overnight_(n),
        open_close_(n),
        rs_(n, Resum{n}, SumStart::PlusZero),
        n_(static_cast<double>(n)),
        k_(0.34 / ((n_ + 1.0) / (n_ - 1.0) + 1.34)),
        root_ppy_(annualiser(ppy)) {}
  std::optional<double> prev_;
  ShiftedVariance overnight_, open_close_;
  WindowSum rs_;
  double n_, k_, root_ppy_;
};

// ---------------------------------------------------------------- volatility cone

class VolatilityCone {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  // These names follow the order in which extras_ is filled.
  static constexpr std::array<std::string_view, 5> kExtraNames{"current", "min", "median", "max",
                                                               "percentile"};
  static Result<VolatilityCone, IndicatorError> create(std::size_t w, std::size_t lookback) {
    if (auto s = check_nonzero({w, lookback}); !s) return s.error();
    if (w == 1 || lookback == 1)
      return IndicatorError::invalid_period(
          "volatility cone window and lookback must both be >= 2");
    if (auto s = check_max({w, lookback}); !s) return s.error();
    return VolatilityCone(w, lookback);
  }
  std::optional<double> push(const Candle& c) {
    // A non-positive close has no log return: the last cone, if any, stands.
    if (!(c.close > 0.0)) return last_;
    double r = 0;
    const auto o = returns_.next(c.close, r);
    // Unlike the non-positive close above, these outcomes give no value rather than last_.
    if (o == LogReturns::Outcome::Refused) return std::nullopt;
    if (o == LogReturns::Outcome::Primed) return std::nullopt;
    returns_var_.push(r);
    if (!returns_var_.full()) return std::nullopt;
    // current is the unannualised sample stdev of the last w returns, and it becomes the newest
    // entry of the lookback window.
    const double current = std::sqrt(returns_var_.sample_variance());
    vols_.push(current);
    if (!vols_.full()) return std::nullopt;
    // Min, max and the rank of the current value are one scan; the median needs only the middle
    // order statistics of a copy: sorted when short, selected in linear time when long.
    double lo = vols_.oldest(), hi = lo;
    std::size_t at_most = 0, i = 0;
    scratch_.resize(vols_.size());
    vols_.for_each([&](double v) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      // current is itself in the window, so the count is at least 1. For example, with lookback
      // 50, a current value that is the largest gives 100, and one that is the unique smallest
      // gives 2.
      if (v <= current) ++at_most;
      scratch_[i++] = v;
    });
    if (scratch_.size() <= 20) {
      numeric::sort_ascending(scratch_);
    } else {
      numeric::select_for_quantile(scratch_, 0.5);
    }
    const double m = static_cast<double>(scratch_.size());
    // sorted_median reads the middle positions, and both branches above put the right values
    // there.
    extras_ = {current, lo, numeric::sorted_median(scratch_), hi,
               100.0 * static_cast<double>(at_most) / m};
    // last_ is what a later non-positive close answers with.
    last_ = current;
    return current;
  }
  std::span<const double> extras() const { return extras_; }
  // The count is one priming close, plus w returns for the first stdev, plus lookback - 1 more
  // stdevs; the defaults 20 and 50 give a first cone on close 70.
  std::size_t warmup_period() const { return w_ + vols_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    // scratch_: refilled from the window on every step that reads it
    io(returns_, returns_var_, vols_, last_, extras_);
  }

 private:
  VolatilityCone(std::size_t w, std::size_t lookback) : returns_var_(w), vols_(lookback), w_(w) {}
  LogReturns returns_;
  ShiftedVariance returns_var_;
  Ring<double> vols_;
  std::vector<double> scratch_;  // reaches the lookback's size once, then reused
  std::size_t w_;
  std::optional<double> last_;
  std::array<double, 5> extras_{};
};

}  // namespace

// Each family is registered with default arguments in the order its create takes them.
void register_volatility_returns(FamilyTable& t) {
  t.add<HistoricalVolatility>("HistoricalVolatility", {20, 252});
  t.add<RealizedVolatility>("RealizedVolatility", {20});
  t.add<BipowerVariation>("BipowerVariation", {20});
  t.add<JumpIndicator>("JumpIndicator", {20, 3});
  t.add<EwmaVolatility>("EwmaVolatility", {0.94});
  t.add<Garch11>("Garch11", {0.00001, 0.1, 0.85});
  t.add<VolatilityOfVolatility>("VolatilityOfVolatility", {20, 20});
  t.add<RviVolatility>("RviVolatility", {10});
  t.add<RangeVolatility<ParkinsonTerm>>("ParkinsonVolatility", {20, 252});
  t.add<RangeVolatility<GarmanKlassTerm>>("GarmanKlassVolatility", {20, 252});
  t.add<RangeVolatility<RogersSatchellTerm>>("RogersSatchellVolatility", {20, 252});
  t.add<YangZhangVolatility>("YangZhangVolatility", {20, 252});
  t.add<VolatilityCone>("VolatilityCone", {20, 50});
}

}  // namespace ostrel
