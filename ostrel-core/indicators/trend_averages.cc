// Trend states built from moving averages: Qstick, TTM trend, Elder ray and impulse, the
// Alligator and its Gator oscillator, and the TTM squeeze.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/bollinger_core.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/least_squares_line.h"
#include "ostrel-core/numeric/macd_core.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/true_range.h"
#include "ostrel-core/numeric/wilder_core.h"

namespace ostrel {
namespace {

using numeric::EmaCore;
using numeric::midpoint;
using numeric::Ring;
using numeric::RollingMean;
using numeric::WilderCore;

// A RollingMean that cannot fail: the length has been checked by the caller.
RollingMean rolling_mean(std::size_t n) { return std::move(RollingMean::create(n)).value(); }

// ------------------------------------------------------------------------ simple averages

// Average body of the last n candles.
class Qstick {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<Qstick, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Qstick(n);
  }
  std::optional<double> push(const Candle& c) { return mean_.push(c.close - c.open); }
  std::size_t warmup_period() const { return mean_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(mean_);
  }

 private:
  explicit Qstick(std::size_t n) : mean_(rolling_mean(n)) {}
  RollingMean mean_;
};

// +1 while the close is above the average median price, -1 otherwise (equality included).
class TtmTrend {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<TtmTrend, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return TtmTrend(n);
  }
  std::optional<double> push(const Candle& c) {
    const auto m = mean_.push(midpoint(c.high, c.low));
    if (!m) return std::nullopt;
    return *m < c.close ? 1.0 : -1.0;
  }
  std::size_t warmup_period() const { return mean_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(mean_);
  }

 private:
  explicit TtmTrend(std::size_t n) : mean_(rolling_mean(n)) {}
  RollingMean mean_;
};

// --------------------------------------------------------------------------------- Elder

class ElderRay {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"bull_power", "bear_power"};
  [[nodiscard]] static Result<ElderRay, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return ElderRay(n);
  }
  std::optional<double> push(const Candle& c) {
    const auto e = ema_.push(c.close);
    if (!e) return std::nullopt;
    extras_ = {c.high - *e, c.low - *e};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return ema_.period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(ema_, extras_);
  }

 private:
  explicit ElderRay(std::size_t n) : ema_(n) {}
  EmaCore ema_;
  std::array<double, 2> extras_{};
};

// +1 when both the EMA and the MACD histogram rise, -1 when both fall, else 0.
class ElderImpulse {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<ElderImpulse, IndicatorError> create(std::size_t e, std::size_t a,
                                                                   std::size_t b, std::size_t c) {
    if (auto s = check_period(e); !s) return s.error();
    if (auto s = check_nonzero({a, b, c}); !s) return s.error();
    if (a >= b)
      return IndicatorError::invalid_period("fast period must be strictly less than slow period");
    if (auto s = check_max({a, b, c}); !s) return s.error();
    return ElderImpulse(e, a, b, c);
  }
  std::optional<double> push(double close) {
    const auto e = ema_.push(close);
    const auto lines = macd_.push(close);
    if (!e || !lines) return std::nullopt;
    const double hist = (*lines)[2];
    const bool had_prev = has_prev_;
    const double pe = prev_ema_, ph = prev_hist_;
    prev_ema_ = *e;
    prev_hist_ = hist;
    has_prev_ = true;
    if (!had_prev) return std::nullopt;
    if (*e > pe && hist > ph) return 1.0;
    if (*e < pe && hist < ph) return -1.0;
    return 0.0;
  }
  std::size_t warmup_period() const { return std::max(ema_.period(), macd_.warmup_period()) + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(ema_, macd_, has_prev_, prev_ema_, prev_hist_);
  }

 private:
  ElderImpulse(std::size_t e, std::size_t a, std::size_t b, std::size_t c)
      : ema_(e), macd_(a, b, c) {}
  EmaCore ema_;
  numeric::MacdCore macd_;
  bool has_prev_ = false;
  double prev_ema_ = 0.0, prev_hist_ = 0.0;
};

// ------------------------------------------------------------------------- Alligator

// Three smoothed moving averages of the median price (jaw, teeth, lips), without displacement.
class AlligatorLines {
 public:
  // All three lengths zero-checked first, then each held to the window limit in order.
  [[nodiscard]] static Status<IndicatorError> check(std::size_t jaw, std::size_t teeth,
                                                    std::size_t lips) {
    if (auto s = check_nonzero({jaw, teeth, lips}); !s) return s.error();
    return check_max({jaw, teeth, lips});
  }
  AlligatorLines(std::size_t jaw, std::size_t teeth, std::size_t lips)
      : jaw_(jaw), teeth_(teeth), lips_(lips) {}
  std::optional<std::array<double, 3>> push(const Candle& c) {
    const double m = midpoint(c.high, c.low);
    const auto j = jaw_.push(m);
    const auto t = teeth_.push(m);
    const auto l = lips_.push(m);
    if (!j || !t || !l) return std::nullopt;
    return std::array<double, 3>{*j, *t, *l};
  }
  std::size_t warmup_period() const {
    return std::max({jaw_.period(), teeth_.period(), lips_.period()});
  }

  template <class Io>
  void state_io(Io& io) {
    io(jaw_, teeth_, lips_);
  }

 private:
  WilderCore jaw_, teeth_, lips_;
};

class Alligator {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"jaw", "teeth", "lips"};
  [[nodiscard]] static Result<Alligator, IndicatorError> create(std::size_t jaw, std::size_t teeth,
                                                                std::size_t lips) {
    if (auto s = AlligatorLines::check(jaw, teeth, lips); !s) return s.error();
    return Alligator(jaw, teeth, lips);
  }
  std::optional<double> push(const Candle& c) {
    const auto v = lines_.push(c);
    if (!v) return std::nullopt;
    extras_ = *v;
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return lines_.warmup_period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(lines_, extras_);
  }

 private:
  Alligator(std::size_t jaw, std::size_t teeth, std::size_t lips) : lines_(jaw, teeth, lips) {}
  AlligatorLines lines_;
  std::array<double, 3> extras_{};
};

class GatorOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"upper", "lower"};
  [[nodiscard]] static Result<GatorOscillator, IndicatorError> create(std::size_t jaw,
                                                                      std::size_t teeth,
                                                                      std::size_t lips) {
    if (auto s = AlligatorLines::check(jaw, teeth, lips); !s) return s.error();
    return GatorOscillator(jaw, teeth, lips);
  }
  std::optional<double> push(const Candle& c) {
    const auto v = lines_.push(c);
    if (!v) return std::nullopt;
    const auto [jaw, teeth, lips] = *v;
    extras_ = {std::fabs(jaw - teeth), -std::fabs(teeth - lips)};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return lines_.warmup_period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(lines_, extras_);
  }

 private:
  GatorOscillator(std::size_t jaw, std::size_t teeth, std::size_t lips)
      : lines_(jaw, teeth, lips) {}
  AlligatorLines lines_;
  std::array<double, 2> extras_{};
};

// ------------------------------------------------------------------------- TTM squeeze

// Squeeze: the Bollinger bands lie inside the Keltner channel. Momentum: the least-squares value
// at the newest bar of the closes less the current bar's midline m = mid(SMA, mid(HH, LL)); the
// current m is applied to every close of the window.
class TtmSqueeze {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"squeeze", "momentum"};
  // Kept out of line: inlined into the registry's factory next to this member's state code, it
  // makes GCC warn that the error it may return is used uninitialized, which it is not.
  [[nodiscard, gnu::noinline]] static Result<TtmSqueeze, IndicatorError> create(std::size_t n,
                                                                                double kb,
                                                                                double kk) {
    if (n < 2)
      return IndicatorError::invalid_period(
          "TTM squeeze needs period >= 2 for the momentum regression");
    if (n > MAX_PERIOD) return IndicatorError::period_too_large();
    for (double k : {kb, kk})
      if (!std::isfinite(k) || !(k > 0.0)) return IndicatorError::zero_multiplier();
    return TtmSqueeze(n, kb, kk);
  }
  std::optional<double> push(const Candle& c) {
    // The ATR refuses a step atomically (a true range beyond the double range); refuse it before
    // any other part moves so that all parts stay in step.
    if (!atr_.push(c)) return std::nullopt;
    const auto bb = bollinger_.push(c.close);
    const auto sma = sma_.push(c.close);
    highs_.push(c.high);
    lows_.push(c.low);
    closes_.push(c.close);
    if (!bb || !sma || !atr_.ready()) return std::nullopt;
    const double width = kk_ * atr_.value();
    const double squeeze = (bb->upper <= *sma + width && bb->lower >= *sma - width) ? 1.0 : 0.0;
    double hh = highs_.oldest(), ll = lows_.oldest();
    highs_.for_each([&](double v) { hh = std::max(hh, v); });
    lows_.for_each([&](double v) { ll = std::min(ll, v); });
    const double m = midpoint(*sma, midpoint(hh, ll));
    closes_.for_each([&](double v) { detrended_.push(v - m); });
    const auto fit = line_.fit(detrended_);
    extras_ = {squeeze, line_.newest_value(fit)};
    return squeeze;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return closes_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(bollinger_, sma_, atr_);
    io.same(kk_);
    io(highs_, lows_, closes_);
    // detrended_ is left out: every step that reads it first refills the whole of it.
    io(line_, extras_);
  }

 private:
  TtmSqueeze(std::size_t n, double kb, double kk)
      : bollinger_(n, kb),
        sma_(rolling_mean(n)),
        atr_(n),
        kk_(kk),
        highs_(n),
        lows_(n),
        closes_(n),
        detrended_(n),
        line_(n) {}
  numeric::BollingerCore bollinger_;
  RollingMean sma_;
  numeric::AtrCore atr_;
  double kk_;
  Ring<double> highs_, lows_, closes_;
  Ring<double> detrended_;  // scratch: the window's closes less the current midline
  numeric::LeastSquaresLine line_;
  std::array<double, 2> extras_{};
};

}  // namespace

void register_trend_averages(FamilyTable& t) {
  t.add<Qstick>("Qstick", {14});
  t.add<TtmTrend>("TtmTrend", {6});
  t.add<ElderRay>("ElderRay", {13});
  t.add<ElderImpulse>("ElderImpulse", {13, 12, 26, 9});
  t.add<Alligator>("Alligator", {13, 8, 5});
  t.add<GatorOscillator>("GatorOscillator", {13, 8, 5});
  t.add<TtmSqueeze>("TtmSqueeze", {20, 2.0, 1.5});
}

}  // namespace ostrel
