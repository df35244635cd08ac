// Perpetual-swap and futures features from the step's derivatives tick: funding, basis and
// premium, open-interest dynamics, positioning ratios and liquidations. The adapter passes only
// steps that carry a tick, so a tick-less step changes nothing here.

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/shifted_moments.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel {
namespace {

using Tick = DerivativesTick;

// The stateless members: one formula of the tick each.
template <double (*F)(const Tick&)>
class TickFormula {
 public:
  static constexpr InputKind kInput = InputKind::Derivatives;
  [[nodiscard]] static Result<TickFormula, IndicatorError> create() { return TickFormula{}; }
  // F is fixed at compile time, so each registered formula is a separate stateless type. Every
  // tick answers at once, which is why the warmup is 1 and state_io writes nothing.
  std::optional<double> push(const Tick& d) { return F(d); }
  std::size_t warmup_period() const { return 1; }

  template <class Io>
  void state_io(Io&) {}
};

double funding_rate(const Tick& d) { return d.funding_rate; }
// Relative premium of mark over index. For example, mark 101 and index 100 give 0.01.
double mark_premium(const Tick& d) { return (d.mark_price - d.index_price) / d.index_price; }
// Same form as the mark premium, but with the futures price. For example, futures 102 and index
// 100 give 0.02.
double term_basis(const Tick& d) { return (d.futures_price - d.index_price) / d.index_price; }
// The spread is taken relative to the mark price, not the index.
double calendar_spread(const Tick& d) { return (d.futures_price - d.mark_price) / d.mark_price; }
// Volume here is taker buy plus taker sell. A total that is not positive, NaN included, answers 0.
// For example, open interest 500 with volumes 30 and 20 gives 10.
double oi_to_volume(const Tick& d) {
  const double v = d.taker_buy_volume + d.taker_sell_volume;
  return v > 0 ? d.open_interest / v : 0.0;
}
// Open interest per unit of combined long and short size. A zero, negative or NaN sum fails the
// test and answers 0.
double leverage(const Tick& d) {
  const double s = d.long_size + d.short_size;
  return s > 0 ? d.open_interest / s : 0.0;
}
// Only an exact zero is guarded; a NaN denominator passes through.
double long_short(const Tick& d) { return d.short_size == 0 ? 0.0 : d.long_size / d.short_size; }
// Like long_short, only an exact zero sell volume is caught.
double taker_buy_sell(const Tick& d) {
  return d.taker_sell_volume == 0 ? 0.0 : d.taker_buy_volume / d.taker_sell_volume;
}

class FundingImpliedApr {
 public:
  static constexpr InputKind kInput = InputKind::Derivatives;
  [[nodiscard]] static Result<FundingImpliedApr, IndicatorError> create(double intervals) {
    // isfinite rejects NaN and infinities, and !(intervals > 0) rejects zero and negatives.
    if (!std::isfinite(intervals) || !(intervals > 0))
      return IndicatorError::invalid_parameter("intervals_per_year must be finite and positive");
    return FundingImpliedApr(intervals);
  }
  // The rate is scaled linearly, with no compounding. For example, 0.0001 times 1095 gives 0.1095.
  std::optional<double> push(const Tick& d) { return d.funding_rate * intervals_; }
  std::size_t warmup_period() const { return 1; }

  // intervals_ comes only from create, so nothing is written here.
  template <class Io>
  void state_io(Io&) {}

 private:
  explicit FundingImpliedApr(double k) : intervals_(k) {}
  double intervals_;
};

class FundingRateMean {
 public:
  static constexpr InputKind kInput = InputKind::Derivatives;
  [[nodiscard]] static Result<FundingRateMean, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return FundingRateMean(period);
  }
  // Answers nothing until the window holds period rates. From then on, each answer is the window
  // sum divided by the period.
  std::optional<double> push(const Tick& d) {
    sum_.push(d.funding_rate);
    if (!sum_.full()) return std::nullopt;
    return sum_.sum() / static_cast<double>(sum_.period());
  }
  std::size_t warmup_period() const { return sum_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(sum_);
  }

 private:
  explicit FundingRateMean(std::size_t n)
      : sum_(n, numeric::Resum{n}, numeric::SumStart::PlusZero) {}
  numeric::WindowSum sum_;
};

class FundingRateZScore {
 public:
  static constexpr InputKind kInput = InputKind::Derivatives;
  [[nodiscard]] static Result<FundingRateZScore, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return FundingRateZScore(period);
  }
  // Uses the population variance of the last period funding rates, the current one included.
  std::optional<double> push(const Tick& d) {
    m_.push(d.funding_rate);
    if (!m_.full()) return std::nullopt;
    const double var = m_.flat_exact_population_variance();
    // When every rate in the window is equal, the variance is exactly 0 and the answer is 0 rather
    // than a division.
    if (var == 0) return 0.0;
    // For example, a window of 1, 2, 3 with current rate 3 has mean 2 and variance 2/3, which
    // gives about 1.2247.
    return (d.funding_rate - m_.flat_exact_mean()) / std::sqrt(var);
  }
  std::size_t warmup_period() const { return m_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(m_);
  }

 private:
  explicit FundingRateZScore(std::size_t n) : m_(n) {}
  numeric::ShiftedMoments m_;
};

class OpenInterestDelta {
 public:
  static constexpr InputKind kInput = InputKind::Derivatives;
  [[nodiscard]] static Result<OpenInterestDelta, IndicatorError> create() {
    return OpenInterestDelta{};
  }
  std::optional<double> push(const Tick& d) {
    // The old value is copied before prev_ is overwritten. The first tick only stores its value
    // and answers nothing, hence the warmup of 2.
    const std::optional<double> prev = prev_;
    prev_ = d.open_interest;
    if (!prev) return std::nullopt;
    return d.open_interest - *prev;
  }
  std::size_t warmup_period() const { return 2; }

  template <class Io>
  void state_io(Io& io) {
    io(prev_);
  }

 private:
  std::optional<double> prev_;
};

class OpenInterestMomentum {
 public:
  static constexpr InputKind kInput = InputKind::Derivatives;
  [[nodiscard]] static Result<OpenInterestMomentum, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return OpenInterestMomentum(period);
  }
  std::optional<double> push(const Tick& d) {
    // The window holds period + 1 values, so oldest lies exactly period ticks before newest.
    win_.push(d.open_interest);
    if (!win_.full()) return std::nullopt;
    const double e = win_.oldest();
    // A zero, negative or NaN base answers 0. For example, 200 then 230 gives 15 percent.
    if (!(e > 0)) return 0.0;
    return (win_.newest() - e) * 100 / e;
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  explicit OpenInterestMomentum(std::size_t n) : win_(n + 1) {}
  numeric::Ring<double> win_;
};

class OIPriceDivergence {
 public:
  static constexpr InputKind kInput = InputKind::Derivatives;
  [[nodiscard]] static Result<OIPriceDivergence, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return OIPriceDivergence(period);
  }
  std::optional<double> push(const Tick& d) {
    win_.push({d.open_interest, d.mark_price});
    if (!win_.full()) return std::nullopt;
    const Obs& a = win_.oldest();
    const Obs& b = win_.newest();
    // Open-interest change minus mark change, both relative to the oldest tick. For example, open
    // interest 100 to 110 (0.10) and mark 50 to 51 (0.02) give 0.08.
    const double oi_change = a.oi != 0 ? (b.oi - a.oi) / a.oi : 0.0;
    return oi_change - (b.mark - a.mark) / a.mark;
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  // One open-interest and mark pair per tick. Its state_io lets the ring save and restore its
  // slots.
  struct Obs {
    double oi, mark;

    template <class Io>
    void state_io(Io& io) {
      io(oi, mark);
    }
  };
  explicit OIPriceDivergence(std::size_t n) : win_(n + 1) {}
  numeric::Ring<Obs> win_;
};

// Mean mark price weighted by open interest, over every tick since creation.
class OIWeighted {
 public:
  static constexpr InputKind kInput = InputKind::Derivatives;
  [[nodiscard]] static Result<OIWeighted, IndicatorError> create() { return OIWeighted{}; }
  std::optional<double> push(const Tick& d) {
    // Both totals only grow with each tick and are never reset.
    weighted_ += d.mark_price * d.open_interest;
    oi_ += d.open_interest;
    // While the summed open interest is exactly zero, the current mark is returned. For example,
    // ticks (mark 10, open interest 1) and (mark 20, open interest 3) give 70 / 4 = 17.5.
    if (oi_ == 0) return d.mark_price;
    return weighted_ / oi_;
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(weighted_, oi_);
  }

 private:
  double weighted_ = 0.0, oi_ = 0.0;
};

class LiquidationFeatures {
 public:
  static constexpr InputKind kInput = InputKind::Derivatives;
  static constexpr std::array<std::string_view, 5> kExtraNames{"long", "short", "net", "total",
                                                               "imbalance"};
  [[nodiscard]] static Result<LiquidationFeatures, IndicatorError> create() {
    return LiquidationFeatures{};
  }
  std::optional<double> push(const Tick& d) {
    // The primary value is the long liquidation amount. Imbalance is net over total, so l = 3 and
    // s = 1 give net 2, total 4 and imbalance 0.5. A zero total gives imbalance 0.
    const double l = d.long_liquidation, s = d.short_liquidation;
    const double total = l + s;
    extras_ = {l, s, l - s, total, total == 0 ? 0.0 : (l - s) / total};
    return l;
  }
  std::size_t warmup_period() const { return 1; }
  std::span<const double> extras() const { return extras_; }

  // extras_ is written on every step, all of which answer a value.
  template <class Io>
  void state_io(Io&) {}

 private:
  std::array<double, 5> extras_{};  // long, short, net, total, imbalance
};

}  // namespace

void register_derivatives(FamilyTable& t) {
  // The braces hold each member's default parameters. FundingBasis and PerpetualPremiumIndex share
  // mark_premium, so they always give identical values.
  t.add<TickFormula<funding_rate>>("FundingRate", {});
  t.add<FundingImpliedApr>("FundingImpliedApr", {1095});
  t.add<FundingRateMean>("FundingRateMean", {8});
  t.add<FundingRateZScore>("FundingRateZScore", {8});
  t.add<TickFormula<mark_premium>>("FundingBasis", {});
  t.add<TickFormula<mark_premium>>("PerpetualPremiumIndex", {});
  t.add<TickFormula<term_basis>>("TermStructureBasis", {});
  t.add<TickFormula<calendar_spread>>("CalendarSpread", {});
  t.add<OpenInterestDelta>("OpenInterestDelta", {});
  t.add<OpenInterestMomentum>("OpenInterestMomentum", {10});
  t.add<OIPriceDivergence>("OIPriceDivergence", {10});
  t.add<OIWeighted>("OIWeighted", {});
  t.add<TickFormula<oi_to_volume>>("OiToVolumeRatio", {});
  t.add<TickFormula<leverage>>("EstimatedLeverageRatio", {});
  t.add<TickFormula<long_short>>("LongShortRatio", {});
  t.add<TickFormula<taker_buy_sell>>("TakerBuySellRatio", {});
  t.add<LiquidationFeatures>("LiquidationFeatures", {});
}

}  // namespace ostrel
