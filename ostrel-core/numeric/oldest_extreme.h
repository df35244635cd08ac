#pragma once
// The largest (or smallest) value of a sliding window exactly as a scan from the oldest to the
// newest value with a strict comparison finds it: among equal extremes the oldest wins, which
// decides the sign of a zero. The position of the extreme is kept, and the window is rescanned
// only when that value leaves it, so a step costs O(1) unless the extreme expires (O(window)
// then, as the plain scan on every step would).
//
// Values must not be NaN (a NaN would make the strict comparisons order-dependent).

#include <cstddef>
#include <cstdint>

namespace ostrel::numeric {

template <bool kMax>
class OldestExtreme {
 public:
  // The value at position pos (0, 1, 2, ... one per push) has just entered a window of the last
  // n positions. for_each_in_window(f) must call f(value) over the window, oldest first.
  template <class Scan>
  void push(std::uint64_t pos, double x, std::size_t n, Scan&& for_each_in_window) {
    if (pos == 0) {
      value_ = x;
      pos_ = 0;
    } else if (pos - pos_ >= n) {
      // The extreme left the window: the window now ends at pos and starts n - 1 earlier (or at
      // 0 while it fills, though nothing can expire before it is full).
      std::uint64_t at = pos + 1 - n;
      bool first = true;
      for_each_in_window([&](double v) {
        if (first || better(v, value_)) {
          value_ = v;
          pos_ = at;
          first = false;
        }
        ++at;
      });
    } else if (better(x, value_)) {
      value_ = x;
      pos_ = pos;
    }
  }
  double value() const { return value_; }

 private:
  static bool better(double a, double b) { return kMax ? b < a : a < b; }
  double value_ = 0.0;
  std::uint64_t pos_ = 0;
};

}  // namespace ostrel::numeric
