#pragma once
// Running sums of the up parts and of the down parts of the last `period` moves (a move is split
// into up = max(d, 0) and down = max(-d, 0)), with the number of window entries whose part is
// positive on each side. Each sum is a window sum starting at +0.0 that removes the leaving part
// before adding the new one, re-summed exactly every `period` pushes so that the residue of a
// huge move is gone once it has left the window.

#include <cstddef>

#include "ostrel-core/numeric/window_sum.h"

namespace ostrel::numeric {

class UpDownSums {
 public:
  // Precondition: period >= 1.
  explicit UpDownSums(std::size_t period)
      : up_(period, Resum{period}, SumStart::PlusZero),
        down_(period, Resum{period}, SumStart::PlusZero) {}

  void push(double up, double down) {
    if (up_.full()) {
      ups_ -= up_.window().oldest() > 0;
      downs_ -= down_.window().oldest() > 0;
    }
    up_.push(up);
    down_.push(down);
    ups_ += up > 0;
    downs_ += down > 0;
  }

  // A side with no positive entry left sums to exactly zero: drops the rounding residue of the
  // subtractions from that side's running sum.
  void zero_empty_sides() {
    if (ups_ == 0) up_.set_zero();
    if (downs_ == 0) down_.set_zero();
  }

  // A full pair of windows seen by a block loop (see WindowSum::Running); push() is the push
  // above once full.
  struct Running {
    WindowSum::Running up, down;
    std::size_t ups, downs;

    void push(double u, double d) {
      ups -= up.win.oldest() > 0;
      downs -= down.win.oldest() > 0;
      up.push(u);
      down.push(d);
      ups += u > 0;
      downs += d > 0;
    }
  };
  // Precondition: full().
  Running running() { return {up_.running(), down_.running(), ups_, downs_}; }
  void resume(const Running& r) {
    up_.resume(r.up);
    down_.resume(r.down);
    ups_ = r.ups;
    downs_ = r.downs;
  }

  bool full() const { return up_.full(); }
  std::size_t period() const { return up_.period(); }
  double up() const { return up_.sum(); }
  double down() const { return down_.sum(); }
  // Window entries with a positive up (down) part.
  std::size_t ups() const { return ups_; }
  std::size_t downs() const { return downs_; }

  template <class Io>
  void state_io(Io& io) {
    io(up_, down_, ups_, downs_);
  }

 private:
  WindowSum up_, down_;
  std::size_t ups_ = 0, downs_ = 0;
};

}  // namespace ostrel::numeric
