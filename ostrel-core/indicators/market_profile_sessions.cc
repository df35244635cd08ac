// Calendar-based ranges: per-day session ranges, the day's running high and low, and the
// initial balance / opening range of the first bars since construction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/calendar_day.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/param_checks.h"

namespace ostrel {
namespace {

// Running high and low of a span of candles; empty until the first candle.
struct HighLow {
  // high and low mean nothing until seen is set; range() reports 0 for that case.
  double high = 0, low = 0;
  bool seen = false;
  // The first candle sets both ends outright, so the zero initial values never take part in a
  // comparison.
  void add(const Candle& c) {
    if (!seen || c.high > high) high = c.high;
    if (!seen || c.low < low) low = c.low;
    seen = true;
  }
  template <class Io>
  void state_io(Io& io) {
    io(high, low, seen);
  }

  double range() const { return seen ? high - low : 0.0; }
};

// Splits each local day into three 8-hour slots by hour / 8 and reports each slot's high-low
// range, with the first slot as the primary. All three slots are cleared when the local day number
// changes. A slot without a candle yet reports 0.
class SessionRange {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"asia", "eu", "us"};
  static SessionRange create(std::int32_t utc_offset_minutes) {
    return SessionRange(utc_offset_minutes);
  }
  std::optional<double> push(const Candle& c) {
    const numeric::LocalDay d = numeric::local_day(c.ts, offset_);
    // Any change of day number resets the slots, including a later candle that carries an earlier
    // day.
    if (!has_day_ || d.number != day_) {
      sessions_ = {};
      day_ = d.number;
      has_day_ = true;
    }
    // hours 0-7, 8-15, 16-23
    sessions_[d.hour / 8].add(c);
    // A candle at local hour 13 falls into slot 13 / 8 = 1, eu. All three ranges are republished
    // on every push, not only the one updated.
    for (std::size_t i = 0; i < 3; ++i) extras_[i] = sessions_[i].range();
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io.same(offset_);
    io(day_, has_day_, sessions_, extras_);
  }

 private:
  explicit SessionRange(std::int32_t off) : offset_(off) {}
  std::int32_t offset_;
  std::int64_t day_ = 0;
  bool has_day_ = false;
  std::array<HighLow, 3> sessions_{};
  std::array<double, 3> extras_{};
};

// Tracks the running high and low of the current local day. The day is found with the same offset
// rule as SessionRange, and the tracker resets when the day number changes.
class SessionHighLow {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"high", "low"};
  static SessionHighLow create(std::int32_t utc_offset_minutes) {
    return SessionHighLow(utc_offset_minutes);
  }
  std::optional<double> push(const Candle& c) {
    const std::int64_t day = numeric::local_day(c.ts, offset_).number;
    if (!has_day_ || day != day_) {
      day_hl_ = {};
      day_ = day;
      has_day_ = true;
    }
    day_hl_.add(c);
    extras_ = {day_hl_.high, day_hl_.low};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io.same(offset_);
    io(day_, has_day_, day_hl_, extras_);
  }

 private:
  explicit SessionHighLow(std::int32_t off) : offset_(off) {}
  std::int32_t offset_;
  std::int64_t day_ = 0;
  bool has_day_ = false;
  HighLow day_hl_{};
  std::array<double, 2> extras_{};
};

// High and low of the first `bars` candles since construction, frozen afterwards. The count
// saturates at `bars`, so any bars value is safe without a window.
class FirstBarsRange {
 public:
  // Once bars candles have been added, later candles are ignored. count_ stops at bars_, so it
  // cannot overflow however long the series runs.
  explicit FirstBarsRange(std::size_t bars) : bars_(bars) {}
  void add(const Candle& c) {
    if (count_ < bars_) {
      hl_.add(c);
      ++count_;
    }
  }
  double high() const { return hl_.high; }
  double low() const { return hl_.low; }
  template <class Io>
  void state_io(Io& io) {
    io.same(bars_);
    // The loaded count is bounded by bars_, matching the saturation in add.
    io.at_most(count_, bars_);
    io(hl_);
  }

 private:
  std::size_t bars_;
  std::size_t count_ = 0;
  HighLow hl_{};
};

class InitialBalance {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"high", "low"};
  static Result<InitialBalance, IndicatorError> create(std::size_t bars) {
    // Only a zero length is refused: nothing is allocated, so any bars value is safe.
    if (auto s = check_nonzero({bars}); !s) return s.error();
    return InitialBalance(bars);
  }
  // Both outputs track the running range for the first bars candles and then stay fixed. They are
  // always defined, because a candle has been added before they are read.
  std::optional<double> push(const Candle& c) {
    range_.add(c);
    extras_ = {range_.high(), range_.low()};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(range_, extras_);
  }

 private:
  explicit InitialBalance(std::size_t bars) : range_(bars) {}
  FirstBarsRange range_;
  std::array<double, 2> extras_{};
};

class OpeningRange {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"high", "low", "breakout_distance"};
  static Result<OpeningRange, IndicatorError> create(std::size_t bars) {
    if (auto s = check_period(bars); !s) return s.error();
    return OpeningRange(bars);
  }
  std::optional<double> push(const Candle& c) {
    range_.add(c);
    const double h = range_.high(), l = range_.low();
    // Breakout distance is the close measured from numeric::midpoint of the range's high and low.
    // For example, a high of 105, a low of 95 and a close of 103 give 3 if the midpoint is their
    // average.
    extras_ = {h, l, c.close - numeric::midpoint(h, l)};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(range_, extras_);
  }

 private:
  explicit OpeningRange(std::size_t bars) : range_(bars) {}
  FirstBarsRange range_;
  std::array<double, 3> extras_{};
};

}  // namespace

// A zero offset makes the session indicators split days in UTC. The first-bars indicators default
// to 3 candles.
void register_market_profile_sessions(FamilyTable& t) {
  t.add<SessionRange>("SessionRange", {0});
  t.add<SessionHighLow>("SessionHighLow", {0});
  t.add<InitialBalance>("InitialBalance", {3});
  t.add<OpeningRange>("OpeningRange", {3});
}

}  // namespace ostrel
