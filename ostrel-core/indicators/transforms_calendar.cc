// Calendar effects on the local trading day: the opening gap, the overnight and intraday
// returns, and the mean return of turn-of-month days. A day is the local date of the candle's
// millisecond timestamp shifted by the UTC offset; days without candles are simply absent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/calendar_day.h"

namespace ostrel {
namespace {

// Return of a price against a reference, 0 when the reference is exactly 0.
double ratio_return(double x, double ref) { return ref == 0 ? 0.0 : x / ref - 1.0; }

// On the first candle of each new local day, the gap is that candle's open over the previous
// candle's close, minus 1. The same gap is then repeated on every later candle of the day. For
// example, a close of 100 followed by a next-day open of 102 gives 0.02. The first day yields
// nothing.
class OvernightGap {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static OvernightGap create(std::int32_t utc_offset_minutes) {
    return OvernightGap(utc_offset_minutes);
  }
  std::optional<double> push(const Candle& c) {
    const std::int64_t day = numeric::local_day(c.ts, offset_).number;
    // Days are compared only for inequality, so a timestamp that moves back into an earlier day
    // also starts a new day.
    if (!has_day_ || day != day_) {
      if (has_day_) {
        // last_close_ still holds the previous candle's close here, because it is overwritten only
        // after this block.
        gap_ = ratio_return(c.open, last_close_);
        has_gap_ = true;
      }
      day_ = day;
      has_day_ = true;
    }
    last_close_ = c.close;
    if (!has_gap_) return std::nullopt;
    return gap_;
  }
  std::size_t warmup_period() const { return 2; }
  template <class Io>
  void state_io(Io& io) {
    io.same(offset_);
    io(day_, has_day_, last_close_, gap_, has_gap_);
  }

 private:
  explicit OvernightGap(std::int32_t off) : offset_(off) {}
  std::int32_t offset_;
  std::int64_t day_ = 0;
  bool has_day_ = false;  // also: a last close exists
  double last_close_ = 0;
  double gap_ = 0;
  bool has_gap_ = false;
};

// The main value is the overnight gap, as in OvernightGap. The second extra is the intraday return
// of the current day, meaning this close over the day's first open, minus 1, recomputed on every
// candle. For example, an open of 100 and a close of 101 give 0.01.
class OvernightIntradayReturn {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"overnight", "intraday"};
  static OvernightIntradayReturn create(std::int32_t utc_offset_minutes) {
    return OvernightIntradayReturn(utc_offset_minutes);
  }
  std::optional<double> push(const Candle& c) {
    const std::int64_t day = numeric::local_day(c.ts, offset_).number;
    if (!has_day_ || day != day_) {
      if (has_day_) {
        overnight_ = ratio_return(c.open, last_close_);
        has_overnight_ = true;
      }
      day_ = day;
      has_day_ = true;
      // Only the first candle of a day sets the day's open.
      day_open_ = c.open;
    }
    last_close_ = c.close;
    if (!has_overnight_) return std::nullopt;
    extras_ = {overnight_, ratio_return(c.close, day_open_)};
    return overnight_;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return 2; }
  template <class Io>
  void state_io(Io& io) {
    io.same(offset_);
    io(day_, has_day_, last_close_, day_open_, overnight_, has_overnight_, extras_);
  }

 private:
  explicit OvernightIntradayReturn(std::int32_t off) : offset_(off) {}
  std::int32_t offset_;
  std::int64_t day_ = 0;
  bool has_day_ = false;
  double last_close_ = 0;
  double day_open_ = 0;
  double overnight_ = 0;
  bool has_overnight_ = false;
  std::array<double, 2> extras_{};
};

// Gregorian month length; February has 29 days in leap years.
unsigned month_length(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

// Each completed day's return, its last close over the previous day's last close, is added to a
// running total when the day lies in the first or last days of its month. The output is the mean
// of every such return seen so far.
class TurnOfMonth {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<TurnOfMonth, IndicatorError> create(std::uint32_t first_days,
                                                    std::uint32_t last_days,
                                                    std::int32_t utc_offset_minutes) {
    if (first_days == 0 && last_days == 0) return IndicatorError::zero_period();
    return TurnOfMonth(first_days, last_days, utc_offset_minutes);
  }
  std::optional<double> push(const Candle& c) {
    const std::int64_t day = numeric::local_day(c.ts, offset_).number;
    // A day is judged only when a candle from a different day arrives, so the day still in
    // progress never counts.
    if (has_day_ && day != day_) {
      // The stored day is complete: judge its close-to-close return.
      if (has_prev_) {
        // The first completed day has no earlier close, so it only becomes the reference for the
        // next day.
        const double r = ratio_return(last_close_, prev_close_);
        if (turn_of_month(numeric::civil_from_days(day_))) {
          total_ += r;
          ++count_;
        }
      }
      prev_close_ = last_close_;
      has_prev_ = true;
    }
    day_ = day;
    has_day_ = true;
    last_close_ = c.close;
    if (count_ == 0) return std::nullopt;
    return total_ / static_cast<double>(count_);
  }
  std::size_t warmup_period() const { return 2; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io.same(first_);
    io.same(last_);
    io.same(offset_);
    io(day_);
    // The stored day is turned into a date: only days a timestamp can give (|day| < 2^38) keep
    // that arithmetic inside 64 bits.
    if constexpr (Io::kReading) {
      if (day_ >= kDayBound || day_ <= -kDayBound) io.fail();
    }
    io(has_day_, last_close_, prev_close_, has_prev_, total_, count_);
  }

 private:
  TurnOfMonth(std::uint32_t first, std::uint32_t last, std::int32_t off)
      : first_(first), last_(last), offset_(off) {}

  bool turn_of_month(const numeric::CivilDate& d) const {
    const unsigned len = month_length(d.year, d.month);
    // The tail threshold works like this: with a month of 30 days and last_ 3 it is 27, so days 28
    // to 30 count. If last_ covers the whole month, every day counts.
    const unsigned tail_from = last_ >= len ? 0u : len - last_;
    // When first_ is 0, d.day <= 0 is never true, so only the tail applies.
    return d.day <= first_ || d.day > tail_from;
  }
  static constexpr std::int64_t kDayBound = std::int64_t{1} << 38;

  std::uint32_t first_, last_;
  std::int32_t offset_;
  std::int64_t day_ = 0;
  bool has_day_ = false;
  double last_close_ = 0;
  double prev_close_ = 0;
  bool has_prev_ = false;
  double total_ = -0.0;  // a sum: starts from -0.0
  std::size_t count_ = 0;
};

}  // namespace

void register_transforms_calendar(FamilyTable& t) {
  t.add<OvernightGap>("OvernightGap", {0});
  t.add<OvernightIntradayReturn>("OvernightIntradayReturn", {0});
  // The defaults mark the first 3 and last 3 days of each month, using UTC days.
  t.add<TurnOfMonth>("TurnOfMonth", {3, 3, 0});
}

}  // namespace ostrel
