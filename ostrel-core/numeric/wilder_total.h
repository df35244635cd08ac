#pragma once
// Wilder's running total: the first n values are summed; afterwards S = (S - S/n) + x. It keeps
// the total (not the average) of a smoothed window, and rounds differently from both Wilder
// averages (WilderCore, WilderFma), hence a type of its own.

#include <cstddef>
#include <optional>

namespace ostrel::numeric {

class WilderTotal {
 public:
  // Precondition: n >= 1.
  explicit WilderTotal(std::size_t n) : n_(n), nd_(static_cast<double>(n)) {}

  std::optional<double> push(double x) {
    if (ready_) {
      total_ = advance(total_, nd_, x);
      return total_;
    }
    total_ = total_ + x;
    if (++seen_ < n_) return std::nullopt;
    ready_ = true;
    return total_;
  }

  // The total that push(x) would leave (the partial sum while seeding), without taking x.
  double peek(double x) const { return ready_ ? advance(total_, nd_, x) : total_ + x; }

  // The recurrence once seeded, for a block loop that keeps the total in a register (nd is
  // divisor()); the loop hands the total back with resume().
  static double advance(double total, double nd, double x) { return (total - total / nd) + x; }
  double divisor() const { return nd_; }
  // Precondition: ready().
  void resume(double total) { total_ = total; }

  bool ready() const { return ready_; }
  double value() const { return total_; }
  std::size_t period() const { return n_; }

  // The divisor follows from the period.
  template <class Io>
  void state_io(Io& io) {
    io.same(n_);
    io(total_, seen_, ready_);
  }

 private:
  std::size_t n_;
  double nd_;
  double total_ = -0.0;
  std::size_t seen_ = 0;
  bool ready_ = false;
};

}  // namespace ostrel::numeric
