// Directional movement: Wilder totals of the true range and of the up and down moves, the
// directional indicators derived from them and the ADX family built on DX.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/true_range.h"
#include "ostrel-core/numeric/wilder_core.h"
#include "ostrel-core/numeric/wilder_total.h"

namespace ostrel {
namespace {

using numeric::WilderCore;
using numeric::WilderTotal;

// The three Wilder totals once seeded.
struct Totals {
  double tr = 0, plus = 0, minus = 0;
};

// +DI and -DI are the move totals in percent of the true-range total (0 on a zero total), DX
// their spread in percent of their sum (0 on a zero sum).
double plus_di(Totals t) { return t.tr != 0.0 ? 100.0 * t.plus / t.tr : 0.0; }
double minus_di(Totals t) { return t.tr != 0.0 ? 100.0 * t.minus / t.tr : 0.0; }
double dx(double pdi, double mdi) {
  const double sum = pdi + mdi;
  return sum != 0.0 ? 100.0 * std::fabs(pdi - mdi) / sum : 0.0;
}

// The up and down moves kept as directional movement, and the true range, of a candle against
// the previous one.
struct Moves {
  double plus, minus, tr;
};
// The up move kept as +DM, of a double or of two steps' Lanes2 (the down move kept as -DM is
// the same with the moves swapped). Selects rather than branches: the direction of a random
// walk's move is no pattern a branch predictor can learn.
template <class V>
V kept_move(V up, V down) {
  const V zero = numeric::splat<V>(0.0);
  return numeric::pick((up > down) & (up > zero), up, zero);
}
Moves moves(double high, double low, double prev_high, double prev_low, double prev_close) {
  const double up = high - prev_high;
  const double down = prev_low - low;
  return {kept_move(up, down), kept_move(down, up), numeric::true_range(high, low, prev_close)};
}
Moves moves(const Candle& c, const Candle& prev) {
  return moves(c.high, c.low, prev.high, prev.low, prev.close);
}

// The three Wilder totals (TR, +DM, -DM) fed from the second candle on.
// A step that the totals cannot take (see push) yields nothing and leaves the previous candle.
class DmCore {
 public:
  explicit DmCore(std::size_t n) : tr_(n), plus_(n), minus_(n), n_(n) {}

  // False while the totals are not seeded or when the step is refused; otherwise t receives
  // the totals (an out-parameter rather than an optional keeps them in registers).
  bool push(const Candle& c, Totals& t) {
    if (!has_prev_) {
      prev_ = c;
      has_prev_ = true;
      return false;
    }
    const Moves m = moves(c, prev_);
    // A candle whose range or move overflows the double range would leave an infinite total,
    // and every later total NaN (inf - inf/n); such a step is refused and changes nothing.
    if (!std::isfinite(tr_.peek(m.tr)) || !std::isfinite(plus_.peek(m.plus)) ||
        !std::isfinite(minus_.peek(m.minus)))
      return false;
    prev_ = c;
    const auto st = tr_.push(m.tr);
    const auto sp = plus_.push(m.plus);
    const auto sm = minus_.push(m.minus);
    if (!st) return false;
    t = {*st, *sp, *sm};
    return true;
  }

  // push over a block, out[j] = emit(j, totals) for a step with totals and NaN otherwise. Once the
  // totals are seeded they and the previous candle stay in registers; the state left behind is
  // that of push step by step.
  template <class Emit>
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out,
                  Emit&& emit) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::size_t j = 0;
    for (; j < n && !tr_.ready(); ++j) {
      Totals t;
      out[j] = ok[j] && push(c[j], t) ? emit(j, t) : kNaN;
    }
    if (j == n) return;
    const double nd = tr_.divisor();
    Totals t{tr_.value(), plus_.value(), minus_.value()};
    Candle prev = prev_;
    if (j < n && numeric::all_accepted(ok + j, n - j) && fits(c, j, n, prev, t)) {
      // Every move lies within the block's range of prices, so the totals cannot overflow:
      // they run without a test a step, their moves formed two steps at a time ahead of them.
      const double *high = c.high, *low = c.low, *close = c.close;
      const auto step = [&](std::size_t i, double plus, double minus, double tr) {
        t = {WilderTotal::advance(t.tr, nd, tr), WilderTotal::advance(t.plus, nd, plus),
             WilderTotal::advance(t.minus, nd, minus)};
        out[i] = emit(i, t);
      };
      const Moves first = moves(high[j], low[j], prev.high, prev.low, prev.close);
      step(j, first.plus, first.minus, first.tr);
      std::size_t i = j + 1;
      for (; i + 2 <= n; i += 2) {
        const numeric::LanesAt at{i};
        const numeric::Lanes2 up = at(high) - at(high, 1), down = at(low, 1) - at(low);
        const numeric::Lanes2 plus = kept_move(up, down), minus = kept_move(down, up);
        const numeric::Lanes2 tr = numeric::true_range(at(high), at(low), at(close, 1));
        step(i, plus[0], minus[0], tr[0]);
        step(i + 1, plus[1], minus[1], tr[1]);
      }
      if (i < n) {
        const Moves last = moves(high[i], low[i], high[i - 1], low[i - 1], close[i - 1]);
        step(i, last.plus, last.minus, last.tr);
      }
      prev = c[n - 1];
      j = n;
    }
    for (; j < n; ++j) {
      if (!ok[j]) {
        out[j] = kNaN;
        continue;
      }
      const Candle cj = c[j];
      const Moves m = moves(cj, prev);
      const Totals next{WilderTotal::advance(t.tr, nd, m.tr),
                        WilderTotal::advance(t.plus, nd, m.plus),
                        WilderTotal::advance(t.minus, nd, m.minus)};
      if (!std::isfinite(next.tr) || !std::isfinite(next.plus) || !std::isfinite(next.minus)) {
        out[j] = kNaN;
        continue;
      }
      t = next;
      prev = cj;
      out[j] = emit(j, t);
    }
    prev_ = prev;
    tr_.resume(t.tr);
    plus_.resume(t.plus);
    minus_.resume(t.minus);
  }

  std::size_t period() const { return n_; }

  template <class Io>
  void state_io(Io& io) {
    io(tr_, plus_, minus_);
    io.same(n_);
    io(prev_, has_prev_);
  }

 private:
  // Whether the totals t can take steps j..n (accepted, after prev) without a test: every move
  // and true range lies within the highest high less the lowest low of those candles and prev
  // (a close lies within its candle), and a total grows by at most what it adds.
  static bool fits(const CandleColumns& c, std::size_t j, std::size_t n, const Candle& prev,
                   const Totals& t) {
    const double hi = std::max(prev.high, numeric::largest(c.high + j, n - j));
    const double lo = std::min(prev.low, numeric::smallest(c.low + j, n - j));
    const double grow = static_cast<double>(n - j) * (hi - lo);
    const double most = std::max({t.tr, t.plus, t.minus});
    return most + grow <= numeric::kNoOverflowBound;
  }

  WilderTotal tr_, plus_, minus_;
  std::size_t n_;
  Candle prev_{};
  bool has_prev_ = false;
};

enum class DmOut { PlusDm, MinusDm, PlusDi, MinusDi, Dx };

// One quantity of the directional movement system once the totals are seeded.
template <DmOut O>
class DmMember {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<DmMember, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return DmMember(n);
  }
  std::optional<double> push(const Candle& c) {
    Totals t;
    if (!core_.push(c, t)) return std::nullopt;
    return value(t);
  }
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    core_.push_block(c, ok, n, out, [](std::size_t, const Totals& t) { return value(t); });
  }
  std::size_t warmup_period() const { return core_.period() + 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  explicit DmMember(std::size_t n) : core_(n) {}
  static double value(const Totals& t) {
    if constexpr (O == DmOut::PlusDm) return t.plus;
    if constexpr (O == DmOut::MinusDm) return t.minus;
    if constexpr (O == DmOut::PlusDi) return plus_di(t);
    if constexpr (O == DmOut::MinusDi) return minus_di(t);
    if constexpr (O == DmOut::Dx) return dx(plus_di(t), minus_di(t));
  }
  DmCore core_;
};

// DX smoothed by Wilder's average ((n - 1) ADX + DX) / n, seeded by the mean of n DX values.
class AdxCore {
 public:
  explicit AdxCore(std::size_t n) : dm_(n), adx_(n) {}
  // {plus_di, minus_di, adx} once the ADX exists.
  std::optional<std::array<double, 3>> push(const Candle& c) {
    Totals t;
    if (!dm_.push(c, t)) return std::nullopt;
    return smooth(t, adx_);
  }
  // push over a block; out[j] = emit(j, {plus_di, minus_di, adx}) for a step with an ADX.
  template <class Emit>
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out,
                  Emit&& emit) {
    WilderCore adx = adx_;  // a local copy stays in registers across the block
    dm_.push_block(c, ok, n, out, [&](std::size_t j, const Totals& t) {
      const auto v = smooth(t, adx);
      return v ? emit(j, *v) : std::numeric_limits<double>::quiet_NaN();
    });
    adx_ = adx;
  }
  std::size_t period() const { return dm_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(dm_, adx_);
  }

 private:
  static std::optional<std::array<double, 3>> smooth(Totals t, WilderCore& adx) {
    const double pdi = plus_di(t), mdi = minus_di(t);
    const auto a = adx.push(dx(pdi, mdi));
    if (!a) return std::nullopt;
    return std::array<double, 3>{pdi, mdi, *a};
  }
  DmCore dm_;
  WilderCore adx_;
};

// The main value is +DI (the first extra); the ADX itself is the extra `adx`.
class Adx : public numeric::FirstOfCore<AdxCore, 3> {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"plus_di", "minus_di", "adx"};
  [[nodiscard]] static Result<Adx, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Adx(n);
  }
  std::size_t warmup_period() const { return 2 * core_.period(); }
  Memory memory() const { return Memory::unbounded(); }

 private:
  explicit Adx(std::size_t n) : FirstOfCore(AdxCore(n)) {}
};

// Midpoint of the ADX now and the ADX n - 1 values earlier.
class Adxr {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<Adxr, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Adxr(n);
  }
  std::optional<double> push(const Candle& c) {
    const auto v = core_.push(c);
    if (!v) return std::nullopt;
    return rate((*v)[2]);
  }
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    core_.push_block(c, ok, n, out, [&](std::size_t, const std::array<double, 3>& v) {
      return value_or_nan(rate(v[2]));
    });
  }
  std::size_t warmup_period() const { return 3 * core_.period() - 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_, adx_);
  }

 private:
  explicit Adxr(std::size_t n) : core_(n), adx_(n) {}
  std::optional<double> rate(double adx) {
    adx_.push(adx);
    if (!adx_.full()) return std::nullopt;
    return numeric::midpoint(adx, adx_.oldest());
  }
  AdxCore core_;
  numeric::Ring<double> adx_;
};

}  // namespace

void register_trend_directional(FamilyTable& t) {
  t.add<DmMember<DmOut::PlusDm>>("PlusDm", {14});
  t.add<DmMember<DmOut::MinusDm>>("MinusDm", {14});
  t.add<DmMember<DmOut::PlusDi>>("PlusDi", {14});
  t.add<DmMember<DmOut::MinusDi>>("MinusDi", {14});
  t.add<DmMember<DmOut::Dx>>("Dx", {14});
  t.add<Adx>("Adx", {14});
  t.add<Adxr>("Adxr", {14});
}

}  // namespace ostrel
