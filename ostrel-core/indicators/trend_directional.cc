// Directional movement: Wilder totals of the true range and of the up and down moves, the
// directional indicators derived from them and the ADX family built on DX.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>

#include "ostrel-core/block_loop.h"
#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/true_range.h"
#include "ostrel-core/numeric/wilder_core.h"
#include "ostrel-core/numeric/wilder_total.h"

namespace ostrel {
namespace {

using numeric::WilderCore;
using numeric::WilderTotal;

struct Directional {
  double plus_dm = 0, minus_dm = 0;  // Wilder totals
  double plus_di = 0, minus_di = 0, dx = 0;
};

// The three Wilder totals (TR, +DM, -DM) fed from the second candle on, and what they give.
// A step that the totals cannot take (see push) yields nothing and leaves the previous candle.
class DmCore {
 public:
  explicit DmCore(std::size_t n) : tr_(n), plus_(n), minus_(n), n_(n) {}

  std::optional<Directional> push(const Candle& c) {
    if (!has_prev_) {
      prev_ = c;
      has_prev_ = true;
      return std::nullopt;
    }
    const double up = c.high - prev_.high;
    const double down = prev_.low - c.low;
    const double pdm = (up > down && up > 0) ? up : 0.0;
    const double mdm = (down > up && down > 0) ? down : 0.0;
    const double tr = numeric::true_range(c, prev_.close);
    // A candle whose range or move overflows the double range would leave an infinite total,
    // and every later total NaN (inf - inf/n); such a step is refused and changes nothing.
    if (!std::isfinite(tr_.peek(tr)) || !std::isfinite(plus_.peek(pdm)) ||
        !std::isfinite(minus_.peek(mdm)))
      return std::nullopt;
    prev_ = c;
    const auto st = tr_.push(tr);
    const auto sp = plus_.push(pdm);
    const auto sm = minus_.push(mdm);
    if (!st) return std::nullopt;
    Directional d;
    d.plus_dm = *sp;
    d.minus_dm = *sm;
    if (*st != 0.0) {
      d.plus_di = 100.0 * *sp / *st;
      d.minus_di = 100.0 * *sm / *st;
    }
    const double sum = d.plus_di + d.minus_di;
    d.dx = sum != 0.0 ? 100.0 * std::fabs(d.plus_di - d.minus_di) / sum : 0.0;
    return d;
  }

  std::size_t period() const { return n_; }

 private:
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
    const auto d = core_.push(c);
    if (!d) return std::nullopt;
    if constexpr (O == DmOut::PlusDm) return d->plus_dm;
    if constexpr (O == DmOut::MinusDm) return d->minus_dm;
    if constexpr (O == DmOut::PlusDi) return d->plus_di;
    if constexpr (O == DmOut::MinusDi) return d->minus_di;
    if constexpr (O == DmOut::Dx) return d->dx;
  }
  void push_block(const Candle* c, const std::uint8_t* ok, std::size_t n, double* out) {
    push_block_on_copy(*this, c, ok, n, out);
  }
  std::size_t warmup_period() const { return core_.period() + 1; }
  Memory memory() const { return Memory::unbounded(); }

 private:
  explicit DmMember(std::size_t n) : core_(n) {}
  DmCore core_;
};

// DX smoothed by Wilder's average ((n - 1) ADX + DX) / n, seeded by the mean of n DX values.
class AdxCore {
 public:
  explicit AdxCore(std::size_t n) : dm_(n), adx_(n) {}
  // {plus_di, minus_di, adx} once the ADX exists.
  std::optional<std::array<double, 3>> push(const Candle& c) {
    const auto d = dm_.push(c);
    if (!d) return std::nullopt;
    const auto a = adx_.push(d->dx);
    if (!a) return std::nullopt;
    return std::array<double, 3>{d->plus_di, d->minus_di, *a};
  }
  std::size_t period() const { return dm_.period(); }

 private:
  DmCore dm_;
  WilderCore adx_;
};

// The main value is +DI (the first extra); the ADX itself is the extra `adx`.
class Adx {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"plus_di", "minus_di", "adx"};
  [[nodiscard]] static Result<Adx, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Adx(n);
  }
  std::optional<double> push(const Candle& c) {
    const auto v = core_.push(c);
    if (!v) return std::nullopt;
    extras_ = *v;
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  void push_block(const Candle* c, const std::uint8_t* ok, std::size_t n, double* out) {
    push_block_on_copy(*this, c, ok, n, out);
  }
  std::size_t warmup_period() const { return 2 * core_.period(); }
  Memory memory() const { return Memory::unbounded(); }

 private:
  explicit Adx(std::size_t n) : core_(n) {}
  AdxCore core_;
  std::array<double, 3> extras_{};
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
    const double adx = (*v)[2];
    adx_.push(adx);
    if (!adx_.full()) return std::nullopt;
    return numeric::midpoint(adx, adx_.oldest());
  }
  std::size_t warmup_period() const { return 3 * core_.period() - 1; }
  Memory memory() const { return Memory::unbounded(); }

 private:
  explicit Adxr(std::size_t n) : core_(n), adx_(n) {}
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
