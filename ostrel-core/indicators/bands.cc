// Bands and channels: statistical bands around a moving centre, range channels and
// volatility-scaled bands. Every member but the bandwidth and %B reports upper, middle and lower
// as extras (some add more) and answers its upper band as the main value.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../numeric/bollinger_core.h"
#include "../numeric/ema_core.h"
#include "../numeric/fractal.h"
#include "../numeric/least_squares_line.h"
#include "../numeric/midpoint.h"
#include "../numeric/order_selection.h"
#include "../numeric/projection_bands.h"
#include "../numeric/quantile.h"
#include "../numeric/ring.h"
#include "../numeric/rolling_mean.h"
#include "../numeric/true_range.h"
#include "families.h"

namespace ostrel {
namespace {

using numeric::AtrCore;
using numeric::BollingerCore;
using numeric::EmaCore;
using numeric::LeastSquaresLine;
using numeric::Ring;
using numeric::RollingMean;

// Rejects NaN, infinities, zero and negative k alike, every one reported as the zero_multiplier
// error; the negated comparison is what catches NaN, since NaN > 0.0 is false.
Status<IndicatorError> check_multiplier(double k) {
  if (!std::isfinite(k) || !(k > 0.0)) return IndicatorError::zero_multiplier();
  return Ok{};
}

// A RollingMean that cannot fail: the length has been checked by the caller.
RollingMean rolling_mean(std::size_t n) { return std::move(RollingMean::create(n)).value(); }

// Copies a full window into a reusable buffer, which reaches the window's size once.
void copy_window(const Ring<double>& win, std::vector<double>& out) {
  // The buffer ends with exactly win.size() entries in for_each order; once it has reached the
  // window's size, later resizes to that size do not reallocate.
  out.resize(win.size());
  std::size_t i = 0;
  win.for_each([&](double v) { out[i++] = v; });
}

// Interpolated quantile of a scratch copy (reordered).
double quantile_of(std::vector<double>& scratch, double q) {
  // Reorders scratch, so a caller that needs the window again must copy it afresh, as
  // MedianChannel does before its second quantile.
  return numeric::quantiles_of<1>(scratch, {q})[0];
}

// Upper, middle and lower band with upper as the main value.
struct Bands3 {
  // Holds upper, middle and lower of the latest step that produced a value; the owners' extras()
  // spans point here.
  std::array<double, 3> v{};
  std::optional<double> set(double upper, double middle, double lower) {
    // Stored before returning, so the extras always match the value just returned.
    v = {upper, middle, lower};
    return upper;
  }
};

// ---------------------------------------------------------------- Bollinger family

class BollingerBands {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 4> kExtraNames{
      "upper", "middle", "lower", "stddev"};
  // The period is checked before the multiplier, so a call with both wrong reports the period
  // error.
  static Result<BollingerBands, IndicatorError> create(std::size_t n, double k) {
    if (auto s = check_period(n); !s) return s.error();
    if (auto s = check_multiplier(k); !s) return s.error();
    return BollingerBands(n, k);
  }
  std::optional<double> push(double close) {
    // Extras change only on steps where the core answers; on other steps the old array stays, but
    // the adapter publishes NaN extras for any step without a value.
    const auto b = core_.push(close);
    if (!b) return std::nullopt;
    extras_ = {b->upper, b->middle, b->lower, b->stddev};
    return b->upper;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return core_.period(); }

 private:
  BollingerBands(std::size_t n, double k) : core_(n, k) {}
  BollingerCore core_;
  // Upper, middle, lower and stddev, in the order of kExtraNames.
  std::array<double, 4> extras_{};
};

class BollingerBandwidth {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<BollingerBandwidth, IndicatorError> create(std::size_t n, double k) {
    if (auto s = check_period(n); !s) return s.error();
    if (auto s = check_multiplier(k); !s) return s.error();
    return BollingerBandwidth(n, k);
  }
  std::optional<double> push(double close) {
    const auto b = core_.push(close);
    if (!b) return std::nullopt;
    // A zero middle answers 0 instead of dividing by it: a window averaging exactly 0 would
    // otherwise give an infinite or NaN width.
    if (b->middle == 0.0) return 0.0;
    return (b->upper - b->lower) / b->middle;
  }
  std::size_t warmup_period() const { return core_.period(); }

 private:
  BollingerBandwidth(std::size_t n, double k) : core_(n, k) {}
  BollingerCore core_;
};

class PercentB {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<PercentB, IndicatorError> create(std::size_t n, double k) {
    if (auto s = check_period(n); !s) return s.error();
    if (auto s = check_multiplier(k); !s) return s.error();
    return PercentB(n, k);
  }
  std::optional<double> push(double close) {
    const auto b = core_.push(close);
    if (!b) return std::nullopt;
    // A flat window puts the close exactly on both bands; 0.5 stands in for the undefined 0/0.
    // Otherwise, e.g. lower 90, upper 110, close 105 gives 15 / 20 = 0.75.
    if (b->upper == b->lower) return 0.5;
    return (close - b->lower) / (b->upper - b->lower);
  }
  std::size_t warmup_period() const { return core_.period(); }

 private:
  PercentB(std::size_t n, double k) : core_(n, k) {}
  BollingerCore core_;
};

class DoubleBollinger {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 5> kExtraNames{
      "upper_outer", "upper_inner", "middle", "lower_inner", "lower_outer"};
  static Result<DoubleBollinger, IndicatorError> create(std::size_t n, double inner,
                                                        double outer) {
    if (auto s = check_multiplier(inner); !s) return s.error();
    if (auto s = check_multiplier(outer); !s) return s.error();
    // Equal multipliers are refused, and so is outer below inner; the multipliers are checked
    // before the period.
    if (!(outer > inner))
      return IndicatorError::invalid_period("double bollinger requires k_outer > k_inner");
    if (auto s = check_period(n); !s) return s.error();
    return DoubleBollinger(n, inner, outer);
  }
  std::optional<double> push(double close) {
    const auto b = core_.push(close);
    if (!b) return std::nullopt;
    // The core runs with the outer multiplier, so its upper and lower are the outer bands and the
    // inner ones are rebuilt from its stddev. With middle 100, stddev 3, inner 1, outer 2: 106,
    // 103, 100, 97, 94.
    extras_ = {b->upper, b->middle + inner_ * b->stddev, b->middle,
               b->middle - inner_ * b->stddev, b->lower};
    return b->upper;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return core_.period(); }

 private:
  // Only the outer multiplier reaches the core; inner_ is kept separately for the inner bands.
  DoubleBollinger(std::size_t n, double inner, double outer) : core_(n, outer), inner_(inner) {}
  BollingerCore core_;
  double inner_;
  std::array<double, 5> extras_{};
};

// ---------------------------------------------------------------- moving-centre envelopes

class MaEnvelope {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  static Result<MaEnvelope, IndicatorError> create(std::size_t n, double fraction) {
    if (auto s = check_multiplier(fraction); !s) return s.error();
    if (auto s = check_period(n); !s) return s.error();
    return MaEnvelope(n, fraction);
  }
  std::optional<double> push(double close) {
    // The envelope waits on the mean, so it answers from the step that fills the window; e.g. mean
    // 100 and fraction 0.025 give 102.5, 100, 97.5.
    const auto m = sma_.push(close);
    if (!m) return std::nullopt;
    // A fraction above 1 is allowed and simply puts the lower band below zero.
    return bands_.set((1.0 + fraction_) * *m, *m, (1.0 - fraction_) * *m);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return sma_.period(); }

 private:
  MaEnvelope(std::size_t n, double fraction) : sma_(rolling_mean(n)), fraction_(fraction) {}
  RollingMean sma_;
  double fraction_;
  Bands3 bands_;
};

// Mean plus or minus the coverage quantile of the relative deviations from it.
class BomarBands {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  static Result<BomarBands, IndicatorError> create(std::size_t n, double coverage) {
    if (auto s = check_period(n); !s) return s.error();
    // NaN fails the finiteness test, so coverage is accepted only in (0, 1]; 1 takes the largest
    // relative deviation.
    if (!std::isfinite(coverage) || !(coverage > 0.0) || coverage > 1.0)
      return IndicatorError::invalid_parameter(
          "bomar bands coverage must be a finite value in (0.0, 1.0]");
    return BomarBands(n, coverage);
  }
  std::optional<double> push(double close) {
    win_.push(close);
    if (!win_.full()) return std::nullopt;
    // Starting at -0.0 keeps the sign of a window made only of -0.0, which a +0.0 start would turn
    // into +0.0.
    double s = -0.0;
    win_.for_each([&](double v) { s += v; });
    // g is the plain mean of the full window.
    const double g = s / static_cast<double>(win_.size());
    const double ag = std::fabs(g);
    scratch_.resize(win_.size());
    std::size_t i = 0;
    // Deviations are relative to the size of the mean, so the bands scale with the price level; a
    // zero mean makes every deviation 0 and collapses all three bands onto 0.
    win_.for_each([&](double x) { scratch_[i++] = g != 0.0 ? std::fabs((x - g) / ag) : 0.0; });
    // o is the coverage quantile of those relative deviations; e.g. with coverage 0.85, 85 percent
    // of the window lies within g ± |g|·o.
    const double o = quantile_of(scratch_, coverage_);
    // Scaling by |g| keeps upper above lower even for a negative mean; e.g. g 100 and o 0.03 give
    // 103, 100, 97.
    return bands_.set(g + ag * o, g, g - ag * o);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return win_.capacity(); }

 private:
  BomarBands(std::size_t n, double coverage) : win_(n), coverage_(coverage) {}
  Ring<double> win_;
  double coverage_;
  std::vector<double> scratch_;
  Bands3 bands_;
};

class QuartileBands {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  static Result<QuartileBands, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return QuartileBands(n);
  }
  std::optional<double> push(double close) {
    win_.push(close);
    if (!win_.full()) return std::nullopt;
    // Nothing is ordered before the window is full, so a long window costs nothing while it
    // fills.
    copy_window(win_, scratch_);
    // The order of the quantile list fixes the band order: q[0] is the upper quartile, q[1] the
    // median, q[2] the lower quartile.
    const auto q = numeric::quantiles_of<3>(scratch_, {0.75, 0.5, 0.25});
    return bands_.set(q[0], q[1], q[2]);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return win_.capacity(); }

 private:
  explicit QuartileBands(std::size_t n) : win_(n) {}
  Ring<double> win_;
  std::vector<double> scratch_;
  Bands3 bands_;
};

// Median plus or minus k median absolute deviations (no consistency factor).
class MedianChannel {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  static Result<MedianChannel, IndicatorError> create(std::size_t n, double k) {
    if (auto s = check_period(n); !s) return s.error();
    if (auto s = check_multiplier(k); !s) return s.error();
    return MedianChannel(n, k);
  }
  std::optional<double> push(double close) {
    win_.push(close);
    if (!win_.full()) return std::nullopt;
    copy_window(win_, scratch_);
    // The median first; scratch_ is reordered by it and is then overwritten below, so its order no
    // longer matters.
    const double c = quantile_of(scratch_, 0.5);
    std::size_t i = 0;
    // The absolute deviations are taken from the ring itself, not from the reordered copy.
    win_.for_each([&](double x) { scratch_[i++] = std::fabs(x - c); });
    // With window 1, 2, 3, 4, 100 the median is 3, the deviations are 2, 1, 0, 1, 97 and the MAD
    // is 1, so k = 2 gives 5, 3, 1; the outlier barely moves the bands.
    const double mad = quantile_of(scratch_, 0.5);
    return bands_.set(c + k_ * mad, c, c - k_ * mad);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return win_.capacity(); }

 private:
  MedianChannel(std::size_t n, double k) : win_(n), k_(k) {}
  Ring<double> win_;
  double k_;
  std::vector<double> scratch_;
  Bands3 bands_;
};

// Regression value at the newest close plus or minus k residual deviations; the divisor of the
// residual sum of squares is n for the channel and n - 2 for the standard-error bands.
template <bool kStandardError>
class RegressionBands {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  static Result<RegressionBands, IndicatorError> create(std::size_t n, double k) {
    // A zero period is refused first; the lower limit then depends on the variant, because the
    // standard-error divisor n - 2 must stay positive.
    if (n == 0) return IndicatorError::zero_period();
    if (kStandardError && n < 3)
      return IndicatorError::invalid_period("standard error bands need period >= 3");
    if (!kStandardError && n == 1)
      return IndicatorError::invalid_period("linear regression channel needs period >= 2");
    // The upper limit is checked after the lower ones.
    if (n > MAX_PERIOD) return IndicatorError::period_too_large();
    if (auto s = check_multiplier(k); !s) return s.error();
    return RegressionBands(n, k);
  }
  std::optional<double> push(double close) {
    win_.push(close);
    if (!win_.full()) return std::nullopt;
    // The line is fitted to the full window; residual(y, i) takes positions counted from 0 in
    // for_each order.
    const auto fit = line_.fit(win_);
    // Both the sum and the position start here; the position advances by one per value as the loop
    // below walks the window.
    double ss = -0.0, i = 0.0;
    win_.for_each([&](double y) {
      const double r = fit.residual(y, i);
      ss += r * r;
      i += 1.0;
    });
    const double n = static_cast<double>(win_.size());
    // With ss = 18 over n = 20 the channel gives sqrt(0.9) and the standard-error bands sqrt(18 /
    // 18) = 1.
    const double sd = std::sqrt(ss / (kStandardError ? n - 2.0 : n));
    // The middle is the fitted line at the newest position, not the window mean.
    const double mid = line_.newest_value(fit);
    return bands_.set(mid + k_ * sd, mid, mid - k_ * sd);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return win_.capacity(); }

 private:
  RegressionBands(std::size_t n, double k) : win_(n), line_(n), k_(k) {}
  Ring<double> win_;
  LeastSquaresLine line_;
  double k_;
  Bands3 bands_;
};

// ---------------------------------------------------------------- volatility-scaled bands

class Keltner {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  // The parameter order is EMA period, ATR period, multiplier; the multiplier is checked first.
  static Result<Keltner, IndicatorError> create(std::size_t ema, std::size_t atr, double k) {
    if (auto s = check_multiplier(k); !s) return s.error();
    if (auto s = check_period(ema); !s) return s.error();
    if (auto s = check_period(atr); !s) return s.error();
    return Keltner(ema, atr, k);
  }
  std::optional<double> push(const Candle& c) {
    // The typical price feeds the EMA, while the ATR takes the whole candle.
    const double tp = (c.high + c.low + c.close) / 3.0;
    // Refuse the step before either average moves, so the two stay in step: the ATR refuses
    // atomically, and the EMA takes every finite typical price.
    if (!std::isfinite(tp) || !atr_.push(c)) return std::nullopt;
    // Runs only after the ATR has taken the candle, so both averages have seen the same steps.
    const auto e = ema_.push(tp);
    // A value needs both the EMA and a ready ATR; e.g. EMA 100, ATR 2.5, k 2 give 105, 100, 95.
    if (!e || !std::isfinite(*e) || !atr_.ready()) return std::nullopt;
    const double m = *e, w = k_ * atr_.value();
    return bands_.set(m + w, m, m - w);
  }
  std::span<const double> extras() const { return bands_.v; }
  // Whichever average is longer sets the warm-up.
  std::size_t warmup_period() const { return std::max(ema_.period(), atr_.period()); }

 private:
  Keltner(std::size_t ema, std::size_t atr, double k) : ema_(ema), atr_(atr), k_(k) {}
  EmaCore ema_;
  AtrCore atr_;
  double k_;
  Bands3 bands_;
};

class StarcBands {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  static Result<StarcBands, IndicatorError> create(std::size_t sma, std::size_t atr, double k) {
    if (auto s = check_multiplier(k); !s) return s.error();
    if (auto s = check_period(sma); !s) return s.error();
    if (auto s = check_period(atr); !s) return s.error();
    return StarcBands(sma, atr, k);
  }
  std::optional<double> push(const Candle& c) {
    // The ATR decides first, so a candle it refuses never reaches the SMA and the two stay on the
    // same steps.
    if (!atr_.push(c)) return std::nullopt;
    const auto m = sma_.push(c.close);
    // An SMA value alone is not enough until the ATR is ready as well.
    if (!m || !atr_.ready()) return std::nullopt;
    const double w = k_ * atr_.value();
    return bands_.set(*m + w, *m, *m - w);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return std::max(sma_.period(), atr_.period()); }

 private:
  StarcBands(std::size_t sma, std::size_t atr, double k)
      : sma_(rolling_mean(sma)), atr_(atr), k_(k) {}
  RollingMean sma_;
  AtrCore atr_;
  double k_;
  Bands3 bands_;
};

class AtrBands {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  static Result<AtrBands, IndicatorError> create(std::size_t n, double k) {
    if (auto s = check_multiplier(k); !s) return s.error();
    if (auto s = check_period(n); !s) return s.error();
    return AtrBands(n, k);
  }
  std::optional<double> push(const Candle& c) {
    // Only the ATR needs warming up: the middle band is the candle's own close, not an average.
    if (!atr_.push(c) || !atr_.ready()) return std::nullopt;
    const double w = k_ * atr_.value();
    return bands_.set(c.close + w, c.close, c.close - w);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return atr_.period(); }

 private:
  AtrBands(std::size_t n, double k) : atr_(n), k_(k) {}
  AtrCore atr_;
  double k_;
  Bands3 bands_;
};

// Averages of highs widened and lows narrowed by the candle's relative range.
class AccelerationBands {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  static Result<AccelerationBands, IndicatorError> create(std::size_t n, double factor) {
    if (auto s = check_multiplier(factor); !s) return s.error();
    if (auto s = check_period(n); !s) return s.error();
    return AccelerationBands(n, factor);
  }
  std::optional<double> push(const Candle& c) {
    const double sum = c.high + c.low;
    // r is the candle's range relative to the sum of high and low; a zero sum gives r = 0 and
    // bands equal to the raw high and low.
    const double r = sum == 0.0 ? 0.0 : (c.high - c.low) / sum;
    // With high 110, low 90 and factor 4: r = 20 / 200 = 0.1, wide = 110 × 1.4 = 154 and narrow =
    // 90 × 0.6 = 54.
    const double wide = c.high * std::fma(factor_, r, 1.0);
    const double narrow = c.low * std::fma(-factor_, r, 1.0);
    // All three averages take the step or none does.
    if (!std::isfinite(wide) || !std::isfinite(narrow)) return std::nullopt;
    // All three averages are pushed on every accepted step, even once one of them has failed to
    // answer.
    const auto u = upper_.push(wide);
    const auto m = middle_.push(c.close);
    const auto l = lower_.push(narrow);
    if (!u || !m || !l) return std::nullopt;
    return bands_.set(*u, *m, *l);
  }
  std::span<const double> extras() const { return bands_.v; }
  // All three averages are built with period n, so the middle's period serves as the warm-up.
  std::size_t warmup_period() const { return middle_.period(); }

 private:
  AccelerationBands(std::size_t n, double factor)
      : upper_(rolling_mean(n)), middle_(rolling_mean(n)), lower_(rolling_mean(n)),
        factor_(factor) {}
  RollingMean upper_, middle_, lower_;
  double factor_;
  Bands3 bands_;
};

class HurstChannel {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  static Result<HurstChannel, IndicatorError> create(std::size_t n, double k) {
    if (auto s = check_multiplier(k); !s) return s.error();
    if (auto s = check_period(n); !s) return s.error();
    return HurstChannel(n, k);
  }
  std::optional<double> push(const Candle& c) {
    // Both rings take every candle from the first step on, before the SMA has answered.
    highs_.push(c.high);
    lows_.push(c.low);
    const auto m = sma_.push(c.close);
    if (!m) return std::nullopt;
    // Seeding with the oldest element and then visiting every element gives the true extremes of
    // the ring.
    double hh = highs_.oldest(), ll = lows_.oldest();
    highs_.for_each([&](double v) { hh = std::max(hh, v); });
    lows_.for_each([&](double v) { ll = std::min(ll, v); });
    // The width is k times the window's whole range; e.g. high 110, low 90, k 0.5 and mean 100
    // give 110, 100, 90.
    const double w = k_ * (hh - ll);
    return bands_.set(*m + w, *m, *m - w);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return sma_.period(); }

 private:
  HurstChannel(std::size_t n, double k) : highs_(n), lows_(n), sma_(rolling_mean(n)), k_(k) {}
  Ring<double> highs_, lows_;
  RollingMean sma_;
  double k_;
  Bands3 bands_;
};

// Cumulative volume-weighted mean of the typical price and its volume-weighted deviation, with
// sums of deviations from the first typical price to keep the variance from cancelling.
class VwapStdDevBands {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 4> kExtraNames{
      "upper", "middle", "lower", "stddev"};
  static Result<VwapStdDevBands, IndicatorError> create(double k) {
    if (auto s = check_multiplier(k); !s) return s.error();
    return VwapStdDevBands(k);
  }
  std::optional<double> push(const Candle& c) {
    const double tp = (c.high + c.low + c.close) / 3.0;
    if (!std::isfinite(tp)) return std::nullopt;
    // The reference is the first finite typical price and stays fixed for good; each later price
    // enters as a deviation from it.
    if (!r0_) r0_ = tp;
    const double d = tp - *r0_;
    // The volume sums start at -0.0 and run over every step since construction.
    w_ = w_ + c.volume;
    s1_ = s1_ + c.volume * d;
    s2_ = s2_ + c.volume * (d * d);
    // A zero total volume gives no value, yet the reference and the sums have still taken the
    // step.
    if (w_ == 0.0) return std::nullopt;
    const double m = s1_ / w_;
    // With prices 100 (volume 1) and 102 (volume 3): d is 0 and 2, w 4, s1 6, s2 12, m 1.5 and the
    // VWAP 101.5; the variance is 3 - 2.25 = 0.75, so sd ≈ 0.866.
    const double vwap = *r0_ + m;
    // Clamped only below zero: a NaN from overflowed squares stays missing instead of
    // collapsing the bands onto the VWAP.
    const double var = s2_ / w_ - m * m;
    const double sd = std::sqrt(var < 0.0 ? 0.0 : var);
    extras_ = {vwap + k_ * sd, vwap, vwap - k_ * sd, sd};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  // The first step with nonzero volume already answers.
  std::size_t warmup_period() const { return 1; }

 private:
  explicit VwapStdDevBands(double k) : k_(k) {}
  double k_;
  std::optional<double> r0_;
  // Negative zero keeps a first -0.0 product's sign instead of turning it into +0.0.
  double w_ = -0.0, s1_ = -0.0, s2_ = -0.0;
  std::array<double, 4> extras_{};
};

// ---------------------------------------------------------------- range channels

class Donchian {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  static Result<Donchian, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Donchian(n);
  }
  std::optional<double> push(const Candle& c) {
    highs_.push(c.high);
    lows_.push(c.low);
    // The two rings share one capacity and take every candle together, so checking highs_ is
    // enough.
    if (!highs_.full()) return std::nullopt;
    double hh = highs_.oldest(), ll = lows_.oldest();
    highs_.for_each([&](double v) { hh = std::max(hh, v); });
    lows_.for_each([&](double v) { ll = std::min(ll, v); });
    // The middle band is the midpoint of the highest high and the lowest low.
    return bands_.set(hh, numeric::midpoint(hh, ll), ll);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return highs_.capacity(); }

 private:
  explicit Donchian(std::size_t n) : highs_(n), lows_(n) {}
  Ring<double> highs_, lows_;
  Bands3 bands_;
};

// Levels of the last confirmed fractals: a middle candle whose high (low) strictly beats every
// other candle of a 2n + 1 window.
class FractalChaosBands {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"upper", "lower"};
  static Result<FractalChaosBands, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return FractalChaosBands(n);
  }
  std::optional<double> push(const Candle& c) {
    const auto f = window_.push(c.high, c.low);
    if (!f) return std::nullopt;
    // Each level is replaced only by a newer confirmed fractal of its own kind and otherwise holds
    // its last value.
    if (f->is_high) upper_ = f->high;
    if (f->is_low) lower_ = f->low;
    // Nothing is answered until one fractal of each kind has been seen.
    if (!upper_ || !lower_) return std::nullopt;
    extras_ = {*upper_, *lower_};
    return *upper_;
  }
  std::span<const double> extras() const { return extras_; }
  // Declared as the first step a fractal can be confirmed; the first value also needs one
  // fractal of each kind, so on real data it usually comes later.
  std::size_t warmup_period() const { return window_.length(); }

 private:
  // Per the comment above, the default n of 2 gives a 5-candle window.
  explicit FractalChaosBands(std::size_t n) : window_(n) {}
  numeric::FractalWindow window_;
  std::optional<double> upper_, lower_;
  std::array<double, 2> extras_{};
};

// Each past high (low) carried forward along the window's regression slope to the newest bar.
class ProjectionBands {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  static Result<ProjectionBands, IndicatorError> create(std::size_t n) {
    // The core validates the period itself, and its error is passed on unchanged.
    auto core = numeric::ProjectionBandsCore::create(n);
    if (!core) return core.error();
    return ProjectionBands(std::move(core).value());
  }
  std::optional<double> push(const Candle& c) {
    const auto b = core_.push(c.high, c.low);
    if (!b) return std::nullopt;
    // The core's three values come as upper, middle, lower, in that order.
    return bands_.set((*b)[0], (*b)[1], (*b)[2]);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return core_.period(); }

 private:
  explicit ProjectionBands(numeric::ProjectionBandsCore core) : core_(std::move(core)) {}
  numeric::ProjectionBandsCore core_;
  Bands3 bands_;
};

}  // namespace

// Each brace list gives one value per parameter of the type's create, in order; e.g. Keltner's 20,
// 10, 2 are the EMA period, the ATR period and the multiplier.
void register_bands(FamilyTable& t) {
  t.add<BollingerBands>("BollingerBands", {20, 2});
  t.add<BollingerBandwidth>("BollingerBandwidth", {20, 2});
  t.add<PercentB>("PercentB", {20, 2});
  t.add<DoubleBollinger>("DoubleBollinger", {20, 1, 2});
  t.add<MaEnvelope>("MaEnvelope", {20, 0.025});
  t.add<BomarBands>("BomarBands", {21, 0.85});
  t.add<QuartileBands>("QuartileBands", {20});
  t.add<MedianChannel>("MedianChannel", {20, 2});
  // The template flag selects the divisor n (channel) or n - 2 (standard-error bands); the default
  // period of 21 meets the latter's minimum of 3.
  t.add<RegressionBands<false>>("LinRegChannel", {20, 2});
  t.add<RegressionBands<true>>("StandardErrorBands", {21, 2});
  t.add<Keltner>("Keltner", {20, 10, 2});
  t.add<StarcBands>("StarcBands", {6, 15, 2});
  t.add<AtrBands>("AtrBands", {14, 2});
  t.add<AccelerationBands>("AccelerationBands", {20, 4});
  t.add<HurstChannel>("HurstChannel", {20, 0.5});
  t.add<Donchian>("Donchian", {20});
  t.add<FractalChaosBands>("FractalChaosBands", {2});
  t.add<ProjectionBands>("ProjectionBands", {14});
  t.add<VwapStdDevBands>("VwapStdDevBands", {2});
}

}  // namespace ostrel
