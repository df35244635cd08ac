#pragma once
// The position (and value) of the newest occurrence of a sliding window's extreme, as a scan from
// the oldest value that lets an equal value take over finds it. It is kept between steps: a new
// value at least as extreme takes over, and the window is rescanned only when the kept extreme
// has left it, so a step costs a few comparisons unless the extreme expires (O(window) then, as
// the plain scan on every step would). The oldest-of-equals rule is a different definition
// (OldestExtreme).
//
// Values must not be NaN (a NaN would make the comparisons order-dependent).

#include <cstddef>
#include <cstdint>

#include "ostrel-core/numeric/ring.h"

namespace ostrel::numeric {

template <bool kMax>
class NewestExtreme {
 public:
  // The value x at position pos (0, 1, 2, ... one per push) has just entered a window of the
  // last w positions; value_at(i) must give the value at position i of that window.
  template <class ValueAt>
  void push(std::uint64_t pos, double x, std::size_t w, ValueAt&& value_at) {
    if (pos == 0 || at_least(x, value_)) {
      value_ = x;
      pos_ = pos;
    } else if (pos - pos_ >= w) {
      // Nothing expires before the window is full, so pos >= w - 1 here.
      const std::uint64_t first = pos + 1 - w;
      value_ = value_at(first);
      pos_ = first;
      for (std::uint64_t i = first + 1; i <= pos; ++i) {
        const double v = value_at(i);
        if (at_least(v, value_)) {
          value_ = v;
          pos_ = i;
        }
      }
    }
  }
  double value() const { return value_; }
  std::uint64_t pos() const { return pos_; }

  // A holder checks pos() against its own count (see NewestHighLow).
  template <class Io>
  void state_io(Io& io) {
    io(value_, pos_);
  }

 private:
  static bool at_least(double a, double b) { return kMax ? a >= b : a <= b; }
  double value_ = 0.0;
  std::uint64_t pos_ = 0;
};

// The newest highest high and newest lowest low of the last w candles, with their positions:
// the window of highs and lows and the two extremes kept over it.
class NewestHighLow {
 public:
  // Precondition: w >= 1.
  explicit NewestHighLow(std::size_t w) : win_(w) {}

  // Takes a candle's high and low; returns the position of the window's oldest candle (the
  // first candle is position 0).
  std::uint64_t push(double high, double low) {
    win_.push({high, low});
    const std::uint64_t pos = count_++;
    const std::uint64_t base = pos + 1 - win_.size();
    const std::size_t w = win_.capacity();
    high_.push(pos, high, w, [&](std::uint64_t i) { return win_[i - base].high; });
    low_.push(pos, low, w, [&](std::uint64_t i) { return win_[i - base].low; });
    return base;
  }

  bool full() const { return win_.full(); }
  std::uint64_t count() const { return count_; }
  const NewestExtreme<true>& high() const { return high_; }
  const NewestExtreme<false>& low() const { return low_; }

 private:
  struct Entry {
    double high = 0, low = 0;
    template <class Io>
    void state_io(Io& io) {
      io(high, low);
    }
  };

 public:
  // A full window seen by a block loop: its position, the extremes and the count in locals.
  // push() is the push above; hand it back with resume().
  struct Running {
    Ring<Entry>::Cursor win;
    NewestExtreme<true> high;
    NewestExtreme<false> low;
    std::uint64_t count;

    std::uint64_t push(double h, double l) {
      win.exchange({h, l});
      const std::uint64_t pos = count++;
      const std::size_t w = win.cap;
      const std::uint64_t base = pos + 1 - w;
      // The window's oldest value sits at the ring's head now.
      const auto at = [&](std::uint64_t i) -> const Entry& {
        const std::size_t k = win.head + static_cast<std::size_t>(i - base);
        return win.data[k >= w ? k - w : k];
      };
      high.push(pos, h, w, [&](std::uint64_t i) { return at(i).high; });
      low.push(pos, l, w, [&](std::uint64_t i) { return at(i).low; });
      return base;
    }
  };
  // Precondition: full().
  Running running() { return {win_.cursor(), high_, low_, count_}; }
  void resume(const Running& r) {
    win_.resume(r.win);
    high_ = r.high;
    low_ = r.low;
    count_ = r.count;
  }

  template <class Io>
  void state_io(Io& io) {
    io(win_, high_, low_, count_);
    // A push finds the window's first position from the count, and rescans the window from an
    // extreme's position that has left it: the ring holds the newest min(count, capacity)
    // values, and both positions are past ones.
    if constexpr (Io::kReading) {
      const std::uint64_t cap = win_.capacity();
      const std::uint64_t held = count_ < cap ? count_ : cap;
      const bool past = count_ == 0 || (high_.pos() < count_ && low_.pos() < count_);
      if (win_.size() != held || !past) io.fail();
    }
  }

 private:
  Ring<Entry> win_;
  NewestExtreme<true> high_;
  NewestExtreme<false> low_;
  std::uint64_t count_ = 0;
};

}  // namespace ostrel::numeric
