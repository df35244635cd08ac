// Trade microstructure: one number per step from the step's list of trade prints (some also
// measure against the book's mid or the close). A step that lacks what a member needs yields
// nothing and leaves the member as it was.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "ostrel-core/evaluator.h"
#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/microstructure_common.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_comoments.h"
#include "ostrel-core/numeric/window_sum.h"
#include "ostrel-core/registry.h"

namespace ostrel {
namespace {

using namespace microstructure;

// ---------------------------------------------------------------------------------------------
// Trade members measured against the reference mid

class EffectiveSpread {
 public:
  static constexpr InputKind kInput = InputKind::TradesWithBook;
  static EffectiveSpread create() { return {}; }
  std::optional<double> push(const StepContext& s) const {
    if (s.trades.empty()) return std::nullopt;
    const auto m = reference_mid(s);
    if (!m) return std::nullopt;
    const TradePrint& t = s.trades.back();
    return 2.0 * sign(t) * (t.price - *m) / *m * 10000.0;
  }
  std::size_t warmup_period() const { return 1; }

  template <class Io>
  void state_io(Io&) {}
};

// Spread realised by each trade once `horizon` later trades have arrived, measured against the
// mid of the step in which it is realised.
class RealizedSpread {
 public:
  static constexpr InputKind kInput = InputKind::TradesWithBook;
  static Result<RealizedSpread, IndicatorError> create(std::size_t horizon) {
    if (auto s = check_period(horizon); !s) return s.error();
    return RealizedSpread(horizon);
  }
  std::optional<double> push(const StepContext& s) {
    if (s.trades.empty()) return std::nullopt;
    const auto m = reference_mid(s);
    if (!m) return std::nullopt;
    std::optional<double> out;
    for (const TradePrint& t : s.trades) {
      // A ring of `horizon` entries that evicts on push holds exactly what a ring of horizon + 1
      // holds after its oldest entry is taken out.
      const bool realises = pending_.full();
      Entry old{};
      pending_.push({sign(t), t.price, *m}, &old);
      if (realises) {
        out = 2.0 * old.s * (old.p - *m) / old.m * 10000.0;
      } else {
        out.reset();
      }
    }
    return out;
  }
  std::size_t warmup_period() const { return horizon_ + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(pending_);
    io.same(horizon_);
  }

 private:
  struct Entry {
    double s, p, m;

    template <class Io>
    void state_io(Io& io) {
      io(s, p, m);
    }
  };
  explicit RealizedSpread(std::size_t horizon) : pending_(horizon), horizon_(horizon) {}
  Ring<Entry> pending_;
  std::size_t horizon_;
};

// Regression slope of the mid change on the signed trade size over the last `window` trades.
class KylesLambda {
 public:
  static constexpr InputKind kInput = InputKind::TradesWithBook;
  static Result<KylesLambda, IndicatorError> create(std::size_t window) {
    if (window < 2) return IndicatorError::invalid_period("kyle's lambda needs window >= 2");
    if (window > MAX_PERIOD) return IndicatorError::period_too_large();
    return KylesLambda(window);
  }
  std::optional<double> push(const StepContext& s) {
    if (s.trades.empty()) return std::nullopt;
    const auto m = reference_mid(s);
    if (!m) return std::nullopt;
    std::optional<double> out;
    for (const TradePrint& t : s.trades) {
      if (!has_prev_) {
        prev_mid_ = *m;
        has_prev_ = true;
        out.reset();
        continue;
      }
      // Only the first trade of a step sees the mid move; the rest carry a change of 0.
      const double y = *m - prev_mid_;
      prev_mid_ = *m;
      moments_.push(sign(t) * t.size, y);
      if (!moments_.full()) {
        out.reset();
        continue;
      }
      const double var = moments_.var_u();
      out = var != 0 ? moments_.cov() / var : 0.0;
    }
    return out;
  }
  std::size_t warmup_period() const { return window_ + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(moments_);
    io.same(window_);
    io(prev_mid_, has_prev_);
  }

 private:
  explicit KylesLambda(std::size_t window) : moments_(window), window_(window) {}
  numeric::RollingCoMoments moments_;
  std::size_t window_;
  double prev_mid_ = 0;
  bool has_prev_ = false;
};

// ---------------------------------------------------------------------------------------------
// Trade-only members

class SignedVolume {
 public:
  static constexpr InputKind kInput = InputKind::Trades;
  static SignedVolume create() { return {}; }
  std::optional<double> push(std::span<const TradePrint> trades) const {
    if (trades.empty()) return std::nullopt;
    return sign(trades.back()) * trades.back().size;
  }
  std::size_t warmup_period() const { return 1; }

  template <class Io>
  void state_io(Io&) {}
};

class CumulativeVolumeDelta {
 public:
  static constexpr InputKind kInput = InputKind::Trades;
  static CumulativeVolumeDelta create() { return {}; }
  std::optional<double> push(std::span<const TradePrint> trades) {
    if (trades.empty()) return std::nullopt;
    for (const TradePrint& t : trades) total_ = total_ + sign(t) * t.size;
    return total_;
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(total_);
  }

 private:
  double total_ = 0.0;
};

// Buy against sell volume over the last `period` trades, from running sums re-summed exactly
// every `period` trades.
class TradeImbalance {
 public:
  static constexpr InputKind kInput = InputKind::Trades;
  static Result<TradeImbalance, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return TradeImbalance(period);
  }
  std::optional<double> push(std::span<const TradePrint> trades) {
    if (trades.empty()) return std::nullopt;
    for (const TradePrint& t : trades) {
      const bool is_buy = t.side == Side::Buy;
      buy_.push(is_buy ? t.size : 0.0);
      sell_.push(is_buy ? 0.0 : t.size);
    }
    if (!buy_.full()) return std::nullopt;
    return imbalance(buy_.sum(), sell_.sum());
  }
  std::size_t warmup_period() const { return buy_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(buy_, sell_);
  }

 private:
  explicit TradeImbalance(std::size_t period)
      : buy_(period, Resum{period}, SumStart::MinusZero),
        sell_(period, Resum{period}, SumStart::MinusZero) {}
  WindowSum buy_, sell_;
};

// Lag-1 autocorrelation of trade signs without mean removal. Sign products are exact integers,
// so their window sum is kept exactly as an integer.
class TradeSignAutocorrelation {
 public:
  static constexpr InputKind kInput = InputKind::Trades;
  static Result<TradeSignAutocorrelation, IndicatorError> create(std::size_t period) {
    if (period < 2)
      return IndicatorError::invalid_period("trade-sign autocorrelation needs period >= 2");
    if (period > MAX_PERIOD) return IndicatorError::period_too_large();
    return TradeSignAutocorrelation(period);
  }
  std::optional<double> push(std::span<const TradePrint> trades) {
    if (trades.empty()) return std::nullopt;
    for (const TradePrint& t : trades) {
      const std::int8_t s = t.side == Side::Buy ? 1 : -1;
      if (ring_.full()) {
        // The oldest pair (s_1, s_2) leaves the window with s_1.
        products_ -= ring_[0] * ring_[1];
      }
      if (!ring_.empty()) products_ += ring_.newest() * s;
      ring_.push(s);
    }
    if (!ring_.full()) return std::nullopt;
    return static_cast<double>(products_) / static_cast<double>(ring_.capacity() - 1);
  }
  std::size_t warmup_period() const { return ring_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(ring_, products_);
  }

 private:
  explicit TradeSignAutocorrelation(std::size_t period) : ring_(period) {}
  Ring<std::int8_t> ring_;
  std::int64_t products_ = 0;
};

// Absolute buy/sell count imbalance over the last `period` trades.
class Pin {
 public:
  static constexpr InputKind kInput = InputKind::Trades;
  static Result<Pin, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return Pin(period);
  }
  std::optional<double> push(std::span<const TradePrint> trades) {
    if (trades.empty()) return std::nullopt;
    for (const TradePrint& t : trades) {
      const std::uint8_t buy = t.side == Side::Buy ? 1 : 0;
      std::uint8_t old = 0;
      const bool evicts = ring_.full();
      ring_.push(buy, &old);
      if (evicts && old) --buys_;
      if (buy) ++buys_;
    }
    if (!ring_.full()) return std::nullopt;
    const auto n = static_cast<std::int64_t>(ring_.capacity());
    const std::int64_t d = 2 * buys_ - n;
    return static_cast<double>(d < 0 ? -d : d) / static_cast<double>(n);
  }
  std::size_t warmup_period() const { return ring_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(ring_, buys_);
  }

 private:
  explicit Pin(std::size_t period) : ring_(period) {}
  Ring<std::uint8_t> ring_;
  std::int64_t buys_ = 0;
};

// ln(p / prev). Prices many orders of magnitude apart overflow the ratio or underflow it (to 0
// or to a subnormal that has lost digits), which would put an infinite or wrong sample into the
// window for `period` trades; the difference of the logarithms stays finite and exact there.
double log_return(double p, double prev) {
  const double ratio = p / prev;
  if (!(ratio >= std::numeric_limits<double>::min() && ratio <= std::numeric_limits<double>::max()))
    return std::log(p) - std::log(prev);
  return std::log(ratio);
}

// Mean absolute log return per unit of traded value over the last `period` trade-to-trade moves.
class AmihudIlliquidity {
 public:
  static constexpr InputKind kInput = InputKind::Trades;
  static Result<AmihudIlliquidity, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return AmihudIlliquidity(period);
  }
  std::optional<double> push(std::span<const TradePrint> trades) {
    if (trades.empty()) return std::nullopt;
    std::optional<double> out;
    for (const TradePrint& t : trades) {
      if (t.size == 0) {  // no traded value: nothing moves, the last value stands
        out = last_;
        continue;
      }
      if (!has_prev_) {
        prev_ = t.price;
        has_prev_ = true;
        out.reset();
        continue;
      }
      const double r = log_return(t.price, prev_);
      // A tiny price times a tiny size can underflow to 0; an unchanged price then still moved
      // nothing per unit of value, where 0 / 0 would keep the window NaN for `period` trades.
      window_.push(r == 0 ? 0.0 : std::fabs(r) / (t.price * t.size));
      prev_ = t.price;
      if (window_.full()) {
        last_ = window_.sum() / static_cast<double>(period_);
        out = last_;
      } else {
        out.reset();
      }
    }
    return out;
  }
  std::size_t warmup_period() const { return period_ + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(window_);
    io.same(period_);
    io(prev_, has_prev_, last_);
  }

 private:
  explicit AmihudIlliquidity(std::size_t period)
      : window_(period, Resum{period}, SumStart::PlusZero), period_(period) {}
  WindowSum window_;
  std::size_t period_;
  double prev_ = 0;
  bool has_prev_ = false;
  std::optional<double> last_;
};

// Effective spread implied by the negative first-order autocovariance of price changes.
class RollMeasure {
 public:
  static constexpr InputKind kInput = InputKind::Trades;
  static Result<RollMeasure, IndicatorError> create(std::size_t period) {
    if (period < 3) return IndicatorError::invalid_period("Roll measure needs period >= 3");
    if (period > MAX_PERIOD) return IndicatorError::period_too_large();
    return RollMeasure(period);
  }
  std::optional<double> push(std::span<const TradePrint> trades) {
    if (trades.empty()) return std::nullopt;
    for (const TradePrint& t : trades) {
      if (has_prev_) changes_.push(t.price - prev_);
      prev_ = t.price;
      has_prev_ = true;
    }
    // Only the last trade's result is reported, so the O(window) estimate is computed once per
    // step rather than once per trade; the state it reads is the same.
    if (!changes_.full()) return std::nullopt;
    const std::size_t n = changes_.capacity();
    double sum = -0.0;
    changes_.for_each([&](double d) { sum += d; });
    const double mu = sum / static_cast<double>(n);
    double acc = -0.0;
    for (std::size_t i = 1; i < n; ++i) acc += (changes_[i] - mu) * (changes_[i - 1] - mu);
    const double cov = acc / static_cast<double>(n - 1);
    return cov < 0 ? 2.0 * std::sqrt(-cov) : 0.0;
  }
  std::size_t warmup_period() const { return changes_.capacity() + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(changes_, prev_, has_prev_);
  }

 private:
  explicit RollMeasure(std::size_t period) : changes_(period) {}
  Ring<double> changes_;
  double prev_ = 0;
  bool has_prev_ = false;
};

// Volume-synchronised probability of informed trading: trades fill buckets of fixed volume V and
// the value is the mean absolute buy/sell imbalance of the last n completed buckets over V.
class Vpin {
 public:
  static constexpr InputKind kInput = InputKind::Trades;
  static Result<Vpin, IndicatorError> create(double bucket_volume, std::size_t buckets) {
    if (!(std::isfinite(bucket_volume) && bucket_volume > 0))
      return IndicatorError::invalid_parameter("VPIN bucket_volume must be finite and positive");
    if (auto s = check_period(buckets); !s) return s.error();
    return Vpin(bucket_volume, buckets);
  }
  std::optional<double> push(std::span<const TradePrint> trades) {
    if (trades.empty()) return std::nullopt;
    const double v = bucket_volume_;
    const double n = static_cast<double>(buckets_);
    for (const TradePrint& t : trades) {
      const double room = v - filled_;
      double remaining = t.size;
      // Only the newest n buckets survive, so a trade spanning more than n whole buckets is cut
      // to the part that can still be seen; this bounds the work per trade to about n + 2 buckets.
      if (std::isinf(t.size)) {
        remaining = room + n * v;
      } else if (room < t.size && (t.size - room) / v > n) {
        remaining = room + n * v + std::fmod(t.size - room, v);
      }
      // Defensive cap: with finite arithmetic the loop ends within n + 3 passes (one extra when
      // rounding leaves the open bucket a hair short); only an overflowed n * V could run on.
      std::size_t guard = 2 * buckets_ + 4;
      while (remaining > 0 && guard-- > 0) {
        const double gap = v - filled_;
        const double take = remaining < gap ? remaining : gap;
        if (t.side == Side::Buy) {
          buy_ += take;
        } else {
          sell_ += take;
        }
        filled_ += take;
        if (filled_ >= v) {
          imbalances_.push(std::fabs(buy_ - sell_));
          buy_ = sell_ = filled_ = 0.0;
        }
        remaining -= take;
      }
    }
    if (!imbalances_.full()) return std::nullopt;
    return imbalances_.sum() / (n * v);
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(imbalances_);
    io.same(buckets_);
    io(buy_, sell_, filled_);
  }

 private:
  Vpin(double bucket_volume, std::size_t buckets)
      : imbalances_(buckets, Resum{buckets}, SumStart::PlusZero),
        bucket_volume_(bucket_volume),
        buckets_(buckets) {}
  WindowSum imbalances_;
  double bucket_volume_;
  std::size_t buckets_;
  double buy_ = 0.0, sell_ = 0.0, filled_ = 0.0;
};

}  // namespace

void register_microstructure_trades(FamilyTable& t) {
  t.add<EffectiveSpread>("EffectiveSpread", {});
  t.add<RealizedSpread>("RealizedSpread", {5});
  t.add<KylesLambda>("KylesLambda", {20});
  t.add<SignedVolume>("SignedVolume", {});
  t.add<CumulativeVolumeDelta>("CumulativeVolumeDelta", {});
  t.add<TradeImbalance>("TradeImbalance", {20});
  t.add<TradeSignAutocorrelation>("TradeSignAutocorrelation", {20});
  t.add<Vpin>("Vpin", {2.0, 10});
  t.add<Pin>("Pin", {20});
  t.add<AmihudIlliquidity>("AmihudIlliquidity", {20});
  t.add<RollMeasure>("RollMeasure", {20});
}

}  // namespace ostrel
