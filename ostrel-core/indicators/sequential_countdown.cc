// Sequential counting: the setup count and the countdowns that start from a completed setup.
// A buy count (closes below the reference close) reads positive, a sell count negative.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/sequential_common.h"
#include "ostrel-core/numeric/ring.h"

namespace ostrel {
namespace {

using numeric::Ring;
using sequential::check_counts;
using sequential::SetupCounter;

// Setup count against the close k bars ago.
class TdSetup {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<TdSetup, IndicatorError> create(std::size_t k, std::size_t n) {
    if (auto s = check_counts({k, n}); !s) return s.error();
    return TdSetup(k, n);
  }
  std::optional<double> push(const Candle& c) {
    if (!closes_.full()) {
      closes_.push(c.close);
      return std::nullopt;
    }
    const double reference = closes_.oldest();  // k bars ago
    closes_.push(c.close);
    setup_.step(c.close, reference);
    return setup_.value();
  }
  std::size_t warmup_period() const { return closes_.capacity() + 1; }
  template <class Io>
  void state_io(Io& io) {
    io(closes_, setup_);
  }

 private:
  TdSetup(std::size_t k, std::size_t n) : closes_(k), setup_(n) {}
  Ring<double> closes_;
  SetupCounter setup_;
};

enum class CountdownRule : std::uint8_t {
  Plain,  // close at or beyond the extreme Lc bars ago
  Combo,  // also a close beyond the previous close and a low (high) beyond the previous one
};

// The countdown state machine: a completed setup sets the side (none, buy or sell); switching to
// the other side restarts both countdown counts, completing the same side again does not. The
// countdown may count on the very candle that completes its setup.
template <CountdownRule kRule>
class CountdownMachine {
 public:
  // Zero checks of all four before any upper bound.
  [[nodiscard]] static Status<IndicatorError> check(std::size_t ls, std::size_t ns, std::size_t lc,
                                                    std::size_t nc) {
    return check_counts({ls, ns, lc, nc});
  }
  CountdownMachine(std::size_t ls, std::size_t ns, std::size_t lc, std::size_t nc)
      : candles_(std::max(ls, lc)), setup_(ns), ls_(ls), lc_(lc), nc_(nc) {}

  // False while the ring is still filling (the candle is only stored).
  bool push(const Candle& c) {
    const std::size_t k = candles_.capacity();
    if (!candles_.full()) {
      candles_.push(c);
      return false;
    }
    // The candle j bars ago is entry k - j of the full ring (entry 0 is k bars ago).
    setup_.step(c.close, candles_[k - ls_].close);
    if (setup_.buy_complete()) {
      enter(State::Buy);
    } else if (setup_.sell_complete()) {
      enter(State::Sell);
    }
    const Candle& back = candles_[k - lc_];
    const Candle& prev = candles_.newest();
    if (state_ == State::Buy) {
      bool counts = c.close <= back.low;
      if constexpr (kRule == CountdownRule::Combo)
        counts = c.close < prev.close && counts && c.low <= prev.low;
      if (counts) buy_ = std::min(nc_, buy_ + 1);
    } else if (state_ == State::Sell) {
      bool counts = c.close >= back.high;
      if constexpr (kRule == CountdownRule::Combo)
        counts = c.close > prev.close && counts && c.high >= prev.high;
      if (counts) sell_ = std::min(nc_, sell_ + 1);
    }
    candles_.push(c);
    return true;
  }

  double setup() const { return setup_.value(); }
  double countdown() const {
    if (state_ == State::Buy) return static_cast<double>(buy_);
    if (state_ == State::Sell) return -static_cast<double>(sell_);
    return 0.0;
  }
  double direction() const {
    if (state_ == State::Buy) return 1.0;
    if (state_ == State::Sell) return -1.0;
    return 0.0;
  }
  std::size_t warmup_period() const { return candles_.capacity() + 1; }
  template <class Io>
  void state_io(Io& io) {
    io(candles_, setup_);
    io.same(ls_);
    io.same(lc_);
    io.same(nc_);
    io.choice(state_, State::Sell);
    io.at_most(buy_, nc_);
    io.at_most(sell_, nc_);
  }

 private:
  enum class State : std::uint8_t { None, Buy, Sell };
  void enter(State s) {
    if (state_ == s) return;
    buy_ = 0;
    sell_ = 0;
    state_ = s;
  }

  Ring<Candle> candles_;  // max(Ls, Lc) candles
  SetupCounter setup_;
  std::size_t ls_, lc_, nc_;
  State state_ = State::None;
  std::size_t buy_ = 0, sell_ = 0;
};

// Countdown value of the plain rule or of the combo rule.
template <CountdownRule kRule>
class CountdownValue {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<CountdownValue, IndicatorError> create(std::size_t ls, std::size_t ns,
                                                                     std::size_t lc,
                                                                     std::size_t nc) {
    if (auto s = Machine::check(ls, ns, lc, nc); !s) return s.error();
    return CountdownValue(Machine(ls, ns, lc, nc));
  }
  std::optional<double> push(const Candle& c) {
    if (!machine_.push(c)) return std::nullopt;
    return machine_.countdown();
  }
  std::size_t warmup_period() const { return machine_.warmup_period(); }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(machine_);
  }

 private:
  using Machine = CountdownMachine<kRule>;
  explicit CountdownValue(Machine m) : machine_(std::move(m)) {}
  Machine machine_;
};

using TdCountdown = CountdownValue<CountdownRule::Plain>;
using TdCombo = CountdownValue<CountdownRule::Combo>;

// The setup value, with the setup, the plain countdown and the side as extras.
class TdSequential {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"setup", "countdown", "direction"};
  [[nodiscard]] static Result<TdSequential, IndicatorError> create(std::size_t ls, std::size_t ns,
                                                                   std::size_t lc, std::size_t nc) {
    if (auto s = Machine::check(ls, ns, lc, nc); !s) return s.error();
    return TdSequential(Machine(ls, ns, lc, nc));
  }
  std::optional<double> push(const Candle& c) {
    if (!machine_.push(c)) return std::nullopt;
    extras_ = {machine_.setup(), machine_.countdown(), machine_.direction()};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return machine_.warmup_period(); }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(machine_, extras_);
  }

 private:
  using Machine = CountdownMachine<CountdownRule::Plain>;
  explicit TdSequential(Machine m) : machine_(std::move(m)) {}
  Machine machine_;
  std::array<double, 3> extras_{};
};

}  // namespace

void register_sequential_countdown(FamilyTable& t) {
  t.add<TdSetup>("TdSetup", {4, 9});
  t.add<TdCountdown>("TdCountdown", {4, 9, 2, 13});
  t.add<TdCombo>("TdCombo", {4, 9, 2, 13});
  t.add<TdSequential>("TdSequential", {4, 9, 2, 13});
}

}  // namespace ostrel
