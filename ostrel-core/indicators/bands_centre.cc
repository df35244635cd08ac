// Bands around a moving centre: the Bollinger family and the envelopes of a mean, median or
// regression line. Each reports upper, middle and lower as extras (some add more) and answers
// its upper band as the main value; the bandwidth and %B answer one number.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel-core/indicators/bands_common.h"
#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/bollinger_core.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/least_squares_line.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/order_selection.h"
#include "ostrel-core/numeric/quantile.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/true_range.h"

namespace ostrel {
namespace {

using namespace bands;
using numeric::BollingerValues;

// ---------------------------------------------------------------- Bollinger family

class BollingerBands {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 4> kExtraNames{"upper", "middle", "lower",
                                                               "stddev"};
  // The checks run in order and the first failure is returned, so a bad period is reported even
  // when k is also invalid.
  static Result<BollingerBands, IndicatorError> create(std::size_t n, double k) {
    if (auto s = check_period(n); !s) return s.error();
    if (auto s = check_multiplier(k); !s) return s.error();
    return BollingerBands(n, k);
  }
  // Answers nothing until the core has enough closes; on every step that answers, extras_ is
  // refreshed before the upper band is returned, so extras() always matches the latest answer.
  std::optional<double> push(double close) {
    const auto b = core_.push(close);
    if (!b) return std::nullopt;
    extras_ = {b->upper, b->middle, b->lower, b->stddev};
    return b->upper;
  }
  // Without extras read, the upper band alone.
  void push_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out) {
    run_block<false>(close, ok, n, out, nullptr, 0);
  }
  // Step j writes its extras into the row starting at extras + j * n_extras, so with n_extras of 4
  // the third step's row begins at extras[8]; steps with no value publish from an empty array.
  void push_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out,
                  double* extras, std::size_t n_extras) {
    run_block<true>(close, ok, n, out, extras, n_extras);
  }
  // Before the first answered step this reads the value-initialised zeros of extras_.
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return core_.period(); }

  // extras_ is written on every step that answers a value, the only steps it is read after.
  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  // The constructor is private, so an instance exists only after create has accepted n and k.
  BollingerBands(std::size_t n, double k) : core_(n, k) {}

  // The block loop, publishing the first n_extras extras of every step with kExtras. The
  // extras push would leave are those of the block's last value.
  template <bool kExtras>
  void run_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out,
                 double* extras, std::size_t n_extras) {
    // any stays false when no step of the block produced a value; extras_ then keeps whatever an
    // earlier push or block left.
    bool any = false;
    // Only the last produced values are kept, and extras_ is built from them once after the loop
    // rather than on every step.
    BollingerValues latest;
    // The first callback runs for each step that yields bands, the second for each step that does
    // not; the third argument of the first is not used here.
    core_.push_block_each(
        close, ok, n,
        [&](std::size_t j, const BollingerValues& b, double) {
          // The block answers the same upper band that push would answer for this step.
          out[j] = b.upper;
          latest = b;
          any = true;
          if constexpr (kExtras)
            publish_extras(std::array{b.upper, b.middle, b.lower, b.stddev}, extras + j * n_extras,
                           n_extras);
        },
        [&](std::size_t j) {
          // kBlockNaN marks a step without a value in the output.
          out[j] = numeric::kBlockNaN;
          if constexpr (kExtras) publish_extras({}, extras + j * n_extras, n_extras);
        });
    // Leaves extras() as a run of push calls over the same closes would have left it.
    if (any) extras_ = {latest.upper, latest.middle, latest.lower, latest.stddev};
  }

  BollingerCore core_;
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
    // The same guarded ratio is used by push and push_block, so the two paths agree.
    return width(*b);
  }
  void push_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out) {
    // The core fills out itself and calls the lambda only for steps with bands.
    core_.push_block(close, ok, n, out, [](const BollingerValues& b, double) { return width(b); });
  }
  std::size_t warmup_period() const { return core_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  BollingerBandwidth(std::size_t n, double k) : core_(n, k) {}
  // With upper 110, lower 90 and middle 100 the width is 20 / 100 = 0.2.
  static double width(const BollingerValues& b) {
    // A zero middle answers 0 instead of dividing by zero; a negative middle gives a negative
    // width.
    if (b.middle == 0.0) return 0.0;
    return (b.upper - b.lower) / b.middle;
  }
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
    // Measures the close of this same step against the bands it just helped form.
    return position(*b, close);
  }
  void push_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out) {
    // The lambda's x is the step's close, so the block path matches push.
    core_.push_block(close, ok, n, out,
                     [](const BollingerValues& b, double x) { return position(b, x); });
  }
  std::size_t warmup_period() const { return core_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  PercentB(std::size_t n, double k) : core_(n, k) {}
  static double position(const BollingerValues& b, double close) {
    // Equal bands would make the division below 0/0 or x/0, so they answer the midpoint 0.5.
    if (b.upper == b.lower) return 0.5;
    // 0 at the lower band and 1 at the upper, and the value can fall outside that range: lower 90,
    // upper 110 and close 105 give 15 / 20 = 0.75.
    return (close - b.lower) / (b.upper - b.lower);
  }
  BollingerCore core_;
};

class DoubleBollinger {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 5> kExtraNames{
      "upper_outer", "upper_inner", "middle", "lower_inner", "lower_outer"};
  // Checks run in this order, so a bad multiplier is reported before a bad period.
  static Result<DoubleBollinger, IndicatorError> create(std::size_t n, double inner, double outer) {
    if (auto s = check_multiplier(inner); !s) return s.error();
    if (auto s = check_multiplier(outer); !s) return s.error();
    // Equal multipliers are rejected because the order is tested with a strict greater-than.
    if (!(outer > inner))
      return IndicatorError::invalid_period("double bollinger requires k_outer > k_inner");
    if (auto s = check_period(n); !s) return s.error();
    return DoubleBollinger(n, inner, outer);
  }
  std::optional<double> push(double close) {
    const auto b = core_.push(close);
    if (!b) return std::nullopt;
    // The inner bands are rebuilt from the core's middle and stddev with inner_: middle 100,
    // stddev 3 and inner 1 give 103 and 97. The outer pair is the core's own upper and lower.
    extras_ = {b->upper, b->middle + inner_ * b->stddev, b->middle, b->middle - inner_ * b->stddev,
               b->lower};
    return b->upper;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return core_.period(); }

  // extras_ is written on every step that answers a value, the only steps it is read after.
  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  // The core runs with the outer multiplier, so its upper and lower are the outer bands; inner_ is
  // used only in push.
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
  // The fraction is validated before the period, so its error is reported first.
  static Result<MaEnvelope, IndicatorError> create(std::size_t n, double fraction) {
    if (auto s = check_multiplier(fraction); !s) return s.error();
    if (auto s = check_period(n); !s) return s.error();
    return MaEnvelope(n, fraction);
  }
  std::optional<double> push(double close) {
    const auto m = sma_.push(close);
    if (!m) return std::nullopt;
    // A fraction above 1 is allowed and simply puts the lower band below zero.
    return bands_.set((1.0 + fraction_) * *m, *m, (1.0 - fraction_) * *m);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return sma_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(sma_);
  }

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
    // The negated comparison also rejects NaN, and 1.0 is the largest coverage accepted.
    if (!std::isfinite(coverage) || !(coverage > 0.0) || coverage > 1.0)
      return IndicatorError::invalid_parameter(
          "bomar bands coverage must be a finite value in (0.0, 1.0]");
    return BomarBands(n, coverage);
  }
  std::optional<double> push(double close) {
    // Closes enter the window on every call, including the warm-up calls that answer nothing.
    win_.push(close);
    if (!win_.full()) return std::nullopt;
    // Starting from -0.0 keeps the sign of a sum whose terms are all -0.0; starting from +0.0
    // would turn it into +0.0.
    double s = -0.0;
    win_.for_each([&](double v) { s += v; });
    const double g = s / static_cast<double>(win_.size());
    const double ag = std::fabs(g);
    // Resized to the window's size on each answered step before it is filled by index.
    scratch_.resize(win_.size());
    std::size_t i = 0;
    // Deviations are relative to the mean's magnitude: window 98, 100, 102 has mean 100 and
    // deviations 0.02, 0 and 0.02. A zero mean sets every deviation to 0, so the bands collapse
    // onto the mean.
    win_.for_each([&](double x) { scratch_[i++] = g != 0.0 ? std::fabs((x - g) / ag) : 0.0; });
    const double o = quantile_of(scratch_, coverage_);
    // Multiplying by |g| turns the relative quantile back into a price distance: o of 0.02 around
    // g of 100 gives 102, 100 and 98.
    return bands_.set(g + ag * o, g, g - ag * o);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  BomarBands(std::size_t n, double coverage) : win_(n), coverage_(coverage) {}
  Ring<double> win_;
  double coverage_;
  std::vector<double> scratch_;  // rebuilt from the window on every step that reads it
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
    // The quantiles come back in the order they were asked for, so q[0] is the upper quartile,
    // q[1] the median and q[2] the lower quartile.
    const auto q = numeric::quantiles_of<3>(scratch_, {0.75, 0.5, 0.25});
    return bands_.set(q[0], q[1], q[2]);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  explicit QuartileBands(std::size_t n) : win_(n) {}
  Ring<double> win_;
  std::vector<double> scratch_;  // rebuilt from the window on every step that reads it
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
    // The first pass over scratch_ finds the median; the second pass overwrites the same buffer
    // with absolute deviations from it.
    copy_window(win_, scratch_);
    const double c = quantile_of(scratch_, 0.5);
    std::size_t i = 0;
    // The window is walked again rather than the sorted buffer, and each deviation is written back
    // by index.
    win_.for_each([&](double x) { scratch_[i++] = std::fabs(x - c); });
    const double mad = quantile_of(scratch_, 0.5);
    // Window 1, 2, 3, 4, 10 has median 3 and deviations 2, 1, 0, 1, 7 with median 1; k of 2 gives
    // 5, 3 and 1.
    return bands_.set(c + k_ * mad, c, c - k_ * mad);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  MedianChannel(std::size_t n, double k) : win_(n), k_(k) {}
  Ring<double> win_;
  double k_;
  std::vector<double> scratch_;  // rebuilt from the window on every step that reads it
  Bands3 bands_;
};

// Regression value at the newest close plus or minus k residual deviations; the divisor of the
// residual sum of squares is n for the channel and n - 2 for the standard-error bands.
template <bool kStandardError>
class RegressionBands {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  // Zero is tested first, then each variant's minimum, then the upper limit, then k. The channel
  // needs two points for a line, and the standard-error divisor n - 2 must be positive, which
  // needs three.
  static Result<RegressionBands, IndicatorError> create(std::size_t n, double k) {
    if (n == 0) return IndicatorError::zero_period();
    if (kStandardError && n < 3)
      return IndicatorError::invalid_period("standard error bands need period >= 3");
    if (!kStandardError && n == 1)
      return IndicatorError::invalid_period("linear regression channel needs period >= 2");
    if (n > MAX_PERIOD) return IndicatorError::period_too_large();
    if (auto s = check_multiplier(k); !s) return s.error();
    return RegressionBands(n, k);
  }
  std::optional<double> push(double close) {
    win_.push(close);
    if (!win_.full()) return std::nullopt;
    const auto fit = line_.fit(win_);
    // i counts positions in the order for_each visits them, and the residual of each close is
    // taken at that position.
    double ss = -0.0, i = 0.0;
    win_.for_each([&](double y) {
      const double r = fit.residual(y, i);
      ss += r * r;
      i += 1.0;
    });
    const double n = static_cast<double>(win_.size());
    // With n of 20 and ss of 36 the channel's deviation is sqrt(36 / 20), about 1.342, and the
    // standard-error deviation is sqrt(36 / 18), about 1.414.
    const double sd = std::sqrt(ss / (kStandardError ? n - 2.0 : n));
    // The middle is the fitted line's value at the newest close, not the window's mean.
    const double mid = line_.newest_value(fit);
    return bands_.set(mid + k_ * sd, mid, mid - k_ * sd);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  // line_ is built from the period alone, so only win_ needs saving.
  RegressionBands(std::size_t n, double k) : win_(n), line_(n), k_(k) {}
  Ring<double> win_;
  LeastSquaresLine line_;  // constants of the period only
  double k_;
  Bands3 bands_;
};

}  // namespace

// Defaults are listed in the order of each create's parameters; DoubleBollinger's {20, 1, 2}
// passes its strict outer-above-inner check, and StandardErrorBands' 21 passes its minimum of 3.
void register_bands_centre(FamilyTable& t) {
  t.add<BollingerBands>("BollingerBands", {20, 2});
  t.add<BollingerBandwidth>("BollingerBandwidth", {20, 2});
  t.add<PercentB>("PercentB", {20, 2});
  t.add<DoubleBollinger>("DoubleBollinger", {20, 1, 2});
  t.add<MaEnvelope>("MaEnvelope", {20, 0.025});
  t.add<BomarBands>("BomarBands", {21, 0.85});
  t.add<QuartileBands>("QuartileBands", {20});
  t.add<MedianChannel>("MedianChannel", {20, 2});
  t.add<RegressionBands<false>>("LinRegChannel", {20, 2});
  t.add<RegressionBands<true>>("StandardErrorBands", {21, 2});
}

}  // namespace ostrel
