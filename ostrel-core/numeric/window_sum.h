#pragma once
// The newest `period` values in arrival order with their running sum. A push into a full window
// updates the sum as x + (sum - evicted); on the stated cadence the running sum is replaced by an
// exact sum over the window (from -0.0, oldest to newest), which bounds the drift of the
// incremental updates and removes the residue a huge evicted value leaves behind.
//
// The cadence and the starting value of the running sum are part of each member's definition,
// so both are named at construction.

#include <cstddef>

#include "ostrel-core/numeric/ring.h"

namespace ostrel::numeric {

// Pushes between two exact re-summations; counted from construction, whether or not the window
// is full yet.
struct Resum {
  std::size_t every;  // 0: never
  static constexpr Resum never() { return {0}; }
};

// What the running sum holds before the first push.
enum class SumStart { PlusZero, MinusZero };

class WindowSum {
 public:
  WindowSum(std::size_t period, Resum cadence, SumStart start)
      : win_(period), every_(cadence.every), sum_(start == SumStart::MinusZero ? -0.0 : 0.0) {}

  // The usual cadence: re-summed exactly once per window length, so the residue a huge value
  // leaves when it is subtracted does not outlive the window.
  static WindowSum each_window(std::size_t period, SumStart start = SumStart::MinusZero) {
    return WindowSum(period, Resum{period}, start);
  }

  void push(double x) {
    if (win_.full()) {
      double old = 0;
      win_.push(x, &old);
      sum_ = x + (sum_ - old);
    } else {
      win_.push(x);
      sum_ = x + sum_;
    }
    if (every_ != 0 && ++pushes_ == every_) {
      resum();
      pushes_ = 0;
    }
  }

  // Replaces the running sum by the exact sum of the window now, outside the cadence (which it
  // leaves as it is).
  void resum() { sum_ = exact_sum(win_); }

  // The exact sum of a window (a ring or its cursor): from -0.0, oldest to newest.
  template <class Window>
  static double exact_sum(const Window& w) {
    double s = -0.0;
    w.for_each([&](double v) { s += v; });
    return s;
  }

  // For a window known to hold only zeros: its sum is exactly +0.0, not the residue the
  // incremental updates may still carry.
  void set_zero() { sum_ = 0.0; }

  // A full window seen by a block loop: the ring position, the running sum and the cadence
  // count live in locals, so the loop's stores elsewhere cannot force them back to memory on
  // every step. push() is the push above for a full window. Hand it back with resume() before
  // the window is used otherwise.
  struct Running {
    Ring<double>::Cursor win;
    double sum;
    std::size_t every, pushes;

    void push(double x) {
      const double old = win.exchange(x);
      sum = x + (sum - old);
      if (every != 0 && ++pushes == every) {
        resum();
        pushes = 0;
      }
    }
    void resum() { sum = exact_sum(win); }
  };
  // Precondition: full().
  Running running() { return {win_.cursor(), sum_, every_, pushes_}; }
  void resume(const Running& r) {
    win_.resume(r.win);
    sum_ = r.sum;
    pushes_ = r.pushes;
  }

  bool full() const { return win_.full(); }
  std::size_t size() const { return win_.size(); }
  std::size_t period() const { return win_.capacity(); }
  double sum() const { return sum_; }
  const Ring<double>& window() const { return win_; }

  template <class Io>
  void state_io(Io& io) {
    io.same(every_);
    io(win_, sum_);
    // Counts up to the re-summation and restarts there: below the cadence when there is one.
    if (every_ != 0)
      io.index(pushes_, every_);
    else
      io(pushes_);
  }

 private:
  Ring<double> win_;
  std::size_t every_;
  double sum_;
  std::size_t pushes_ = 0;
};

}  // namespace ostrel::numeric
