#pragma once
// Least-squares line through the newest `period` values against their positions 0 .. N - 1
// (oldest first), maintained in O(1) per value from sums shifted by an anchor K and re-anchored
// at the window mean, with the sums recomputed exactly, after every N pushes.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "ostrel-core/numeric/constant_window.h"
#include "ostrel-core/numeric/ring.h"

namespace ostrel::numeric {

// Position sums of a regression window of n points: T1 = sum t and D = n * sum t^2 - T1^2.
// D grows like n^4 / 12 and overflows 64 bits for windows near 2^24, so both are computed exactly
// in 128-bit integers and rounded once to double.
struct RegressionConstants {
  double t1 = 0;  // n (n - 1) / 2
  double d = 0;   // n * (n - 1) n (2n - 1) / 6 - T1^2
};

inline RegressionConstants regression_constants(std::size_t n) {
  __extension__ using u128 = unsigned __int128;
  const u128 nn = n;
  if (n == 0) return {};
  const u128 t1 = nn * (nn - 1) / 2;
  const u128 t2 = (nn - 1) * nn * (2 * nn - 1) / 6;
  const u128 d = nn * t2 - t1 * t1;
  return {static_cast<double>(t1), static_cast<double>(d)};
}

// The line of a full window, from a snapshot of the running sums: what a member's value is
// computed from, whether the sums live in the core or in a block loop's registers.
struct WindowLine {
  double n, t1, d;    // window length and its position constants
  double k, sy, sty;  // anchor and shifted sums
  double newest;      // the newest value
  bool constant;      // the whole window holds one value

  // A flat window has a flat line through its value, whatever rounding residue the shifted sums
  // still hold.
  double slope() const { return constant ? 0.0 : (n * sty - t1 * sy) / d; }
  // Line value at position 0 (the oldest value).
  double intercept(double b) const { return constant ? newest : k + (sy - t1 * b) / n; }
  // Line value at position t.
  double at(double t) const {
    const double b = slope();
    return intercept(b) + b * t;
  }
};

// kSquares keeps Syy = sum (y - K)^2 as well, for members that report the fit's quality; the
// line alone does not need it.
template <bool kSquares>
class RollingRegressionT {
 public:
  explicit RollingRegressionT(std::size_t period)
      : win_(period), c_(regression_constants(period)) {}

  void push(double y) {
    if (!win_.full()) {
      fill(y);
      return;
    }
    const double e = win_.exchange(y) - k_;
    sty_ = sty_ - sy_ + e;  // every remaining position drops by one
    sy_ = sy_ - e;
    if constexpr (kSquares) syy_ = syy_ - e * e;
    take(y, static_cast<double>(win_.capacity() - 1));
  }

  // Pushes the accepted values of a block (ok[j] != 0) and writes value(line, y[j]) for every
  // step whose push leaves the window full, NaN for the others; refused steps change nothing.
  // The same pushes and values as push() step by step, with the sums, the ring position and the
  // run of equal values kept in locals between steps. Always inlined into the member's block
  // loop, however large the calling unit has grown, since that is where it earns its keep.
  template <class Value>
  [[gnu::always_inline]] void push_block(const double* y, const std::uint8_t* ok, std::size_t n,
                                         double* out, Value&& value) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::size_t j = 0;
    for (; j < n && !win_.full(); ++j) {
      if (ok[j]) push(y[j]);
      out[j] = ok[j] && win_.full() ? value(line(), y[j]) : kNaN;
    }
    if (j == n) return;
    // Once the window is full the ring position and the push count agree (both restart together
    // when the window first fills, and advance together), so the re-anchoring falls exactly
    // where the ring wraps to its first slot.
    const std::size_t cap = win_.capacity();
    const double last_t = static_cast<double>(cap - 1);
    auto ring = win_.cursor();
    std::size_t h = ring.head;
    EqualRun run = run_;
    WindowLine f = line();
    double syy = syy_;
    for (; j < n; ++j) {
      if (!ok[j]) {
        out[j] = kNaN;
        continue;
      }
      const double yj = y[j];
      const double e = ring.data[h] - f.k;
      f.sty = f.sty - f.sy + e;
      f.sy = f.sy - e;
      if constexpr (kSquares) syy = syy - e * e;
      ring.data[h] = yj;
      run.push(yj);
      const double dy = yj - f.k;
      f.sy += dy;
      f.sty += last_t * dy;
      if constexpr (kSquares) syy += dy * dy;
      if (++h == cap) {
        h = 0;
        ring.head = 0;
        win_.resume(ring);
        store(f, syy, run);
        reanchor();
        f = line();
        syy = syy_;
      }
      f.newest = yj;
      f.constant = run.covers(cap);
      out[j] = value(f, yj);
    }
    ring.head = h;
    win_.resume(ring);
    store(f, syy, run);
    count_ = h;
  }

  bool full() const { return win_.full(); }
  std::size_t period() const { return win_.capacity(); }
  const Ring<double>& window() const { return win_; }
  const RegressionConstants& constants() const { return c_; }
  double sy() const { return sy_; }
  double syy() const
    requires kSquares
  {
    return syy_;
  }

  // The newest `period` values are all equal: the line is flat through them, whatever rounding
  // residue the shifted sums still hold.
  bool constant() const { return run_.covers(win_.capacity()); }

  // The fit of a full window. Always inlined: a call inside a block loop would make the compiler
  // keep the loop's sums in memory rather than in registers.
  [[gnu::always_inline]] WindowLine line() const {
    return {n(), c_.t1, c_.d, k_, sy_, sty_, win_.empty() ? 0.0 : win_.newest(), constant()};
  }
  double slope() const { return line().slope(); }
  double intercept() const { return intercept(slope()); }
  double intercept(double b) const { return line().intercept(b); }
  double at(double t) const { return line().at(t); }

  // The regression constants follow from the period.
  template <class Io>
  void state_io(Io& io) {
    io(win_, run_, k_, anchored_, sy_, sty_, syy_);
    // Reaching the period re-anchors and restarts the count.
    io.index(count_, win_.capacity());
  }

 private:
  double n() const { return static_cast<double>(win_.capacity()); }

  // A push into a window still filling, at position t = the values held before it: only the
  // first `period` pushes, kept out of line so that push itself stays small.
  [[gnu::noinline]] void fill(double y) {
    const double t = static_cast<double>(win_.size());
    win_.push(y);
    if (!anchored_) {
      k_ = y;
      anchored_ = true;
    }
    take(y, t);
  }
  // Adds the newest value (already in the ring) at position t and counts the push.
  void take(double y, double t) {
    run_.push(y);
    const double dy = y - k_;
    sy_ += dy;
    sty_ += t * dy;
    if constexpr (kSquares) syy_ += dy * dy;
    if (++count_ == win_.capacity()) reanchor();
  }
  // Hands a block loop's sums back to the core.
  [[gnu::always_inline]] void store(const WindowLine& f, double syy, const EqualRun& run) {
    k_ = f.k;
    sy_ = f.sy;
    sty_ = f.sty;
    syy_ = syy;
    run_ = run;
  }

  // Once every `period` pushes, out of line.
  [[gnu::noinline]] void reanchor() {
    k_ = plain_mean(win_);
    sy_ = sty_ = syy_ = -0.0;
    double t = 0;
    win_.for_each([&](double v) {
      const double dy = v - k_;
      sy_ += dy;
      sty_ += t * dy;
      if constexpr (kSquares) syy_ += dy * dy;
      t += 1;
    });
    count_ = 0;
  }

  Ring<double> win_;
  EqualRun run_;
  RegressionConstants c_;
  double k_ = 0.0;
  bool anchored_ = false;
  double sy_ = 0.0, sty_ = 0.0, syy_ = 0.0;
  std::size_t count_ = 0;
};

// The line and the sum of squares of the deviations.
using RollingRegression = RollingRegressionT<true>;
// The line alone.
using RollingLine = RollingRegressionT<false>;

}  // namespace ostrel::numeric
