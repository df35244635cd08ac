// Volatility stops placed an average true range multiple away from price: the plain ATR trailing
// stop, the ratchet, the chandelier and Chande-Kroll exits, SuperTrend, the volatility stop and
// the yo-yo exit. Each answers from the candle on which its ATR first has a value.

#include <cmath>
#include <optional>
#include <span>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/trailing_stops_common.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/true_range.h"

namespace ostrel {
namespace {

using numeric::AtrCore;
using numeric::Ring;
using stops::check_multiplier;
using stops::max_keep;
using stops::min_keep;

// Construction shared by the members with one ATR period and one multiplier: the multiplier is
// checked before the length.
template <class T>
Result<T, IndicatorError> make_period_multiplier(std::size_t n, double multiplier) {
  // Each check returns on its first failure, so arguments with both a bad multiplier and a bad
  // length report only the multiplier's error.
  if (auto s = check_multiplier(multiplier); !s) return s.error();
  if (auto s = check_period(n); !s) return s.error();
  // The constructor is called from here, outside the class, so every type built through this
  // helper declares its (length, multiplier) constructor public.
  return T(n, multiplier);
}

// Highest and lowest value of a ring, rescanned (the windows are short and exact comparisons
// need no re-summation).
double ring_max(const Ring<double>& r) {
  // Seeding with the oldest entry keeps the answer one of the stored values, and visiting that
  // entry again in the loop leaves a maximum unchanged. Both callers push before scanning, so the
  // ring holds at least one value.
  double m = r.oldest();
  r.for_each([&](double v) { m = max_keep(m, v); });
  return m;
}
double ring_min(const Ring<double>& r) {
  double m = r.oldest();
  r.for_each([&](double v) { m = min_keep(m, v); });
  return m;
}

class AtrTrailingStop {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<AtrTrailingStop, IndicatorError> create(std::size_t n, double multiplier) {
    return make_period_multiplier<AtrTrailingStop>(n, multiplier);
  }
  std::optional<double> push(const Candle& c) {
    // A candle the ATR does not take, or one while the ATR still warms up, returns before any
    // state changes, so the stop starts on the first candle that has an ATR.
    if (!atr_.push(c) || !atr_.ready()) return std::nullopt;
    const double offset = mult_ * atr_.value();
    const double cl = c.close;
    double stop;
    if (!started_) {
      stop = cl - offset;
    } else if (cl > stop_) {
      stop = prev_close_ > stop_ ? max_keep(cl - offset, stop_) : cl - offset;
    } else {
      // Otherwise this is the short side: the stop only falls while both closes are strictly below
      // it. A close exactly on the stop lands here and resets the stop to close + offset.
      stop = (cl < stop_ && prev_close_ < stop_) ? min_keep(cl + offset, stop_) : cl + offset;
    }
    // The state is written only after the new stop is known, because the branches above compare
    // with the previous stop and the previous close.
    started_ = true;
    stop_ = stop;
    prev_close_ = cl;
    return stop_;
  }
  std::size_t warmup_period() const { return atr_.period(); }
  Memory memory() const { return Memory::unbounded(); }

  AtrTrailingStop(std::size_t n, double m) : atr_(n), mult_(m) {}
  template <class Io>
  void state_io(Io& io) {
    io(atr_);
    io.same(mult_);
    io(started_, stop_, prev_close_);
  }

 private:
  AtrCore atr_;
  double mult_;
  bool started_ = false;
  double stop_ = 0.0, prev_close_ = 0.0;
};

class AtrRatchet {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr auto kExtraNames = stops::StopAndDirection::kExtraNames;
  static Result<AtrRatchet, IndicatorError> create(std::size_t n, double initial, double step) {
    if (auto s = check_multiplier(initial); !s) return s.error();
    if (auto s = check_multiplier(step); !s) return s.error();
    if (auto s = check_period(n); !s) return s.error();
    return AtrRatchet(n, initial, step);
  }
  std::optional<double> push(const Candle& c) {
    if (!atr_.push(c) || !atr_.ready()) return std::nullopt;
    const double atr = atr_.value(), cl = c.close;
    if (!started_) {
      started_ = true;
      long_ = true;
      // The first ATR value opens a long position one initial offset below the close.
      stop_ = cl - initial_ * atr;
    } else if (long_) {
      // Each step moves the stop toward price by step × ATR, whatever the close does. With initial
      // 3, step 0.05 and an ATR of 2, the stop starts 6 below the close and climbs 0.1 per candle
      // until a close falls under it.
      stop_ = stop_ + step_ * atr;
      // The close is compared with the stop after this step's move, so the flip happens on the
      // candle whose increment crosses it. The new short stop is one initial offset above the
      // close.
      if (cl < stop_) {
        long_ = false;
        stop_ = cl + initial_ * atr;
      }
    } else {
      stop_ = stop_ - step_ * atr;
      if (cl > stop_) {
        long_ = true;
        stop_ = cl - initial_ * atr;
      }
    }
    // The direction, +1 long and -1 short, is kept beside the stop in out_ and is returned through
    // extras().
    return out_.set(stop_, long_ ? 1.0 : -1.0);
  }
  std::span<const double> extras() const { return out_.v; }
  std::size_t warmup_period() const { return atr_.period(); }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(atr_);
    io.same(initial_);
    io.same(step_);
    io(started_, long_, stop_, out_);
  }

 private:
  AtrRatchet(std::size_t n, double initial, double step)
      : atr_(n), initial_(initial), step_(step) {}
  AtrCore atr_;
  double initial_, step_;
  bool started_ = false, long_ = true;
  double stop_ = 0.0;
  stops::StopAndDirection out_;
};

class ChandelierExit {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"long_stop", "short_stop"};
  static Result<ChandelierExit, IndicatorError> create(std::size_t n, double multiplier) {
    return make_period_multiplier<ChandelierExit>(n, multiplier);
  }
  std::optional<double> push(const Candle& c) {
    // Highs and lows are pushed only for candles the ATR takes, so the rings follow the same
    // candles as the ATR. They fill during its warm-up.
    if (!atr_.push(c)) return std::nullopt;
    highs_.push(c.high);
    lows_.push(c.low);
    if (!atr_.ready()) return std::nullopt;
    const double offset = mult_ * atr_.value();
    // The long stop sits below the highest high and the short stop above the lowest low of the
    // last n taken candles. Example: highest high 110, lowest low 95, multiplier 3, ATR 2 gives
    // {104, 101}; the long stop is the main value.
    extras_ = {ring_max(highs_) - offset, ring_min(lows_) + offset};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return atr_.period(); }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(atr_);
    io.same(mult_);
    io(highs_, lows_, extras_);
  }

  ChandelierExit(std::size_t n, double m) : atr_(n), mult_(m), highs_(n), lows_(n) {}

 private:
  AtrCore atr_;
  double mult_;
  Ring<double> highs_, lows_;
  std::array<double, 2> extras_{};
};

class ChandeKrollStop {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"stop_long", "stop_short"};
  static Result<ChandeKrollStop, IndicatorError> create(std::size_t p, double multiplier,
                                                        std::size_t q) {
    if (auto s = check_multiplier(multiplier); !s) return s.error();
    if (auto s = check_nonzero({p, q}); !s) return s.error();
    if (auto s = check_max({p, q}); !s) return s.error();
    return ChandeKrollStop(p, multiplier, q);
  }
  std::optional<double> push(const Candle& c) {
    if (!atr_.push(c)) return std::nullopt;
    highs_.push(c.high);
    lows_.push(c.low);
    if (!atr_.ready()) return std::nullopt;
    const double offset = mult_ * atr_.value();
    // A first-stage pair is pushed for every candle with an ATR, and the rings of q such pairs
    // give the final stops.
    first_high_.push(ring_max(highs_) - offset);
    first_low_.push(ring_min(lows_) + offset);
    // Until q first-stage pairs exist there is no final stop. Both rings take one value per
    // candle, so checking one of them is enough.
    if (!first_high_.full()) return std::nullopt;
    // As defined: the long stop is the lowest first low stop, the short stop the highest first
    // high stop of the last q values.
    extras_ = {ring_min(first_low_), ring_max(first_high_)};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  // The first first-stage pair comes with the ATR's warm-up, and q - 1 more fill the second stage:
  // with the defaults p = 10 and q = 9 that is 10 + 9 - 1 = 18.
  std::size_t warmup_period() const { return atr_.period() + first_high_.capacity() - 1; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(atr_);
    io.same(mult_);
    io(highs_, lows_, first_high_, first_low_, extras_);
  }

 private:
  ChandeKrollStop(std::size_t p, double m, std::size_t q)
      : atr_(p), mult_(m), highs_(p), lows_(p), first_high_(q), first_low_(q) {}
  AtrCore atr_;
  double mult_;
  Ring<double> highs_, lows_, first_high_, first_low_;
  std::array<double, 2> extras_{};
};

class SuperTrend {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr auto kExtraNames = stops::StopAndDirection::kExtraNames;
  static Result<SuperTrend, IndicatorError> create(std::size_t n, double multiplier) {
    return make_period_multiplier<SuperTrend>(n, multiplier);
  }
  std::optional<double> push(const Candle& c) {
    if (!atr_.push(c) || !atr_.ready()) return std::nullopt;
    const double offset = mult_ * atr_.value();
    const double mid = numeric::midpoint(c.high, c.low);
    const double basic_upper = mid + offset, basic_lower = mid - offset;
    if (!started_) {
      // The first value only places the bands; the direction starts long whatever the close.
      started_ = true;
      upper_ = basic_upper;
      lower_ = basic_lower;
      direction_ = 1.0;
    } else {
      // The upper band may only fall, unless the previous close broke above it, which lets it
      // reset to the basic band. The lower band mirrors this and may only rise.
      upper_ = (basic_upper < upper_ || prev_close_ > upper_) ? basic_upper : upper_;
      lower_ = (basic_lower > lower_ || prev_close_ < lower_) ? basic_lower : lower_;
      // The direction flips only when the close crosses the band of the opposite side; a close
      // between the bands keeps it.
      if (direction_ < 0.0 && c.close > upper_) {
        direction_ = 1.0;
      } else if (direction_ > 0.0 && c.close < lower_) {
        direction_ = -1.0;
      }
    }
    // The close is stored after the band update, because the band rules above need the previous
    // candle's close.
    prev_close_ = c.close;
    // A long trend reports the lower band as its stop, a short trend the upper band.
    return out_.set(direction_ > 0.0 ? lower_ : upper_, direction_);
  }
  std::span<const double> extras() const { return out_.v; }
  std::size_t warmup_period() const { return atr_.period(); }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(atr_);
    io.same(mult_);
    io(started_, upper_, lower_, direction_, prev_close_, out_);
  }

  SuperTrend(std::size_t n, double m) : atr_(n), mult_(m) {}

 private:
  AtrCore atr_;
  double mult_;
  bool started_ = false;
  double upper_ = 0.0, lower_ = 0.0, direction_ = 1.0, prev_close_ = 0.0;
  stops::StopAndDirection out_;
};

// Stop an ATR multiple behind the extreme close of the position; flips when the close crosses it.
class VoltyStop {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<VoltyStop, IndicatorError> create(std::size_t n, double multiplier) {
    return make_period_multiplier<VoltyStop>(n, multiplier);
  }
  std::optional<double> push(const Candle& c) {
    if (!atr_.push(c) || !atr_.ready()) return std::nullopt;
    const double offset = mult_ * atr_.value(), cl = c.close;
    if (!started_) {
      started_ = true;
      long_ = true;
      x_ = cl;
      stop_ = x_ - offset;
    } else if (long_) {
      // Long exits when the close drops more than one offset below the highest close, using this
      // candle's ATR rather than the stored stop. The extreme then restarts at the close.
      if (x_ - offset > cl) {
        long_ = false;
        x_ = cl;
        stop_ = cl + offset;
      } else {
        // Otherwise the extreme tracks the highest close and the stop is recomputed from it with
        // the current offset, so a rising ATR can lower the stop.
        x_ = max_keep(x_, cl);
        stop_ = x_ - offset;
      }
    } else {
      // This mirrors the long side: short exits when the close is more than one offset above the
      // lowest close.
      if (cl > x_ + offset) {
        long_ = true;
        x_ = cl;
        stop_ = cl - offset;
      } else {
        x_ = min_keep(x_, cl);
        stop_ = x_ + offset;
      }
    }
    return stop_;
  }
  std::size_t warmup_period() const { return atr_.period(); }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(atr_);
    io.same(mult_);
    io(started_, long_, x_, stop_);
  }

  VoltyStop(std::size_t n, double m) : atr_(n), mult_(m) {}

 private:
  AtrCore atr_;
  double mult_;
  bool started_ = false, long_ = true;
  double x_ = 0.0, stop_ = 0.0;
};

// Long-only exit: the stop trails the close; after an exit it stays frozen until the close
// clears it by a full offset, which re-enters long.
class YoyoExit {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<YoyoExit, IndicatorError> create(std::size_t n, double multiplier) {
    return make_period_multiplier<YoyoExit>(n, multiplier);
  }
  std::optional<double> push(const Candle& c) {
    if (!atr_.push(c) || !atr_.ready()) return std::nullopt;
    const double offset = mult_ * atr_.value(), cl = c.close;
    if (!started_) {
      started_ = true;
      // The first stop is one offset below the close; long_ starts true, so the position opens
      // long.
      stop_ = cl - offset;
    } else if (long_) {
      // An exit only clears long_. The stop keeps its level, which the branch for being out then
      // holds unchanged.
      if (cl < stop_) {
        long_ = false;
      } else {
        stop_ = max_keep(stop_, cl - offset);
      }
    } else if (cl > stop_ + offset) {
      // Re-entry needs a close above the frozen stop by this candle's offset. Example: stop 100,
      // offset 4: a close of 99 exits with the stop left at 100, 103 stays out, and 105 re-enters
      // with the stop at 101.
      long_ = true;
      stop_ = cl - offset;
    }
    // While out, the frozen stop is still the value returned.
    return stop_;
  }
  std::size_t warmup_period() const { return atr_.period(); }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(atr_);
    io.same(mult_);
    io(started_, long_, stop_);
  }

  YoyoExit(std::size_t n, double m) : atr_(n), mult_(m) {}

 private:
  AtrCore atr_;
  double mult_;
  bool started_ = false, long_ = true;
  double stop_ = 0.0;
};

}  // namespace

// Each list holds default arguments in the order of that type's create parameters, for example
// AtrRatchet's length 14, initial 3.0 and step 0.05.
void register_trailing_stops_atr(FamilyTable& t) {
  t.add<AtrTrailingStop>("AtrTrailingStop", {14, 3.0});
  t.add<AtrRatchet>("AtrRatchet", {14, 3.0, 0.05});
  t.add<ChandelierExit>("ChandelierExit", {22, 3.0});
  t.add<ChandeKrollStop>("ChandeKrollStop", {10, 1.0, 9});
  t.add<SuperTrend>("SuperTrend", {10, 3.0});
  t.add<VoltyStop>("VoltyStop", {14, 2.0});
  t.add<YoyoExit>("YoyoExit", {14, 2.0});
}

}  // namespace ostrel
