// Cumulative volume lines (on-balance volume, accumulation/distribution, volume-price trend,
// volume indices, trade volume index), stateless volume ratios and the volume-weighted average
// prices over the whole series, the calendar day and a rolling window.
//
// Shared rule: a contribution that is not finite (a product that overflows) stays out of every
// line and sum and the step yields no value, while the previous-candle values still move on to
// this candle; otherwise one extreme candle would freeze a member on a price no later candle can
// form a finite contribution with.

#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/volume_common.h"
#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/calendar_day.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel {
namespace {

using volume::clv;
using volume::typical_price;

// ---------------------------------------------------------------- cumulative lines

class Obv {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Obv, IndicatorError> create() { return Obv{}; }
  std::optional<double> push(const Candle& c) {
    const std::optional<double> prev = prev_close_;
    prev_close_ = c.close;
    if (!prev) return line_;
    // Both candidates are formed and one is selected, so that the direction of a random walk
    // costs no mispredicted branch.
    const double up = line_ + c.volume, down = line_ - c.volume;
    double next = line_;
    next = c.close > *prev ? up : next;
    next = c.close < *prev ? down : next;
    if (!std::isfinite(next)) return std::nullopt;
    line_ = next;
    return line_;
  }
  // Once there is a previous close, a block whose steps are all accepted forms each step's
  // signed volume (the previous close being the close before it) two at a time ahead of the
  // line's chain of additions. Adding -V is subtracting V, and adding +0 keeps the line as it
  // is, since the line is never -0 (it starts at +0, and a sum is -0 only of two -0).
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    if (n == 0 || !prev_close_ || !numeric::all_accepted(ok, n)) {
      numeric::push_block_on_copy(*this, c, ok, n, out);
      return;
    }
    double line = line_;
    const auto step = [&](std::size_t j, double signed_volume) {
      const double next = line + signed_volume;
      if (!std::isfinite(next)) [[unlikely]] {
        out[j] = numeric::kBlockNaN;
        return;
      }
      line = next;
      out[j] = next;
    };
    const double *close = c.close, *volume = c.volume;
    step(0, signed_volume(close[0], *prev_close_, volume[0]));
    numeric::feed_lanes(
        1, n, [&](auto at) { return signed_volume(at(close), at(close, 1), at(volume)); }, step);
    line_ = line;
    prev_close_ = close[n - 1];
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(prev_close_, line_);
  }

 private:
  template <class V>
  static V signed_volume(V close, V prev_close, V volume) {
    return numeric::pick(close > prev_close, volume,
                         numeric::pick(close < prev_close, -volume, numeric::splat<V>(0.0)));
  }
  std::optional<double> prev_close_;
  double line_ = 0.0;
};

class Adl {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Adl, IndicatorError> create() { return Adl{}; }
  std::optional<double> push(const Candle& c) { return line_.push(c); }
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    line_.push_block(c, ok, n, out);
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(line_);
  }

 private:
  volume::AdLine line_;
};

// Williams accumulation/distribution; the first candle only stores its close.
class WadLine {
 public:
  std::optional<double> push(const Candle& c) {
    const std::optional<double> prev = prev_close_;
    prev_close_ = c.close;
    if (!prev) return std::nullopt;
    const double cp = *prev;
    double add = 0.0;
    if (c.close > cp) add = c.close - volume::min_keep(c.low, cp);
    if (c.close < cp) add = c.close - volume::max_keep(c.high, cp);
    const double next = line_ + add;
    if (!std::isfinite(next)) return std::nullopt;
    line_ = next;
    return line_;
  }

  template <class Io>
  void state_io(Io& io) {
    io(prev_close_, line_);
  }

 private:
  std::optional<double> prev_close_;
  double line_ = 0.0;
};

class Wad {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Wad, IndicatorError> create() { return Wad{}; }
  std::optional<double> push(const Candle& c) { return line_.push(c); }
  std::size_t warmup_period() const { return 2; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(line_);
  }

 private:
  WadLine line_;
};

// The Williams A/D line minus its 13-value simple average.
class AdOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::size_t kSmaPeriod = 13;
  static Result<AdOscillator, IndicatorError> create() {
    auto m = numeric::RollingMean::create(kSmaPeriod);
    if (!m) return m.error();
    return AdOscillator(std::move(m).value());
  }
  std::optional<double> push(const Candle& c) {
    const std::optional<double> line = line_.push(c);
    if (!line) return std::nullopt;
    const std::optional<double> sma = sma_.push(*line);
    if (!sma) return std::nullopt;
    return *line - *sma;
  }
  std::size_t warmup_period() const { return kSmaPeriod + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(line_, sma_);
  }

 private:
  explicit AdOscillator(numeric::RollingMean m) : sma_(std::move(m)) {}
  WadLine line_;
  numeric::RollingMean sma_;
};

class VolumePriceTrend {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<VolumePriceTrend, IndicatorError> create() { return VolumePriceTrend{}; }
  std::optional<double> push(const Candle& c) {
    const std::optional<double> prev = prev_close_;
    prev_close_ = c.close;
    if (!prev) return line_;
    const double cp = *prev;
    const double add = cp == 0.0 ? 0.0 : c.volume * (c.close - cp) / cp;
    const double next = line_ + add;
    if (!std::isfinite(next)) return std::nullopt;
    line_ = next;
    return line_;
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(prev_close_, line_);
  }

 private:
  std::optional<double> prev_close_;
  double line_ = 0.0;
};

// Negative (Falling = true) or positive volume index: the index follows the close's relative
// change only on candles whose volume fell (rose) against the previous candle.
template <bool Falling>
class VolumeIndex {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<VolumeIndex, IndicatorError> create() { return VolumeIndex{}; }
  std::optional<double> push(const Candle& c) {
    const bool has_prev = has_prev_;
    const double cp = prev_close_, vp = prev_volume_;
    has_prev_ = true;
    prev_close_ = c.close;
    prev_volume_ = c.volume;
    if (!has_prev) return index_;
    const bool moves = Falling ? c.volume < vp : c.volume > vp;
    if (moves && cp != 0.0) {
      const double next = index_ + index_ * (c.close - cp) / cp;
      if (!std::isfinite(next)) return std::nullopt;
      index_ = next;
    }
    return index_;
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(has_prev_, prev_close_, prev_volume_, index_);
  }

 private:
  bool has_prev_ = false;
  double prev_close_ = 0.0;
  double prev_volume_ = 0.0;
  double index_ = 1000.0;
};
using Nvi = VolumeIndex<true>;
using Pvi = VolumeIndex<false>;

class TradeVolumeIndex {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<TradeVolumeIndex, IndicatorError> create(double min_tick) {
    if (!std::isfinite(min_tick) || min_tick < 0.0)
      return IndicatorError::invalid_parameter(
          "trade volume index min_tick must be finite and non-negative");
    return TradeVolumeIndex(min_tick);
  }
  std::optional<double> push(const Candle& c) {
    const std::optional<double> prev = prev_close_;
    prev_close_ = c.close;
    if (!prev) return std::nullopt;
    const double delta = c.close - *prev;
    double direction = direction_;
    if (delta > min_tick_) direction = 1.0;
    if (delta < -min_tick_) direction = -1.0;
    const double next = line_ + direction * c.volume;
    // A change too large to form still sets no direction: the step counts as not accepted.
    if (!std::isfinite(next) || !std::isfinite(delta)) return std::nullopt;
    direction_ = direction;
    line_ = next;
    return line_;
  }
  std::size_t warmup_period() const { return 2; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io.same(min_tick_);
    io(prev_close_, direction_, line_);
  }

 private:
  explicit TradeVolumeIndex(double min_tick) : min_tick_(min_tick) {}
  double min_tick_;
  std::optional<double> prev_close_;
  double direction_ = 0.0;
  double line_ = 0.0;
};

// ---------------------------------------------------------------- stateless ratios

class BalanceOfPower {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<BalanceOfPower, IndicatorError> create() { return BalanceOfPower{}; }
  std::optional<double> push(const Candle& c) {
    return volume::finite_or_none(value(c.open, c.high, c.low, c.close));
  }
  // Every step at once; a value that is not finite is none (NaN), as in push.
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    const double *o = c.open, *h = c.high, *l = c.low, *cl = c.close;
    numeric::map_block(ok, n, out, [&](auto at) {
      const auto v = value(at(o), at(h), at(l), at(cl));
      using V = std::remove_const_t<decltype(v)>;
      return numeric::pick(numeric::finite(v), v, numeric::splat<V>(numeric::kBlockNaN));
    });
  }
  std::size_t warmup_period() const { return 1; }

  // Each value is a function of its own candle alone.
  template <class Io>
  void state_io(Io& /*io*/) {}

 private:
  template <class V>
  static V value(V open, V high, V low, V close) {
    const V range = high - low;
    const V zero = numeric::splat<V>(0.0);
    return numeric::pick(range == zero, zero, (close - open) / range);
  }
};

class IntradayIntensity {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<IntradayIntensity, IndicatorError> create() { return IntradayIntensity{}; }
  std::optional<double> push(const Candle& c) {
    const double range = c.high - c.low;
    if (!(range > 0.0)) return 0.0;
    return volume::finite_or_none(c.volume * (2.0 * c.close - c.high - c.low) / range);
  }
  std::size_t warmup_period() const { return 1; }

  // Each value is a function of its own candle alone.
  template <class Io>
  void state_io(Io& /*io*/) {}
};

class MarketFacilitationIndex {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<MarketFacilitationIndex, IndicatorError> create() {
    return MarketFacilitationIndex{};
  }
  std::optional<double> push(const Candle& c) {
    if (c.volume == 0.0) return std::nullopt;
    return volume::finite_or_none((c.high - c.low) / c.volume);
  }
  std::size_t warmup_period() const { return 1; }

  // Each value is a function of its own candle alone.
  template <class Io>
  void state_io(Io& /*io*/) {}
};

// ---------------------------------------------------------------- VWAP family

// Volume-weighted typical price since the first candle; nothing while no volume has traded.
class Vwap {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Vwap, IndicatorError> create() { return Vwap{}; }
  std::optional<double> push(const Candle& c) {
    const double pv = typical_price(c) * c.volume;
    const double spv = pv_ + pv, sv = v_ + c.volume;
    if (!std::isfinite(spv) || !std::isfinite(sv)) return std::nullopt;
    pv_ = spv;
    v_ = sv;
    if (v_ == 0.0) return std::nullopt;
    return volume::finite_or_none(pv_ / v_);
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(pv_, v_);
  }

 private:
  double pv_ = -0.0;
  double v_ = -0.0;
};

// Volume-weighted typical price since the start of the candle's local calendar day.
class SessionVwap {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<SessionVwap, IndicatorError> create(std::int32_t utc_offset_minutes) {
    return SessionVwap(utc_offset_minutes);
  }
  std::optional<double> push(const Candle& c) {
    const std::int64_t day = numeric::local_day(c.ts, offset_).number;
    const bool new_day = !has_day_ || day != day_;
    const double tp = typical_price(c);
    const double spv = (new_day ? -0.0 : pv_) + tp * c.volume;
    const double sv = (new_day ? -0.0 : v_) + c.volume;
    if (!std::isfinite(spv) || !std::isfinite(sv) || !std::isfinite(tp)) return std::nullopt;
    has_day_ = true;
    day_ = day;
    pv_ = spv;
    v_ = sv;
    if (v_ > 0.0) return volume::finite_or_none(pv_ / v_);
    return tp;
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io.same(offset_);
    io(has_day_, day_, pv_, v_);
  }

 private:
  explicit SessionVwap(std::int32_t offset) : offset_(offset) {}
  std::int32_t offset_;
  bool has_day_ = false;
  std::int64_t day_ = 0;
  double pv_ = -0.0;
  double v_ = -0.0;
};

// Volume-weighted typical price of the last n candles.
class RollingVwap {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<RollingVwap, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return RollingVwap(n);
  }
  std::optional<double> push(const Candle& c) {
    const double pv = typical_price(c) * c.volume;
    if (!std::isfinite(pv)) return std::nullopt;
    pv_.push(pv);
    v_.push(c.volume);
    if (!v_.full() || v_.sum() == 0.0) return std::nullopt;
    return volume::finite_or_none(pv_.sum() / v_.sum());
  }
  std::size_t warmup_period() const { return v_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(pv_, v_);
  }

 private:
  explicit RollingVwap(std::size_t n)
      : pv_(numeric::WindowSum::each_window(n)), v_(numeric::WindowSum::each_window(n)) {}
  numeric::WindowSum pv_, v_;
};

}  // namespace

void register_volume_lines(FamilyTable& t) {
  t.add<Obv>("Obv", {});
  t.add<Adl>("Adl", {});
  t.add<Wad>("Wad", {});
  t.add<AdOscillator>("AdOscillator", {});
  t.add<VolumePriceTrend>("VolumePriceTrend", {});
  t.add<Nvi>("Nvi", {});
  t.add<Pvi>("Pvi", {});
  t.add<TradeVolumeIndex>("TradeVolumeIndex", {0.0});
  t.add<BalanceOfPower>("BalanceOfPower", {});
  t.add<IntradayIntensity>("IntradayIntensity", {});
  t.add<MarketFacilitationIndex>("MarketFacilitationIndex", {});
  t.add<Vwap>("Vwap", {});
  t.add<Vwap>("AnchoredVwap", {});
  t.add<SessionVwap>("SessionVwap", {0});
  t.add<RollingVwap>("RollingVwap", {20});
}

}  // namespace ostrel
