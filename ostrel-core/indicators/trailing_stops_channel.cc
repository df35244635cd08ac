// Deviation, penetration and channel stops (Kase dev-stop, Elder safe zone, hi-lo activator,
// modified moving-average stop, NRTR, Donchian stop), price-distance stops on the close
// (percentage, step, renko) and the time stop.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/trailing_stops_common.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/shifted_moments.h"
#include "ostrel-core/numeric/wilder_core.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel {
namespace {

using numeric::Ring;
using numeric::WindowSum;
using stops::check_multiplier;
using stops::max_keep;
using stops::min_keep;

// ---------------------------------------------------------------- deviation and penetration

class KaseDevStop {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr auto kExtraNames = stops::StopAndDirection::kExtraNames;
  static Result<KaseDevStop, IndicatorError> create(std::size_t n, double multiplier) {
    // A zero length keeps its own message; a length of one cannot form a sample deviation.
    if (auto s = check_nonzero({n}); !s) return s.error();
    if (n < 2) return IndicatorError::invalid_period("Kase DevStop period must be >= 2");
    if (auto s = check_multiplier(multiplier); !s) return s.error();
    if (auto s = check_max({n}); !s) return s.error();
    return KaseDevStop(n, multiplier);
  }
  std::optional<double> push(const Candle& c) {
    // The previous high and low are read and replaced before any early return. Every candle, even
    // one whose range is rejected, becomes the previous candle of the next.
    const bool has_prev = has_prev_;
    const double hp = hp_, lp = lp_;
    has_prev_ = true;
    hp_ = c.high;
    lp_ = c.low;
    if (!has_prev) return std::nullopt;
    // This is a two-candle range: the higher of both highs minus the lower of both lows. Example:
    // previous 105/100 and now 103/98 gives 105 - 98 = 7.
    const double range = max_keep(c.high, hp) - min_keep(c.low, lp);
    // A non-finite range is kept out of the window, which stays as it was.
    if (!std::isfinite(range)) return std::nullopt;
    ranges_.push(range);
    if (!ranges_.full()) return std::nullopt;
    // Ranges so large that their squares overflow leave no deviation to place a stop with (the
    // clamped variance would silently read 0); the stop and direction wait for a window that
    // has one.
    if (!std::isfinite(ranges_.s1()) || !std::isfinite(ranges_.s2())) return std::nullopt;
    // The distance is the mean range plus the multiplier times the sample deviation: mean 5,
    // deviation 1 and multiplier 2 give 7.
    const double dev = ranges_.mean() + mult_ * std::sqrt(ranges_.sample_variance());
    if (!std::isfinite(dev)) return std::nullopt;
    // The first distance opens long, below the candle's high.
    if (!started_) {
      started_ = true;
      long_ = true;
      extreme_ = c.high;
      stop_ = c.high - dev;
    } else if (long_) {
      extreme_ = max_keep(extreme_, c.high);
      // While long, the extreme tracks the highest high and the stop only rises. The flip compares
      // the close with the raised stop and reopens short above the low.
      stop_ = max_keep(stop_, extreme_ - dev);
      if (c.close < stop_) {
        long_ = false;
        extreme_ = c.low;
        stop_ = c.low + dev;
      }
    } else {
      extreme_ = min_keep(extreme_, c.low);
      stop_ = min_keep(stop_, extreme_ + dev);
      if (c.close > stop_) {
        long_ = true;
        extreme_ = c.high;
        stop_ = c.high - dev;
      }
    }
    return out_.set(stop_, long_ ? 1.0 : -1.0);
  }
  std::span<const double> extras() const { return out_.v; }
  // One extra candle is needed because the first only supplies the previous high and low: the
  // default 10 answers from the eleventh.
  std::size_t warmup_period() const { return ranges_.period() + 1; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io.same(mult_);
    io(ranges_, has_prev_, started_, long_, hp_, lp_, extreme_, stop_, out_);
  }

 private:
  KaseDevStop(std::size_t n, double m) : mult_(m), ranges_(n) {}
  double mult_;
  numeric::ShiftedVariance ranges_;
  bool has_prev_ = false, started_ = false, long_ = true;
  double hp_ = 0.0, lp_ = 0.0, extreme_ = 0.0, stop_ = 0.0;
  stops::StopAndDirection out_;
};

// Sum of a window of non-negative penetrations and the count of its positive entries.
class Penetrations {
 public:
  explicit Penetrations(std::size_t n) : sum_(WindowSum::each_window(n)) {}
  void push(double x) {
    // Before the push, a full window's oldest entry is the one about to leave, so its share of the
    // positive count is removed first. This order keeps positive_ equal to the number of positive
    // entries in the window.
    if (sum_.full() && sum_.window().oldest() > 0.0) --positive_;
    sum_.push(x);
    if (x > 0.0) ++positive_;
  }
  bool full() const { return sum_.full(); }
  std::size_t period() const { return sum_.period(); }
  // Mean of the positive entries, 0 when there are none.
  double average() const {
    // This divides by the positive entries, not the window length: [0, 2, 0, 4] gives 6 / 2 = 3.
    return positive_ == 0 ? 0.0 : sum_.sum() / static_cast<double>(positive_);
  }

  template <class Io>
  void state_io(Io& io) {
    io(sum_);
    // A count of the window's entries: at most the window.
    io.at_most(positive_, sum_.period());
  }

 private:
  WindowSum sum_;
  std::size_t positive_ = 0;
};

class ElderSafeZone {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr auto kExtraNames = stops::StopAndDirection::kExtraNames;
  static Result<ElderSafeZone, IndicatorError> create(std::size_t n, double multiplier) {
    if (auto s = check_multiplier(multiplier); !s) return s.error();
    if (auto s = check_period(n); !s) return s.error();
    return ElderSafeZone(n, multiplier);
  }
  std::optional<double> push(const Candle& c) {
    const bool has_prev = has_prev_;
    const double hp = hp_, lp = lp_;
    has_prev_ = true;
    hp_ = c.high;
    lp_ = c.low;
    if (!has_prev) return std::nullopt;
    // The penetrations are how far the low fell below the previous low and how far the high rose
    // above the previous high, each at least 0.
    const double down = max_keep(lp - c.low, 0.0), up = max_keep(c.high - hp, 0.0);
    // A non-finite penetration skips both windows, keeping them on the same candles.
    if (!std::isfinite(down) || !std::isfinite(up)) return std::nullopt;
    down_.push(down);
    up_.push(up);
    // down_ and up_ take every accepted candle together, so one fullness check covers both.
    if (!down_.full()) return std::nullopt;
    // The candidates sit the multiplier times the average penetration beyond this candle's low or
    // high.
    const double long_candidate = c.low - mult_ * down_.average();
    const double short_candidate = c.high + mult_ * up_.average();
    if (!started_) {
      started_ = true;
      long_ = true;
      stop_ = long_candidate;
    } else if (long_) {
      // The long stop only rises. When it passes above the close, the position flips and the stop
      // restarts at the short candidate.
      stop_ = max_keep(stop_, long_candidate);
      if (stop_ > c.close) {
        long_ = false;
        stop_ = short_candidate;
      }
    } else {
      stop_ = min_keep(stop_, short_candidate);
      if (stop_ < c.close) {
        long_ = true;
        stop_ = long_candidate;
      }
    }
    return out_.set(stop_, long_ ? 1.0 : -1.0);
  }
  std::span<const double> extras() const { return out_.v; }
  // As with the dev-stop, the first candle only supplies the previous high and low.
  std::size_t warmup_period() const { return down_.period() + 1; }
  template <class Io>
  void state_io(Io& io) {
    io.same(mult_);
    io(down_, up_, has_prev_, started_, long_, hp_, lp_, stop_, out_);
  }

 private:
  ElderSafeZone(std::size_t n, double m) : mult_(m), down_(n), up_(n) {}
  double mult_;
  Penetrations down_, up_;
  bool has_prev_ = false, started_ = false, long_ = true;
  double hp_ = 0.0, lp_ = 0.0, stop_ = 0.0;
  stops::StopAndDirection out_;
};

// ---------------------------------------------------------------- channel stops

class HiLoActivator {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<HiLoActivator, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return HiLoActivator(n);
  }
  std::optional<double> push(const Candle& c) {
    highs_.push(c.high);
    lows_.push(c.low);
    if (!highs_.full()) return std::nullopt;
    const double n = static_cast<double>(highs_.period());
    // These are the means of the last n highs and lows.
    const double hs = highs_.sum() / n, ls = lows_.sum() / n;
    const bool stored = stored_;
    // This candle is judged against the previous window's means; the current ones are stored for
    // the next candle.
    const double prev_hs = hs_, prev_ls = ls_;
    stored_ = true;
    hs_ = hs;
    ls_ = ls;
    // The first full window only stores its means, so answers start one candle after the window
    // fills.
    if (!stored) return std::nullopt;
    // A close above the previous mean high turns long, and one below the previous mean low turns
    // short; between them the direction stays. Example: means 110/100 and a close of 111 give long
    // with answer 100.
    if (c.close > prev_hs) {
      long_ = true;
    } else if (c.close < prev_ls) {
      long_ = false;
    }
    // A long position answers the mean low as its stop, a short one the mean high.
    return long_ ? prev_ls : prev_hs;
  }
  std::size_t warmup_period() const { return highs_.period() + 1; }
  template <class Io>
  void state_io(Io& io) {
    io(highs_, lows_, stored_, long_, hs_, ls_);
  }

 private:
  explicit HiLoActivator(std::size_t n)
      : highs_(WindowSum::each_window(n)), lows_(WindowSum::each_window(n)) {}
  WindowSum highs_, lows_;
  bool stored_ = false, long_ = true;
  double hs_ = 0.0, ls_ = 0.0;
};

class ModifiedMaStop {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr auto kExtraNames = stops::StopAndDirection::kExtraNames;
  static Result<ModifiedMaStop, IndicatorError> create(std::size_t n) {
    auto core = numeric::WilderCore::create(n);
    if (!core) return core.error();
    return ModifiedMaStop(std::move(core).value());
  }
  std::optional<double> push(const Candle& c) {
    // The average is advanced on a copy. A non-finite result is dropped with ma_ untouched, as if
    // the candle had not come, while a warm-up candle without a value is still kept.
    numeric::WilderCore next = ma_;
    const std::optional<double> got = next.push(c.close);
    if (got && !std::isfinite(*got)) return std::nullopt;
    ma_ = next;
    if (!got) return std::nullopt;
    const double ma = *got, cl = c.close;
    if (!started_) {
      started_ = true;
      // The first average opens long when it is at or below the close, short otherwise.
      long_ = ma <= cl;
      level_ = ma;
    } else if (long_) {
      // The level follows the average only in the position's favour. A close through it flips the
      // position and restarts the level at the current average.
      level_ = max_keep(level_, ma);
      if (cl < level_) {
        long_ = false;
        level_ = ma;
      }
    } else {
      level_ = min_keep(level_, ma);
      if (cl > level_) {
        long_ = true;
        level_ = ma;
      }
    }
    return out_.set(level_, long_ ? 1.0 : -1.0);
  }
  std::span<const double> extras() const { return out_.v; }
  std::size_t warmup_period() const { return ma_.period(); }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(ma_, started_, long_, level_, out_);
  }

 private:
  explicit ModifiedMaStop(numeric::WilderCore core) : ma_(std::move(core)) {}
  numeric::WilderCore ma_;
  bool started_ = false, long_ = true;
  double level_ = 0.0;
  stops::StopAndDirection out_;
};

// Nick Rypock trailing reverse: a fixed fraction behind the extreme close of the position.
class Nrtr {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr auto kExtraNames = stops::StopAndDirection::kExtraNames;
  static Result<Nrtr, IndicatorError> create(double percentage) {
    // The negated comparisons also reject NaN, and both ends of (0, 100) are excluded.
    if (!std::isfinite(percentage) || !(percentage > 0.0) || !(percentage < 100.0))
      return IndicatorError::invalid_parameter("NRTR percentage must be in (0, 100)");
    // The percentage is stored as a fraction: the default 2.0 becomes 0.02.
    return Nrtr(percentage / 100.0);
  }
  std::optional<double> push(const Candle& c) {
    const double cl = c.close;
    if (!started_) {
      started_ = true;
      long_ = true;
      extreme_ = cl;
      // With f = 0.02, a first close of 100 opens long with the stop at 98.
      stop_ = (1.0 - f_) * cl;
    } else if (long_) {
      extreme_ = max_keep(extreme_, cl);
      // The stop is recomputed from the highest close. After closes of 100 and 110 it is 107.8,
      // and a close of 107 then flips short with the stop at 1.02 × 107 = 109.14.
      stop_ = (1.0 - f_) * extreme_;
      if (cl < stop_) {
        long_ = false;
        extreme_ = cl;
        stop_ = (1.0 + f_) * cl;
      }
    } else {
      extreme_ = min_keep(extreme_, cl);
      // This mirrors the long side, working from the lowest close.
      stop_ = (1.0 + f_) * extreme_;
      if (cl > stop_) {
        long_ = true;
        extreme_ = cl;
        stop_ = (1.0 - f_) * cl;
      }
    }
    return out_.set(stop_, long_ ? 1.0 : -1.0);
  }
  std::span<const double> extras() const { return out_.v; }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io.same(f_);
    io(started_, long_, extreme_, stop_, out_);
  }

 private:
  explicit Nrtr(double f) : f_(f) {}
  double f_;
  bool started_ = false, long_ = true;
  double extreme_ = 0.0, stop_ = 0.0;
  stops::StopAndDirection out_;
};

class DonchianStop {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"stop_long", "stop_short"};
  static Result<DonchianStop, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return DonchianStop(n);
  }
  std::optional<double> push(const Candle& c) {
    highs_.push(c.high);
    lows_.push(c.low);
    if (!highs_.full()) return std::nullopt;
    // Seeding with the oldest entries keeps both extremes among the stored values. Both rings are
    // full here, since they are pushed in step.
    double hh = highs_.oldest(), ll = lows_.oldest();
    highs_.for_each([&](double v) { hh = max_keep(hh, v); });
    lows_.for_each([&](double v) { ll = min_keep(ll, v); });
    // The order, lowest low then highest high, matches the names stop_long and stop_short. The
    // lowest low is the main value.
    extras_ = {ll, hh};
    return ll;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return highs_.capacity(); }
  template <class Io>
  void state_io(Io& io) {
    io(highs_, lows_, extras_);
  }

 private:
  explicit DonchianStop(std::size_t n) : highs_(n), lows_(n) {}
  Ring<double> highs_, lows_;
  std::array<double, 2> extras_{};
};

// ---------------------------------------------------------------- price-distance stops

// A stop on the close that starts short at a distance below the first close. Rule supplies
// the distances: below(C) for a long stop and above(C) for a short one. A stop that cannot be
// formed (an overflow) leaves the state as it was and yields no value.
template <class Rule>
class CloseStop {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<CloseStop, IndicatorError> create(double p) {
    if (auto s = check_multiplier(p); !s) return s.error();
    return CloseStop(Rule{p});
  }
  std::optional<double> push(double cl) {
    bool is_long = long_;
    double stop;
    if (!started_) {
      // The first step is short with a stop below the close, so the next close above that stop
      // turns long. With PercentDistance at 5, a close of 100 gives stop 95, short; a close of 96
      // then goes long with stop 91.2.
      is_long = false;
      stop = rule_.below(cl);
    } else if (long_) {
      // A long close below the stop flips short with a fresh stop above the close; otherwise the
      // long stop only rises.
      if (cl < stop_) {
        is_long = false;
        stop = rule_.above(cl);
      } else {
        stop = max_keep(stop_, rule_.below(cl));
      }
    } else if (cl > stop_) {
      // A short close above the stop flips long with a fresh stop below the close.
      is_long = true;
      stop = rule_.below(cl);
    } else {
      // The short stop only falls.
      stop = min_keep(stop_, rule_.above(cl));
    }
    if (!std::isfinite(stop)) return std::nullopt;
    started_ = true;
    long_ = is_long;
    stop_ = stop;
    return stop_;
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(rule_, started_, long_, stop_);
  }

 private:
  explicit CloseStop(Rule r) : rule_(r) {}
  Rule rule_;
  bool started_ = false, long_ = false;
  double stop_ = 0.0;
};

// b = |C| * p / 100 either side of the close.
struct PercentDistance {
  double p;
  template <class Io>
  void state_io(Io& io) {
    io.same(p);
  }
  // fabs keeps the band positive for a negative close: -50 at 5 gives 2.5, so below is -52.5.
  double band(double c) const { return std::fabs(c) * p / 100.0; }
  double below(double c) const { return c - band(c); }
  double above(double c) const { return c + band(c); }
};
// Whole steps: floor((C - s) / s) * s below, ceil((C + s) / s) * s above.
struct StepDistance {
  double s;
  template <class Io>
  void state_io(Io& io) {
    io.same(s);
  }
  // With s = 1, a close of 10.4 gives 9 below and 12 above, and an exact 10 gives 9 and 11.
  double below(double c) const { return std::floor((c - s) / s) * s; }
  double above(double c) const { return std::ceil((c + s) / s) * s; }
};
using PercentageTrailingStop = CloseStop<PercentDistance>;
using StepTrailingStop = CloseStop<StepDistance>;

// An anchor that moves in whole bricks with the close; the stop is one brick behind it.
class RenkoTrailingStop {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<RenkoTrailingStop, IndicatorError> create(double brick) {
    if (auto s = check_multiplier(brick); !s) return s.error();
    return RenkoTrailingStop(brick);
  }
  std::optional<double> push(double cl) {
    bool is_long = long_;
    double a = anchor_;
    if (!started_) {
      is_long = false;
      // The first close becomes the anchor of a short position, reported one brick above it.
      a = cl;
    } else if (long_) {
      // A reversal needs the close to be more than one brick beyond the anchor against the
      // position; the anchor then restarts at the close.
      if (cl < a - b_) {
        is_long = false;
        a = cl;
      } else {
        // The anchor moves only in whole bricks: anchor 100, brick 1 and close 102.7 give two
        // bricks, anchor 102 and stop 101.
        const double count = std::floor((cl - a) / b_);
        if (count >= 1.0) a = a + count * b_;
      }
    } else if (cl > a + b_) {
      is_long = true;
      a = cl;
    } else {
      // This mirrors the long side, counting whole bricks downward.
      const double count = std::floor((a - cl) / b_);
      if (count >= 1.0) a = a - count * b_;
    }
    const double out = is_long ? a - b_ : a + b_;
    // A non-finite stop leaves started_, long_ and anchor_ as they were.
    if (!std::isfinite(out)) return std::nullopt;
    started_ = true;
    long_ = is_long;
    anchor_ = a;
    return out;
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io.same(b_);
    io(started_, long_, anchor_);
  }

 private:
  explicit RenkoTrailingStop(double b) : b_(b) {}
  double b_;
  bool started_ = false, long_ = false;
  double anchor_ = 0.0;
};

// Share of the holding period elapsed: k / n for the k-th accepted candle, capped at 1.
class TimeBasedStop {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<TimeBasedStop, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return TimeBasedStop(n);
  }
  std::optional<double> push(const Candle&) {
    // Counting stops at n: every later answer is 1 and the counter cannot wrap.
    if (k_ < n_) ++k_;
    // With n = 4 this gives 0.25, 0.5, 0.75, then 1 for every later candle; the candle's values
    // are not read.
    return k_ >= n_ ? 1.0 : static_cast<double>(k_) / static_cast<double>(n_);
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io.same(n_);
    // The count is restored with n as its bound, the same cap that push keeps.
    io.at_most(k_, n_);
  }

 private:
  explicit TimeBasedStop(std::size_t n) : n_(n) {}
  std::size_t n_;
  std::size_t k_ = 0;
};

}  // namespace

// The defaults are the lengths, multipliers, NRTR's percentage, the step and brick sizes, and the
// holding period, each in its create order.
void register_trailing_stops_channel(FamilyTable& t) {
  t.add<KaseDevStop>("KaseDevStop", {10, 2.0});
  t.add<ElderSafeZone>("ElderSafeZone", {10, 2.5});
  t.add<HiLoActivator>("HiLoActivator", {3});
  t.add<ModifiedMaStop>("ModifiedMaStop", {14});
  t.add<Nrtr>("Nrtr", {2.0});
  t.add<DonchianStop>("DonchianStop", {20});
  t.add<PercentageTrailingStop>("PercentageTrailingStop", {5.0});
  t.add<StepTrailingStop>("StepTrailingStop", {1.0});
  t.add<RenkoTrailingStop>("RenkoTrailingStop", {1.0});
  t.add<TimeBasedStop>("TimeBasedStop", {10});
}

}  // namespace ostrel
