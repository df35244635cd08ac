#pragma once
// Pieces shared by the swing-driven chart members: the swing pivot tracker, the equal-within test
// and the inclusive ratio-range test.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::chart {

// Smallest positive normal double: the floor of the magnitude the equal-within test scales by,
// so two zeros compare equal instead of failing on a zero tolerance.
inline constexpr double kMinNormal = 2.2250738585072014e-308;

inline double magnitude(double x) { return x < 0 ? -x : x; }

// a and b are equal within fraction f when their distance is at most f times the larger
// magnitude. A NaN magnitude never wins the comparison, so the other one is used.
inline bool equal_within(double a, double b, double f) {
  double m = kMinNormal;
  if (magnitude(a) > m) m = magnitude(a);
  if (magnitude(b) > m) m = magnitude(b);
  return magnitude(a - b) <= m * f;
}

// Inclusive on both ends; NaN and infinities fail.
inline bool in_range(double r, double lo, double hi) { return r >= lo && r <= hi; }

// Leg ratio XY/ZW as abs((y - x)/(w - z)).
inline double leg_ratio(double x, double y, double z, double w) {
  return magnitude((y - x) / (w - z));
}

struct SwingPivot {
  double price = 0;
  double kind = 0;  // +1 swing high, -1 swing low
  std::uint64_t index = 0;
  template <class Io>
  void state_io(Io& io) {
    io(price, kind, index);
  }
};

// Signal of a pattern read off its last pivot: +1 after a swing low, -1 after a swing high.
inline double by_last(const SwingPivot& p) { return p.kind > 0 ? -1.0 : 1.0; }

// Zig-zag of confirmed swings with a fixed 5% reversal threshold. It starts by assuming an up leg
// from the first high; a leg's extreme is confirmed as a pivot once price reverses from it by the
// threshold. The newest `capacity` pivots are kept, oldest first.
class SwingTracker {
 public:
  static constexpr std::size_t kMaxCapacity = 7;
  static constexpr double kThreshold = 0.05;

  explicit SwingTracker(std::size_t capacity) : capacity_(capacity) {}

  // Feeds one valid candle; true when it confirmed a pivot.
  bool step(double high, double low) {
    const std::uint64_t i = bars_++;
    if (!started_) {
      started_ = true;
      direction_ = 1;
      extreme_ = high;
      extreme_index_ = i;
      return false;
    }
    if (direction_ > 0) {
      if (high > extreme_) {
        extreme_ = high;
        extreme_index_ = i;
        return false;
      }
      if (!(low <= (1 - kThreshold) * extreme_)) return false;
      append({extreme_, 1, extreme_index_});
      direction_ = -1;
      extreme_ = low;
    } else {
      if (low < extreme_) {
        extreme_ = low;
        extreme_index_ = i;
        return false;
      }
      if (!(high >= (1 + kThreshold) * extreme_)) return false;
      append({extreme_, -1, extreme_index_});
      direction_ = 1;
      extreme_ = high;
    }
    extreme_index_ = i;
    return true;
  }

  std::size_t size() const { return size_; }
  // Held pivots, oldest first.
  std::span<const SwingPivot> pivots() const { return {pivots_.data(), size_}; }
  // Bar index of the candle just fed (valid after the first step).
  std::uint64_t current_index() const { return bars_ - 1; }
  template <class Io>
  void state_io(Io& io) {
    io.same(capacity_);
    io(pivots_);
    // The pivots held: append writes at this slot, the rules read this many.
    io.at_most(size_, capacity_);
    io(bars_, extreme_index_, direction_, extreme_, started_);
  }

 private:
  void append(const SwingPivot& p) {
    if (size_ == capacity_) {
      for (std::size_t k = 1; k < size_; ++k) pivots_[k - 1] = pivots_[k];
      --size_;
    }
    pivots_[size_++] = p;
  }

  std::array<SwingPivot, kMaxCapacity> pivots_{};
  std::size_t size_ = 0;
  std::size_t capacity_;
  std::uint64_t bars_ = 0;
  std::uint64_t extreme_index_ = 0;
  double direction_ = 1;
  double extreme_ = 0;
  bool started_ = false;
};

}  // namespace ostrel::chart
