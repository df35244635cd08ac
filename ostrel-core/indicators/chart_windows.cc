// Level tools over windows of recent candles: the pitchfork on the last three fractal pivots,
// the Murrey lines of the window range, the pivot-reversal breakout and the new-price-line run.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/fractal.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/param_checks.h"

namespace ostrel {
namespace {

using numeric::Ring;

// Median line from the oldest of the last three alternating fractal pivots through the midpoint
// of the other two, with parallels through those two.
class AndrewsPitchfork {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"median", "upper", "lower"};
  [[nodiscard]] static Result<AndrewsPitchfork, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return AndrewsPitchfork(n);
  }
  std::optional<double> push(const Candle& c) {
    ++counter_;
    if (const auto f = window_.push(c.high, c.low); f && f->is_high != f->is_low) {
      const double index = static_cast<double>(counter_ - half_ - 1);
      if (f->is_high)
        add({index, f->high, true});
      else
        add({index, f->low, false});
    }
    if (count_ < 3) return std::nullopt;
    const Pivot &p0 = pivots_[0], &p1 = pivots_[1], &p2 = pivots_[2];
    const double mi = numeric::midpoint(p1.index, p2.index);
    const double mp = numeric::midpoint(p1.price, p2.price);
    const double s = (mp - p0.price) / (mi - p0.index);
    const double cur = static_cast<double>(counter_ - 1);
    const double median = p0.price + (cur - p0.index) * s;
    const double o1 = p1.price - (p0.price + (p1.index - p0.index) * s);
    const double o2 = p2.price - (p0.price + (p2.index - p0.index) * s);
    out_ = {median, median + std::max(o1, o2), median + std::min(o1, o2)};
    return median;
  }
  std::span<const double> extras() const { return out_; }
  std::size_t warmup_period() const { return window_.length(); }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(window_);
    io.same(half_);
    io(counter_, pivots_);
    // Pivots held: add() writes at this slot.
    io.at_most(count_, pivots_.size());
    io(out_);
  }

 private:
  struct Pivot {
    double index;
    double price;
    bool high;
    template <class Io>
    void state_io(Io& io) {
      io(index, price, high);
    }
  };
  explicit AndrewsPitchfork(std::size_t n) : window_(n), half_(n) {}

  // A pivot of the same kind as the last one replaces it only when more extreme; otherwise it is
  // appended and the oldest of four leaves.
  void add(const Pivot& p) {
    if (count_ > 0 && pivots_[count_ - 1].high == p.high) {
      Pivot& last = pivots_[count_ - 1];
      if (p.high ? p.price > last.price : p.price < last.price) last = p;
      return;
    }
    if (count_ == 3) {
      pivots_[0] = pivots_[1];
      pivots_[1] = pivots_[2];
      --count_;
    }
    pivots_[count_++] = p;
  }

  numeric::FractalWindow window_;
  std::uint64_t half_;
  std::uint64_t counter_ = 0;
  std::array<Pivot, 3> pivots_{};
  std::size_t count_ = 0;
  std::array<double, 3> out_{};
};

// Eighths of the range of the last N candles, from the top line down.
class MurreyMathLines {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 9> kExtraNames{
      "mm8_8", "mm7_8", "mm6_8", "mm5_8", "mm4_8", "mm3_8", "mm2_8", "mm1_8", "mm0_8"};
  [[nodiscard]] static Result<MurreyMathLines, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return MurreyMathLines(n);
  }
  std::optional<double> push(const Candle& c) {
    highs_.push(c.high);
    lows_.push(c.low);
    if (!highs_.full()) return std::nullopt;
    double hh = highs_[0], ll = lows_[0];
    for (std::size_t i = 1; i < highs_.size(); ++i) {
      hh = std::max(hh, highs_[i]);
      ll = std::min(ll, lows_[i]);
    }
    const double step = (hh - ll) * 0.125;
    for (std::size_t k = 0; k < 8; ++k) out_[k] = ll + static_cast<double>(8 - k) * step;
    out_[8] = 0 * step + ll;
    return out_[0];
  }
  std::span<const double> extras() const { return out_; }
  std::size_t warmup_period() const { return highs_.capacity(); }
  template <class Io>
  void state_io(Io& io) {
    io(highs_, lows_, out_);
  }

 private:
  explicit MurreyMathLines(std::size_t n) : highs_(n), lows_(n) {}
  Ring<double> highs_, lows_;
  std::array<double, 9> out_{};
};

// +1 when the close crosses above the latest pivot high, -1 when it crosses below the latest
// pivot low (the low wins when both happen). Pivots are candles with L candles before and R after
// that strictly exceed every other candle of that window.
class PivotReversal {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<PivotReversal, IndicatorError> create(std::size_t left,
                                                                    std::size_t right) {
    if (auto s = check_nonzero({left, right}); !s) return s.error();
    // Bounded like every other window so the ring length cannot overflow or exhaust memory.
    if (auto s = check_max({left, right}); !s) return s.error();
    return PivotReversal(left, right);
  }
  std::optional<double> push(const Candle& c) {
    highs_.push(c.high);
    lows_.push(c.low);
    if (!highs_.full()) {
      prev_close_ = c.close;
      return std::nullopt;
    }
    const double h = highs_[left_], l = lows_[left_];
    bool is_high = true, is_low = true;
    for (std::size_t i = 0; i < highs_.size() && (is_high || is_low); ++i) {
      if (i == left_) continue;
      if (!(h > highs_[i])) is_high = false;
      if (!(l < lows_[i])) is_low = false;
    }
    if (is_high) pivot_high_ = h;
    if (is_low) pivot_low_ = l;
    double signal = 0;
    if (pivot_high_ && c.close > *pivot_high_ && prev_close_ <= *pivot_high_) signal = 1;
    if (pivot_low_ && c.close < *pivot_low_ && prev_close_ >= *pivot_low_) signal = -1;
    prev_close_ = c.close;
    return signal;
  }
  std::size_t warmup_period() const { return highs_.capacity(); }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(highs_, lows_);
    io.same(left_);
    io(pivot_high_, pivot_low_, prev_close_);
  }

 private:
  PivotReversal(std::size_t left, std::size_t right)
      : highs_(left + right + 1), lows_(left + right + 1), left_(left) {}
  Ring<double> highs_, lows_;
  std::size_t left_;
  std::optional<double> pivot_high_, pivot_low_;
  double prev_close_ = 0;
};

// Runs of rising or falling closes; a run of n rising closes reads as exhausted (-1), a run of
// n falling closes as +1.
class NewPriceLines {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<NewPriceLines, IndicatorError> create(std::size_t n) {
    if (auto s = check_at_least(n, 2, "new price lines count must be >= 2"); !s) return s.error();
    if (auto s = check_max({n}); !s) return s.error();
    return NewPriceLines(n);
  }
  std::optional<double> push(const Candle& c) {
    if (!prev_) {
      prev_ = c.close;
      return std::nullopt;
    }
    // Counts saturate at n: only reaching n matters, and a long run must not wrap.
    if (c.close > *prev_) {
      up_ = std::min(up_ + 1, n_);
      down_ = 0;
    } else if (c.close < *prev_) {
      down_ = std::min(down_ + 1, n_);
      up_ = 0;
    } else {
      up_ = down_ = 0;
    }
    prev_ = c.close;
    return up_ >= n_ ? -1.0 : down_ >= n_ ? 1.0 : 0.0;
  }
  static constexpr std::size_t warmup_period() { return 2; }
  template <class Io>
  void state_io(Io& io) {
    io.same(n_);
    io.at_most(up_, n_);
    io.at_most(down_, n_);
    io(prev_);
  }

 private:
  explicit NewPriceLines(std::size_t n) : n_(n) {}
  std::size_t n_;
  std::size_t up_ = 0, down_ = 0;
  std::optional<double> prev_;
};

}  // namespace

void register_chart_windows(FamilyTable& t) {
  t.add<AndrewsPitchfork>("AndrewsPitchfork", {2});
  t.add<MurreyMathLines>("MurreyMathLines", {8});
  t.add<PivotReversal>("PivotReversal", {2, 2});
  t.add<NewPriceLines>("NewPriceLines", {3});
}

}  // namespace ostrel
