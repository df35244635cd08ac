#pragma once
// The fractal test over a window of 2n + 1 candles: the centre candle (n candles on each side) is
// a fractal high when its high is strictly greater than every other high of the window, and a
// fractal low when its low is strictly less than every other low. A tie anywhere in the window
// disqualifies the centre, so a flat stretch confirms nothing.

#include <cstddef>
#include <optional>

#include "ostrel-core/numeric/ring.h"

namespace ostrel::numeric {

// What the test says about the centre of a full window.
struct Fractal {
  bool is_high = false;
  bool is_low = false;
  double high = 0;  // the centre candle's high
  double low = 0;   // the centre candle's low
  template <class Io>
  void state_io(Io& io) {
    io(is_high, is_low, high, low);
  }
};

// The newest 2n + 1 highs and lows; each push tests the centre once the window is full. The
// caller bounds n (the window length 2n + 1 must not overflow).
class FractalWindow {
 public:
  explicit FractalWindow(std::size_t half_width)
      : highs_(2 * half_width + 1), lows_(2 * half_width + 1), half_(half_width) {}

  // Nothing until the window is full; then the test applied to its centre. O(window).
  std::optional<Fractal> push(double high, double low) {
    highs_.push(high);
    lows_.push(low);
    if (!highs_.full()) return std::nullopt;
    Fractal f{true, true, highs_[half_], lows_[half_]};
    for (std::size_t i = 0; i < highs_.size() && (f.is_high || f.is_low); ++i) {
      if (i == half_) continue;
      if (!(f.high > highs_[i])) f.is_high = false;
      if (!(f.low < lows_[i])) f.is_low = false;
    }
    return f;
  }

  // Candles in a full window (2n + 1).
  std::size_t length() const { return highs_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(highs_, lows_);
    io.same(half_);
    // The centre is read from both once the highs are full.
    if constexpr (Io::kReading) {
      if (lows_.size() != highs_.size()) io.fail();
    }
  }

 private:
  Ring<double> highs_, lows_;
  std::size_t half_;
};

}  // namespace ostrel::numeric
