// Discrete regime labels: the sign of the trend over a window of closes, and where the current
// volatility sits among its recent values.

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/constant_window.h"
#include "ostrel-core/numeric/log_ratio.h"
#include "ostrel-core/numeric/quantile.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/shifted_moments.h"

namespace ostrel {
namespace {

class TrendLabel {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<TrendLabel, IndicatorError> create(std::size_t period) {
    if (period < 2) return IndicatorError::invalid_period("trend label needs period >= 2");
    if (period > MAX_PERIOD) return IndicatorError::period_too_large();
    return TrendLabel(period);
  }
  std::optional<double> push(double x) {
    win_.push(x);
    if (!win_.full()) return std::nullopt;
    // A window of equal closes has exactly its value as mean, so it reads as flat (0).
    const double m = numeric::plain_mean(win_);
    const double centre = (static_cast<double>(win_.capacity()) - 1.0) / 2.0;
    double s = -0.0, t = 0.0;
    win_.for_each([&](double v) {
      s += (t - centre) * (v - m);
      t += 1.0;
    });
    if (s < 0) return -1.0;
    if (s > 0) return 1.0;
    return 0.0;
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  explicit TrendLabel(std::size_t p) : win_(p) {}
  numeric::Ring<double> win_;
};

class RegimeLabel {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<RegimeLabel, IndicatorError> create(std::size_t vol_period, std::size_t lookback) {
    if (vol_period < 2) return IndicatorError::invalid_period("regime label needs vol_period >= 2");
    if (vol_period > MAX_PERIOD) return IndicatorError::period_too_large();
    if (lookback < 2) return IndicatorError::invalid_period("regime label needs lookback >= 2");
    if (lookback > MAX_PERIOD) return IndicatorError::period_too_large();
    return RegimeLabel(vol_period, lookback);
  }
  std::optional<double> push(double x) {
    if (!(x > 0)) return std::nullopt;  // no log return from a price at or below zero
    if (!has_prev_) {
      prev_ = x;
      has_prev_ = true;
      return std::nullopt;
    }
    // ln(x / previous), unless the ratio leaves the normal range (closes hundreds of
    // orders of magnitude apart), where it would turn the window's volatility into NaN.
    const double r = numeric::log_ratio(x, prev_);
    prev_ = x;
    returns_.push(r);
    if (!returns_.full()) return std::nullopt;
    // A window of equal returns has no spread, whatever residue the shifted sums hold.
    const double var = returns_.constant() ? 0.0 : returns_.sample_variance_from_mean_deviation();
    const double sigma = std::sqrt(var);
    // sigma is never NaN: the returns are finite, so are their power sums. The window kept in
    // ascending order gives the quantiles of a sorted copy without sorting on every close.
    vols_.push(sigma);
    if (!vols_.full()) return std::nullopt;
    const auto sorted = vols_.sorted();
    const double q25 = numeric::interpolated_quantile(sorted, 0.25);
    const double q75 = numeric::interpolated_quantile(sorted, 0.75);
    if (sigma < q25) return -1.0;
    if (sigma > q75) return 1.0;
    return 0.0;
  }
  std::size_t warmup_period() const { return returns_.period() + vols_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(prev_, has_prev_, returns_, vols_);
  }

 private:
  RegimeLabel(std::size_t vol_period, std::size_t lookback)
      : returns_(vol_period), vols_(lookback) {}
  double prev_ = 0;
  bool has_prev_ = false;
  numeric::ShiftedMoments returns_;
  numeric::SortedWindow vols_;
};

}  // namespace

void register_transforms_labels(FamilyTable& t) {
  t.add<TrendLabel>("TrendLabel", {20});
  t.add<RegimeLabel>("RegimeLabel", {20, 50});
}

}  // namespace ostrel
