// Sequential counting: levels drawn from completed setups and the swing wave counter.
//
// The level members answer nothing until the first level exists; afterwards the level of the side
// not yet seen is NaN, and a level stays until the next completed run of its side replaces it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/sequential_common.h"
#include "ostrel-core/numeric/fractal.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/true_range.h"

namespace ostrel {
namespace {

using numeric::Ring;
using sequential::check_counts;
using sequential::SetupCounter;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two optional levels reported as (first, second) with NaN for a missing one.
struct TwoLevels {
  std::optional<double> first, second;
  std::array<double, 2> out{};
  template <class Io>
  void state_io(Io& io) {
    // `out` is written by every answer() that gives a value before extras() can read it.
    io(first, second);
  }

  std::optional<double> answer() {
    if (!first && !second) return std::nullopt;
    out = {first.value_or(kNaN), second.value_or(kNaN)};
    return out[0];
  }
};

// Resistance: the highest high of a buy run that reached the setup length, measured from the
// run's first bar and raised by each further bar of the run. Support: the lowest low of a sell
// run, symmetrically.
class TdLines {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"resistance", "support"};
  [[nodiscard]] static Result<TdLines, IndicatorError> create(std::size_t k, std::size_t n) {
    if (auto s = check_counts({k, n}); !s) return s.error();
    return TdLines(k, n);
  }
  std::optional<double> push(const Candle& c) {
    if (!closes_.full()) {
      closes_.push(c.close);
      return std::nullopt;
    }
    const double reference = closes_.oldest();  // k bars ago
    closes_.push(c.close);
    const bool buy_run = setup_.buy() > 0, sell_run = setup_.sell() > 0;
    setup_.step(c.close, reference);
    if (c.close < reference) {
      highest_ = buy_run ? std::max(highest_, c.high) : c.high;
      lowest_ = kInf;
      if (setup_.buy_complete()) levels_.first = highest_;
    } else if (c.close > reference) {
      lowest_ = sell_run ? std::min(lowest_, c.low) : c.low;
      highest_ = -kInf;
      if (setup_.sell_complete()) levels_.second = lowest_;
    } else {
      highest_ = -kInf;
      lowest_ = kInf;
    }
    return levels_.answer();
  }
  std::span<const double> extras() const { return levels_.out; }
  // The first candle that can be compared; the first value waits for a completed run.
  std::size_t warmup_period() const { return closes_.capacity() + 1; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(closes_, setup_, highest_, lowest_, levels_);
  }

 private:
  TdLines(std::size_t k, std::size_t n) : closes_(k), setup_(n) {}
  Ring<double> closes_;
  SetupCounter setup_;
  double highest_ = -kInf, lowest_ = kInf;
  TwoLevels levels_;  // resistance, support
};

// Buy risk: the lowest low of a buy run (the earliest bar on a tie) less that bar's true range,
// once the run reached the setup length. Sell risk: the highest high of a sell run plus its bar's
// true range.
class TdRiskLevel {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"buy_risk", "sell_risk"};
  [[nodiscard]] static Result<TdRiskLevel, IndicatorError> create(std::size_t k, std::size_t n) {
    if (auto s = check_counts({k, n}); !s) return s.error();
    return TdRiskLevel(k, n);
  }
  std::optional<double> push(const Candle& c) {
    // Every candle, warm-up included, is the previous candle of the next true range. Validated
    // candles are finite, so no term of the true range can be NaN.
    const double tr = numeric::true_range(c, prev_close_);
    prev_close_ = c.close;
    if (!closes_.full()) {
      closes_.push(c.close);
      return std::nullopt;
    }
    const double reference = closes_.oldest();  // k bars ago
    closes_.push(c.close);
    const bool buy_run = setup_.buy() > 0, sell_run = setup_.sell() > 0;
    setup_.step(c.close, reference);
    if (c.close < reference) {
      if (!(buy_run && buy_ref_.price <= c.low)) buy_ref_ = {c.low, tr};
      if (setup_.buy_complete()) levels_.first = buy_ref_.price - buy_ref_.range;
    } else if (c.close > reference) {
      if (!(sell_run && c.high <= sell_ref_.price)) sell_ref_ = {c.high, tr};
      if (setup_.sell_complete()) levels_.second = sell_ref_.price + sell_ref_.range;
    }
    return levels_.answer();
  }
  std::span<const double> extras() const { return levels_.out; }
  // The first candle that can be compared; the first value waits for a completed run.
  std::size_t warmup_period() const { return closes_.capacity() + 1; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(closes_, setup_, prev_close_, buy_ref_, sell_ref_, levels_);
  }

 private:
  // The bar a run measures from: its low (buy) or high (sell) and its true range.
  struct Reference {
    double price = 0, range = 0;
    template <class Io>
    void state_io(Io& io) {
      io(price, range);
    }
  };
  TdRiskLevel(std::size_t k, std::size_t n) : closes_(k), setup_(n) {}
  Ring<double> closes_;
  SetupCounter setup_;  // a run is active while its count is positive
  std::optional<double> prev_close_;
  Reference buy_ref_, sell_ref_;
  TwoLevels levels_;  // buy_risk, sell_risk
};

// Counts alternating swings (a fractal high after a low swing, or the reverse) 1 to 8, then 1
// again. A further swing of the same kind only moves the stored swing price.
class TdDWave {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<TdDWave, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return TdDWave(n);
  }
  std::optional<double> push(const Candle& c) {
    const auto f = window_.push(c.high, c.low);
    if (f && f->is_high != f->is_low) {
      const Swing kind = f->is_high ? Swing::High : Swing::Low;
      if (kind == last_) {
        price_ = kind == Swing::High ? std::max(price_, f->high) : std::min(price_, f->low);
      } else {
        wave_ = wave_ % 8 + 1;
        last_ = kind;
        price_ = kind == Swing::High ? f->high : f->low;
        output_ = static_cast<double>(wave_);
      }
    }
    return output_;
  }
  // The first full window; the first value waits for the first swing.
  std::size_t warmup_period() const { return window_.length(); }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(window_);
    io.choice(last_, Swing::Low);
    io(price_, wave_, output_);
  }

 private:
  enum class Swing : std::uint8_t { None, High, Low };
  explicit TdDWave(std::size_t n) : window_(n) {}
  numeric::FractalWindow window_;
  Swing last_ = Swing::None;
  double price_ = 0;  // price of the last swing
  unsigned wave_ = 0;
  std::optional<double> output_;
};

}  // namespace

void register_sequential_levels(FamilyTable& t) {
  t.add<TdLines>("TdLines", {4, 9});
  t.add<TdRiskLevel>("TdRiskLevel", {4, 9});
  t.add<TdDWave>("TdDWave", {2});
}

}  // namespace ostrel
