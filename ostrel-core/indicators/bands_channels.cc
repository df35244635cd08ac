// Volatility-scaled bands and range channels: bands at a multiple of a range measure around a
// centre, and channels from the window's extremes. Each reports upper, middle and lower (or upper
// and lower) as extras and answers its upper band as the main value.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel-core/indicators/bands_common.h"
#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/bollinger_core.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/fractal.h"
#include "ostrel-core/numeric/least_squares_line.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/order_selection.h"
#include "ostrel-core/numeric/projection_bands.h"
#include "ostrel-core/numeric/quantile.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/true_range.h"

namespace ostrel {
namespace {

using namespace bands;

// ---------------------------------------------------------------- volatility-scaled bands

class Keltner {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"upper", "middle", "lower"};
  // The multiplier is checked first, then the EMA period, then the ATR period, and the first
  // failure is returned.
  static Result<Keltner, IndicatorError> create(std::size_t ema, std::size_t atr, double k) {
    if (auto s = check_multiplier(k); !s) return s.error();
    if (auto s = check_period(ema); !s) return s.error();
    if (auto s = check_period(atr); !s) return s.error();
    return Keltner(ema, atr, k);
  }
  std::optional<double> push(const Candle& c) {
    // High 12, low 9 and close 9 give a typical price of 10.
    const double tp = (c.high + c.low + c.close) / 3.0;
    // Refuse the step before either average moves, so the two stay in step: the ATR refuses
    // atomically, and the EMA takes every finite typical price.
    if (!std::isfinite(tp) || !atr_.push(c)) return std::nullopt;
    // The EMA is pushed only after the ATR has accepted the candle, so the two averages count the
    // same candles.
    const auto e = ema_.push(tp);
    // A value needs both a finite EMA and an ATR that reports ready.
    if (!e || !std::isfinite(*e) || !atr_.ready()) return std::nullopt;
    // EMA 100, ATR 2 and k 2 give 104, 100 and 96.
    const double m = *e, w = k_ * atr_.value();
    return bands_.set(m + w, m, m - w);
  }
  std::span<const double> extras() const { return bands_.v; }
  // Periods of 20 and 10 give a warm-up of 20, set by the slower average.
  std::size_t warmup_period() const { return std::max(ema_.period(), atr_.period()); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(ema_, atr_);
  }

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
    // The ATR refuses first, so the SMA takes a close only on steps the ATR accepted.
    if (!atr_.push(c)) return std::nullopt;
    const auto m = sma_.push(c.close);
    // The mean can answer before the ATR is ready, and both are needed for bands.
    if (!m || !atr_.ready()) return std::nullopt;
    const double w = k_ * atr_.value();
    return bands_.set(*m + w, *m, *m - w);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return std::max(sma_.period(), atr_.period()); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(sma_, atr_);
  }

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
    if (!atr_.push(c) || !atr_.ready()) return std::nullopt;
    const double w = k_ * atr_.value();
    // The centre is the candle's own close, not an average: close 50, ATR 1.5 and k 2 give 53, 50
    // and 47.
    return bands_.set(c.close + w, c.close, c.close - w);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return atr_.period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(atr_);
  }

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
    // r is the range relative to high plus low, set to 0 when that sum is zero so nothing divides
    // by zero.
    const double r = sum == 0.0 ? 0.0 : (c.high - c.low) / sum;
    // fma rounds only once; high 110, low 90 and factor 4 give r of 0.1, a widened high of 110 ×
    // 1.4 = 154 and a narrowed low of 90 × 0.6 = 54.
    const double wide = c.high * std::fma(factor_, r, 1.0);
    const double narrow = c.low * std::fma(-factor_, r, 1.0);
    // All three averages take the step or none does.
    if (!std::isfinite(wide) || !std::isfinite(narrow)) return std::nullopt;
    const auto u = upper_.push(wide);
    const auto m = middle_.push(c.close);
    const auto l = lower_.push(narrow);
    // All three averages share the period n, so they start answering on the same step.
    if (!u || !m || !l) return std::nullopt;
    return bands_.set(*u, *m, *l);
  }
  std::span<const double> extras() const { return bands_.v; }
  // The period of the middle average stands for all three, since all are built from n.
  std::size_t warmup_period() const { return middle_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(upper_, middle_, lower_);
  }

 private:
  AccelerationBands(std::size_t n, double factor)
      : upper_(rolling_mean(n)),
        middle_(rolling_mean(n)),
        lower_(rolling_mean(n)),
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
    highs_.push(c.high);
    lows_.push(c.low);
    const auto m = sma_.push(c.close);
    // The mean's answer is taken as the readiness signal for the two rings too.
    if (!m) return std::nullopt;
    // Seeding with the oldest element avoids any sentinel for the extremes.
    double hh = highs_.oldest(), ll = lows_.oldest();
    highs_.for_each([&](double v) { hh = std::max(hh, v); });
    lows_.for_each([&](double v) { ll = std::min(ll, v); });
    // The width is k times the window's full high-low range: highest 110, lowest 90 and k 0.5 give
    // 10, so a mean of 100 gives 110, 100 and 90.
    const double w = k_ * (hh - ll);
    return bands_.set(*m + w, *m, *m - w);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return sma_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(highs_, lows_, sma_);
  }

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
  static constexpr std::array<std::string_view, 4> kExtraNames{"upper", "middle", "lower",
                                                               "stddev"};
  static Result<VwapStdDevBands, IndicatorError> create(double k) {
    if (auto s = check_multiplier(k); !s) return s.error();
    return VwapStdDevBands(k);
  }
  std::optional<double> push(const Candle& c) {
    const double tp = (c.high + c.low + c.close) / 3.0;
    if (!std::isfinite(tp)) return std::nullopt;
    // The first finite typical price becomes a fixed reference for the rest of the series.
    if (!r0_) r0_ = tp;
    const double d = tp - *r0_;
    // Every finite step adds its volume and volume-weighted deviation sums, even one that answers
    // nothing.
    w_ = w_ + c.volume;
    s1_ = s1_ + c.volume * d;
    s2_ = s2_ + c.volume * (d * d);
    // No value is answered until some volume has accumulated.
    if (w_ == 0.0) return std::nullopt;
    const double m = s1_ / w_;
    // With reference 100 and typical prices 100 (volume 1) and 102 (volume 3), w is 4, s1 is 6 and
    // s2 is 12, so m is 1.5, the VWAP is 101.5, the variance is 3 - 2.25 = 0.75 and sd is about
    // 0.866.
    const double vwap = *r0_ + m;
    // Clamped only below zero: a NaN from overflowed squares stays missing instead of
    // collapsing the bands onto the VWAP.
    const double var = s2_ / w_ - m * m;
    const double sd = std::sqrt(var < 0.0 ? 0.0 : var);
    extras_ = {vwap + k_ * sd, vwap, vwap - k_ * sd, sd};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  // A value can come on the very first candle if it carries volume.
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  // extras_ is written on every step that answers a value, the only steps it is read after.
  template <class Io>
  void state_io(Io& io) {
    // The reference and the three running sums carry the whole series; k_ comes from construction.
    io(r0_, w_, s1_, s2_);
  }

 private:
  explicit VwapStdDevBands(double k) : k_(k) {}
  double k_;
  std::optional<double> r0_;
  // The sums start at -0.0 and stay at -0.0 while every term added is -0.0.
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
    // Both rings share a capacity and are pushed together, so testing one for fullness covers
    // both.
    if (!highs_.full()) return std::nullopt;
    double hh = highs_.oldest(), ll = lows_.oldest();
    highs_.for_each([&](double v) { hh = std::max(hh, v); });
    lows_.for_each([&](double v) { ll = std::min(ll, v); });
    // Highest 110 and lowest 90 give 110, 100 and 90.
    return bands_.set(hh, numeric::midpoint(hh, ll), ll);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return highs_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(highs_, lows_);
  }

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
    // An answer from the window may mark a high fractal, a low one, both or neither.
    const auto f = window_.push(c.high, c.low);
    if (!f) return std::nullopt;
    // A level persists until a newer fractal of the same kind replaces it.
    if (f->is_high) upper_ = f->high;
    if (f->is_low) lower_ = f->low;
    // Values start only once one fractal of each kind has been seen.
    if (!upper_ || !lower_) return std::nullopt;
    extras_ = {*upper_, *lower_};
    return *upper_;
  }
  std::span<const double> extras() const { return extras_; }
  // Declared as the first step a fractal can be confirmed; the first value also needs one
  // fractal of each kind, so on real data it usually comes later.
  std::size_t warmup_period() const { return window_.length(); }
  Memory memory() const { return Memory::unbounded(); }

  // extras_ is written on every step that answers a value, the only steps it is read after.
  template <class Io>
  void state_io(Io& io) {
    io(window_, upper_, lower_);
  }

 private:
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
    // Validation is left to the core's create, and its error is passed through unchanged.
    auto core = numeric::ProjectionBandsCore::create(n);
    if (!core) return core.error();
    return ProjectionBands(std::move(core).value());
  }
  std::optional<double> push(const Candle& c) {
    const auto b = core_.push(c.high, c.low);
    if (!b) return std::nullopt;
    // The core's three results are handed to set as upper, middle and lower in that order.
    return bands_.set((*b)[0], (*b)[1], (*b)[2]);
  }
  std::span<const double> extras() const { return bands_.v; }
  std::size_t warmup_period() const { return core_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  explicit ProjectionBands(numeric::ProjectionBandsCore core) : core_(std::move(core)) {}
  numeric::ProjectionBandsCore core_;
  Bands3 bands_;
};

}  // namespace

// Defaults are listed in the order of each create's parameters: Keltner's {20, 10, 2} is an EMA of
// 20, an ATR of 10 and k of 2, and FractalChaosBands' {2} gives a window of 2 × 2 + 1 = 5 candles.
void register_bands_channels(FamilyTable& t) {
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
