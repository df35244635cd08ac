// Sequential counting: two- and three-candle signals. Each answers +1 (buy), -1 (sell) or 0 on
// every candle once it holds the candles its rule compares; where both sides could be read, the
// buy rule is tested first.

#include <algorithm>
#include <cstddef>
#include <optional>

#include "ostrel-core/indicators/families.h"

namespace ostrel {
namespace {

// A signal over the current candle and the previous one; the first candle is only stored.
template <class Rule>
class TwoCandleSignal {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static TwoCandleSignal create() { return {}; }
  std::optional<double> push(const Candle& c) {
    std::optional<double> out;
    if (prev_) out = Rule::signal(*prev_, c);
    prev_ = c;
    return out;
  }
  std::size_t warmup_period() const { return 2; }
  template <class Io>
  void state_io(Io& io) {
    io(prev_);
  }

 private:
  std::optional<Candle> prev_;
};

// p: previous candle, c: current candle.
struct OpenRule {
  static double signal(const Candle& p, const Candle& c) {
    if (c.open < p.low && c.high > p.low) return 1;
    if (c.low < p.high && c.open > p.high) return -1;
    return 0;
  }
};

struct ClopRule {
  static double signal(const Candle& p, const Candle& c) {
    if (c.open < p.open && c.open < p.close && c.close > p.open && c.close > p.close) return 1;
    if (c.close < p.open && c.close < p.close && c.open > p.open && c.open > p.close) return -1;
    return 0;
  }
};

// Open and close both inside the previous body (bounds included); the side is the body's colour.
struct ClopwinRule {
  static double signal(const Candle& p, const Candle& c) {
    const double lo = std::min(p.open, p.close), hi = std::max(p.open, p.close);
    const bool inside = c.open >= lo && c.open <= hi && c.close >= lo && c.close <= hi;
    if (!inside) return 0;
    return c.close >= c.open ? 1 : -1;
  }
};

struct CamouflageRule {
  static double signal(const Candle& p, const Candle& c) {
    if (c.close < p.close && c.close > c.open && c.low < p.low) return 1;
    if (c.close > p.close && c.close < c.open && c.high > p.high) return -1;
    return 0;
  }
};

struct DifferentialRule {
  static double signal(const Candle& p, const Candle& c) {
    const double prev_upper = p.high - p.close, upper = c.high - c.close;
    const double prev_lower = p.close - p.low, lower = c.close - c.low;
    if (prev_upper > upper && c.close < p.close && lower > prev_lower) return 1;
    if (prev_upper < upper && c.close > p.close && lower < prev_lower) return -1;
    return 0;
  }
};

struct PropulsionRule {
  static double signal(const Candle& p, const Candle& c) {
    if (c.open >= p.close && c.close > p.high) return 1;
    if (c.close < p.low && c.open <= p.close) return -1;
    return 0;
  }
};

using TdOpen = TwoCandleSignal<OpenRule>;
using TdClop = TwoCandleSignal<ClopRule>;
using TdClopwin = TwoCandleSignal<ClopwinRule>;
using TdCamouflage = TwoCandleSignal<CamouflageRule>;
using TdDifferential = TwoCandleSignal<DifferentialRule>;
using TdPropulsion = TwoCandleSignal<PropulsionRule>;

// A break out of an inside bar: the previous candle lies strictly inside the one before it and
// the close leaves it upward (+1) or downward (-1).
class TdTrap {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static TdTrap create() { return {}; }
  std::optional<double> push(const Candle& c) {
    std::optional<double> out;
    if (held_ == 2) {
      const Candle &p = prev_, &q = before_;
      const bool inside = p.high < q.high && p.low > q.low;
      out = inside && c.close > p.high ? 1.0 : inside && c.close < p.low ? -1.0 : 0.0;
    } else {
      ++held_;
    }
    before_ = prev_;
    prev_ = c;
    return out;
  }
  std::size_t warmup_period() const { return 3; }
  template <class Io>
  void state_io(Io& io) {
    io(before_, prev_);
    io.at_most(held_, 2);
  }

 private:
  Candle before_{}, prev_{};
  int held_ = 0;  // candles held, up to 2
};

}  // namespace

void register_sequential_signals(FamilyTable& t) {
  t.add<TdOpen>("TdOpen", {});
  t.add<TdClop>("TdClop", {});
  t.add<TdClopwin>("TdClopwin", {});
  t.add<TdCamouflage>("TdCamouflage", {});
  t.add<TdDifferential>("TdDifferential", {});
  t.add<TdPropulsion>("TdPropulsion", {});
  t.add<TdTrap>("TdTrap", {});
}

}  // namespace ostrel
