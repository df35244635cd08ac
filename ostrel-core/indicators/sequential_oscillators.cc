// Sequential counting: range oscillators that re-add their windows on every step, the range
// projection of the next bar and the average of bar midpoints.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel {
namespace {

using numeric::Resum;
using numeric::Ring;
using numeric::RollingMean;
using numeric::SumStart;
using numeric::WindowSum;

// A window whose sum is recomputed from its values (from -0.0, oldest to newest) on every push,
// so nothing of a value that has left the window remains in it.
WindowSum exact_window(std::size_t n) { return WindowSum(n, Resum{1}, SumStart::MinusZero); }

// Share of upward high extensions among all range extensions over n bars: 0 (only lower lows)
// to 1 (only higher highs), 0.5 when the range never moves.
class TdDeMarker {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<TdDeMarker, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return TdDeMarker(n);
  }
  std::optional<double> push(const Candle& c) {
    if (!prev_) {
      prev_ = c;
      return std::nullopt;
    }
    demax_.push(std::max(c.high - prev_->high, 0.0));
    demin_.push(std::max(prev_->low - c.low, 0.0));
    prev_ = c;
    if (!demax_.full()) return std::nullopt;
    const double n = static_cast<double>(demax_.period());
    const double a = demax_.sum() / n, b = demin_.sum() / n;
    if (a + b == 0) return 0.5;
    return a / (a + b);
  }
  std::size_t warmup_period() const { return demax_.period() + 1; }
  template <class Io>
  void state_io(Io& io) {
    io(prev_, demax_, demin_);
  }

 private:
  explicit TdDeMarker(std::size_t n) : demax_(exact_window(n)), demin_(exact_window(n)) {}
  std::optional<Candle> prev_;
  WindowSum demax_, demin_;
};

// Volume-weighted position of the close against the open within the bar's range, as a
// percentage of the average volume.
class TdPressure {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<TdPressure, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return TdPressure(n);
  }
  std::optional<double> push(const Candle& c) {
    const double range = c.high - c.low;
    pressure_.push(range > 0 ? (c.close - c.open) / range * c.volume : 0.0);
    volume_.push(c.volume);
    if (!pressure_.full()) return std::nullopt;
    const double n = static_cast<double>(pressure_.period());
    const double p = pressure_.sum(), q = volume_.sum() / n;
    if (q == 0) return 0.0;
    return p / n * 100.0 / q;
  }
  std::size_t warmup_period() const { return pressure_.period(); }
  template <class Io>
  void state_io(Io& io) {
    io(pressure_, volume_);
  }

 private:
  explicit TdPressure(std::size_t n) : pressure_(exact_window(n)), volume_(exact_window(n)) {}
  WindowSum pressure_, volume_;
};

// Range expansion index: the summed moves of high and low against two bars earlier, counted only
// while the bar overlaps the bars five or six back, as a percentage of the summed absolute moves.
class TdRei {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<TdRei, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return TdRei(n);
  }
  std::optional<double> push(const Candle& c) {
    if (!before_.full()) {
      before_.push(c);
      return std::nullopt;
    }
    // Entry 6 - j of the ring of six is the candle j bars ago.
    const Candle& c2 = before_[4];
    const Candle& c5 = before_[1];
    const Candle& c6 = before_[0];
    const bool overlaps =
        (c.high >= c5.low || c.high >= c6.low) && (c.low <= c5.high || c.low <= c6.high);
    values_.push(overlaps ? (c.high - c2.high) + (c.low - c2.low) : 0.0);
    absolutes_.push(std::fabs(c.high - c2.high) + std::fabs(c.low - c2.low));
    before_.push(c);
    if (!values_.full()) return std::nullopt;
    const double total = absolutes_.sum();
    if (total == 0) return 0.0;
    return values_.sum() * 100.0 / total;
  }
  std::size_t warmup_period() const { return values_.period() + kBefore; }
  template <class Io>
  void state_io(Io& io) {
    io(before_, values_, absolutes_);
  }

 private:
  static constexpr std::size_t kBefore = 6;
  explicit TdRei(std::size_t n)
      : before_(kBefore), values_(exact_window(n)), absolutes_(exact_window(n)) {}
  Ring<Candle> before_;  // the six candles before the current one
  WindowSum values_, absolutes_;
};

// Projected high and low of the next bar from this bar's shape.
class TdRangeProjection {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"high", "low"};
  [[nodiscard]] static TdRangeProjection create() { return {}; }
  std::optional<double> push(const Candle& c) {
    double x;
    if (c.open > c.close) {
      x = c.close + (c.high + 2.0 * c.low);
    } else if (c.open < c.close) {
      x = c.close + (2.0 * c.high + c.low);
    } else {
      x = 2.0 * c.close + (c.high + c.low);
    }
    const double m = x * 0.5;
    extras_ = {m - c.low, m - c.high};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return 1; }
  template <class Io>
  void state_io(Io& io) {
    io(extras_);
  }

 private:
  std::array<double, 2> extras_{};
};

// Short and long simple averages of the bar midpoint.
class TdMovingAverage {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"st1", "st2"};
  [[nodiscard]] static Result<TdMovingAverage, IndicatorError> create(std::size_t st1,
                                                                      std::size_t st2) {
    if (auto s = check_nonzero({st1, st2}); !s) return s.error();
    if (st1 >= st2)
      return IndicatorError::invalid_period(
          "TD moving average ST1 period must be strictly less than ST2");
    if (auto s = check_max({st1, st2}); !s) return s.error();
    return TdMovingAverage(std::move(RollingMean::create(st1)).value(),
                           std::move(RollingMean::create(st2)).value());
  }
  std::optional<double> push(const Candle& c) {
    const double mid = numeric::midpoint(c.high, c.low);
    const auto a = short_.push(mid);
    const auto b = long_.push(mid);
    if (!a || !b) return std::nullopt;
    extras_ = {*a, *b};
    return *a;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return long_.period(); }
  template <class Io>
  void state_io(Io& io) {
    io(short_, long_, extras_);
  }

 private:
  TdMovingAverage(RollingMean a, RollingMean b) : short_(std::move(a)), long_(std::move(b)) {}
  RollingMean short_, long_;
  std::array<double, 2> extras_{};
};

}  // namespace

void register_sequential_oscillators(FamilyTable& t) {
  t.add<TdDeMarker>("TdDeMarker", {14});
  t.add<TdPressure>("TdPressure", {14});
  t.add<TdRei>("TdRei", {8});
  t.add<TdRangeProjection>("TdRangeProjection", {});
  t.add<TdMovingAverage>("TdMovingAverage", {5, 13});
}

}  // namespace ostrel
