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
#include <cstring>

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
      rescan(pos + 1 - n, for_each_in_window);
    } else if (better(x, value_)) {
      value_ = x;
      pos_ = pos;
    }
  }
  double value() const { return value_; }

  // Takes the extreme from a scan of a whole (non-empty) window whose oldest value has position
  // first: the state push keeps is a function of the window alone, so a caller that moved the
  // window on by other means can restore it this way.
  template <class Scan>
  void rescan(std::uint64_t first, Scan&& for_each_in_window) {
    std::uint64_t at = first;
    bool seen = false;
    for_each_in_window([&](double v) {
      if (!seen || better(v, value_)) {
        value_ = v;
        pos_ = at;
        seen = true;
      }
      ++at;
    });
  }

  // The extremes of m consecutive windows of n values at once: out[i] is the extreme of
  // w[i .. i + n) as the scan from its oldest value finds it. Each window is still scanned in
  // order, but a tile of neighbouring windows advances one position at a time together, in
  // registers and without a data-dependent branch (the strict selection below is exactly the
  // processor's max and min instructions).
  static void of_windows(const double* w, std::size_t n, std::size_t m, double* out) {
    constexpr std::size_t kLanes = 4, kVectors = 8, kTile = kLanes * kVectors;
    using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));
    std::size_t i = 0;
    for (; i + kTile <= m; i += kTile) {
      Lanes acc[kVectors];
      for (std::size_t t = 0; t < kVectors; ++t)
        std::memcpy(&acc[t], w + i + t * kLanes, sizeof acc[t]);
      for (std::size_t k = 1; k < n; ++k)
        for (std::size_t t = 0; t < kVectors; ++t) {
          Lanes v;
          std::memcpy(&v, w + i + t * kLanes + k, sizeof v);
          if constexpr (kMax) {
            acc[t] = acc[t] < v ? v : acc[t];
          } else {
            acc[t] = v < acc[t] ? v : acc[t];
          }
        }
      for (std::size_t t = 0; t < kVectors; ++t)
        std::memcpy(out + i + t * kLanes, &acc[t], sizeof acc[t]);
    }
    for (; i < m; ++i) {
      double e = w[i];
      for (std::size_t k = 1; k < n; ++k) e = better(w[i + k], e) ? w[i + k] : e;
      out[i] = e;
    }
  }

  // The holder's scan reads the window; the position only decides when to rescan.
  template <class Io>
  void state_io(Io& io) {
    io(value_, pos_);
  }

 private:
  static bool better(double a, double b) { return kMax ? b < a : a < b; }
  double value_ = 0.0;
  std::uint64_t pos_ = 0;
};

}  // namespace ostrel::numeric
