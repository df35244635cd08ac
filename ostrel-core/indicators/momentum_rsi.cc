// Relative-strength oscillators: RSI and its smoothed, adaptive, stochastic and transformed
// forms. Every member is a plain value type embedding its cores; the adapter has already
// refused non-finite closes.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/momentum_common.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/rsi_core.h"
#include "ostrel-core/numeric/window_sum.h"
#include "ostrel-core/numeric/wma_core.h"

namespace ostrel {
namespace {

using namespace momentum;

// ---------------------------------------------------------------------------------------------

class Rsi : public BlockOnCopy<Rsi> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<Rsi, IndicatorError> create(std::size_t n) {
    auto core = RsiCore::create(n);
    if (!core) return core.error();
    return Rsi(*core);
  }
  std::optional<double> push(double close) { return core_.push(close); }
  std::size_t warmup_period() const { return core_.warmup_period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  explicit Rsi(RsiCore core) : core_(core) {}
  RsiCore core_;
};

// Relative strength from two cascades of double-smoothing stages over the signed and the
// absolute change; smoother than Wilder's form with less lag.
class Rsx : public BlockOnCopy<Rsx> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<Rsx, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Rsx(n);
  }

  std::optional<double> push(double close) {
    if (!has_prev_) {
      prev_ = close;
      has_prev_ = true;
      return std::nullopt;
    }
    const double mom = close - prev_;
    const double amom = std::fabs(close - prev_);
    prev_ = close;
    s1_ = mom * f_ + s1_ * g_;
    s2_ = s2_ * g_ + f_ * s1_;
    const double t1 = s1_ * 1.5 - s2_ * 0.5;
    s3_ = t1 * f_ + s3_ * g_;
    s4_ = s4_ * g_ + f_ * s3_;
    const double t2 = s3_ * 1.5 - s4_ * 0.5;
    s5_ = t2 * f_ + s5_ * g_;
    s6_ = g_ * s6_ + s5_ * f_;
    a1_ = f_ * amom + a1_ * g_;
    a2_ = a2_ * g_ + f_ * a1_;
    const double w1 = a1_ * 1.5 - a2_ * 0.5;
    a3_ = w1 * f_ + a3_ * g_;
    a4_ = a4_ * g_ + f_ * a3_;
    const double w2 = a3_ * 1.5 - a4_ * 0.5;
    a5_ = w2 * f_ + a5_ * g_;
    a6_ = a6_ * g_ + f_ * a5_;
    if (changes_ < n_) ++changes_;
    if (changes_ < n_) return std::nullopt;
    const double den = 1.5 * a5_ - 0.5 * a6_;
    const double v = den > 0 ? ((s6_ * -0.5 + s5_ * 1.5) / den + 1.0) * 50.0 : 50.0;
    return clamp(v, 0.0, 100.0);
  }

  std::size_t warmup_period() const { return n_ + 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io.same(n_);
    io.same(f_);
    io.same(g_);
    io(prev_, has_prev_);
    io.at_most(changes_, n_);
    io(s1_, s2_, s3_, s4_, s5_, s6_);
    io(a1_, a2_, a3_, a4_, a5_, a6_);
  }

 private:
  explicit Rsx(std::size_t n) : n_(n), f_(3.0 / (static_cast<double>(n) + 2.0)), g_(1.0 - f_) {}
  std::size_t n_;
  double f_, g_;
  double prev_ = 0;
  bool has_prev_ = false;
  std::size_t changes_ = 0;
  double s1_ = 0, s2_ = 0, s3_ = 0, s4_ = 0, s5_ = 0, s6_ = 0;
  double a1_ = 0, a2_ = 0, a3_ = 0, a4_ = 0, a5_ = 0, a6_ = 0;
};

// Relative momentum: Wilder-smoothed ups and downs of the change over a lookback of b closes.
class Rmi {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<Rmi, IndicatorError> create(std::size_t a, std::size_t b) {
    if (auto s = check_nonzero({a, b}); !s) return s.error();
    // Both lengths are otherwise unbounded; the engine's window limit keeps the lookback ring
    // and the warm-up count a + b finite and allocatable.
    if (auto s = check_max({a, b}); !s) return s.error();
    return Rmi(a, b);
  }

  std::optional<double> push(double close) {
    if (!closes_.full()) {
      closes_.push(close);
      return std::nullopt;
    }
    double oldest = 0;
    closes_.push(close, &oldest);
    const UpDown ud = split(close - oldest);
    if (seeded_ < a_) {
      sum_up_ += ud.up;
      sum_down_ += ud.down;
      if (++seeded_ < a_) return std::nullopt;
      avg_up_ = sum_up_ / ad_;
      avg_down_ = sum_down_ / ad_;
    } else {
      avg_up_ = (ud.up + am1_ * avg_up_) / ad_;
      avg_down_ = (ud.down + am1_ * avg_down_) / ad_;
    }
    return strength(avg_up_, avg_down_);
  }

  std::size_t warmup_period() const { return a_ + closes_.capacity(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(closes_);
    io.same(a_);
    io.same(ad_);
    io.same(am1_);
    io.at_most(seeded_, a_);
    io(sum_up_, sum_down_, avg_up_, avg_down_);
  }

 private:
  Rmi(std::size_t a, std::size_t b)
      : closes_(b), a_(a), ad_(static_cast<double>(a)), am1_(static_cast<double>(a) - 1.0) {}
  Ring<double> closes_;
  std::size_t a_;
  double ad_, am1_;
  std::size_t seeded_ = 0;
  double sum_up_ = -0.0, sum_down_ = -0.0;
  double avg_up_ = 0, avg_down_ = 0;
};

// Average of the close's RSI, the RSI of the up/down streak length and the percent rank of the
// latest one-step return.
class ConnorsRsi {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<ConnorsRsi, IndicatorError> create(std::size_t a, std::size_t b,
                                                                 std::size_t c) {
    if (auto s = check_nonzero({a, b, c}); !s) return s.error();
    // The rank window has no stated limit; the engine's window limit bounds it.
    if (auto s = check_max({a, b, c}); !s) return s.error();
    return ConnorsRsi(*RsiCore::create(a), *RsiCore::create(b), c);
  }

  std::optional<double> push(double close) {
    const std::optional<double> r1 = price_.push(close);
    if (!has_prev_) {
      prev_ = close;
      has_prev_ = true;
      return std::nullopt;
    }
    if (close > prev_) {
      streak_ = std::max(streak_, 0.0) + 1.0;
    } else if (close < prev_) {
      streak_ = std::min(streak_, 0.0) - 1.0;
    } else {
      streak_ = 0.0;
    }
    const std::optional<double> r2 = streak_rsi_.push(streak_);
    if (prev_ != 0) returns_.push((close - prev_) / prev_);
    prev_ = close;
    if (!r1 || !r2 || !returns_.full()) return std::nullopt;
    // After a zero close no return enters the window; the rank is then that of the latest return
    // that did, which is the literal "newest window value".
    const double newest = returns_.newest();
    std::size_t rank = 0;
    returns_.for_each([&](double v) { rank += v < newest ? 1 : 0; });
    return ((*r1 + *r2) + (static_cast<double>(rank) * 100.0) / cd_) / 3.0;
  }

  std::size_t warmup_period() const {
    return std::max({price_.period() + 1, streak_rsi_.period() + 2, returns_.capacity() + 1});
  }

  template <class Io>
  void state_io(Io& io) {
    io(price_, streak_rsi_, returns_);
    io.same(cd_);
    io(prev_, has_prev_, streak_);
  }

 private:
  ConnorsRsi(RsiCore a, RsiCore b, std::size_t c)
      : price_(a), streak_rsi_(b), returns_(c), cd_(static_cast<double>(c)) {}
  RsiCore price_, streak_rsi_;
  Ring<double> returns_;
  double cd_;
  double prev_ = 0;
  bool has_prev_ = false;
  double streak_ = 0;
};

// Relative strength over a four-stage Laguerre filter; gamma trades smoothness for lag.
class LaguerreRsi : public BlockOnCopy<LaguerreRsi> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<LaguerreRsi, IndicatorError> create(double gamma) {
    if (!std::isfinite(gamma) || gamma < 0 || gamma > 1)
      return IndicatorError::invalid_period("LaguerreRSI gamma must be a finite value in [0, 1]");
    return LaguerreRsi(gamma);
  }

  std::optional<double> push(double close) {
    if (!started_) {
      l0_ = l1_ = l2_ = l3_ = close;
      started_ = true;
      return 50.0;
    }
    const double g = g_;
    const double l0p = l0_, l1p = l1_, l2p = l2_, l3p = l3_;
    l0_ = l0p * g + close * (1.0 - g);
    l1_ = l1p * g + (l0p - g * l0_);
    l2_ = l2p * g + (l1p - g * l1_);
    l3_ = g * l3p + (l2p - g * l2_);
    // Both accumulators restart from +0 on every close: they measure this step's spread only.
    double cu = 0.0, cd = 0.0;
    const std::array<std::array<double, 2>, 3> pairs = {{{l0_, l1_}, {l1_, l2_}, {l2_, l3_}}};
    for (const auto& p : pairs) {
      if (p[0] >= p[1]) {
        cu = cu + (p[0] - p[1]);
      } else {
        cd = cd + (p[1] - p[0]);
      }
    }
    if (cu + cd <= 0) return 50.0;
    return clamp(cu * 100.0 / (cd + cu), 0.0, 100.0);
  }

  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io.same(g_);
    io(started_, l0_, l1_, l2_, l3_);
  }

 private:
  explicit LaguerreRsi(double g) : g_(g) {}
  double g_;
  bool started_ = false;
  double l0_ = 0, l1_ = 0, l2_ = 0, l3_ = 0;
};

// Relative strength of all gains and losses since the first close, never forgetting.
class AnchoredRsi : public BlockOnCopy<AnchoredRsi> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<AnchoredRsi, IndicatorError> create() { return AnchoredRsi(); }

  std::optional<double> push(double close) {
    if (!has_prev_) {
      prev_ = close;
      has_prev_ = true;
      return std::nullopt;
    }
    const double d = close - prev_;
    prev_ = close;
    if (d > 0) gains_ = d + gains_;
    if (d < 0) losses_ = losses_ - d;
    if (losses_ != 0) return 100.0 - 100.0 / (gains_ / losses_ + 1.0);
    return gains_ == 0 ? 50.0 : 100.0;
  }

  std::size_t warmup_period() const { return 2; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(prev_, has_prev_, gains_, losses_);
  }

 private:
  double prev_ = 0;
  bool has_prev_ = false;
  double gains_ = 0, losses_ = 0;
};

// Relative strength whose smoothing speed follows the efficiency ratio of the last n changes.
class AdaptiveRsi {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<AdaptiveRsi, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return AdaptiveRsi(n);
  }

  std::optional<double> push(double close) {
    closes_.push(close);
    if (!has_prev_) {
      prev_ = close;
      has_prev_ = true;
      return std::nullopt;
    }
    const double diff = close - prev_;
    prev_ = close;
    moves_.push(std::fabs(diff));
    const double volatility = moves_.sum();
    const UpDown ud = split(diff);
    if (seeded_ < n_) {
      sum_up_ += ud.up;
      sum_down_ += ud.down;
      if (++seeded_ < n_) return std::nullopt;
      const double n = static_cast<double>(n_);
      avg_up_ = sum_up_ / n;
      avg_down_ = sum_down_ / n;
    } else {
      double sc = 0.004162330905306971;  // the slowest constant, used when nothing moved
      if (volatility != 0) {
        const double er = clamp(std::fabs(close - closes_.oldest()) / volatility, 0.0, 1.0);
        const double base = er * 0.6021505376344085 + 0.06451612903225806;
        sc = base * base;
      }
      avg_up_ = sc * (ud.up - avg_up_) + avg_up_;
      avg_down_ = sc * (ud.down - avg_down_) + avg_down_;
    }
    return strength(avg_up_, avg_down_);
  }

  std::size_t warmup_period() const { return n_ + 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(closes_, moves_);
    io.same(n_);
    io(prev_, has_prev_);
    io.at_most(seeded_, n_);
    io(sum_up_, sum_down_, avg_up_, avg_down_);
  }

 private:
  explicit AdaptiveRsi(std::size_t n)
      : closes_(n + 1), moves_(n, numeric::Resum{n}, numeric::SumStart::PlusZero), n_(n) {}
  Ring<double> closes_;       // the close n steps back is the oldest once full
  numeric::WindowSum moves_;  // absolute changes of the last n steps
  std::size_t n_;
  double prev_ = 0;
  bool has_prev_ = false;
  std::size_t seeded_ = 0;
  double sum_up_ = -0.0, sum_down_ = -0.0;
  double avg_up_ = 0, avg_down_ = 0;
};

// Fisher transform of the RSI, stretching its extremes.
class FisherRsi : public BlockOnCopy<FisherRsi> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<FisherRsi, IndicatorError> create(std::size_t n) {
    auto core = RsiCore::create(n);
    if (!core) return core.error();
    return FisherRsi(*core);
  }
  std::optional<double> push(double close) {
    const auto r = core_.push(close);
    if (!r) return std::nullopt;
    const double v = clamp((*r + -50.0) / 50.0, -0.999, 0.999);
    return std::log((1.0 + v) / (1.0 - v)) * 0.5;
  }
  std::size_t warmup_period() const { return core_.warmup_period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  explicit FisherRsi(RsiCore core) : core_(core) {}
  RsiCore core_;
};

// Smallest and largest value held by a ring (it must not be empty).
template <class R>
std::pair<double, double> min_max(const R& ring) {
  double lo = ring.oldest(), hi = lo;
  ring.for_each([&](double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  });
  return {lo, hi};
}

// Where the RSI sits within its own range over the last c values.
class StochRsi {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<StochRsi, IndicatorError> create(std::size_t a, std::size_t c) {
    if (auto s = check_nonzero({a, c}); !s) return s.error();
    // The stochastic window has no stated limit; the engine's window limit bounds it.
    if (auto s = check_max({a, c}); !s) return s.error();
    return StochRsi(*RsiCore::create(a), c);
  }

  std::optional<double> push(double close) {
    const auto r = rsi_.push(close);
    if (!r) return std::nullopt;
    window_.push(*r);
    if (!window_.full()) return std::nullopt;
    const auto [lo, hi] = min_max(window_);
    const double range = hi - lo;
    if (range == 0) return 50.0;
    return ((*r - lo) * 100.0) / range;
  }

  std::size_t warmup_period() const { return rsi_.period() + window_.capacity(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(rsi_, window_);
  }

 private:
  StochRsi(RsiCore a, std::size_t c) : rsi_(a), window_(c) {}
  RsiCore rsi_;
  Ring<double> window_;
};

// Relative strength over a lookback that shortens when volatility is high relative to its mean.

}  // namespace

void register_momentum_rsi(FamilyTable& t) {
  t.add<Rsi>("Rsi", {14});
  t.add<Rsx>("Rsx", {14});
  t.add<Rmi>("Rmi", {20, 5});
  t.add<ConnorsRsi>("ConnorsRsi", {3, 2, 100});
  t.add<LaguerreRsi>("LaguerreRsi", {0.5});
  t.add<AnchoredRsi>("AnchoredRsi", {});
  t.add<AdaptiveRsi>("AdaptiveRsi", {14});
  t.add<FisherRsi>("FisherRsi", {14});
  t.add<StochRsi>("StochRsi", {14, 14});
}

}  // namespace ostrel
