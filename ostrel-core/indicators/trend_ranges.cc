// Trend measures over windows of candles or closes: Aroon, Vortex, choppiness, the vertical
// horizontal filter, signed regression strength, the random walk index and the zig-zag swings.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/lanes.h"
#include "ostrel-core/numeric/newest_extreme.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/true_range.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel {
namespace {

using numeric::Ring;

// ---------------------------------------------------------------------------------- Aroon

struct HighLow {
  double high = 0, low = 0;

  template <class Io>
  void state_io(Io& io) {
    io(high, low);
  }
};

// Positions (0 = oldest .. n = newest) of the last occurrence of the highest high and of the
// lowest low in a window of n + 1 candles, as percentages of n.
class AroonCore {
 public:
  explicit AroonCore(std::size_t n) : win_(n + 1), n_(n), nd_(static_cast<double>(n)) {}
  // {up, down} once the window is full.
  std::optional<std::array<double, 2>> push(const Candle& c) {
    const std::uint64_t base = win_.push(c.high, c.low);
    if (!win_.full()) return std::nullopt;
    return percents(win_.high().pos() - base, win_.low().pos() - base, nd_);
  }

  // push over a block: out[j] = emit(j, {up, down}) for a step with a value, NaN for any other.
  // Once the window is full, its position, both extremes and the count stay in locals.
  template <class Emit>
  [[gnu::always_inline]] void push_block(const CandleColumns& c, const std::uint8_t* ok,
                                         std::size_t n, double* out, Emit&& emit) {
    std::size_t j = 0;
    for (; j < n && !win_.full(); ++j) {
      const auto v = ok[j] ? push(c[j]) : std::nullopt;
      out[j] = v ? emit(j, *v) : numeric::kBlockNaN;
    }
    if (j == n) return;
    auto win = win_.running();
    const double nd = nd_;
    const double *high = c.high, *low = c.low;
    for (; j < n; ++j) {
      if (!ok[j]) {
        out[j] = numeric::kBlockNaN;
        continue;
      }
      const std::uint64_t base = win.push(high[j], low[j]);
      out[j] = emit(j, percents(win.high.pos() - base, win.low.pos() - base, nd));
    }
    win_.resume(win);
  }

  std::size_t period() const { return n_; }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
    io.same(n_);
    io.same(nd_);
  }

 private:
  // {up, down} of the extremes' offsets from the window's oldest position; the two divisions
  // are issued as one.
  static std::array<double, 2> percents(std::uint64_t up, std::uint64_t down, double nd) {
    const auto q = numeric::divide_both(100.0 * static_cast<double>(up),
                                        100.0 * static_cast<double>(down), nd);
    return {q.first, q.second};
  }
  numeric::NewestHighLow win_;
  std::size_t n_;
  double nd_;
};

class Aroon : public numeric::FirstOfCore<AroonCore, 2> {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"up", "down"};
  [[nodiscard]] static Result<Aroon, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Aroon(n);
  }
  std::size_t warmup_period() const { return core_.period() + 1; }

 private:
  explicit Aroon(std::size_t n) : FirstOfCore(AroonCore(n)) {}
};

class AroonOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<AroonOscillator, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return AroonOscillator(n);
  }
  std::optional<double> push(const Candle& c) {
    const auto v = core_.push(c);
    if (!v) return std::nullopt;
    return (*v)[0] - (*v)[1];
  }
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    core_.push_block(c, ok, n, out,
                     [](std::size_t, const std::array<double, 2>& v) { return v[0] - v[1]; });
  }
  std::size_t warmup_period() const { return core_.period() + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  explicit AroonOscillator(std::size_t n) : core_(n) {}
  AroonCore core_;
};

// --------------------------------------------------------------------------------- Vortex

// Window sums of the vortex movements and of the true range, from the second candle on.
class Vortex {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"plus", "minus"};
  [[nodiscard]] static Result<Vortex, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Vortex(n);
  }
  std::optional<double> push(const Candle& c) {
    if (!prev_) {
      prev_ = c;
      return std::nullopt;
    }
    plus_.push(std::fabs(c.high - prev_->low));
    minus_.push(std::fabs(c.low - prev_->high));
    tr_.push(numeric::true_range(c, prev_->close));
    prev_ = c;
    if (!tr_.full()) return std::nullopt;
    const double s = tr_.sum();
    extras_ = s == 0.0 ? std::array<double, 2>{0.0, 0.0}
                       : std::array<double, 2>{plus_.sum() / s, minus_.sum() / s};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return tr_.period() + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(plus_, minus_, tr_, prev_, extras_);
  }

 private:
  explicit Vortex(std::size_t n)
      : plus_(numeric::WindowSum::each_window(n)),
        minus_(numeric::WindowSum::each_window(n)),
        tr_(numeric::WindowSum::each_window(n)) {}
  // Plain running sums, re-summed exactly every n pushes so that a spike leaves no residue.
  numeric::WindowSum plus_, minus_, tr_;
  std::optional<Candle> prev_;
  std::array<double, 2> extras_{};
};

// ---------------------------------------------------------------------- choppiness, VHF

class ChoppinessIndex {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<ChoppinessIndex, IndicatorError> create(std::size_t n) {
    if (n == 0) return IndicatorError::zero_period();
    if (n == 1) return IndicatorError::invalid_period("choppiness index needs period >= 2");
    if (n > MAX_PERIOD) return IndicatorError::period_too_large();
    return ChoppinessIndex(n);
  }
  std::optional<double> push(const Candle& c) {
    tr_.push(numeric::true_range(c, prev_close_));
    prev_close_ = c.close;
    hl_.push({c.high, c.low});
    if (!hl_.full()) return std::nullopt;
    double hh = hl_.oldest().high, ll = hl_.oldest().low;
    hl_.for_each([&](const HighLow& v) {
      hh = std::fmax(hh, v.high);
      ll = std::fmin(ll, v.low);
    });
    const double range = hh - ll;
    if (range == 0.0) return 100.0;
    return 100.0 * std::log10(tr_.sum() / range) / log_n_;
  }
  std::size_t warmup_period() const { return hl_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(tr_, hl_, prev_close_);
    io.same(log_n_);
  }

 private:
  explicit ChoppinessIndex(std::size_t n)
      : tr_(numeric::WindowSum::each_window(n)),
        hl_(n),
        log_n_(std::log10(static_cast<double>(n))) {}
  numeric::WindowSum tr_;
  Ring<HighLow> hl_;
  std::optional<double> prev_close_;
  double log_n_;
};

class VerticalHorizontalFilter {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<VerticalHorizontalFilter, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return VerticalHorizontalFilter(n);
  }
  std::optional<double> push(double close) {
    if (prev_) changes_.push(std::fabs(close - *prev_));
    prev_ = close;
    closes_.push(close);
    if (!closes_.full() || !changes_.full()) return std::nullopt;
    double hi = closes_.oldest(), lo = closes_.oldest();
    closes_.for_each([&](double v) {
      hi = std::fmax(hi, v);
      lo = std::fmin(lo, v);
    });
    const double s = changes_.sum();
    return s == 0.0 ? 0.0 : (hi - lo) / s;
  }
  std::size_t warmup_period() const { return closes_.capacity() + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(closes_, changes_, prev_);
  }

 private:
  explicit VerticalHorizontalFilter(std::size_t n)
      : closes_(n), changes_(numeric::WindowSum::each_window(n)) {}
  Ring<double> closes_;
  numeric::WindowSum changes_;
  std::optional<double> prev_;
};

// ------------------------------------------------------------------ regression strength

// x sums of a window of n points, Sx = n(n - 1)/2 and Sxx = (n - 1)n(2n - 1)/6, exact in 128 bits
// and rounded once (the integer products overflow 64 bits for windows near the limit).
struct PositionSums {
  double sx = 0, sxx = 0;
};
inline PositionSums position_sums(std::size_t n) {
  __extension__ using u128 = unsigned __int128;
  const u128 nn = n;
  return {static_cast<double>(nn * (nn - 1) / 2),
          static_cast<double>((nn - 1) * nn * (2 * nn - 1) / 6)};
}

// Signed R^2 of the window's closes against time: v^2 / (t u) with the sign of the slope term v.
class TrendStrengthIndex {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<TrendStrengthIndex, IndicatorError> create(std::size_t n) {
    if (n == 0) return IndicatorError::zero_period();
    if (n == 1) return IndicatorError::invalid_period("period must be >= 2 for a regression");
    if (n > MAX_PERIOD) return IndicatorError::period_too_large();
    return TrendStrengthIndex(n);
  }
  std::optional<double> push(double close) {
    win_.push(close);
    if (!win_.full()) return std::nullopt;
    double s = -0.0;
    win_.for_each([&](double y) { s += y; });
    const double mean = s / n_;
    double sy = -0.0, syy = -0.0, sxy = -0.0, x = 0.0;
    win_.for_each([&](double y) {
      const double d = y - mean;
      sy += d;
      syy += d * d;
      sxy += x * d;
      x += 1.0;
    });
    // t = n Syy - Sy^2 with the product n Syy fused into the subtraction.
    const double t = std::fma(n_, syy, -(sy * sy));
    if (t <= 0.0) return 0.0;  // no spread; an overflowed window gives NaN (missing) below
    const double u = n_ * xs_.sxx - xs_.sx * xs_.sx;
    const double v = n_ * sxy - xs_.sx * sy;
    const double r2 = v * v / (t * u);
    return v >= 0.0 ? r2 : -r2;
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
    io.same(n_);
    io.same(xs_.sx);
    io.same(xs_.sxx);
  }

 private:
  explicit TrendStrengthIndex(std::size_t n)
      : win_(n), n_(static_cast<double>(n)), xs_(position_sums(n)) {}
  Ring<double> win_;
  double n_;
  PositionSums xs_;
};

// ----------------------------------------------------------------------- random walk index

// For every span x = 2..n the range from the candle x - 1 back to now, in units of sqrt(x) times
// the mean true range over the span. The true-range sum of each span extends the previous
// span's by one older value, so a step costs O(n), not O(n^2); it is therefore accumulated from
// the newest true range back.
class Rwi {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"high", "low"};
  [[nodiscard]] static Result<Rwi, IndicatorError> create(std::size_t n) {
    if (n == 0) return IndicatorError::zero_period();
    if (n == 1) return IndicatorError::invalid_period("RWI requires period >= 2");
    if (n > MAX_PERIOD) return IndicatorError::period_too_large();
    return Rwi(n);
  }
  std::optional<double> push(const Candle& c) {
    if (!candles_.empty()) trs_.push(numeric::true_range(c, candles_.newest().close));
    candles_.push(c);
    if (!candles_.full()) return std::nullopt;
    const std::size_t n = candles_.capacity();
    double hi = 0.0, lo = 0.0, sum = -0.0;
    for (std::size_t x = 2; x <= n; ++x) {
      sum += trs_[trs_.size() - (x - 1)];
      const double atr = sum / static_cast<double>(x - 1);
      const double d = std::sqrt(static_cast<double>(x)) * atr;
      if (d == 0.0) continue;
      const Candle& back = candles_[n - x];
      hi = std::fmax(hi, (c.high - back.low) / d);
      lo = std::fmax(lo, (back.high - c.low) / d);
    }
    extras_ = {hi, lo};
    return hi;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return candles_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(candles_, trs_);
    // A full window reads n - 1 true ranges back from the newest: one fewer than the candles
    // held, as the pushes leave them.
    if constexpr (Io::kReading) {
      if (trs_.size() != (candles_.empty() ? 0 : candles_.size() - 1)) io.fail();
    }
    io(extras_);
  }

 private:
  explicit Rwi(std::size_t n) : candles_(n), trs_(n - 1) {}
  Ring<Candle> candles_;
  Ring<double> trs_;  // true ranges of all but the window's first candle
  std::array<double, 2> extras_{};
};

// --------------------------------------------------------------------------------- zig-zag

// A leg extends while price makes new extremes; a reversal by the threshold fraction from the
// extreme confirms it as a swing, which is the only kind of step that answers.
class ZigZag {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"swing", "direction"};
  [[nodiscard]] static Result<ZigZag, IndicatorError> create(double f) {
    if (!std::isfinite(f) || !(f > 0.0) || !(f < 1.0))
      return IndicatorError::invalid_period("ZigZag threshold must be a finite fraction in (0, 1)");
    return ZigZag(f);
  }
  std::optional<double> push(const Candle& c) {
    if (!started_) {
      started_ = true;
      up_ = true;
      extreme_ = c.high;
      return std::nullopt;
    }
    if (up_) {
      if (c.high > extreme_) {
        extreme_ = c.high;
        return std::nullopt;
      }
      if (c.low <= (1.0 - f_) * extreme_) return confirm(1.0, c.low);
      return std::nullopt;
    }
    if (c.low < extreme_) {
      extreme_ = c.low;
      return std::nullopt;
    }
    if (c.high >= (1.0 + f_) * extreme_) return confirm(-1.0, c.high);
    return std::nullopt;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return 2; }

  template <class Io>
  void state_io(Io& io) {
    io.same(f_);
    io(started_, up_, extreme_, extras_);
  }

 private:
  explicit ZigZag(double f) : f_(f) {}
  double confirm(double direction, double new_extreme) {
    extras_ = {extreme_, direction};
    up_ = !up_;
    extreme_ = new_extreme;
    return extras_[0];
  }
  double f_;
  bool started_ = false;
  bool up_ = true;
  double extreme_ = 0.0;
  std::array<double, 2> extras_{};
};

}  // namespace

void register_trend_ranges(FamilyTable& t) {
  t.add<Aroon>("Aroon", {25});
  t.add<AroonOscillator>("AroonOscillator", {25});
  t.add<Vortex>("Vortex", {14});
  t.add<ChoppinessIndex>("ChoppinessIndex", {14});
  t.add<VerticalHorizontalFilter>("VerticalHorizontalFilter", {28});
  t.add<TrendStrengthIndex>("TrendStrengthIndex", {20});
  t.add<Rwi>("Rwi", {14});
  t.add<ZigZag>("ZigZag", {0.05});
}

}  // namespace ostrel
