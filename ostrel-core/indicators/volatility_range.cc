// Range-based volatility: true range and its averages, the daily range, and the EMA-of-range
// members (Chaikin volatility, mass index).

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
#include "ostrel-core/numeric/block_loop.h"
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

// ---------------------------------------------------------------- true range family

class TrueRange {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<TrueRange, IndicatorError> create() { return TrueRange{}; }
  std::optional<double> push(const Candle& c) {
    const double tr = numeric::true_range(c, prev_);
    if (!std::isfinite(tr)) return std::nullopt;
    prev_ = c.close;
    return tr;
  }
  // A block whose steps are all accepted takes every true range at once (the previous close of
  // each is the close before it); should one not be finite, the block goes step by step.
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    if (n == 0) return;
    if (numeric::all_accepted(ok, n)) {
      numeric::true_ranges(c, prev_, n, out);
      if (numeric::all_finite(out, n)) {
        prev_ = c.close[n - 1];
        return;
      }
    }
    numeric::push_block_on_copy(*this, c, ok, n, out);
  }
  std::size_t warmup_period() const { return 1; }

  template <class Io>
  void state_io(Io& io) {
    io(prev_);
  }

 private:
  std::optional<double> prev_;
};

class Atr {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Atr, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Atr(n);
  }
  std::optional<double> push(const Candle& c) {
    if (!atr_.push(c) || !atr_.ready()) return std::nullopt;
    return atr_.value();
  }
  // Inlined into the adapter's block loop, which is built with fused multiply-add.
  [[gnu::always_inline]] void push_block(const CandleColumns& c, const std::uint8_t* ok,
                                         std::size_t n, double* out) {
    atr_.push_block(c, ok, n, out, [](std::size_t, double atr) { return atr; });
  }
  std::size_t warmup_period() const { return atr_.period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(atr_);
  }

 private:
  explicit Atr(std::size_t n) : atr_(n) {}
  AtrCore atr_;
};

class Natr {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Natr, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Natr(n);
  }
  std::optional<double> push(const Candle& c) {
    if (!atr_.push(c) || !atr_.ready()) return std::nullopt;
    return from_source(atr_.value(), c);
  }
  // The average true range as a percentage of the close: a build asking for Atr as well derives
  // it from Atr's values.
  static constexpr std::string_view kDerivedFrom = "Atr";
  static double from_source(double atr, const Candle& c) { return percent(atr, c.close); }
  // Inlined into the adapter's block loop, which is built with fused multiply-add.
  [[gnu::always_inline]] void push_block(const CandleColumns& c, const std::uint8_t* ok,
                                         std::size_t n, double* out) {
    const double* close = c.close;
    atr_.push_block(c, ok, n, out,
                    [close](std::size_t j, double atr) { return percent(atr, close[j]); });
  }
  std::size_t warmup_period() const { return atr_.period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(atr_);
  }

 private:
  explicit Natr(std::size_t n) : atr_(n) {}
  static double percent(double atr, double close) {
    return close == 0.0 ? 0.0 : 100.0 * atr / close;
  }
  AtrCore atr_;
};

class HighLowRange {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<HighLowRange, IndicatorError> create() { return HighLowRange{}; }
  std::optional<double> push(const Candle& c) {
    const double r = c.high - c.low;
    if (!std::isfinite(r)) return std::nullopt;
    if (c.close == 0.0) return 0.0;
    return r / c.close;
  }
  std::size_t warmup_period() const { return 1; }

  // Each value is a function of its own candle alone.
  template <class Io>
  void state_io(Io& /*io*/) {}
};

// True range over its own smoothed value from before this candle.
class VolatilityRatio {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<VolatilityRatio, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return VolatilityRatio(n);
  }
  std::optional<double> push(const Candle& c) {
    if (!prev_) {
      prev_ = c.close;
      return std::nullopt;
    }
    const double tr = numeric::true_range(c, prev_);
    if (!std::isfinite(tr)) return std::nullopt;
    const bool was_ready = smooth_.ready();
    const double divisor = smooth_.value();
    smooth_.push(tr);
    prev_ = c.close;
    if (!was_ready) return std::nullopt;  // includes the step that seeds the average
    return divisor > 0.0 ? tr / divisor : 0.0;
  }
  std::size_t warmup_period() const { return smooth_.period() + 2; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(prev_, smooth_);
  }

 private:
  explicit VolatilityRatio(std::size_t n) : smooth_(n) {}
  std::optional<double> prev_;
  EmaCore smooth_;
};

// ---------------------------------------------------------------- calendar range

class AverageDailyRange {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<AverageDailyRange, IndicatorError> create(std::size_t days, std::int32_t offset) {
    if (auto s = check_period(days); !s) return s.error();
    return AverageDailyRange(days, offset);
  }
  std::optional<double> push(const Candle& c) {
    const std::int64_t day = numeric::local_day(c.ts, offset_).number;
    if (!day_) {
      start_day(day, c);
    } else if (day != *day_) {  // any change of date, backwards too, starts a new day
      const double range = high_ - low_;
      // A range that overflows cannot enter the running sum without poisoning it; that day is
      // dropped and this step answers nothing.
      const bool usable = std::isfinite(range);
      if (usable) ranges_.push(range);
      start_day(day, c);
      if (!usable) return std::nullopt;
    } else {
      high_ = std::max(high_, c.high);
      low_ = std::min(low_, c.low);
    }
    if (ranges_.size() == 0) return std::nullopt;
    return ranges_.sum() / static_cast<double>(ranges_.size());
  }
  // The catalogue's declared warm-up; the first value really arrives on the first candle of
  // the second calendar day, which depends on the timestamps.
  std::size_t warmup_period() const { return ranges_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io.same(offset_);
    io(day_, high_, low_, ranges_);
  }

 private:
  AverageDailyRange(std::size_t days, std::int32_t offset)
      : offset_(offset), ranges_(days, Resum{days}, SumStart::MinusZero) {}
  void start_day(std::int64_t day, const Candle& c) {
    day_ = day;
    high_ = c.high;
    low_ = c.low;
  }
  std::int32_t offset_;
  std::optional<std::int64_t> day_;
  double high_ = 0, low_ = 0;
  WindowSum ranges_;
};

// ---------------------------------------------------------------- EMA of the range

class ChaikinVolatility {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<ChaikinVolatility, IndicatorError> create(std::size_t ema, std::size_t roc) {
    if (auto s = check_nonzero({ema, roc}); !s) return s.error();
    if (auto s = check_max({ema, roc}); !s) return s.error();
    return ChaikinVolatility(ema, roc);
  }
  std::optional<double> push(const Candle& c) {
    const double range = c.high - c.low;
    if (!std::isfinite(range)) return std::nullopt;
    const auto e = ema_.push(range);
    if (!e || !std::isfinite(*e)) return std::nullopt;
    emas_.push(*e);
    if (!emas_.full()) return std::nullopt;
    const double oldest = emas_.oldest();
    if (oldest == 0.0) return 0.0;
    return (emas_.newest() - oldest) / oldest * 100.0;
  }
  std::size_t warmup_period() const { return ema_.period() + emas_.capacity() - 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(ema_, emas_);
  }

 private:
  ChaikinVolatility(std::size_t ema, std::size_t roc) : ema_(ema), emas_(roc + 1) {}
  EmaCore ema_;
  Ring<double> emas_;
};

class MassIndex {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<MassIndex, IndicatorError> create(std::size_t ema, std::size_t sum) {
    if (auto s = check_nonzero({ema, sum}); !s) return s.error();
    if (auto s = check_max({ema, sum}); !s) return s.error();
    return MassIndex(ema, sum);
  }
  std::optional<double> push(const Candle& c) {
    const double range = c.high - c.low;
    if (!std::isfinite(range)) return std::nullopt;
    const auto e1 = single_.push(range);
    if (!e1 || !std::isfinite(*e1)) return std::nullopt;
    const auto e2 = double_.push(*e1);
    if (!e2 || !std::isfinite(*e2)) return std::nullopt;
    ratios_.push(*e2 == 0.0 ? 1.0 : *e1 / *e2);
    if (!ratios_.full()) return std::nullopt;
    return ratios_.sum();
  }
  std::size_t warmup_period() const { return ratios_.period() + 2 * single_.period() - 2; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(single_, double_, ratios_);
  }

 private:
  MassIndex(std::size_t ema, std::size_t sum)
      : single_(ema), double_(ema), ratios_(sum, Resum{sum}, SumStart::MinusZero) {}
  EmaCore single_, double_;
  WindowSum ratios_;
};

}  // namespace

void register_volatility_range(FamilyTable& t) {
  t.add<TrueRange>("TrueRange", {});
  t.add<Atr>("Atr", {14});
  t.add<Natr>("Natr", {14});
  t.add<HighLowRange>("HighLowRange", {});
  t.add<VolatilityRatio>("VolatilityRatio", {14});
  t.add<AverageDailyRange>("AverageDailyRange", {5, 0});
  t.add<ChaikinVolatility>("ChaikinVolatility", {10, 10});
  t.add<MassIndex>("MassIndex", {9, 25});
}

}  // namespace ostrel
