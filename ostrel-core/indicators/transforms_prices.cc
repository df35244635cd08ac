// Single-candle price transforms, the Heikin-Ashi candle with its smoothed variant and
// oscillator, and the three-line-break direction. All read the whole (validated) candle.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/ring.h"

namespace ostrel {
namespace {

using numeric::EmaCore;
using numeric::midpoint;

class TypicalPrice {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static TypicalPrice create() { return {}; }
  std::optional<double> push(const Candle& c) { return value(c.high, c.low, c.close); }
  // Block form of push: value is a template on V, so the same sum-over-three expression serves
  // whatever type the at accessor yields inside map_block, and the ok flags travel with the block.
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    const double *h = c.high, *l = c.low, *cl = c.close;
    numeric::map_block(ok, n, out, [&](auto at) { return value(at(h), at(l), at(cl)); });
  }
  std::size_t warmup_period() const { return 1; }
  // No state: each value is a function of its candle.
  template <class Io>
  void state_io(Io&) {}

 private:
  template <class V>
  static V value(V h, V l, V c) {
    // Example: high 12, low 9, close 9 gives 30 / 3 = 10.
    return (h + l + c) / 3.0;
  }
};

class MedianPrice {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static MedianPrice create() { return {}; }
  std::optional<double> push(const Candle& c) { return midpoint(c.high, c.low); }
  // Every midpoint is written first. The refusal pass over ok runs only when some entry in the
  // block was not accepted, so a fully accepted block costs a single scan.
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    numeric::midpoints(c.high, c.low, n, out);
    if (!numeric::all_accepted(ok, n)) numeric::mark_refused(ok, n, out);
  }
  std::size_t warmup_period() const { return 1; }
  // No state: each value is a function of its candle.
  template <class Io>
  void state_io(Io&) {}
};

class AvgPrice {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static AvgPrice create() { return {}; }
  std::optional<double> push(const Candle& c) { return value(c.open, c.high, c.low, c.close); }
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    const double *o = c.open, *h = c.high, *l = c.low, *cl = c.close;
    numeric::map_block(ok, n, out, [&](auto at) { return value(at(o), at(h), at(l), at(cl)); });
  }
  std::size_t warmup_period() const { return 1; }
  // No state: each value is a function of its candle.
  template <class Io>
  void state_io(Io&) {}

 private:
  template <class V>
  static V value(V o, V h, V l, V c) {
    // Multiplying by 0.25 equals dividing by four. Example: open 10, high 12, low 8, close 10
    // gives 40 * 0.25 = 10.
    return (o + h + l + c) * 0.25;
  }
};

class WeightedClose {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static WeightedClose create() { return {}; }
  std::optional<double> push(const Candle& c) { return value(c.high, c.low, c.close); }
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    const double *h = c.high, *l = c.low, *cl = c.close;
    numeric::map_block(ok, n, out, [&](auto at) { return value(at(h), at(l), at(cl)); });
  }
  std::size_t warmup_period() const { return 1; }
  // No state: each value is a function of its candle.
  template <class Io>
  void state_io(Io&) {}

 private:
  template <class V>
  static V value(V h, V l, V c) {
    // The close counts twice against one high and one low. Example: high 12, low 8, close 11 gives
    // (22 + 20) * 0.25 = 10.5.
    return (2.0 * c + (h + l)) * 0.25;
  }
};

// ------------------------------------------------------------------ Heikin-Ashi

struct HaCandle {
  // The four prices of one Heikin-Ashi candle. state_io saves all of them, so a restored builder
  // resumes from the same previous candle.
  double open, high, low, close;
  template <class Io>
  void state_io(Io& io) {
    io(open, high, low, close);
  }
};

// Builds each Heikin-Ashi candle from the inputs and the previous Heikin-Ashi candle.
class HeikinAshiBuilder {
 public:
  // Worked step: the previous candle has open 10 and close 12, so ho = 11. Input 11/14/10/13 gives
  // hc = 12, high = max(14, 11, 12) = 14 and low = min(10, 11, 12) = 10.
  HaCandle push(double o, double h, double l, double c) {
    double hc = (o + h + l + c) * 0.25;
    // Four finite prices near the top of the double range overflow their sum; quartering each
    // first gives the same average without the infinity that would otherwise stay in every
    // later ha_open. Sums that stay finite keep the left-to-right form.
    if (!std::isfinite(hc)) hc = o * 0.25 + h * 0.25 + l * 0.25 + c * 0.25;
    // The first candle has no predecessor, so its open is the midpoint of its own open and close.
    // Every later open chains from the previous Heikin-Ashi candle.
    const double ho = has_prev_ ? midpoint(prev_.open, prev_.close) : midpoint(o, c);
    // Widening high and low with ho and hc keeps each built candle's open and close inside its own
    // range.
    prev_ = {ho, std::max({h, ho, hc}), std::min({l, ho, hc}), hc};
    has_prev_ = true;
    return prev_;
  }
  template <class Io>
  void state_io(Io& io) {
    io(prev_, has_prev_);
  }

 private:
  HaCandle prev_{};
  // False until the first push. It is saved together with prev_ so that a restored builder does
  // not fall back to the first-candle rule.
  bool has_prev_ = false;
};

class HeikinAshi {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 4> kExtraNames{"open", "high", "low", "close"};
  static HeikinAshi create() { return {}; }
  // The main value is the Heikin-Ashi open. All four prices are also published as extras, in the
  // order of kExtraNames.
  std::optional<double> push(const Candle& c) {
    const HaCandle ha = ha_.push(c.open, c.high, c.low, c.close);
    extras_ = {ha.open, ha.high, ha.low, ha.close};
    return ha.open;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return 1; }
  // Each open is the midpoint of the previous built candle, so every value depends on the whole
  // candle history and not on a fixed window.
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(ha_, extras_);
  }

 private:
  HeikinAshiBuilder ha_;
  std::array<double, 4> extras_{};
};

class SmoothedHeikinAshi {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 4> kExtraNames{"open", "high", "low", "close"};
  static Result<SmoothedHeikinAshi, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return SmoothedHeikinAshi(period);
  }
  // Each input price is smoothed by its own EmaCore of the same period. The smoothed open, high,
  // low and close are then fed to the builder in place of the raw prices.
  std::optional<double> push(const Candle& c) {
    const auto o = open_.push(c.open);
    const auto h = high_.push(c.high);
    const auto l = low_.push(c.low);
    const auto cl = close_.push(c.close);
    // The four averages seed together, so either all have a value or none.
    if (!o || !h || !l || !cl) return std::nullopt;
    const HaCandle ha = ha_.push(*o, *h, *l, *cl);
    extras_ = {ha.open, ha.high, ha.low, ha.close};
    return ha.open;
  }
  std::span<const double> extras() const { return extras_; }
  // All four averages share one period, so the open's period stands for all of them.
  std::size_t warmup_period() const { return open_.period(); }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(open_, high_, low_, close_, ha_, extras_);
  }

 private:
  explicit SmoothedHeikinAshi(std::size_t p) : open_(p), high_(p), low_(p), close_(p) {}
  EmaCore open_, high_, low_, close_;
  HeikinAshiBuilder ha_;
  std::array<double, 4> extras_{};
};

class HeikinAshiOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<HeikinAshiOscillator, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return HeikinAshiOscillator(period);
  }
  std::optional<double> push(const Candle& c) {
    const HaCandle ha = ha_.push(c.open, c.high, c.low, c.close);
    // The oscillator input is the built candle's body. Example: close 12 and open 11 feed 1 to the
    // EMA. A negative body means the built candle closed below its open.
    const double d = ha.close - ha.open;
    if (!std::isfinite(d)) return std::nullopt;  // the candle stays stored
    return ema_.push(d);
  }
  std::size_t warmup_period() const { return ema_.period(); }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(ha_, ema_);
  }

 private:
  explicit HeikinAshiOscillator(std::size_t p) : ema_(p) {}
  HeikinAshiBuilder ha_;
  EmaCore ema_;
};

// ------------------------------------------------------------------ three-line break

class ThreeLineBreak {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  // The number of lines kept is validated like a period and becomes the ring's capacity.
  static Result<ThreeLineBreak, IndicatorError> create(std::size_t lines) {
    if (auto s = check_period(lines); !s) return s.error();
    return ThreeLineBreak(lines);
  }
  std::optional<double> push(const Candle& c) {
    const double x = c.close;
    if (lines_.empty()) {
      lines_.push(x);
      return std::nullopt;
    }
    const double last = lines_.newest();
    // While dir is 0 the else branch runs. With one stored line that line is also the lowest, so a
    // close above it yields +1, a close below yields -1 and an equal close changes nothing.
    if (dir_ < 0) {
      if (x < last) {
        lines_.push(x);
      } else if (x > highest()) {
        lines_.push(x);
        dir_ = 1;
      }
    } else {
      if (x > last) {
        lines_.push(x);
        dir_ = 1;
      } else if (x < lowest()) {
        lines_.push(x);
        dir_ = -1;
      }
    }
    // dir stays 0, and nothing is returned, for as long as every close equals the first one.
    if (dir_ == 0) return std::nullopt;
    return static_cast<double>(dir_);
  }
  // The first close only seeds the lines, so a direction needs at least a second candle.
  std::size_t warmup_period() const { return 2; }
  template <class Io>
  void state_io(Io& io) {
    io(lines_, dir_);
  }

 private:
  explicit ThreeLineBreak(std::size_t n) : lines_(n) {}
  // It starts from the oldest line and scans every kept line. push calls it only after the empty
  // case has returned, so the ring always holds a line here.
  double highest() const {
    double m = lines_.oldest();
    lines_.for_each([&](double v) { m = std::max(m, v); });
    return m;
  }
  double lowest() const {
    double m = lines_.oldest();
    lines_.for_each([&](double v) { m = std::min(m, v); });
    return m;
  }
  numeric::Ring<double> lines_;  // oldest line first; at most `lines` kept
  int dir_ = 0;                  // 0 until the first line in either direction
};

}  // namespace

// Each braced list holds one value per parameter of that indicator's create, and is empty for the
// stateless transforms and the plain Heikin-Ashi.
void register_transforms_prices(FamilyTable& t) {
  t.add<TypicalPrice>("TypicalPrice", {});
  t.add<MedianPrice>("MedianPrice", {});
  t.add<AvgPrice>("AvgPrice", {});
  t.add<WeightedClose>("WeightedClose", {});
  t.add<HeikinAshi>("HeikinAshi", {});
  t.add<SmoothedHeikinAshi>("SmoothedHeikinAshi", {10});
  t.add<HeikinAshiOscillator>("HeikinAshiOscillator", {10});
  t.add<ThreeLineBreak>("ThreeLineBreak", {3});
}

}  // namespace ostrel
