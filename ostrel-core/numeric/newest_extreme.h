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

 private:
  static bool at_least(double a, double b) { return kMax ? a >= b : a <= b; }
  double value_ = 0.0;
  std::uint64_t pos_ = 0;
};

}  // namespace ostrel::numeric
